#include "app/services/firebase_audio_source.h"

#include "app/model/cloud_documents.h"
#include "app/utils/backend_clock.h"
#include "core/duration.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <QTimer>

#include <algorithm>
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

// Documents that cannot be read: what staff see, naming the document and saying what plays instead.
const QString branchUnreadable =
    QStringLiteral("Şube kaydı okunamadı. İşletme sahibinin şube kaydını düzeltmesi gerekiyor.");
const QString branchKept = QStringLiteral("Şube kaydı okunamadı; kaydın son okunabilen hâli geçerli.");
QString planUnreadable(const QString &label) {
    return QStringLiteral("\"%1\" yayın planı okunamadı. İşletme sahibinin planı düzeltmesi gerekiyor.").arg(label);
}
QString planKept(const QString &label) {
    return QStringLiteral("\"%1\" yayın planı okunamadı; planın son okunabilen hâli geçerli.").arg(label);
}
QString playlistKept(const QString &label) {
    return QStringLiteral("\"%1\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor.").arg(label);
}
QString playlistDropped(const QString &label) {
    return QStringLiteral("\"%1\" çalma listesi okunamadı; bu listenin saatlerinde müzik çalmayacak.").arg(label);
}

// A document as staff know it: its name with its id, or the id alone.
QString label(const QString &name, const QString &id) {
    return name.isEmpty() ? id : QStringLiteral("%1 (%2)").arg(name, id);
}

constexpr int maxIdsPerQuery = cloud::DocumentStore::maxInQueryIds;

PlaybackStateUpdate blocked(const QString &message, const QStringList &warnings = {}, bool fromCache = false) {
    PlaybackStateUpdate u;
    u.ok = false;
    u.message = message;
    u.warnings = warnings;
    u.fromCache = fromCache;
    return u;
}

void appendWarning(QStringList &warnings, const QString &warning) {
    if (!warnings.contains(warning))
        warnings.append(warning);
}

// One snapshot of a document as the stream reads it: the version in force (the one just read, else the last
// readable one this listener saw; none when it never read one), whether the document exists, and whether its
// current version could not be read.
template <typename T> struct Reading {
    bool exists = false;
    bool unreadable = false;
    std::optional<T> inForce;
    bool fromCache = false; // the snapshot is the store's copy, not confirmed by the backend
};

// Reads every snapshot of the document at `path` with `read`, remembering in `memory` the last version that
// could be read. A document that is deleted forgets it: what comes back later starts afresh.
template <typename T>
Stream<Reading<T>> readEach(Stream<cloud::DocumentSnapshot> snapshots, QString path,
                            std::shared_ptr<QHash<QString, T>> memory, std::function<T(const Json &)> read) {
    return snapshots.map([path, memory, read](const cloud::DocumentSnapshot &snap) {
        Reading<T> r;
        r.exists = snap.exists;
        r.fromCache = snap.fromCache;
        if (!snap.exists) {
            memory->remove(path);
            return r;
        }
        try {
            r.inForce = read(snap.data);
            memory->insert(path, *r.inForce);
        } catch (const std::exception &e) {
            qCWarning(lcGateway) << path << "cannot be read:" << e.what();
            r.unreadable = true;
            auto kept = memory->constFind(path);
            if (kept != memory->constEnd())
                r.inForce = *kept;
        }
        return r;
    });
}

