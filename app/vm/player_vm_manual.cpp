// Manual playback and the mode switch: staff play tracks of the day in their own order; announcements
// still play over them, whether or not a track has been chosen.
#include "app/vm/player_vm.h"

#include "app/vm/player_vm_internal.h"
#include "core/async.h"

namespace dalvira {

QCoro::Task<void> PlayerVm::setMode(PlayerMode mode) {
    auto alive = _liveness.guard();
    if (mode == _mode)
        co_return;
    co_await _stopMusic();
    if (!alive)
        co_return;
    _mode = mode;
    _manualStopped = false;
    if (_mode == PlayerMode::manual) {
        _schedule.arm();
        // Manual mode has no watchdog, but its announcements keep to the server's time: the clock is still
        // watched.
        _startRetryTimer();
    } else
        // Scheduled mode arms them when it starts; one still queued behind the announcement that plays keeps
        // its turn.
        _schedule.disarm(AnnouncementSchedule::Queue::keep);
    _notify();
}

QCoro::Task<void> PlayerVm::_stopMusic() {
    auto alive = _liveness.guard();
    _record.ended(PlayRecord::Slot::music, play_log::Ending::stopped);
    _watchdogTimer.reset();
    _retryTimer.reset();
    _silenceTimer.reset();
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    // A request still in flight must not start its item in the new mode, nor may the end of an announcement
    // bring the old mode's music back.
    _playTurn.renew();
    _resyncAfterAnnouncement = false;
    _pickAfterAnnouncement.reset();
    _state = ScheduledState::idle;
    _isManualPlaying = false;
    _manualIndex.reset();
    if (_owner == MainOwner::announcement)
        co_return; // it keeps the main player to its end
    _owner = MainOwner::none;
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!alive || _owner == MainOwner::announcement)
        co_return;
    _nowPlaying.reset();
    _currentPosition.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    co_await _setWakelock(false);
}

QCoro::Task<void> PlayerVm::stopPlayback(play_log::Ending ending) {
    if (_mode == PlayerMode::manual)
        co_await stopManual(ending);
    else
        co_await stop(ending);
}

QCoro::Task<void> PlayerVm::playManualAt(Venue venue, QList<PlaylistMediaItem> queue, int index) {
    auto alive = _liveness.guard();
    if (index < 0 || index >= queue.size())
        co_return;
    // Leave scheduled playback; a scheduled request still in flight must not start after this choice. The
    // retry ticks go on watching the clock for the announcements.
    _watchdogTimer.reset();
    if (!_retryTimer)
        _startRetryTimer();
    _silenceTimer.reset();
    _trackCompleteSubscription.reset();
    _state = ScheduledState::idle;
    _playTurn.renew();
    const auto turn = _playTurn.guard();

    _venue = venue;
    _manualQueue = queue;
    _manualIndex = index;
    _manualStopped = false;
    _error.reset();
    // A stop emptied the announcement timers; choosing a track plays again, and the day's announcements with
    // it, instead of waiting for the next change of the schedule.
    if (_schedule.timerCount() == 0)
        _rescheduleAnnouncementTimers();
    if (_owner == MainOwner::announcement) {
        // The announcement keeps the player; the pick plays as soon as it ends.
        _pickAfterAnnouncement = index;
        _notify();
        co_return;
    }
    _isLoading = true;
    _notify();

    const PlaylistMediaItem item = queue[index];
    enum class Outcome { played, skip, failed, superseded } outcome = Outcome::superseded;
    QString failure;
    std::optional<audio::MediaSource> source;
    try {
        source = co_await _media.resolve(venue, item);
        if (!alive)
            co_return;
        if (turn && _owner != MainOwner::announcement) {
            // The old track stays audible until the new item's source is known.
            _manualCompleteSubscription.reset();
            _record.ended(PlayRecord::Slot::music, play_log::Ending::stopped);
            co_await _player->stop();
            if (!alive)
                co_return;
            if (turn && _owner != MainOwner::announcement) {
                _owner = MainOwner::music;
                co_await _player->play(*source);
                if (!alive)
                    co_return;
                if (turn)
                    outcome = Outcome::played;
            }
        }
    } catch (const AudioSourceException &e) {
        if (!alive)
            co_return;
        if (e.notFound)
            outcome = Outcome::skip;
        else {
            outcome = Outcome::failed;
            failure = e.message;
        }
    } catch (const audio::PlaybackError &e) {
        if (!alive)
            co_return;
        outcome = e.cause() == audio::PlaybackError::Cause::media ? Outcome::skip : Outcome::failed;
        failure = _playbackFailureText(e);
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        outcome = Outcome::failed;
        failure = _playbackFailureText(e);
    }
    if (!turn && outcome != Outcome::played) {
        // A newer choice or a stop took over; it reports for itself.
        if (_pickAfterAnnouncement)
            co_return;
        _isLoading = false;
        _notify();
        co_return;
    }
    switch (outcome) {
    case Outcome::played:
        co_await _setWakelock(true);
        if (!alive)
            co_return;
        _nowPlaying = item;
        _isManualPlaying = true;
        _lastProgressAt = _platform.clock.now();
        _record.began(PlayRecord::Slot::music, _venue, item, play_log::Mode::manual, QDateTime(), Duration::zero());
        _subscribeManualCompletion();
        break;
    case Outcome::skip:
        // A cached copy that cannot be decoded is dropped, so that the next turn fetches it afresh.
        if (source && source->kind == audio::MediaSource::Kind::file)
            co_await _media.forget(item);
        if (!alive)
            co_return;
        co_await _playNextManual();
        if (!alive)
            co_return;
        break;
    case Outcome::failed:
        // Nothing keeps sounding under a screen that names another track.
        _manualCompleteSubscription.reset();
        _record.ended(PlayRecord::Slot::music, play_log::Ending::stopped);
        try {
            co_await _player->stop();
        } catch (const std::exception &) {
        }
        if (!alive)
            co_return;
        _fail(failure);
        break;
    case Outcome::superseded:
        break;
    }
    _isLoading = false;
    _notify();
}

