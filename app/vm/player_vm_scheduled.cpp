// Scheduled playback: what is heard follows from the day timeline and the server time alone. A computer
// that starts late, stalls or loses a track joins the programme where it would have been.
#include "app/vm/player_vm.h"

#include "app/utils/async.h"
#include "app/vm/player_vm_internal.h"

#include <QPointer>

#include <typeinfo>

namespace dalvira {
namespace {

const QString nothingToPlay = QStringLiteral("Çalınacak parça bulunamadı.");
const QString startFailed = QStringLiteral("Oynatma başlatılamadı.");

} // namespace

QCoro::Task<void> PlayerVm::start(Venue venue, QList<PlaylistSegment> segments, QString planId,
                                  QList<ResolvedScheduledAnnouncement> announcements) {
    QPointer self(this);
    if (segments.isEmpty()) {
        _error = nothingToPlay;
        _notify();
        co_return;
    }
    _isLoading = true;
    _error.reset();
    _notify();
    _venue = venue;
    _segments = segments;
    _planId = planId;
    _announcements = announcements;
    try {
        co_await _syncClock();
        if (!self || _disposed)
            co_return;
        _isRunning = true;
        co_await _setWakelock(true);
        if (!self || _disposed)
            co_return;
        _rescheduleAnnouncementTimers();
        co_await _resyncToServerTime();
        if (!self || _disposed)
            co_return;
    } catch (const AudioSourceException &e) {
        if (!self)
            co_return;
        _error = e.message;
        _isRunning = false;
        _nowPlaying.reset();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        _error = startFailed;
        _isRunning = false;
        _nowPlaying.reset();
    }
    _isLoading = false;
    _notify();
}

QCoro::Task<void> PlayerVm::stop() {
    QPointer self(this);
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _trackCompleteSubscription.reset();
    _announcementTimers.clear();
    _armedAnnouncements.clear();
    _announcementDayTimer.reset();
    _pendingAnnouncements.clear();
    // A request still waiting for a link or the player must not start its item after the stop.
    ++_playToken;
    _isRunning = false;
    try {
        if (_announcementPlayer)
            co_await _announcementPlayer->stop();
        if (!self)
            co_return;
        co_await _player->stop();
    } catch (const std::exception &) {
        // A player that cannot even stop has nothing left to stop.
    }
    if (!self)
        co_return;
    _isRunning = false;
    _isSilent = false;
    _nowPlaying.reset();
    _currentPosition.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    co_await _setWakelock(false);
    if (!self)
        co_return;
    _notify();
}

QCoro::Task<void> PlayerVm::updateSegments(QList<PlaylistSegment> segments, QString planId) {
    QPointer self(this);
    if (!_isRunning)
        co_return;
    if (_sameProgramme(_segments, segments) && planId == _planId)
        co_return;
    const QList<PlaylistSegment> old = _segments;
    const QString oldPlanId = _planId;
    _segments = segments;
    _planId = planId;
    if (segments.isEmpty()) {
        _error = nothingToPlay;
        co_await stop();
        co_return;
    }
    if (planId == oldPlanId && _sameSchedule(old, segments) && _nowPlaying) {
        // The same song may stand in several windows: look in the window that is playing, so that a track
        // taken out of it does not play on because another window still has it.
        const std::optional<int> window =
            _currentPosition ? std::optional<int>(_currentPosition->segmentIndex) : std::nullopt;
        if (const auto here = _locateInWindow(_nowPlaying->id, segments, window)) {
            // The track plays on undisturbed; the next completion continues after its new place.
            _currentPosition = here;
            co_return;
        }
        if (const auto at = _locateInWindow(_nowPlaying->id, old, window)) {
            const auto &items = old[at->segmentIndex].items;
            if (items.size() >= 2) {
                const QString next = items[(at->itemIndex + 1) % items.size()].id;
                if (const auto there = _locateInWindow(next, segments, at->segmentIndex)) {
                    co_await _playAt(*there);
                    co_return;
                }
            }
        }
    }
    co_await _resyncToServerTime();
}

QCoro::Task<void> PlayerVm::_resyncToServerTime() {
    QPointer self(this);
    if (!_isRunning || !_venue || _segments.isEmpty())
        co_return;
    try {
        const QDateTime now = _serverNow();
        const auto position = resolvePlaybackPosition(now, _segments);
        _silenceTimer.reset();
        if (!position) {
            co_await _goSilentUntilNextSegment(now);
            co_return;
        }
        _isSilent = false;
        co_await _playAt(*position);
        if (!self || _disposed)
            co_return;
        _startWatchdogTimer();
    } catch (const AudioSourceException &e) {
        if (!self)
            co_return;
        _error = e.message;
        _notify();
    }
}

QCoro::Task<void> PlayerVm::_playAt(PlaybackPosition position, int skipped) {
    using namespace std::chrono_literals;
    QPointer self(this);
    if (!_venue || position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    const PlaylistSegment segment = _segments[position.segmentIndex];
    if (position.itemIndex < 0 || position.itemIndex >= segment.items.size())
        co_return;
    const PlaylistMediaItem item = segment.items[position.itemIndex];
    const int token = ++_playToken;

    std::optional<audio::MediaSource> source;
    std::optional<AudioSourceException> linkFailure;
    try {
        const QString link = co_await _source.getStreamUrl(*_venue, item);
        if (!self || _tokenMoved(token))
            co_return;
        source = co_await _resolveSource(link, item);
    } catch (const AudioSourceException &e) {
        linkFailure = e;
    }
    if (!self || _tokenMoved(token))
        co_return;
    if (linkFailure) {
        if (!linkFailure->notFound)
            throw *linkFailure;
        _log(QStringLiteral("parça çalınamadı, atlanıyor: ") + item.id);
        co_await _skipToNextPlayable(position, item, skipped);
        co_return;
    }

    _trackCompleteSubscription.reset();
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!self || _tokenMoved(token))
        co_return;

    const bool needsSeek = position.offset > Duration::zero();
    auto playing = std::make_shared<detail::OneShot>();
    Subscription stateWatch;
    if (needsSeek) {
        // Listen before playing: the player may announce "playing" as soon as play() returns.
        stateWatch = _player->stateChanges().listen([playing](const audio::PlayerState &state) {
            if (state == audio::PlayerState::playing)
                playing->complete();
        });
    }
    bool movedOn = false;
    try {
        if (needsSeek)
            co_await _player->setVolume(0.0);
        if (self && !_tokenMoved(token))
            co_await _player->play(*source);
        if (!self)
            co_return;
        if (_tokenMoved(token)) {
            movedOn = true;
        } else {
            if (needsSeek) {
                auto timedOut = std::make_shared<bool>(false);
                TimerHandle limit = _platform.clock.singleShot(3s, [playing, timedOut] {
                    if (!playing->isDone()) {
                        *timedOut = true;
                        playing->complete();
                    }
                });
                auto untilPlaying = detail::waitFor(playing);
                co_await untilPlaying;
                if (!self)
                    co_return;
                if (*timedOut)
                    _log(QStringLiteral("playing state timeout, seek yine de denenecek"));
                co_await _player->seek(_liveOffsetFor(position));
                if (!self)
                    co_return;
            }
            _log(QStringLiteral("playback started successfully at offset=") +
                 formatDiagnosticDuration(position.offset));
        }
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("play() THREW: ") + detail::failureText(e) + QLatin1Char('\n') +
             QString::fromUtf8(typeid(e).name()));
        if (_tokenMoved(token)) {
            movedOn = true;
        } else {
            _error = QStringLiteral("Çalma hatası: ") + detail::failureText(e);
            _notify();
            movedOn = true; // nothing more to do for this item
        }
    }
    stateWatch.cancel();
    if (needsSeek) {
        try {
            co_await _player->setVolume(_isDucked ? 0.25 : 1.0);
        } catch (const std::exception &) {
        }
        if (!self)
            co_return;
    }
    if (movedOn || _tokenMoved(token))
        co_return;

