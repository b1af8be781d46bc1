#include "app/vm/offline_horizon.h"

#include "app/utils/backend_clock.h"
#include "app/vm/media_resolver.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "core/async.h"
#include "core/one_shot.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcHorizon, "dalvira.horizon", QtWarningMsg)

namespace dalvira {
namespace {

using namespace std::chrono_literals;

// The items of `window` from `from` (a time of day inside it, or its start) to its end, each with the time its
// turn comes, `base` added: the item under way first, then the ones after it, wrapping once round the list.
void appendWindow(QList<OfflineHorizon::Due> &out, const PlaylistSegment &window, Duration from, Duration base) {
    const auto &items = window.items;
    if (items.isEmpty() || from >= window.endTime())
        return;
    QList<Duration> lengths;
    Duration total{0};
    for (const auto &item : items) {
        lengths.append(std::max(Duration::zero(), PlaylistTimeUtils::parseDuration(item.duration)));
        total += lengths.last();
    }
    if (total <= Duration::zero()) {
        for (const auto &item : items)
            out.append({base + from, item});
        return;
    }
    Duration into = (from - window.startTime) % total;
    int k = 0;
    while (k < items.size() - 1 && into >= lengths[k]) {
        into -= lengths[k];
        ++k;
    }
    Duration at = from;
    for (int i = 0; i < items.size() && at < window.endTime(); ++i) {
        const int index = (k + i) % int(items.size());
        out.append({base + at, items[index]});
        at += i == 0 ? lengths[index] - into : lengths[index];
    }
}

// Resumes on a later turn of the event loop, after everything that was waiting for it. A lookup in the cache and
// a link from the embedded backend answer without waiting, so a pass over a day of a thousand items would
// otherwise hold the loop for the whole pass, and the engine's move to a changed plan would wait behind it.
QCoro::Task<void> nextTurn() {
    OneShot<> turn;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() mutable { turn.fire(); }, Qt::QueuedConnection);
    co_await turn.wait();
}

} // namespace

OfflineHorizon::OfflineHorizon(FirebaseAudioSource &source, MusicVm &music, PlayerVm &player, Clock &clock,
                               cache::DownloadCache &cache, Venue venue)
    : _source(source), _music(music), _player(player), _clock(clock), _cache(cache), _venue(std::move(venue)) {
    connect(&_music, &MusicVm::changed, this, &OfflineHorizon::_onScheduleChanged);
    connect(&_player, &PlayerVm::changed, this, &OfflineHorizon::_onPlayerChanged);
}

OfflineHorizon::~OfflineHorizon() {
    dispose();
}

void OfflineHorizon::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _liveness.end();
    disconnect(&_music, nullptr, this, nullptr);
    disconnect(&_player, nullptr, this, nullptr);
    _tomorrowSubscription.reset();
    _pause.reset();
}

QList<OfflineHorizon::Due> OfflineHorizon::dueOrder(Duration timeOfDay, const QList<PlaylistSegment> &today,
                                                    const QList<ResolvedScheduledAnnouncement> &todayAnnouncements,
                                                    const QList<PlaylistSegment> &tomorrow,
                                                    const QList<ResolvedScheduledAnnouncement> &tomorrowAnnouncements) {
    QList<Due> all;
    for (const auto &window : today)
        appendWindow(all, window, std::max(window.startTime, timeOfDay), Duration::zero());
    for (const auto &a : todayAnnouncements)
        if (a.fireTime >= timeOfDay)
            all.append({a.fireTime, a.item});
    for (const auto &window : tomorrow)
        appendWindow(all, window, window.startTime, 24h);
    for (const auto &a : tomorrowAnnouncements)
        all.append({24h + a.fireTime, a.item});
    std::stable_sort(all.begin(), all.end(), [](const Due &a, const Due &b) { return a.at < b.at; });
    QList<Due> order;
    QSet<QString> seen;
    for (const auto &due : all) {
        const QString key = MediaResolver::cacheKey(due.item);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        order.append(due);
    }
    return order;
}

void OfflineHorizon::_onScheduleChanged() {
    if (_disposed)
        return;
    // The schedule has its day once it has read the server time: then tomorrow is the day after it.
    const QDateTime day = _music.date();
    if (day.isValid() && day.time() == QTime(0, 0)) {
        const QDateTime tomorrow = backendMidnight(day.date().addDays(1));
        if (tomorrow != _tomorrowDate) {
            _tomorrowDate = tomorrow;
            _watchTomorrow();
        }
    }
    _refresh(true);
    _wake();
}

void OfflineHorizon::_onPlayerChanged() {
    if (_disposed)
        return;
    const auto &playing = _player.nowPlaying();
    const QString key = playing ? MediaResolver::cacheKey(*playing) : QString();
    const bool running = _player.isRunning() && _player.mode() == PlayerMode::scheduled;
    if (key == _playingKey && running == _engineRuns)
        return;
    _playingKey = key;
    _engineRuns = running;
    // A new item began: the order moves on with the plan.
    _refresh(false);
    if (!_pause)
        _wake();
}