// A flag that reads as set only when it holds exactly true.
bool isTrue(const Json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One document that cannot be read makes only its own item unplayable: the others keep their flags.
PlayableMap songMapOf(const cloud::QuerySnapshot &snapshot) {
    PlayableMap map;
    for (const auto &doc : snapshot.documents) {
        try {
            const SongDocument song = SongDocument::fromJson(doc.data);
            if (song.isActive)
                map.insert(doc.id, Playable{song.length, song.version});
        } catch (const std::exception &e) {
            qCWarning(lcGateway) << "song" << doc.id << "cannot be read:" << e.what();
        }
    }
    return map;
}

PlayableMap announcementMapOf(const cloud::QuerySnapshot &snapshot) {
    PlayableMap map;
    for (const auto &doc : snapshot.documents) {
        try {
            const AnnouncementDocument announcement = AnnouncementDocument::fromJson(doc.data);
            if (announcement.isActive)
                map.insert(doc.id, Playable{announcement.length, announcement.version});
        } catch (const std::exception &e) {
            qCWarning(lcGateway) << "announcement" << doc.id << "cannot be read:" << e.what();
        }
    }
    return map;
}

PlayableMap fallbackMap(const QStringList &ids) {
    PlayableMap map;
    for (const auto &id : ids)
        map.insert(id, Playable{});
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
        // Only a record naming another connected device holds the branch; anything else, a value that is not
        // a record at all included, is nobody's and is replaced by the claim.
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

// Ids in the order they first come, each once; only ids that name one document are looked up, an item with any
// other id is not playable. A day holds a thousand songs: membership is looked up in a set, not in the list.
struct UniqueIds {
    QStringList list;
    QSet<QString> seen;
    void append(const QString &id) {
        if (isDocumentId(id) && !seen.contains(id)) {
            seen.insert(id);
            list.append(id);
        }
    }
};

// One listener of `upstream` shared by every listener of stream(): a listener that comes while a value is held
// gets it on the next turn of the event loop (unless a newer one reached it first), as a fresh listener of the
// store would. The upstream listener outlives its last listener by one turn, so that a stage rebuilt in place
// (the old build cancelled, the new one listened to at once) finds it still there. After an error the next
// listener starts a new upstream listener.
template <typename T> class SharedLatest : public std::enable_shared_from_this<SharedLatest<T>> {
public:
    explicit SharedLatest(Stream<T> upstream) : _upstream(std::move(upstream)) {}

    Stream<T> stream() {
        auto self = this->shared_from_this();
        return Stream<T>([self](Sink<T> sink) {
            const int id = self->_nextId++;
            self->_sinks.emplace_back(id, sink);
            if (self->_last) {
                std::weak_ptr<SharedLatest> weak = self;
                QTimer::singleShot(0, [weak, sink, value = *self->_last, seen = self->_delivered] {
                    auto s = weak.lock();
                    if (s && s->_delivered == seen)
                        sink.add(value);
                });
            }
            if (!self->_subscription.isActive() || self->_failed)
                self->_subscribe();
            return Subscription([self, id] {
                std::erase_if(self->_sinks, [id](const auto &p) { return p.first == id; });
                if (!self->_sinks.empty())
                    return;
                std::weak_ptr<SharedLatest> weak = self;
                QTimer::singleShot(0, [weak] {
                    auto s = weak.lock();
                    if (s && s->_sinks.empty()) {
                        s->_subscription.cancel();
                        s->_last.reset();
                    }
                });
            });
        });
    }

private:
    void _subscribe() {
        _failed = false;
        _last.reset();
        std::weak_ptr<SharedLatest> weak = this->shared_from_this();
        _subscription = _upstream.listen(
            [weak](const T &value) {
                auto s = weak.lock();
                if (!s)
                    return;
                s->_last = value;
                ++s->_delivered;
                auto sinks = s->_sinks; // a listener may cancel itself or others while it hears
                for (const auto &[id, sink] : sinks)
                    sink.add(value);
            },
            [weak](std::exception_ptr error) {
                auto s = weak.lock();
                if (!s)
                    return;
                s->_failed = true;
                s->_last.reset();
                ++s->_delivered;
                auto sinks = s->_sinks;
                for (const auto &[id, sink] : sinks)
                    sink.addError(error);
            });
    }

    Stream<T> _upstream;
    Subscription _subscription;
    std::optional<T> _last;
    bool _failed = false;
    quint64 _delivered = 0; // values and errors heard from upstream
    std::vector<std::pair<int, Sink<T>>> _sinks;
    int _nextId = 0;
};

} // namespace

// The song listeners of one playback-state stream, kept across its rebuilds. An id keeps its group for as long as
// the group holds any wanted id, so that a playlist edit re-reads no song at all, and a new song only the group it
// joins, rather than every song of the day. A group may go on reading a song that is no longer wanted; its flags
// are then simply never looked up.
struct FirebaseAudioSource::SongGroups {
    struct Group {
        QStringList ids;
        std::shared_ptr<SharedLatest<PlayableMap>> listener;
    };
    QList<Group> groups;
};

struct FirebaseAudioSource::ReadMemory {
    std::shared_ptr<SongGroups> songGroups = std::make_shared<SongGroups>();
    std::shared_ptr<QHash<QString, BranchDocument>> branches = std::make_shared<QHash<QString, BranchDocument>>();
    std::shared_ptr<QHash<QString, Plan>> plans = std::make_shared<QHash<QString, Plan>>();
    std::shared_ptr<QHash<QString, Playlist>> playlists = std::make_shared<QHash<QString, Playlist>>();
};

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
    // An id that names no single document has no media: skip the item rather than ask for a whole collection.
    if (!isDocumentId(item.id))
        throw AudioSourceException(noStreamLink, true);
    if (item.type == PlaylistItemType::announcement && !isDocumentId(venue.userId))
        throw AudioSourceException(noStreamLink);
    auto alive = _liveness.guard();
    co_await _ensureAuthenticated();
    if (!alive)
        throw AudioSourceException(connectionError, false, true);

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
    auto alive = _liveness.guard();
    QDateTime instant;
    try {
        instant = co_await _ntp.now();
    } catch (const std::exception &e) {
        qCDebug(lcGateway) << "NTP unavailable, using the local clock:" << e.what();
    }
    if (!alive)
        throw AudioSourceException(connectionError, false, true);
    const bool fromTimeService = instant.isValid();
    if (!fromTimeService)
        instant = _clock.now();
    co_return ServerTimeReading{_asWallClock(instant), fromTimeService};
}