void PlayerVm::_subscribeManualCompletion() {
    _manualCompleteSubscription = _player->completions().listen([this](const bool &) {
        _record.ended(PlayRecord::Slot::music, play_log::Ending::completed);
        _detach(_playNextManual(), QStringLiteral("next manual track"));
    });
}

QCoro::Task<void> PlayerVm::_playNextManual() {
    if (_venue && _manualIndex && *_manualIndex + 1 < _manualQueue.size()) {
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex + 1);
        co_return;
    }
    // The queue has run out (it does not wrap around), or the track was taken out of the list while it
    // played: nothing follows it.
    _isManualPlaying = false;
    _nowPlaying.reset();
    if (_owner == MainOwner::music)
        _owner = MainOwner::none;
    _notify();
}

QCoro::Task<void> PlayerVm::manualPlayPause() {
    auto alive = _liveness.guard();
    if (!manualNowPlaying() || _owner == MainOwner::announcement)
        co_return;
    const bool wasPlaying = _isManualPlaying;
    try {
        if (wasPlaying)
            co_await _player->pause();
        else
            co_await _player->resume();
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        _error = QStringLiteral("Çalma hatası: ") + detail::failureText(e);
        _notify();
        co_return;
    }
    if (!alive)
        co_return;
    _isManualPlaying = !wasPlaying;
    co_await _setWakelock(_isManualPlaying);
    if (!alive)
        co_return;
    _notify();
}

QCoro::Task<void> PlayerVm::manualNext() {
    if (_venue && _manualIndex && *_manualIndex + 1 < _manualQueue.size())
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex + 1);
}

QCoro::Task<void> PlayerVm::manualPrevious() {
    if (_venue && _manualIndex && *_manualIndex - 1 >= 0)
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex - 1);
}

QCoro::Task<void> PlayerVm::manualSeek(Duration position) {
    if (_owner == MainOwner::announcement)
        co_return;
    try {
        co_await _player->seek(position);
    } catch (const std::exception &) {
        // Seeking a player with nothing loaded has no effect.
    }
}

QCoro::Task<void> PlayerVm::stopManual(play_log::Ending ending) {
    auto alive = _liveness.guard();
    _record.endedAll(ending);
    _manualCompleteSubscription.reset();
    // A track or an announcement still being started, or an announcement about to resume the manual track,
    // must not play after the stop.
    _playTurn.renew();
    _announcementTurn.renew();
    _pickAfterAnnouncement.reset();
    _owner = MainOwner::none;
    _manualStopped = true;
    _schedule.disarm();
    _endAnnouncement();
    co_await _stopPlayers();
    if (!alive)
        co_return;
    _isManualPlaying = false;
    _manualIndex.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    _nowPlaying.reset();
    co_await _setWakelock(false);
    if (!alive)
        co_return;
    _notify();
}

void PlayerVm::updateManualQueue(QList<PlaylistMediaItem> queue) {
    const auto current = manualNowPlaying();
    _manualQueue = std::move(queue);
    _manualIndex.reset();
    if (current) {
        for (int i = 0; i < _manualQueue.size(); ++i) {
            if (_manualQueue[i].id == current->id) {
                _manualIndex = i;
                break;
            }
        }
    }
    _notify();
}

} // namespace dalvira