    _nowPlaying = item;
    _currentPosition = position;
    _lastProgressAt = _platform.clock.now();
    _error.reset();
    _notify();
    utils::startDetached(_prefetchNext(position), QStringLiteral("prefetch of the next item"));
    _subscribeTrackCompletion();
}

void PlayerVm::_subscribeTrackCompletion() {
    _trackCompleteSubscription = _player->completions().listen(
        [this](const bool &) { utils::startDetached(_advanceToNextTrack(), QStringLiteral("next track")); });
}

Duration PlayerVm::_liveOffsetFor(const PlaybackPosition &position) const {
    const auto now = resolvePlaybackPosition(_serverNow(), _segments);
    if (now && now->segmentIndex == position.segmentIndex && now->itemIndex == position.itemIndex)
        return now->offset;
    return position.offset;
}

QCoro::Task<void> PlayerVm::_skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failedItem, int skipped) {
    if (position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    const auto &items = _segments[position.segmentIndex].items;
    const int n = int(items.size());
    if (n == 0 || skipped + 1 >= n) {
        _log(QStringLiteral("segmentte çalınabilir parça kalmadı, sessize geçiliyor"));
        co_await _goSilentUntilNextSegment(_serverNow());
        co_return;
    }
    int next = position.itemIndex % n;
    for (int k = 0; k < n; ++k) {
        if (items[k].id == failedItem.id) {
            next = (k + 1) % n;
            break;
        }
    }
    co_await _playAt(PlaybackPosition{position.segmentIndex, next, Duration::zero()}, skipped + 1);
}

QCoro::Task<void> PlayerVm::_prefetchNext(PlaybackPosition position) {
    QPointer self(this);
    if (!_venue || position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    const auto &items = _segments[position.segmentIndex].items;
    if (items.isEmpty())
        co_return;
    const PlaylistMediaItem next = items[(position.itemIndex + 1) % items.size()];
    const Venue venue = *_venue;
    cache::DownloadCache *cache = &_platform.cache;
    try {
        const QString key = _cacheKey(next);
        if (co_await cache->lookup(key))
            co_return;
        if (!self)
            co_return;
        const QString link = co_await _source.getStreamUrl(venue, next);
        co_await cache->download(link, key);
    } catch (const std::exception &) {
        // The next item streams from its link if the prefetch failed.
    }
}

QCoro::Task<void> PlayerVm::_advanceToNextTrack() {
    if (!_isRunning || !_currentPosition || _segments.isEmpty())
        co_return;
    const PlaybackPosition at = *_currentPosition;
    if (at.segmentIndex < _segments.size()) {
        const PlaylistSegment &segment = _segments[at.segmentIndex];
        const Duration t = detail::timeOfDay(_serverNow());
        if (!segment.items.isEmpty() && segment.startTime <= t && t < segment.endTime()) {
            const int next = (at.itemIndex + 1) % int(segment.items.size());
            co_await _playAt(PlaybackPosition{at.segmentIndex, next, Duration::zero()});
            co_return;
        }
    }
    co_await _resyncToServerTime();
}

QCoro::Task<void> PlayerVm::_goSilentUntilNextSegment(QDateTime now) {
    using namespace std::chrono_literals;
    QPointer self(this);
    _trackCompleteSubscription.reset();
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!self || _disposed)
        co_return;
    _isSilent = true;
    _nowPlaying.reset();
    _currentPosition.reset();
    _notify();

    const Duration t = detail::timeOfDay(now);
    std::optional<Duration> wait;
    for (const auto &segment : _segments) {
        if (segment.startTime > t) {
            wait = segment.startTime - t;
            break;
        }
    }
    if (!wait)
        wait = _segments.isEmpty() ? Duration(24h) : _segments.first().startTime - t + Duration(24h);
    _silenceTimer = _platform.clock.singleShot(
        *wait + 250ms, [this] { utils::startDetached(_endSilence(), QStringLiteral("end of silence")); });
}

QCoro::Task<void> PlayerVm::_endSilence() {
    QPointer self(this);
    // The watchdog does nothing while the engine is silent, so a correction of the computer's clock during
    // the silence is learnt here, before joining the window; otherwise the whole window would play shifted.
    try {
        co_await _syncClock();
    } catch (const std::exception &) {
        // The previous offset stays.
    }
    if (!self || _disposed)
        co_return;
    co_await _resyncToServerTime();
}

} // namespace dalvira
