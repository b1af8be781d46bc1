// The engine's core: construction and disposal, failures, keep-awake and fades.
#include "app/vm/player_vm.h"

#include "app/vm/player_vm_internal.h"
#include "core/async.h"

#include <QLoggingCategory>

// Only warnings and more severe messages of this category show by default, so the qCInfo lines
// below stay silent unless the category is enabled.
Q_LOGGING_CATEGORY(lcPlayer, "dalvira.player", QtWarningMsg)

namespace dalvira {

// Members are built in their declaration order: `_platform` is declared before `_clock`, `_media`,
// `_schedule` and `_record`, so those can already read the moved-in platform here.
PlayerVm::PlayerVm(FirebaseAudioSource &source, PlayerPlatform platform)
    : _source(source), _platform(std::move(platform)), _clock(source, _platform.clock), _media(source, _platform.cache),
      _schedule(
          _platform.clock, [this] { return _serverNow(); },
          [this](const ResolvedScheduledAnnouncement &a) {
              // An announcement that falls due starts without being awaited; if it throws,
              // `_guarded` passes the failure to `_fail`.
              _detach(_fireAnnouncement(a), QStringLiteral("announcement"));
          }),
      _record(_platform.playLog, [this] { return _serverNow(); }), _player(_platform.audio.create()),
      _lastProgressAt(_platform.clock.now()) {
    // Each position report also stamps `_lastProgressAt`, the time the position last moved.
    _positionSubscription = _player->positionChanges().listen([this](const Duration &p) {
        _position = p;
        _lastProgressAt = _platform.clock.now();
        _notify();
    });
    _durationSubscription = _player->durationChanges().listen([this](const Duration &d) {
        _duration = d;
        _notify();
    });
    // Playback that breaks off mid-way counts as the end of the item (the queue or the plan goes on); a lost
    // output is nobody's fault and is tried again.
    _failureSubscription = _player->failures().listen([this](const audio::PlaybackError &e) {
        // The main player's failures count only while music owns it; an announcement on it has its
        // own failure listener in `_awaitAnnouncementEnd`.
        if (_owner != MainOwner::music)
            return;
        _log(QStringLiteral("çalma yarıda kesildi: ") + e.reason());
        // For an output failure the log entry gets the fixed output text instead of the player's
        // own reason.
        _record.ended(PlayRecord::Slot::music, play_log::Ending::failed,
                      e.cause() == audio::PlaybackError::Cause::output ? outputUnavailableText : e.reason());
        // A lost output skips nothing: the item is not advanced, and scheduled playback falls back
        // to waiting.
        if (e.cause() == audio::PlaybackError::Cause::output) {
            _fail(outputUnavailableText);
            if (_state == ScheduledState::playing)
                _state = ScheduledState::waiting;
            return;
        }
        // Which completion subscription exists tells the mode that is playing; with neither,
        // nothing advances.
        if (_manualCompleteSubscription)
            _detach(_playNextManual(), QStringLiteral("next manual track"));
        else if (_trackCompleteSubscription)
            _detach(_advanceToNextTrack(), QStringLiteral("next track"));
    });
}

PlayerVm::~PlayerVm() {
    dispose();
}

void PlayerVm::dispose() {
    // Also reached from the destructor, so a second call returns here.
    if (_disposed)
        return;
    _disposed = true;
    // What still sounds goes with the engine.
    _record.endedAll(play_log::Ending::interrupted);
    // Requests still in flight must not touch the players or the engine again.
    _liveness.end();
    _playTurn.end();
    _announcementTurn.end();
    _watchdogTimer.reset();
    _retryTimer.reset();
    _silenceTimer.reset();
    _standInTimer.reset();
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    _failureSubscription.reset();
    _positionSubscription.cancel();
    _durationSubscription.cancel();
    _schedule.disarm();
    // Wakes a pending `_awaitAnnouncementEnd`, which then finds the engine gone and returns.
    _endAnnouncement();
    _player->dispose();
    if (_announcementPlayer)
        _announcementPlayer->dispose();
    // `dispose` cannot wait, so keep-awake is switched off detached; its failures are only logged.
    utils::startDetached(_setWakelock(false), QStringLiteral("keep-awake off"));
}

std::optional<PlaylistMediaItem> PlayerVm::manualNowPlaying() const {
    // The index is checked against the current queue, since the queue can be replaced while the
    // index stays.
    if (_manualIndex && *_manualIndex >= 0 && *_manualIndex < _manualQueue.size())
        return _manualQueue[*_manualIndex];
    return std::nullopt;
}

void PlayerVm::_fail(const QString &message) {
    if (_disposed)
        return;
    _error = message;
    // Only what is on the main player is reported as playing.
    if (_owner != MainOwner::announcement) {
        _record.ended(PlayRecord::Slot::music, play_log::Ending::failed, message);
        _nowPlaying.reset();
        _currentPosition.reset();
        // Only the music gives up the player here; an announcement's ownership is left alone.
        if (_owner == MainOwner::music)
            _owner = MainOwner::none;
        _isManualPlaying = false;
    }
    if (_state == ScheduledState::playing)
        _state = ScheduledState::waiting;
    _notify();
}

// An output failure gets the fixed text, a gateway failure its own text, anything else the
// prefixed text.
QString PlayerVm::_playbackFailureText(const std::exception &e) const {
    if (auto *p = dynamic_cast<const audio::PlaybackError *>(&e);
        p && p->cause() == audio::PlaybackError::Cause::output)
        return outputUnavailableText;
    if (dynamic_cast<const AudioSourceException *>(&e))
        return detail::failureText(e);
    return QStringLiteral("Çalma hatası: ") + detail::failureText(e);
}

QCoro::Task<void> PlayerVm::_guarded(QCoro::Task<void> task, QString what) {
    // The guard is taken before the await, so a failure that arrives after `dispose` is swallowed
    // instead of touching the engine.
    auto alive = _liveness.guard();
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        qCInfo(lcPlayer).noquote() << what << "failed:" << e.what();
        _fail(_playbackFailureText(e));
    }
}

