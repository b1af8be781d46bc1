#pragma once

// The engine's tests reach its timeline rules and internal services through this peer; the engine keeps them
// private.

#include "app/vm/player_vm.h"

namespace dalvira {

class PlayerVmTestPeer {
public:
    static std::optional<PlaybackPosition> locate(const QString &id, const QList<PlaylistSegment> &segments) {
        return PlayerVm::_locate(id, segments);
    }
    static std::optional<QString> successorId(const QString &id, const QList<PlaylistSegment> &segments) {
        return PlayerVm::_successorId(id, segments);
    }
    static bool sameSchedule(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b) {
        return PlayerVm::_sameSchedule(a, b);
    }
    static bool sameProgramme(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b) {
        return PlayerVm::_sameProgramme(a, b);
    }

    static QDateTime serverNow(const PlayerVm &vm) { return vm._serverNow(); }
    static QCoro::Task<void> syncClock(PlayerVm &vm) { return vm._syncClock(); }
    static Duration clockOffset(const PlayerVm &vm) { return vm._clockOffset(); }
    static QString cacheKey(const PlaylistMediaItem &item) { return PlayerVm::_cacheKey(item); }
    static QCoro::Task<audio::MediaSource> resolveSource(PlayerVm &vm, QString url, PlaylistMediaItem item) {
        return vm._resolveSource(std::move(url), std::move(item));
    }
    static QCoro::Task<void> fadeVolume(PlayerVm &vm, double from, double to) { return vm._fadeVolume(from, to); }
    static int announcementTimerCount(const PlayerVm &vm) { return vm._announcementTimerCount(); }
};

} // namespace dalvira
