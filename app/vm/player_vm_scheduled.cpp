// Scheduled playback: what is heard follows from the day timeline and the server time alone. A computer
// that starts late, stalls or loses a track joins the programme where it would have been, and while the plan
// calls for music that can be had, the engine keeps trying until it plays.
#include "app/vm/player_vm.h"

#include "app/vm/player_vm_internal.h"
#include "core/async.h"
#include "core/one_shot.h"

#include <cmath>
#include <typeinfo>

namespace dalvira {

QCoro::Task<void> PlayerVm::start(Venue venue, QList<PlaylistSegment> segments, QString planId,
                                  QList<ResolvedScheduledAnnouncement> announcements) {
    auto alive = _liveness.guard();
    _isLoading = true;
    _error.reset();
    _venue = venue;
    _segments = segments;
    _planId = planId;
    _schedule.setAnnouncements(announcements);
    if (_state == ScheduledState::idle)
        _state = ScheduledState::waiting;
    _notify();
    // The watchdog and the retries run from here whatever happens next, so a failed first join is tried
    // again instead of leaving the engine on air with nothing playing.
    _startWatchdogTimer();
    _startRetryTimer();
    co_await _syncClockAndFollow();
    if (!alive || _state == ScheduledState::idle)
        co_return;
    co_await _setWakelock(true);
    if (!alive || _state == ScheduledState::idle)
        co_return;
    _rescheduleAnnouncementTimers();
    try {
        co_await _resyncToServerTime();
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        _fail(_playbackFailureText(e));
    }
    if (!alive)
        co_return;
    _isLoading = false;
    _notify();
}

QCoro::Task<void> PlayerVm::stop(play_log::Ending ending) {
    auto alive = _liveness.guard();
    _record.endedAll(ending);
    _watchdogTimer.reset();
    _retryTimer.reset();
    _silenceTimer.reset();
    _clearStandIn();
    _trackCompleteSubscription.reset();
    _schedule.disarm();
    // A request still waiting for a link or the player must not start its item after the stop, and an
    // announcement still playing ends now, without resuming anything.
    _playTurn.renew();
    _announcementTurn.renew();
    _resyncAfterAnnouncement = false;
    _pickAfterAnnouncement.reset();
    _state = ScheduledState::idle;
    _owner = MainOwner::none;
    _endAnnouncement();
    co_await _stopPlayers();
    if (!alive)
        co_return;
    _state = ScheduledState::idle;
    _nowPlaying.reset();
    _currentPosition.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    co_await _setWakelock(false);
    if (!alive)
        co_return;
    _notify();
}

std::optional<Duration> PlayerVm::nextWindowStart() const {
    if (_state != ScheduledState::silent)
        return std::nullopt;
    const Duration t = detail::timeOfDay(_serverNow());
    for (const auto &segment : _segments)
        if (segment.startTime > t && !segment.items.isEmpty())
            return segment.startTime;
    // Nothing more today: the first window, tomorrow.
    for (const auto &segment : _segments)
        if (!segment.items.isEmpty())
            return segment.startTime;
    return std::nullopt;
}

QCoro::Task<void> PlayerVm::updateSegments(QList<PlaylistSegment> segments, QString planId) {
    if (_state == ScheduledState::idle)
        co_return;
    if (_sameProgramme(_segments, segments) && planId == _planId)
        co_return;
    const QList<PlaylistSegment> old = _segments;
    const QString oldPlanId = _planId;
    _segments = segments;
    _planId = planId;
    if (_owner == MainOwner::announcement) {
        // The announcement keeps the player; the new plan is joined when it ends.
        _resyncAfterAnnouncement = true;
        co_return;
    }
    if (planId == oldPlanId && _sameSchedule(old, segments) && _nowPlaying) {
        // What plays goes on from a place the plan did not time; the end of the track rejoins the plan.
        _offPlan = true;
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
    if (_state == ScheduledState::idle || _mode != PlayerMode::scheduled)
        co_return;
    if (_owner == MainOwner::announcement) {
        // A stop-and-resume announcement owns the player until it ends; the plan is rejoined then.
        _resyncAfterAnnouncement = true;
        co_return;
    }
    ++_joining;
    // Counted down however the join ends, unless the engine is gone by then.
    struct Done {
        PlayerVm *vm;
        Liveness::Guard alive;
        ~Done() {
            if (alive)
                --vm->_joining;
        }
    } done{this, _liveness.guard()};
    const QDateTime now = _serverNow();
    const auto position = resolvePlaybackPosition(now, _segments);
    _silenceTimer.reset();
    _placedOffset = _clock.offset();
    _offPlan = false;
    _skippedId.reset();
    _clearStandIn();
    if (!position) {
        co_await _goSilentUntilNextSegment(now);
        co_return;
    }
    co_await _playAt(*position);
}

bool PlayerVm::_planCallsForMusic() const {
    return resolvePlaybackPosition(_serverNow(), _segments).has_value();
}

void PlayerVm::_startRetryTimer() {
    _lastTickWall = _platform.clock.now();
    _retryTimer = _platform.clock.periodic(retryInterval, [this] { _retryTick(); });
}

void PlayerVm::_watchWallClock() {
    using namespace std::chrono;
    const QDateTime wall = _platform.clock.now();
    const qint64 moved = _lastTickWall.msecsTo(wall);
    _lastTickWall = wall;
    if (std::abs(moved - duration_cast<milliseconds>(retryInterval).count()) > 1000) {
        _log(QStringLiteral("bilgisayarın saati değişti, sunucu saati yeniden okunacak"));
        _clockOwed = true;
    }
}

QCoro::Task<void> PlayerVm::_syncClockAndFollow() {
    using namespace std::chrono_literals;
    auto alive = _liveness.guard();
    if (_clockSyncing)
        co_return;
    _clockSyncing = true;
    const Duration before = _clock.offset();
    try {
        co_await _syncClock();
    } catch (const std::exception &) {
        // The previous offset stays.
    }
    if (!alive)
        co_return;
    _clockSyncing = false;
    // An offset kept from before may be stale: it is read again at the next retry tick.
    _clockOwed = !_clock.lastSyncReachedService() && _clock.fromTimeService();
    const Duration offset = _clock.offset();
    if (offset - before > 500ms || before - offset > 500ms)
        _rescheduleAnnouncementTimers();
    const Duration shift = offset - _placedOffset;
    if (_mode == PlayerMode::scheduled && _state == ScheduledState::playing && _owner == MainOwner::music &&
        _nowPlaying && (shift > planTolerance || -shift > planTolerance)) {
        // Music placed by the old offset plays out of step with the plan by the correction.
        _log(QStringLiteral("sunucu saati düzeltildi (") + formatDiagnosticDuration(shift) +
             QStringLiteral("), plana yeniden konumlanılıyor"));
        co_await _resyncToServerTime();
    }
}

void PlayerVm::_retryTick() {
    if (_disposed || (_state == ScheduledState::idle && _mode == PlayerMode::scheduled))
        return;
    _watchWallClock();
    if (_clockOwed && !_clockSyncing)
        _detach(_syncClockAndFollow(), QStringLiteral("clock sync"));
    if (_mode != PlayerMode::scheduled)
        return;
    // A stop-and-resume announcement owns the player, or a join is under way: neither is silence by mistake.
    // One played over the lowered music leaves the main player to the music, which is watched as ever.
    if (_owner == MainOwner::announcement || _joining > 0)
        return;
    if (!_planCallsForMusic())
        return;
    const bool playing = _owner == MainOwner::music && _nowPlaying.has_value();
    const bool stalled = playing && _lastProgressAt.msecsTo(_platform.clock.now()) >
                                        std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit).count();
    if (playing && !stalled) {
        // A saved item stands in for one the backend did not answer for: as soon as it answers, the plan is
        // rejoined.
        if (_standInFor && !_probing)
            _detach(_probeStandIn(), QStringLiteral("look for the missing item"));
        return;
    }
    if (!playing) {
        // A window opens, or the music comes back after a failure: the clock is read first, as at the end of a
        // silence, so that a correction of the computer's clock made meanwhile (perhaps while the time service
        // could not be reached) does not shift the whole window.
        if (_state != ScheduledState::silent)
            _log(QStringLiteral("plan müzik istiyor ama çalan yok, yeniden deneniyor"));
        _detach(_endSilence(), QStringLiteral("rejoin"));
        return;
    }
    _log(QStringLiteral("ilerleme durdu, yeniden konumlanılıyor"));
    _detach(_resyncToServerTime(), QStringLiteral("retry"));
}

QCoro::Task<void> PlayerVm::_playAt(PlaybackPosition position, int skipped, bool caughtUp) {
    using namespace std::chrono_literals;
    auto alive = _liveness.guard();
    if (!_venue || position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    if (_owner == MainOwner::announcement) {
        _resyncAfterAnnouncement = true;
        co_return;
    }
    const PlaylistSegment segment = _segments[position.segmentIndex];
    if (position.itemIndex < 0 || position.itemIndex >= segment.items.size())
        co_return;
    const PlaylistMediaItem item = segment.items[position.itemIndex];
    // Whether this joins the item the plan plays right now (not the next one at a track's end).
    const auto planned = resolvePlaybackPosition(_serverNow(), _segments);
    const bool liveJoin =
        planned && planned->segmentIndex == position.segmentIndex && planned->itemIndex == position.itemIndex;
    _playTurn.renew();
    const auto turn = _playTurn.guard();
    if (_state != ScheduledState::idle)
        _state = ScheduledState::playing;

    std::optional<audio::MediaSource> source;
    std::optional<AudioSourceException> linkFailure;
    try {
        source = co_await _media.resolve(*_venue, item);
    } catch (const AudioSourceException &e) {
        linkFailure = e;
    }
    if (linkFailure) {
        const AudioSourceException &e = *linkFailure;
        if (!turn)
            co_return;
        if (!e.notFound) {
            if (e.unreachable) {
                // Out of reach with no copy at hand: a saved item of the window plays in its place.
                const bool covered = co_await _standIn(position, item, skipped);
                if (!alive || !turn || covered)
                    co_return;
            }
            // Nothing of the plan can be had now: what still sounds is out of step, so it stops, the screen
            // says why, and the retries try again in a few seconds.
            _trackCompleteSubscription.reset();
            if (_owner == MainOwner::music) {
                _record.ended(PlayRecord::Slot::music, play_log::Ending::cut);
                try {
                    co_await _player->stop();
                } catch (const std::exception &) {
                }
                if (!turn)
                    co_return;
            }
            _fail(e.message);
            co_return;
        }
        _log(QStringLiteral("parça çalınamadı, atlanıyor: ") + item.id);
        co_await _skipToNextPlayable(position, item, skipped);
        co_return;
    }
    if (!turn)
        co_return;
    if (_owner == MainOwner::announcement) {
        _resyncAfterAnnouncement = true;
        co_return;
    }
    // The plan moved on to its next item while the link came (a join near an item's end): join that one
    // instead of the last seconds of this. Once: a link slower than a whole item would never catch up.
    if (skipped == 0 && !caughtUp && liveJoin) {
        const auto now = resolvePlaybackPosition(_serverNow(), _segments);
        if (now && now->segmentIndex == position.segmentIndex && now->itemIndex != position.itemIndex) {
            co_await _playAt(*now, 0, true);
            co_return;
        }
    }

    _trackCompleteSubscription.reset();
    _record.ended(PlayRecord::Slot::music, play_log::Ending::cut);
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!turn)
        co_return;
    _owner = MainOwner::music;

    // A join mid-item seeks, and so does the start of an item whose link took long to come: the plan has moved
    // on meanwhile.
    const bool needsSeek = position.offset > Duration::zero() || _liveOffsetFor(position) > 1s;
    OneShot<> playing;
    Subscription stateWatch;
    if (needsSeek) {
        // Listen before playing: the player may announce "playing" as soon as play() returns.
        stateWatch = _player->stateChanges().listen([playing](const audio::PlayerState &state) mutable {
            if (state == audio::PlayerState::playing)
                playing.fire();
        });
    }
    std::optional<audio::PlaybackError> failure;
    // Where the item begins: the plan's offset when it was chosen, or the one sought once the player plays.
    Duration startedAt = position.offset;
    try {
        if (needsSeek)
            co_await _player->setVolume(0.0);
        if (turn)
            co_await _player->play(*source);
        if (!alive)
            co_return;
        if (turn) {
            if (needsSeek) {
                const bool began = co_await playing.wait(_platform.clock, 3s);
                if (!alive)
                    co_return;
                if (!began)
                    _log(QStringLiteral("playing state timeout, seek yine de denenecek"));
                startedAt = _liveOffsetFor(position);
                co_await _player->seek(startedAt);
                if (!alive)
                    co_return;
                // The plan moved on while the seek ran: the music would sound that much behind it for the rest
                // of the item. Still muted, seek once more. A short seek (the player filling its filters
                // before the first sound) takes about as long again, so the second one leads the plan by what the
                // first took; a long one (a slow stream) goes to where the plan stands, which the opened stream
                // reaches faster.
                if (const Duration live = _liveOffsetFor(position), lag = live - startedAt; turn && lag >= 5ms) {
                    startedAt = lag > 1s ? live : live + lag;
                    co_await _player->seek(startedAt);
                    if (!alive)
                        co_return;
                }
            }
            _log(QStringLiteral("playback started successfully at offset=") + formatDiagnosticDuration(startedAt));
        }
    } catch (const audio::PlaybackError &e) {
        if (!alive)
            co_return;
        _log(QStringLiteral("play() THREW: ") + e.reason() + QLatin1Char('\n') + QString::fromUtf8(typeid(e).name()));
        failure = e;
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        _log(QStringLiteral("play() THREW: ") + detail::failureText(e) + QLatin1Char('\n') +
             QString::fromUtf8(typeid(e).name()));
        failure = audio::PlaybackError(detail::failureText(e));
    }
    stateWatch.cancel();
    if (needsSeek) {
        try {
            co_await _player->setVolume(_isDucked ? 0.25 : 1.0);
        } catch (const std::exception &) {
        }
        if (!alive)
            co_return;
    }
    if (!turn)
        co_return;
    if (failure) {
        if (failure->cause() == audio::PlaybackError::Cause::media) {
            // The file cannot be opened or decoded: skipped like an item without media, and a cached copy
            // that failed so is dropped.
            if (source->kind == audio::MediaSource::Kind::file)
                co_await _media.forget(item);
            if (!turn)
                co_return;
            _log(QStringLiteral("parça çalınamadı, atlanıyor: ") + item.id);
            co_await _skipToNextPlayable(position, item, skipped);
            co_return;
        }
        _fail(_playbackFailureText(*failure));
        co_return;
    }

    _nowPlaying = item;
    _currentPosition = position;
    _lastProgressAt = _platform.clock.now();
    _record.began(PlayRecord::Slot::music, _venue, item, play_log::Mode::scheduled, _plannedStart(position, startedAt),
                  startedAt);
    _error.reset();
    _notify();
    utils::startDetached(_prefetchNext(position), QStringLiteral("prefetch of the next item"));
    _subscribeTrackCompletion();
}

void PlayerVm::_subscribeTrackCompletion() {
    _trackCompleteSubscription = _player->completions().listen([this](const bool &) {
        _record.ended(PlayRecord::Slot::music, play_log::Ending::completed);
        _detach(_advanceToNextTrack(), QStringLiteral("next track"));
    });
}

Duration PlayerVm::_liveOffsetFor(const PlaybackPosition &position) const {
    const auto now = resolvePlaybackPosition(_serverNow(), _segments);
    if (now && now->segmentIndex == position.segmentIndex && now->itemIndex == position.itemIndex)
        return now->offset;
    return position.offset;
}

QDateTime PlayerVm::_plannedStart(const PlaybackPosition &position, Duration startedAt) const {
    using namespace std::chrono;
    if (position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        return QDateTime();
    const PlaylistSegment &segment = _segments[position.segmentIndex];
    const QDateTime now = _serverNow();
    if (_offPlan) {
        const auto live = resolvePlaybackPosition(now, _segments);
        if (!live || live->segmentIndex != position.segmentIndex || live->itemIndex != position.itemIndex)
            return QDateTime();
    }
    Duration total{0};
    Duration before{0};
    for (int k = 0; k < segment.items.size(); ++k) {
        const Duration length = PlaylistTimeUtils::parseDuration(segment.items[k].duration);
        if (k < position.itemIndex)
            before += length;
        total += length;
    }
    if (total <= Duration::zero())
        return QDateTime();
    // The loop of the window whose start of this item lies nearest to where the item really began.
    const QDateTime began = now.addMSecs(-duration_cast<milliseconds>(startedAt).count());
    const Duration first = segment.startTime + before;
    const double loops = double((detail::timeOfDay(began) - first).count()) / double(total.count());
    const auto loop = std::max<qint64>(0, qint64(std::llround(loops)));
    const Duration at = first + total * loop;
    return began.addMSecs(duration_cast<milliseconds>(at - detail::timeOfDay(began)).count());
}

QCoro::Task<void> PlayerVm::_skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failedItem, int skipped) {
    auto alive = _liveness.guard();
    if (position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    const auto &items = _segments[position.segmentIndex].items;
    const int n = int(items.size());
    if (n == 0 || skipped + 1 >= n) {
        // Nothing of the window plays now; the retries look again in a few seconds.
        _log(QStringLiteral("segmentte çalınabilir parça kalmadı, yeniden denenecek"));
        _trackCompleteSubscription.reset();
        _record.ended(PlayRecord::Slot::music, play_log::Ending::cut);
        try {
            co_await _player->stop();
        } catch (const std::exception &) {
        }
        if (!alive)
            co_return;
        _fail(QStringLiteral("Çalınacak parça bulunamadı."));
        co_return;
    }
    int next = position.itemIndex % n;
    for (int k = 0; k < n; ++k) {
        if (items[k].id == failedItem.id) {
            next = (k + 1) % n;
            break;
        }
    }
    // The next item stands in from its beginning; the plan's timing is rejoined when it ends.
    _offPlan = true;
    _skippedId = failedItem.id;
    co_await _playAt(PlaybackPosition{position.segmentIndex, next, Duration::zero()}, skipped + 1);
}

QCoro::Task<bool> PlayerVm::_standIn(PlaybackPosition position, PlaylistMediaItem missing, int skipped) {
    auto alive = _liveness.guard();
    const auto turn = _playTurn.guard();
    if (position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return false;
    const QList<PlaylistMediaItem> items = _segments[position.segmentIndex].items;
    const int n = int(items.size());
    if (n == 0 || skipped + 1 >= n)
        co_return false;
    std::optional<int> chosen;
    for (int k = 1; k < n && !chosen; ++k) {
        const int j = (position.itemIndex + k) % n;
        if (items[j].id == missing.id)
            continue;
        const bool saved = co_await _media.isCached(items[j]);
        if (!alive || !turn)
            co_return true; // a newer request owns the player
        if (saved)
            chosen = j;
    }
    if (!chosen)
        co_return false;
    const PlaylistMediaItem standIn = items[*chosen];
    _log(QStringLiteral("parça alınamıyor, yerine kayıtlı parça çalıyor: ") + missing.id + QStringLiteral(" -> ") +
         standIn.id);
    _offPlan = true;
    _skippedId = missing.id;
    _standInFor = missing;
    // When the missing item is what the plan plays now, its slot's end is where the plan is taken up again.
    const auto live = resolvePlaybackPosition(_serverNow(), _segments);
    if (live && live->segmentIndex == position.segmentIndex && live->itemIndex < n &&
        items[live->itemIndex].id == missing.id) {
        const Duration left =
            std::max(Duration::zero(), PlaylistTimeUtils::parseDuration(missing.duration) - live->offset);
        _standInTimer = _platform.clock.singleShot(
            left, [this] { _detach(_rejoinAfterStandIn(), QStringLiteral("rejoin after a stand-in")); });
    }
    if (_owner == MainOwner::music && _nowPlaying && _nowPlaying->id == standIn.id && _trackCompleteSubscription) {
        // Already standing in (for the item before): it plays on.
        _currentPosition = PlaybackPosition{position.segmentIndex, *chosen, Duration::zero()};
        co_return true;
    }
    co_await _playAt(PlaybackPosition{position.segmentIndex, *chosen, Duration::zero()}, skipped + 1);
    co_return true;
}

QCoro::Task<void> PlayerVm::_rejoinAfterStandIn() {
    _standInTimer.reset();
    if (_state == ScheduledState::idle || _mode != PlayerMode::scheduled || !_standInFor)
        co_return;
    co_await _resyncToServerTime();
}

QCoro::Task<void> PlayerVm::_probeStandIn() {
    auto alive = _liveness.guard();
    if (!_venue || !_standInFor)
        co_return;
    const PlaylistMediaItem missing = *_standInFor;
    _probing = true;
    bool answered = true;
    try {
        co_await _source.getStreamUrl(*_venue, missing);
    } catch (const AudioSourceException &e) {
        answered = !e.unreachable;
    } catch (const std::exception &) {
        answered = false;
    }
    if (!alive)
        co_return;
    _probing = false;
    if (!answered || !_standInFor || _standInFor->id != missing.id || _state == ScheduledState::idle ||
        _mode != PlayerMode::scheduled)
        co_return;
    _log(QStringLiteral("sunucu yeniden yanıt veriyor, plana dönülüyor"));
    co_await _resyncToServerTime();
}

void PlayerVm::_clearStandIn() {
    _standInFor.reset();
    _standInTimer.reset();
}

QCoro::Task<void> PlayerVm::_prefetchNext(PlaybackPosition position) {
    if (!_venue || position.segmentIndex < 0 || position.segmentIndex >= _segments.size())
        co_return;
    const auto &items = _segments[position.segmentIndex].items;
    if (items.isEmpty())
        co_return;
    co_await _media.prefetch(*_venue, items[(position.itemIndex + 1) % items.size()]);
}

QCoro::Task<void> PlayerVm::_advanceToNextTrack() {
    if (_state == ScheduledState::idle || !_currentPosition || _segments.isEmpty())
        co_return;
    const PlaybackPosition at = *_currentPosition;
    if (at.segmentIndex < _segments.size()) {
        const PlaylistSegment &segment = _segments[at.segmentIndex];
        const Duration t = detail::timeOfDay(_serverNow());
        if (!segment.items.isEmpty() && segment.startTime <= t && t < segment.endTime()) {
            const int next = (at.itemIndex + 1) % int(segment.items.size());
            if (_successorFollowsThePlan(at, next)) {
                co_await _playAt(PlaybackPosition{at.segmentIndex, next, Duration::zero()});
                co_return;
            }
            _log(QStringLiteral("parçalar plandan kaydı, plana dönülüyor"));
        }
    }
    co_await _resyncToServerTime();
}

bool PlayerVm::_successorFollowsThePlan(const PlaybackPosition &ended, int next) const {
    const auto live = resolvePlaybackPosition(_serverNow(), _segments);
    if (!live || live->segmentIndex != ended.segmentIndex)
        return false;
    if (live->itemIndex == next && live->offset <= planTolerance)
        return true;
    // In step with the plan, the track that ended is still the plan's only because its media ran a little
    // shorter than stated: the successor starts a moment early.
    if (!_offPlan && live->itemIndex == ended.itemIndex)
        return true;
    // The plan's item is the one that could not be played: the one standing in for it is followed on.
    const auto &items = _segments[ended.segmentIndex].items;
    return _offPlan && _skippedId && items[live->itemIndex].id == *_skippedId;
}

QCoro::Task<void> PlayerVm::_goSilentUntilNextSegment(QDateTime now) {
    using namespace std::chrono_literals;
    auto alive = _liveness.guard();
    _trackCompleteSubscription.reset();
    _playTurn.renew();
    _record.ended(PlayRecord::Slot::music, play_log::Ending::cut);
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!alive || _state == ScheduledState::idle)
        co_return;
    if (_owner == MainOwner::music)
        _owner = MainOwner::none;
    _clearStandIn();
    _state = ScheduledState::silent;
    _nowPlaying.reset();
    _currentPosition.reset();
    _error.reset();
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
    _silenceTimer =
        _platform.clock.singleShot(*wait + 250ms, [this] { _detach(_endSilence(), QStringLiteral("end of silence")); });
}

QCoro::Task<void> PlayerVm::_endSilence() {
    auto alive = _liveness.guard();
    // A window opens: the clock is read again first, so that the window is joined on the server's time.
    co_await _syncClockAndFollow();
    if (!alive)
        co_return;
    co_await _resyncToServerTime();
}

} // namespace dalvira