void PlayerVm::_detach(QCoro::Task<void> &&task, QString what) {
    utils::startDetached(_guarded(std::move(task), what), what);
}

QCoro::Task<void> PlayerVm::_stopPlayers() {
    auto alive = _liveness.guard();
    // Each player on its own: one that cannot stop must not keep the other sounding.
    if (_announcementPlayer) {
        try {
            co_await _announcementPlayer->stop();
        } catch (const std::exception &e) {
            qCInfo(lcPlayer) << "announcement player did not stop:" << e.what();
        }
        if (!alive)
            co_return;
    }
    try {
        co_await _player->stop();
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "player did not stop:" << e.what();
    }
}

QCoro::Task<void> PlayerVm::_setWakelock(bool on) {
    // Keep-awake is best effort: a failure to switch it is logged and playback goes on.
    try {
        if (on)
            co_await _platform.keepAwake.enable();
        else
            co_await _platform.keepAwake.disable();
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "keep-awake unavailable:" << e.what();
    }
}

QCoro::Task<void> PlayerVm::_fadeVolume(double from, double to) {
    using namespace std::chrono_literals;
    auto alive = _liveness.guard();
    // Sixteen volume steps with 25 ms between them take about 375 ms of waiting; from 1.0 to 0.25,
    // step 1 sets 0.953125 and step 16 sets 0.25.
    constexpr int steps = 16;
    try {
        for (int i = 1; i <= steps; ++i) {
            co_await _player->setVolume(from + (to - from) * i / steps);
            if (!alive)
                co_return;
            if (i < steps) {
                co_await _platform.clock.sleep(25ms);
                if (!alive)
                    co_return;
            }
        }
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "fade interrupted:" << e.what();
    }
    if (!alive)
        co_return;
    // The target volume is set once more, so a fade broken off by an exception still ends at `to`;
    // a failure here is ignored.
    try {
        co_await _player->setVolume(to);
    } catch (const std::exception &) {
    }
}

} // namespace dalvira
