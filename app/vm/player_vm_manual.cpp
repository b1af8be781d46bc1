// Manual playback and the mode switch: staff play tracks of the day in their own order; announcements
// still play over them.
#include "app/vm/player_vm.h"

#include "app/utils/async.h"
#include "app/vm/player_vm_internal.h"

#include <QPointer>

namespace dalvira {

QCoro::Task<void> PlayerVm::setMode(PlayerMode mode) {
    QPointer self(this);
    if (mode == _mode)
        co_return;
    co_await stopPlayback();
    if (!self || _disposed)
        co_return;
    _mode = mode;
    _rescheduleAnnouncementTimers();
    _notify();
}

QCoro::Task<void> PlayerVm::stopPlayback() {
    if (_mode == PlayerMode::manual)
        co_await stopManual();
    else
        co_await stop();
}

QCoro::Task<void> PlayerVm::playManualAt(Venue venue, QList<PlaylistMediaItem> queue, int index) {
    QPointer self(this);
    if (index < 0 || index >= queue.size())
        co_return;
    // Leave scheduled playback; a scheduled request still in flight must not start after this choice.
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _trackCompleteSubscription.reset();
    _isRunning = false;
    _isSilent = false;
    const int token = ++_playToken;

    _venue = venue;
    _manualQueue = queue;
    _manualIndex = index;
    _error.reset();
    _isLoading = true;
    // A stop emptied the announcement timers; choosing a track plays again, and the day's announcements with
    // it, instead of waiting for the next change of the schedule.
    if (_announcementTimers.empty())
        _rescheduleAnnouncementTimers();
    _notify();

    const PlaylistMediaItem item = queue[index];
    bool skipToNext = false;
    try {
        const QString link = co_await _source.getStreamUrl(venue, item);
        if (!self || _disposed)
            co_return;
        const audio::MediaSource source = co_await _resolveSource(link, item);
        if (!self || _disposed)
            co_return;
        if (!_tokenMoved(token)) {
            // The old track stays audible until the new item's source is known.
            _manualCompleteSubscription.reset();
            co_await _player->stop();
            if (!self || _disposed)
                co_return;
            if (!_tokenMoved(token)) {
                co_await _player->play(source);
                if (!self || _disposed)
                    co_return;
            }
        }
        if (!_tokenMoved(token)) {
            co_await _setWakelock(true);
            if (!self || _disposed)
                co_return;
            _nowPlaying = item;
            _isManualPlaying = true;
            _subscribeManualCompletion();
        }
    } catch (const AudioSourceException &e) {
        if (!self)
            co_return;
        if (e.notFound) {
            skipToNext = true;
        } else if (!_tokenMoved(token)) {
            _error = e.message;
            _isManualPlaying = false;
        }
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        if (!_tokenMoved(token)) {
            _error = QStringLiteral("Çalma hatası: ") + detail::failureText(e);
            _isManualPlaying = false;
        }
    }
    if (skipToNext && !_tokenMoved(token)) {
        co_await _playNextManual();
        if (!self)
            co_return;
    }
    _isLoading = false;
    _notify();
}

void PlayerVm::_subscribeManualCompletion() {
    _manualCompleteSubscription = _player->completions().listen(
        [this](const bool &) { utils::startDetached(_playNextManual(), QStringLiteral("next manual track")); });
}

QCoro::Task<void> PlayerVm::_playNextManual() {
    QPointer self(this);
    if (!_venue || !_manualIndex)
        co_return;
    if (*_manualIndex + 1 < _manualQueue.size()) {
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex + 1);
        co_return;
    }
    // The queue has run out; it does not wrap around.
    _isManualPlaying = false;
    _nowPlaying.reset();
    _notify();
}

QCoro::Task<void> PlayerVm::manualPlayPause() {
    QPointer self(this);
    if (!manualNowPlaying())
        co_return;
    const bool wasPlaying = _isManualPlaying;
    try {
        if (wasPlaying)
            co_await _player->pause();
        else
            co_await _player->resume();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _error = QStringLiteral("Çalma hatası: ") + detail::failureText(e);
        _notify();
        co_return;
    }
    if (!self || _disposed)
        co_return;
    _isManualPlaying = !wasPlaying;
    co_await _setWakelock(_isManualPlaying);
    if (!self)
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
    try {
        co_await _player->seek(position);
    } catch (const std::exception &) {
        // Seeking a player with nothing loaded has no effect.
    }
}

QCoro::Task<void> PlayerVm::stopManual() {
    QPointer self(this);
    _manualCompleteSubscription.reset();
    // A track or an announcement still being started, or an announcement about to resume the manual track,
    // must not play after the stop.
    ++_playToken;
    try {
        if (_announcementPlayer)
            co_await _announcementPlayer->stop();
        if (!self)
            co_return;
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!self || _disposed)
        co_return;
    _announcementTimers.clear();
    _armedAnnouncements.clear();
    _announcementDayTimer.reset();
    _pendingAnnouncements.clear();
    _isManualPlaying = false;
    _manualIndex.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    _nowPlaying.reset();
    co_await _setWakelock(false);
    if (!self)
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
