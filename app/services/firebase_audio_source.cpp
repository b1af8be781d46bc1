#include "app/services/firebase_audio_source.h"

#include "app/utils/integer_text.h"
#include "app/utils/playlist/playlist_time_utils.h"

#include <QLoggingCategory>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <memory>

Q_LOGGING_CATEGORY(lcGateway, "dalvira.gateway", QtWarningMsg)

namespace dalvira {
namespace {

const QString authFailed = QStringLiteral("Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");
const QString noPlayableMedia = QStringLiteral("Çalınabilir medya bulunamadı.");
const QString noStreamLink = QStringLiteral("Oynatma linki alınamadı.");
const QString branchGone = QStringLiteral("Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun.");
const QString branchPassive = QStringLiteral("Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin "
                                             "Şubeler sekmesinden düzenlemesi gerekiyor.");
const QString noPlanAssigned = QStringLiteral("Bu şubeye henüz bir yayın planı atanmamış.");
const QString planMissing = QStringLiteral("Yayın planı bulunamadı.");
const QString codeNotValidated = QStringLiteral("Şube kodu doğrulanamadı.");
const QString connectionError = QStringLiteral("Bağlantı hatası. İnternet bağlantınızı kontrol edin.");
const QString heldElsewhere = QStringLiteral(
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.");
const QString claimFailed = QStringLiteral("Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");

constexpr qint64 wallClockOffsetSeconds = 3 * 3600;
constexpr int maxIdsPerQuery = cloud::DocumentStore::maxInQueryIds;

PlaybackStateUpdate blocked(const QString &message) {
    PlaybackStateUpdate u;
    u.ok = false;
    u.message = message;
    return u;
}

// A flag that reads as set only when it holds exactly true.
bool isTrue(const Json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Song lengths: whole seconds, as a number (its whole part) or as integer text; below one second, or beyond
// what a duration can hold, there is no usable length.
std::optional<Duration> songLength(const Json &value) {
    constexpr double maxSeconds = 9.2e12; // microseconds of this many seconds still fit in 64 bits
    double seconds = 0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        seconds = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                             : static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        seconds = std::trunc(value.get<double>());
    } else {
        const QString text = value.is_string() ? json::toQString(value) : QString::fromStdString(value.dump());
        seconds = static_cast<double>(utils::parseIntegerText(text).value_or(0));
    }
    if (!(seconds >= 1) || seconds > maxSeconds)
        return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

PlayableMap songMapOf(const cloud::QuerySnapshot &snapshot) {
    PlayableMap map;
    for (const auto &doc : snapshot.documents) {
        const Json &data = doc.data;
        auto flag = data.find("isactive");
        if (flag == data.end() || flag->is_null())
            flag = data.find("isActive");
        if (flag != data.end() && !flag->is_null() && !(flag->is_boolean() && flag->get<bool>()))
            continue;
        auto duration = data.find("duration");
        map.insert(doc.id, duration == data.end() ? std::optional<Duration>() : songLength(*duration));
    }
    return map;
}

PlayableMap announcementMapOf(const cloud::QuerySnapshot &snapshot) {
    PlayableMap map;
    for (const auto &doc : snapshot.documents) {
        if (json::isPresentAndNotTrue(doc.data, "isActive"))
            continue;
        const QString text = json::readString(doc.data, "duration", QString());
        const Duration length = PlaylistTimeUtils::parseDuration(text);
        map.insert(doc.id, length >= Duration(1) ? std::optional<Duration>(length) : std::nullopt);
    }
    return map;
}

PlayableMap fallbackMap(const QStringList &ids) {
    PlayableMap map;
    for (const auto &id : ids)
        map.insert(id, std::nullopt);
    return map;
}

Json codeRequest(const QString &code) {
    Json request = Json::object();
    request["code"] = json::fromQString(code);
    return request;
}

// The claim's update step, pure: take the node when nobody holds it or it already names this device.
cloud::RealtimeDatabase::TransactionUpdate claimStep(const QString &deviceId) {
    return [device = deviceId.toStdString()](const Json &current) -> std::optional<Json> {
        // A value that is neither absent nor an object is left alone; the caller reports it as a failure.
        if (!current.is_null() && !current.is_object())
            return std::nullopt;
        if (current.is_object() && isTrue(current, "connected")) {
            auto holder = current.find("deviceId");
            if (holder == current.end() || !holder->is_string() || holder->get<std::string>() != device)
                return std::nullopt;
        }
        Json node = Json::object();
        node["connected"] = true;
        node["deviceId"] = device;
        node["deviceName"] = "";
        node["since"] = cloud::RealtimeDatabase::serverTimestamp();
        return node;
    };
}

void appendUnique(QStringList &list, const QString &id) {
    if (!list.contains(id))
        list.append(id);
}

} // namespace

FirebaseAudioSource::FirebaseAudioSource(cloud::CloudApp &app, ntp::NtpClient &ntp, Clock &clock)
    : _firestore(app.firestore()), _functions(app.functions()), _auth(app.auth()), _database(app.database()), _ntp(ntp),
      _clock(clock) {}

// ---------------------------------------------------------------------------------------------------------
// Links and time

QCoro::Task<void> FirebaseAudioSource::_ensureAuthenticated() {
    if (_auth.currentUser())
        co_return;
    try {
        co_await _auth.signInAnonymously();
    } catch (const cloud::AuthError &) {
        // Signing in needs the backend: without an answer, a copy of the media at hand may still play.
        throw AudioSourceException(authFailed, false, true);
    }
}

QCoro::Task<QString> FirebaseAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item) {
    co_await _ensureAuthenticated();

    QString function;
    Json request = Json::object();
    if (item.type == PlaylistItemType::announcement) {
        function = QStringLiteral("getSignedAnnouncementUrl");
        request["userId"] = json::fromQString(venue.userId);
        request["announcementId"] = json::fromQString(item.id);
    } else {
        function = QStringLiteral("getSignedSongUrl");
        request["songId"] = json::fromQString(item.id);
    }

    Json response;
    try {
        response = co_await _functions.call(function, request);
    } catch (const cloud::FunctionsError &e) {
        const bool unreachable =
            e.code() == QLatin1String("unavailable") || e.code() == QLatin1String("deadline-exceeded");
        throw AudioSourceException(e.message().value_or(unreachable ? connectionError : noStreamLink),
                                   e.code() == QLatin1String("not-found"), unreachable);
    } catch (const AudioSourceException &) {
        throw;
    } catch (const std::exception &e) {
        // The call never got an answer (the connection broke, the transport failed).
        qCDebug(lcGateway) << "link request failed:" << e.what();
        throw AudioSourceException(connectionError, false, true);
    }
    json::requireObject(response, "response");
    const QString url = json::readString(response, "url", QString());
    if (url.isEmpty())
        throw AudioSourceException(noPlayableMedia);
    co_return url;
}

QCoro::Task<QDateTime> FirebaseAudioSource::getServerTime() {
    const ServerTimeReading reading = co_await readServerTime();
    co_return reading.time;
}

QCoro::Task<ServerTimeReading> FirebaseAudioSource::readServerTime() {
    QDateTime instant;
    try {
        instant = co_await _ntp.now();
    } catch (const std::exception &e) {
        qCDebug(lcGateway) << "NTP unavailable, using the local clock:" << e.what();
    }
    const bool fromTimeService = instant.isValid();
    if (!fromTimeService)
        instant = _clock.now();
    co_return ServerTimeReading{_asWallClock(instant.toUTC().addSecs(wallClockOffsetSeconds)), fromTimeService};
}

QDateTime FirebaseAudioSource::_asWallClock(const QDateTime &dateTime) {
    // Relabel the calendar fields: the result reads what a clock at UTC+03:00 shows, in local time.
    return QDateTime(dateTime.date(), dateTime.time(), Qt::LocalTime);
}

// ---------------------------------------------------------------------------------------------------------
// Document layout

QString FirebaseAudioSource::_branchDoc(const QString &userId, const QString &branchId) {
    return QStringLiteral("users/%1/branches/%2").arg(userId, branchId);
}
QString FirebaseAudioSource::_planDoc(const QString &userId, const QString &planId) {
    return QStringLiteral("users/%1/plans/%2").arg(userId, planId);
}
QString FirebaseAudioSource::_playlistDoc(const QString &userId, const QString &playlistId) {
    return QStringLiteral("users/%1/playlists/%2").arg(userId, playlistId);
}
QString FirebaseAudioSource::_announcementsCol(const QString &userId) {
    return QStringLiteral("users/%1/announcements").arg(userId);
}
QString FirebaseAudioSource::_songsCol() {
    return QStringLiteral("songs");
}
QString FirebaseAudioSource::_presenceRef(const QString &branchId) {
    return QStringLiteral("presence/") + branchId;
}

// ---------------------------------------------------------------------------------------------------------
// The playback-state stream: branch → plan → playlists → playable songs and announcements. Each stage
// rebuilds everything below it on every new value; a value it cannot read keeps what was built before.

Stream<PlaybackStateUpdate> FirebaseAudioSource::watchPlaybackState(Venue venue, QDateTime date) {
    auto branch = _firestore.watchDocument(_branchDoc(venue.userId, venue.branchId));
    return switchMap(branch, [this, venue, date](const cloud::DocumentSnapshot &snap) -> Stream<PlaybackStateUpdate> {
        if (!snap.exists)
            return Stream<PlaybackStateUpdate>::value(blocked(branchGone));
        const Json &data = snap.data;
        if (json::isPresentAndNotTrue(data, "isActive"))
            return Stream<PlaybackStateUpdate>::value(blocked(branchPassive));
        // Wrong kinds among the gate fields fail the read (and keep the previous stages).
        const QString planId = json::readString(data, "planId", QString());
        BranchGate gate{planId, json::readString(data, "planName", QString()),
                        json::readBool(data, "canChangePlaylistSongs", false)};
        if (planId.isEmpty())
            return Stream<PlaybackStateUpdate>::value(blocked(noPlanAssigned));
        return _planStage(venue, date, gate);
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::_planStage(Venue venue, QDateTime date, BranchGate gate) {
    auto planDoc = _firestore.watchDocument(_planDoc(venue.userId, gate.planId));
    return switchMap(planDoc, [this, venue, date, gate](const cloud::DocumentSnapshot &snap) {
        if (!snap.exists)
            return Stream<PlaybackStateUpdate>::value(blocked(planMissing));
        const Plan plan = Plan::fromJson(snap.data);
        const auto option = plan.optionForDate(date);
        const QList<ScheduledPlaylist> playlists = option ? option->playlists : QList<ScheduledPlaylist>();
        const QList<ScheduledAnnouncement> announcements = plan.scheduledAnnouncementsForDate(date);
        if (playlists.isEmpty() && announcements.isEmpty()) {
            PlaybackStateUpdate empty;
            empty.ok = true;
            empty.planId = gate.planId;
            empty.planName = gate.planName;
            empty.canChangePlaylistSongs = gate.canChangePlaylistSongs;
            return Stream<PlaybackStateUpdate>::value(empty);
        }
        if (playlists.isEmpty())
            return resolve(venue, {}, {}, announcements, gate);
        return _playlistStage(venue, playlists, announcements, gate);
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::_playlistStage(Venue venue, QList<ScheduledPlaylist> playlists,
                                                                QList<ScheduledAnnouncement> announcements,
                                                                BranchGate gate) {
    std::vector<Stream<cloud::DocumentSnapshot>> docs;
    for (const auto &p : playlists)
        docs.push_back(_firestore.watchDocument(_playlistDoc(venue.userId, p.playlist.playlistId)));
    return switchMap(combineLatest(std::move(docs)),
                     [this, venue, playlists, announcements, gate](const std::vector<cloud::DocumentSnapshot> &snaps) {
                         return resolve(venue, playlists, QList<cloud::DocumentSnapshot>(snaps.begin(), snaps.end()),
                                        announcements, gate);
                     });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::resolve(Venue venue, QList<ScheduledPlaylist> playlists,
                                                         QList<cloud::DocumentSnapshot> playlistDocs,
                                                         QList<ScheduledAnnouncement> announcements, BranchGate gate) {
    QList<PlaylistSegment> segments;
    for (int i = 0; i < playlists.size() && i < playlistDocs.size(); ++i) {
        if (!playlistDocs[i].exists)
            continue;
        const Playlist playlist = Playlist::fromJson(playlistDocs[i].data);
        PlaylistSegment segment{playlists[i].startTime, playlists[i].duration, {}};
        for (const auto &entry : playlist.entries)
            segment.items.append(entry.item);
        segments.append(std::move(segment));
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const PlaylistSegment &a, const PlaylistSegment &b) { return a.startTime < b.startTime; });

    QStringList songIds;
    QStringList announcementIds;
    for (const auto &segment : segments)
        for (const auto &item : segment.items)
            appendUnique(item.type == PlaylistItemType::song ? songIds : announcementIds, item.id);
    for (const auto &a : announcements)
        appendUnique(announcementIds, a.announcement.announcementId);

    auto maps = combineLatest<PlayableMap>(
        {_watchPlayableSongs(songIds), _watchPlayableAnnouncements(venue.userId, announcementIds)});
    return maps.map([segments, announcements, gate](const std::vector<PlayableMap> &pair) {
        const PlayableMap &songs = pair[0];
        const PlayableMap &playableAnnouncements = pair[1];

        QList<PlaylistMediaItem> scheduledItems;
        for (const auto &a : announcements)
            scheduledItems.append({a.announcement.announcementId, a.announcement.announcementTitle,
                                   PlaylistTimeUtils::formatLength(a.length), PlaylistItemType::announcement});
        QMap<QString, PlaylistMediaItem> byId;
        for (const auto &item : _resolveTracks(scheduledItems, {}, playableAnnouncements))
            byId.insert(item.id, item); // where ids repeat, the last one wins

        PlaybackStateUpdate update;
        update.ok = true;
        for (const auto &a : announcements) {
            auto it = byId.find(a.announcement.announcementId);
            if (it != byId.end())
                update.announcements.append({a.fireTime, a.mode, *it});
        }
        for (const auto &segment : segments)
            update.segments.append(
                {segment.startTime, segment.length, _resolveTracks(segment.items, songs, playableAnnouncements)});
        update.planId = gate.planId;
        update.planName = gate.planName;
        update.canChangePlaylistSongs = gate.canChangePlaylistSongs;
        return update;
    });
}

QList<PlaylistMediaItem> FirebaseAudioSource::_resolveTracks(const QList<PlaylistMediaItem> &items,
                                                             const PlayableMap &songs,
                                                             const PlayableMap &announcements) {
    QList<PlaylistMediaItem> out;
    for (const auto &item : items) {
        const PlayableMap &map = item.type == PlaylistItemType::announcement ? announcements : songs;
        auto it = map.find(item.id);
        if (it == map.end())
            continue;
        PlaylistMediaItem resolved = item;
        if (*it)
            resolved.duration = PlaylistTimeUtils::formatLength(**it);
        out.append(resolved);
    }
    return out;
}

namespace {
QCoro::Task<bool> signedIn(FirebaseAudioSource *source) {
    co_await source->_ensureAuthenticated();
    co_return true;
}
} // namespace

Stream<PlayableMap> FirebaseAudioSource::_watchPlayableSongs(QStringList ids) {
    if (ids.isEmpty())
        return Stream<PlayableMap>::value({});
    std::vector<Stream<PlayableMap>> groups;
    for (qsizetype from = 0; from < ids.size(); from += maxIdsPerQuery)
        groups.push_back(_firestore.watchDocumentsWithIds(_songsCol(), ids.mid(from, maxIdsPerQuery)).map(&songMapOf));
    auto combined = combineLatest(std::move(groups)).map([](const std::vector<PlayableMap> &maps) {
        PlayableMap all;
        for (const auto &m : maps)
            all.insert(m);
        return all;
    });
    // Sign in first; any failure, the sign-in's included, lets every requested song play.
    auto auth = fromTask<bool>([this] { return signedIn(this); });
    return switchMap(auth, [combined](const bool &) { return combined; }).onErrorReturn(fallbackMap(ids));
}

Stream<PlayableMap> FirebaseAudioSource::_watchPlayableAnnouncements(QString userId, QStringList ids) {
    if (ids.isEmpty())
        return Stream<PlayableMap>::value({});
    return _firestore.watchCollection(_announcementsCol(userId))
        .map(&announcementMapOf)
        .onErrorReturn(fallbackMap(ids));
}

// ---------------------------------------------------------------------------------------------------------
// Registration and presence

Venue FirebaseAudioSource::_venueFromCallableData(const QString &code, const Json &response) {
    json::requireObject(response, "response");
    Venue v;
    v.code = code;
    v.userId = json::readString(response, "userId", QString());
    v.branchId = json::readString(response, "branchId", code);
    v.branchName = json::readString(response, "branchName", QString());
    v.planId = json::readString(response, "planId", QString());
    v.planName = json::readString(response, "planName", QString());
    v.canChangePlaylistSongs = json::readBool(response, "canChangePlaylistSongs", false);
    return v;
}

QCoro::Task<std::optional<Venue>> FirebaseAudioSource::validateVenueCode(QString code) {
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty())
        co_return std::nullopt;
    try {
        const Json response = co_await _functions.call(QStringLiteral("validateBranchCode"), codeRequest(trimmed));
        co_return _venueFromCallableData(trimmed, response);
    } catch (const cloud::FunctionsError &e) {
        if (e.code() == QLatin1String("not-found"))
            co_return std::nullopt;
        throw AudioSourceException(e.message().value_or(codeNotValidated));
    } catch (const AudioSourceException &) {
        throw;
    } catch (const std::exception &e) {
        qCWarning(lcGateway) << "branch code validation failed:" << e.what();
        throw AudioSourceException(connectionError);
    }
}

QCoro::Task<ClaimResult> FirebaseAudioSource::claimBranch(QString branchId, QString deviceId) {
    const QString path = _presenceRef(branchId);
    try {
        const auto result = co_await _database.runTransaction(path, claimStep(deviceId));
        if (!result.committed) {
            if (!result.value.is_null() && !result.value.is_object())
                co_return ClaimResult{false, claimFailed};
            co_return ClaimResult{false, heldElsewhere};
        }
        co_await _database.onDisconnectRemove(path);
        co_return ClaimResult{true, std::nullopt};
    } catch (const std::exception &e) {
        qCWarning(lcGateway) << "claim failed:" << e.what();
        co_return ClaimResult{false, claimFailed, true};
    }
}

QCoro::Task<void> FirebaseAudioSource::releaseBranch(QString branchId, QString deviceId) {
    const QString path = _presenceRef(branchId);
    try {
        const Json value = co_await _database.get(path);
        if (!value.is_object())
            co_return;
        auto holder = value.find("deviceId");
        if (holder == value.end() || !holder->is_string() || holder->get<std::string>() != deviceId.toStdString())
            co_return;
        co_await _database.cancelOnDisconnect(path);
        co_await _database.set(path, Json());
    } catch (const std::exception &e) {
        // Best effort: the removal registered on disconnect may stay behind.
        qCInfo(lcGateway) << "release failed:" << e.what();
    }
}

Stream<ConnectionStatus> FirebaseAudioSource::watchConnection(QString branchId, QString deviceId) {
    const std::string device = deviceId.toStdString();
    return _database.watchValue(_presenceRef(branchId)).map([device](const Json &value) {
        if (!value.is_object() || !isTrue(value, "connected"))
            return ConnectionStatus::released;
        auto holder = value.find("deviceId");
        const bool mine = holder != value.end() && holder->is_string() && holder->get<std::string>() == device;
        return mine ? ConnectionStatus::owned : ConnectionStatus::takenOver;
    });
}

} // namespace dalvira
