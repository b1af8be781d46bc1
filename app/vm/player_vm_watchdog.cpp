// The watchdog of scheduled playback: every five minutes it claims the branch again, re-reads the server
// time and puts a stalled player back on the timeline.
#include "app/vm/player_vm.h"

#include "app/utils/async.h"

#include <QPointer>

namespace dalvira {

void PlayerVm::_startWatchdogTimer() {
    _watchdogTimer = _platform.clock.periodic(
        watchdogInterval, [this] { utils::startDetached(_watchdogTick(), QStringLiteral("watchdog")); });
}

QCoro::Task<void> PlayerVm::_watchdogTick() {
    QPointer self(this);
    // Silence between windows and announcements are not watched.
    if (!_isRunning || _isSilent || _isAnnouncementPlaying)
        co_return;

    if (_venue) {
        const QString branchId = _venue->branchId;
        std::optional<ClaimResult> claim;
        try {
            const QString deviceId = co_await _platform.identity.getOrCreate();
            if (!self || _disposed)
                co_return;
            claim = co_await _source.claimBranch(branchId, deviceId);
        } catch (const std::exception &) {
            // No network: go on as if the claim had succeeded.
        }
        if (!self || _disposed)
            co_return;
        // Only a refusal stops the music; a claim that could not be made at all is treated as a success.
        if (claim && !claim->ok && !claim->connectionFailed) {
            co_await stop();
            if (!self)
                co_return;
            _error = claim->message;
            _notify();
            co_return;
        }
    }

    try {
        co_await _syncClock();
    } catch (const std::exception &) {
        // The previous offset stays.
    }
    if (!self || _disposed)
        co_return;
    // The claim and the clock take time: an announcement that began meanwhile owns the player, and a
    // resynchronisation now would cut it off.
    if (!_isRunning || _isSilent || _isAnnouncementPlaying)
        co_return;

    const qint64 sinceProgress = _lastProgressAt.msecsTo(_platform.clock.now());
    if (std::chrono::milliseconds(sinceProgress) > stallLimit) {
        _log(QStringLiteral("ilerleme durdu, yeniden konumlanılıyor"));
        co_await _resyncToServerTime();
    }
}

} // namespace dalvira