QDateTime FirebaseAudioSource::_asWallClock(const QDateTime &instant) {
    // The same instant with the fixed offset: its calendar fields read what a clock at UTC+03:00 shows, and no
    // daylight-saving change of the computer's zone can shift or invalidate it.
    return onBackendClock(instant);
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
    // A registration without usable ids would address the owner's whole branch collection.
    if (!venue.hasUsableIds())
        return Stream<PlaybackStateUpdate>::value(blocked(branchGone));
    return Stream<PlaybackStateUpdate>([this, venue, date](Sink<PlaybackStateUpdate> sink) {
        // Each listener remembers the last readable version of each document it has seen.
        auto memory = std::make_shared<ReadMemory>();
        return _branchStage(venue, date, memory)
            .listen([sink](const PlaybackStateUpdate &u) { sink.add(u); },
                    [sink](std::exception_ptr e) { sink.addError(e); });
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::_branchStage(Venue venue, QDateTime date,
                                                              std::shared_ptr<ReadMemory> memory) {
    const QString path = _branchDoc(venue.userId, venue.branchId);
    auto branch =
        readEach<BranchDocument>(_firestore.watchDocument(path), path, memory->branches, &BranchDocument::fromJson);
    return switchMap(branch, [this, venue, date, memory](const Reading<BranchDocument> &r) {
        const bool cached = r.fromCache;
        if (!r.exists)
            return Stream<PlaybackStateUpdate>::value(blocked(branchGone, {}, cached));
        if (!r.inForce)
            return Stream<PlaybackStateUpdate>::value(blocked(branchUnreadable, {}, cached));
        QStringList warnings;
        if (r.unreadable)
            warnings.append(branchKept);
        const BranchDocument &doc = *r.inForce;
        if (!doc.isActive)
            return Stream<PlaybackStateUpdate>::value(blocked(branchPassive, warnings, cached));
        if (doc.planId.isEmpty())
            return Stream<PlaybackStateUpdate>::value(blocked(noPlanAssigned, warnings, cached));
        // A plan id that names no single document names no plan.
        if (!isDocumentId(doc.planId))
            return Stream<PlaybackStateUpdate>::value(blocked(planMissing, warnings, cached));
        return _planStage(venue, date,
                          BranchGate{doc.planId, doc.planName, doc.canChangePlaylistSongs, warnings, cached}, memory);
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::_planStage(Venue venue, QDateTime date, BranchGate gate,
                                                            std::shared_ptr<ReadMemory> memory) {
    const QString path = _planDoc(venue.userId, gate.planId);
    auto planDoc = readEach<Plan>(_firestore.watchDocument(path), path, memory->plans, &Plan::fromJson);
    return switchMap(planDoc, [this, venue, date, gate, memory](const Reading<Plan> &r) {
        const QString planLabel = label(gate.planName, gate.planId);
        const bool cached = gate.fromCache || r.fromCache;
        if (!r.exists)
            return Stream<PlaybackStateUpdate>::value(blocked(planMissing, gate.warnings, cached));
        if (!r.inForce)
            return Stream<PlaybackStateUpdate>::value(blocked(planUnreadable(planLabel), gate.warnings, cached));
        BranchGate below = gate;
        below.fromCache = cached;
        if (r.unreadable)
            appendWarning(below.warnings, planKept(planLabel));
        const Plan &plan = *r.inForce;
        const auto option = plan.optionForDate(date);
        QList<ScheduledPlaylist> playlists;
        for (const auto &scheduled : option ? option->playlists : QList<ScheduledPlaylist>()) {
            // A window without a playlist that names one document gives no segment; the others still load.
            if (isDocumentId(scheduled.playlist.playlistId))
                playlists.append(scheduled);
            else
                qCInfo(lcGateway) << "plan" << gate.planId << "has a window without a playlist at"
                                  << scheduled.startTime.count() << "us";
        }
        const QList<ScheduledAnnouncement> announcements = plan.scheduledAnnouncementsForDate(date);
        if (playlists.isEmpty() && announcements.isEmpty()) {
            PlaybackStateUpdate empty;
            empty.ok = true;
            empty.planId = below.planId;
            empty.planName = below.planName;
            empty.canChangePlaylistSongs = below.canChangePlaylistSongs;
            empty.warnings = below.warnings;
            empty.fromCache = below.fromCache;
            return Stream<PlaybackStateUpdate>::value(empty);
        }
        if (playlists.isEmpty())
            return resolve(venue, {}, {}, announcements, below, memory);
        return _playlistStage(venue, playlists, announcements, below, memory);
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::_playlistStage(Venue venue, QList<ScheduledPlaylist> playlists,
                                                                QList<ScheduledAnnouncement> announcements,
                                                                BranchGate gate, std::shared_ptr<ReadMemory> memory) {
    std::vector<Stream<Reading<Playlist>>> docs;
    for (const auto &p : playlists) {
        const QString path = _playlistDoc(venue.userId, p.playlist.playlistId);
        docs.push_back(
            readEach<Playlist>(_firestore.watchDocument(path), path, memory->playlists, &Playlist::fromJson));
    }
    return switchMap(combineLatest(std::move(docs)), [this, venue, playlists, announcements, gate,
                                                      memory](const std::vector<Reading<Playlist>> &readings) {
        BranchGate below = gate;
        QList<std::optional<Playlist>> inForce;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const Reading<Playlist> &r = readings[i];
            below.fromCache = below.fromCache || r.fromCache;
            inForce.append(r.inForce);
            if (r.unreadable) {
                const auto &ref = playlists[qsizetype(i)].playlist;
                const QString name = label(ref.playlistName, ref.playlistId);
                appendWarning(below.warnings, r.inForce ? playlistKept(name) : playlistDropped(name));
            }
        }
        return resolve(venue, playlists, inForce, announcements, below, memory);
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::resolve(Venue venue, QList<ScheduledPlaylist> playlists,
                                                         QList<std::optional<Playlist>> inForce,
                                                         QList<ScheduledAnnouncement> announcements, BranchGate gate,
                                                         std::shared_ptr<ReadMemory> memory) {
    QList<PlaylistSegment> segments;
    for (int i = 0; i < playlists.size() && i < inForce.size(); ++i) {
        if (!inForce[i])
            continue;
        PlaylistSegment segment{playlists[i].startTime, playlists[i].duration, {}};
        for (const auto &entry : inForce[i]->entries)
            segment.items.append(entry.item);
        segments.append(std::move(segment));
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const PlaylistSegment &a, const PlaylistSegment &b) { return a.startTime < b.startTime; });

    UniqueIds songIds;
    UniqueIds announcementIds;
    for (const auto &segment : segments)
        for (const auto &item : segment.items)
            (item.type == PlaylistItemType::song ? songIds : announcementIds).append(item.id);
    for (const auto &a : announcements)
        announcementIds.append(a.announcement.announcementId);

    auto maps = combineLatest<PlayableMap>({_watchPlayableSongs(songIds.list, memory->songGroups),
                                            _watchPlayableAnnouncements(venue.userId, announcementIds.list)});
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
        update.warnings = gate.warnings;
        update.fromCache = gate.fromCache;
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
        if (it->length)
            resolved.duration = PlaylistTimeUtils::formatLength(*it->length);
        resolved.version = it->version;
        out.append(resolved);
    }
    return out;
}

QCoro::Task<bool> FirebaseAudioSource::_signedIn() {
    co_await _ensureAuthenticated();
    co_return true;
}

Stream<PlayableMap> FirebaseAudioSource::_watchPlayableSongs(QStringList ids, std::shared_ptr<SongGroups> memory) {
    if (ids.isEmpty())
        return Stream<PlayableMap>::value({});
    const QSet<QString> wanted(ids.begin(), ids.end());
    QList<SongGroups::Group> kept;
    QSet<QString> covered;
    for (const auto &group : memory->groups) {
        if (std::any_of(group.ids.begin(), group.ids.end(), [&](const QString &id) { return wanted.contains(id); })) {
            kept.append(group);
            covered.unite(QSet<QString>(group.ids.begin(), group.ids.end()));
        }
    }
    QStringList fresh;
    for (const auto &id : ids)
        if (!covered.contains(id))
            fresh.append(id);
    // Groups left thin by many edits are gathered up again, all at once.
    const qsizetype needed = (ids.size() + maxIdsPerQuery - 1) / maxIdsPerQuery;
    if (kept.size() + (fresh.size() + maxIdsPerQuery - 1) / maxIdsPerQuery > 2 * needed + 1) {
        kept.clear();
        fresh = ids;
    }
    for (qsizetype from = 0; from < fresh.size(); from += maxIdsPerQuery) {
        const QStringList group = fresh.mid(from, maxIdsPerQuery);
        kept.append({group, std::make_shared<SharedLatest<PlayableMap>>(
                                _firestore.watchDocumentsWithIds(_songsCol(), group).map(&songMapOf))});
    }
    memory->groups = kept;
    std::vector<Stream<PlayableMap>> groups;
    for (const auto &group : kept)
        groups.push_back(group.listener->stream());
    auto combined = combineLatest(std::move(groups)).map([](const std::vector<PlayableMap> &maps) {
        PlayableMap all;
        for (const auto &m : maps)
            all.insert(m);
        return all;
    });
    // Sign in first; any failure, the sign-in's included, lets every requested song play.
    auto auth = fromTask<bool>([this] { return _signedIn(); });
    return switchMap(auth, [combined](const bool &) { return combined; }).onErrorReturn(fallbackMap(ids));
}

Stream<PlayableMap> FirebaseAudioSource::_watchPlayableAnnouncements(QString userId, QStringList ids) {
    if (ids.isEmpty() || !isDocumentId(userId))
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
    // An owner or branch that names no single document cannot be followed, claimed or stored.
    if (!v.hasUsableIds()) {
        qCWarning(lcGateway) << "branch code validation named no usable owner or branch:"
                             << QString::fromStdString(response.dump());
        throw AudioSourceException(codeNotValidated);
    }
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
    // An empty branch id would make the whole presence node this device's record.
    if (!isDatabaseKey(branchId))
        co_return ClaimResult{false, codeNotValidated};
    const QString path = _presenceRef(branchId);
    auto alive = _liveness.guard();
    try {
        const auto result = co_await _database.runTransaction(path, claimStep(deviceId));
        if (!alive)
            co_return ClaimResult{false, claimFailed, true};
        if (!result.committed)
            co_return ClaimResult{false, heldElsewhere};
        co_await _database.onDisconnectRemove(path);
        co_return ClaimResult{true, std::nullopt};
    } catch (const std::exception &e) {
        qCWarning(lcGateway) << "claim failed:" << e.what();
        co_return ClaimResult{false, claimFailed, true};
    }
}

QCoro::Task<void> FirebaseAudioSource::releaseBranch(QString branchId, QString deviceId) {
    if (!isDatabaseKey(branchId))
        co_return;
    const QString path = _presenceRef(branchId);
    auto alive = _liveness.guard();
    try {
        const Json value = co_await _database.get(path);
        if (!alive || !value.is_object())
            co_return;
        auto holder = value.find("deviceId");
        if (holder == value.end() || !holder->is_string() || holder->get<std::string>() != deviceId.toStdString())
            co_return;
        co_await _database.cancelOnDisconnect(path);
        if (!alive)
            co_return;
        co_await _database.set(path, Json());
    } catch (const std::exception &e) {
        // Best effort: the removal registered on disconnect may stay behind.
        qCInfo(lcGateway) << "release failed:" << e.what();
    }
}

Stream<ConnectionStatus> FirebaseAudioSource::watchConnection(QString branchId, QString deviceId) {
    if (!isDatabaseKey(branchId))
        return Stream<ConnectionStatus>::error(std::make_exception_ptr(AudioSourceException(codeNotValidated)));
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
