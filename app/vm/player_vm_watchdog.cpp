// The watchdog of scheduled playback: every five minutes it claims the branch again and re-reads the server
// time. Stalls and silence by mistake are caught sooner, by the retries (see _retryTick).
#include "app/vm/player_vm.h"

#include "core/async.h"

namespace dalvira {

void PlayerVm::_startWatchdogTimer() {
    _watchdogTimer =
        _platform.clock.periodic(watchdogInterval, [this] { _detach(_watchdogTick(), QStringLiteral("watchdog")); });
}

QCoro::Task<void> PlayerVm::_watchdogTick() {
    auto alive = _liveness.guard();
    // Silence between windows and announcements are not watched.
    if (_state == ScheduledState::idle || _state == ScheduledState::silent || _mode != PlayerMode::scheduled ||
        _isAnnouncementPlaying)
        co_return;

    if (_venue) {
        const QString branchId = _venue->branchId;
        std::optional<ClaimResult> claim;
        try {
            const QString deviceId = co_await _platform.identity.getOrCreate();
            if (!alive)
                co_return;
            claim = co_await _source.claimBranch(branchId, deviceId);
        } catch (const std::exception &) {
            // No network: go on as if the claim had succeeded.
        }
        if (!alive)
            co_return;
        // Only a refusal (another computer holds the branch) stops the music; a claim that could not be made
        // at all is treated as a success.
        if (claim && !claim->ok && !claim->connectionFailed && _state != ScheduledState::idle) {
            co_await stop(play_log::Ending::interrupted);
            if (!alive)
                co_return;
            _error = claim->message;
            _notify();
            emit claimRefused(claim->message.value_or(QString()));
            co_return;
        }
    }

    co_await _syncClockAndFollow();
}

} // namespace dalvira
