#include "app/vm/music_vm.h"

#include "app/utils/backend_clock.h"
#include "core/async.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMusic, "dalvira.music", QtWarningMsg)

namespace dalvira {
namespace {

const QString listLoadFailed = QStringLiteral("Liste yüklenirken bir hata oluştu.");

std::optional<QString> joined(const QStringList &warnings) {
    if (warnings.isEmpty())
        return std::nullopt;
    return warnings.join(QLatin1Char(' '));
}

} // namespace

MusicVm::MusicVm(FirebaseAudioSource &source, Clock &clock)
    : _source(source), _clock(clock), _date(onBackendClock(clock.now())) {}

MusicVm::~MusicVm() {
    dispose();
}

QString MusicVm::dayName() const {
    static const QStringList names{QStringLiteral("Pazartesi"), QStringLiteral("Salı"), QStringLiteral("Çarşamba"),
                                   QStringLiteral("Perşembe"),  QStringLiteral("Cuma"), QStringLiteral("Cumartesi"),
                                   QStringLiteral("Pazar")};
    const int day = _date.date().dayOfWeek();
    return day >= 1 && day <= 7 ? names[day - 1] : QString();
}

QList<PlaylistMediaItem> MusicVm::dayTracks() const {
    QList<PlaylistMediaItem> tracks;
    for (const auto &segment : _segments)
        tracks.append(segment.items);
    return tracks;
}

QList<PlaylistMediaItem> MusicVm::manualTracks() const {
    // Each id once: the position of its first occurrence, the item of its last.
    QStringList order;
    QHash<QString, PlaylistMediaItem> items;
    for (const auto &item : dayTracks()) {
        if (!items.contains(item.id))
            order.append(item.id);
        items.insert(item.id, item);
    }
    QList<PlaylistMediaItem> result;
    for (const auto &id : _manualOrder) {
        auto it = items.find(id);
        if (it == items.end())
            continue;
        result.append(*it);
        items.erase(it);
    }
    for (const auto &id : order) {
        auto it = items.find(id);
        if (it != items.end())
            result.append(*it);
    }
    return result;
}

QList<PlaylistSegment> MusicVm::activeSegments() const {
    QList<PlaylistSegment> result;
    for (const auto &segment : _segments) {
        PlaylistSegment active{segment.startTime, segment.length, {}};
        for (const auto &item : segment.items)
            if (_activeIds.contains(item.id))
                active.items.append(item);
        if (!active.items.isEmpty())
            result.append(std::move(active));
    }
    return result;
}

QCoro::Task<void> MusicVm::watch(Venue venue) {
    auto alive = _liveness.guard();
    _venue = venue;
    _isLoading = true;
    _error.reset();
    _canChangePlaylistSongs = venue.canChangePlaylistSongs;
    emit changed();

    const QDateTime serverNow = co_await _source.getServerTime();
    if (!alive)
        co_return;
    _serverClockOffset = std::chrono::milliseconds(_clock.now().msecsTo(serverNow));
    _date = backendMidnight(backendDate(serverNow));
    _stateSubscription.reset();
    _stateSubscription = _source.watchPlaybackState(venue, _date)
                             .listen([this](const PlaybackStateUpdate &u) { _onUpdate(u); },
                                     [this](std::exception_ptr e) { _onError(e); });
    _armDayRolloverTimer();
}

void MusicVm::_onUpdate(const PlaybackStateUpdate &update) {
    _isLoading = false;
    _warning = joined(update.warnings);
    _fromCache = update.fromCache;
    if (update.ok) {
        _error.reset();
        _reconcileManualState(update.segments);
        _segments = update.segments;
        _announcements = update.announcements;
        _canChangePlaylistSongs = update.canChangePlaylistSongs;
        _planId = update.planId;
    } else {
        _error = update.message;
        _segments.clear();
        _announcements.clear();
        _activeIds.clear();
        _canChangePlaylistSongs = false;
        _planId.clear();
    }
    emit changed();
}

void MusicVm::_onError(std::exception_ptr error) {
    _isLoading = false;
    // The day is empty now: what the warning said plays instead no longer does.
    _warning.reset();
    try {
        std::rethrow_exception(error);
    } catch (const AudioSourceException &e) {
        _error = e.message;
    } catch (const std::exception &e) {
        qCWarning(lcMusic) << "schedule stream failed:" << e.what();
        _error = listLoadFailed;
    } catch (...) {
        _error = listLoadFailed;
    }
    _segments.clear();
    _announcements.clear();
    _activeIds.clear();
    emit changed();
}

void MusicVm::_reconcileManualState(const QList<PlaylistSegment> &next) {
    QSet<QString> oldIds;
    for (const auto &segment : _segments)
        for (const auto &item : segment.items)
            oldIds.insert(item.id);
    QStringList newList;
    QStringList newIds;
    QSet<QString> newSet;
    for (const auto &segment : next)
        for (const auto &item : segment.items) {
            newList.append(item.id);
            if (!newSet.contains(item.id)) {
                newSet.insert(item.id);
                newIds.append(item.id);
            }
        }

    // A track new to the day is switched on; a track that stays keeps its state.
    for (auto it = _activeIds.begin(); it != _activeIds.end();)
        it = newSet.contains(*it) ? std::next(it) : _activeIds.erase(it);
    for (const auto &id : newIds)
        if (!oldIds.contains(id))
            _activeIds.insert(id);

    const QSet<QString> known(_manualOrder.begin(), _manualOrder.end());
    _manualOrder.removeIf([&newSet](const QString &id) { return !newSet.contains(id); });
    for (const auto &id : newList)
        if (!known.contains(id))
            _manualOrder.append(id);
}

void MusicVm::toggle(const PlaylistMediaItem &item) {
    if (!_canChangePlaylistSongs)
        return;
    if (!_activeIds.remove(item.id))
        _activeIds.insert(item.id);
    emit changed();
}

void MusicVm::reorderManual(int oldIndex, int newIndex) {
    if (!_canChangePlaylistSongs)
        return;
    const auto shown = manualTracks();
    if (_manualOrder.size() != shown.size()) {
        _manualOrder.clear();
        for (const auto &item : shown)
            _manualOrder.append(item.id);
    }
    if (oldIndex < 0 || oldIndex >= _manualOrder.size())
        return; // a row that is not there: nothing to move
    const QString id = _manualOrder.takeAt(oldIndex);
    const int target = newIndex > oldIndex ? newIndex - 1 : newIndex;
    _manualOrder.insert(std::clamp(target, 0, static_cast<int>(_manualOrder.size())), id);
    emit changed();
}

void MusicVm::_armDayRolloverTimer() {
    // The day is the backend's: its date is read from the computer's clock corrected as at the last watch, so a
    // computer in another zone neither rebuilds the day every minute nor keeps yesterday past midnight.
    _dayRolloverTimer = _clock.periodic(rolloverInterval, [this] {
        if (!_venue)
            return;
        const QDateTime serverNow =
            _clock.now().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(_serverClockOffset).count());
        if (backendDate(serverNow) != _date.date())
            utils::startDetached(watch(*_venue), QStringLiteral("next day's schedule"));
    });
}

void MusicVm::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _liveness.end();
    _stateSubscription.reset();
    _dayRolloverTimer.reset();
}

} // namespace dalvira