void OfflineHorizon::_watchTomorrow() {
    _tomorrowSubscription.reset();
    _tomorrowSegments.clear();
    _tomorrowAnnouncements.clear();
    _tomorrowSubscription = _source.watchPlaybackState(_venue, _tomorrowDate)
                                .listen(
                                    [this](const PlaybackStateUpdate &update) {
                                        _tomorrowSegments = update.ok ? update.segments : QList<PlaylistSegment>();
                                        _tomorrowAnnouncements =
                                            update.ok ? update.announcements : QList<ResolvedScheduledAnnouncement>();
                                        _refresh(true);
                                        _wake();
                                    },
                                    [](std::exception_ptr) {
                                        // Tomorrow's plan as last read stays; the stream goes on.
                                    });
}

void OfflineHorizon::_refresh(bool scheduleChanged) {
    const QDateTime now = onBackendClock(_clock.now());
    const QDateTime day = _music.date();
    const Duration timeOfDay = day.isValid() ? Duration(std::chrono::milliseconds(day.msecsTo(now))) : Duration(0);
    const QList<PlaylistSegment> today = _music.activeSegments();
    const QList<Due> due =
        dueOrder(timeOfDay, today, _music.announcements(), _tomorrowSegments, _tomorrowAnnouncements);
    // The engine's own: what plays, and while scheduled playback runs, the item the plan plays now (it is on
    // its way to the player, saved as it streams).
    _engineKeys.clear();
    if (const auto &playing = _player.nowPlaying())
        _engineKeys.append(MediaResolver::cacheKey(*playing));
    if (_player.isRunning() && _player.mode() == PlayerMode::scheduled) {
        if (const auto live = PlayerVm::resolvePlaybackPosition(now, today)) {
            const QString key = MediaResolver::cacheKey(today[live->segmentIndex].items[live->itemIndex]);
            if (!_engineKeys.contains(key))
                _engineKeys.append(key);
        }
    }
    _order.clear();
    QStringList priorities = _engineKeys;
    for (const auto &d : due) {
        _order.append(d.item);
        const QString key = MediaResolver::cacheKey(d.item);
        if (!priorities.contains(key))
            priorities.append(key);
    }
    if (priorities != _priorities) {
        _priorities = priorities;
        _cache.setPriorities(_priorities);
    }
    if (scheduleChanged) {
        _saved.clear();
        _failed.clear();
        _full = false;
    }
}

void OfflineHorizon::_wake() {
    if (_disposed || _running)
        return;
    _pause.reset();
    utils::startDetached(_run(), QStringLiteral("download-ahead"));
}

std::optional<PlaylistMediaItem> OfflineHorizon::_next() const {
    if (_full)
        return std::nullopt;
    for (const auto &item : _order) {
        const QString key = MediaResolver::cacheKey(item);
        if (!_engineKeys.contains(key) && !_saved.contains(key) && !_failed.contains(key))
            return item;
    }
    return std::nullopt;
}

QCoro::Task<void> OfflineHorizon::_run() {
    auto alive = _liveness.guard();
    if (_running || _disposed)
        co_return;
    _running = true;
    cache::DownloadCache *cache = &_cache;
    FirebaseAudioSource *source = &_source;
    while (true) {
        // Background work: whatever else waits on the loop goes first, before every item.
        co_await nextTurn();
        if (!alive)
            co_return;
        const auto item = _next();
        if (!item)
            break;
        const QString key = MediaResolver::cacheKey(*item);
        bool saved = false;
        try {
            saved = (co_await cache->lookup(key)).has_value();
        } catch (const std::exception &e) {
            qCInfo(lcHorizon) << "cache lookup failed for" << key << ":" << e.what();
        }
        if (!alive)
            co_return;
        if (saved) {
            _saved.insert(key);
            continue;
        }
        bool offline = false;
        try {
            const QString link = co_await source->getStreamUrl(_venue, *item);
            if (!alive)
                co_return;
            co_await cache->download(link, key);
            if (!alive)
                co_return;
            _saved.insert(key);
        } catch (const AudioSourceException &e) {
            if (!alive)
                co_return;
            if (e.unreachable)
                offline = true;
            else
                _failed.insert(key); // no media for it: nothing to save
        } catch (const cache::CacheFullError &e) {
            if (!alive)
                co_return;
            // What is due later does not fit either: the cache keeps what is due sooner.
            qCInfo(lcHorizon) << "cache full at" << key << ":" << e.what();
            _full = true;
        } catch (const std::exception &e) {
            if (!alive)
                co_return;
            qCInfo(lcHorizon) << "could not save" << key << ":" << e.what();
            _failed.insert(key);
        }
        if (offline) {
            // The backend does not answer: look again after a pause, never in a tight loop.
            _running = false;
            _pause = _clock.singleShot(offlinePause, [this] { _wake(); });
            co_return;
        }
    }
    _running = false;
    if (!_failed.isEmpty() || _full) {
        _pause = _clock.singleShot(restPause, [this] {
            _failed.clear();
            _full = false;
            _wake();
        });
    }
}

} // namespace dalvira
