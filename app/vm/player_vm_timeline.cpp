#include "app/vm/player_vm.h"

#include "core/duration.h"

namespace dalvira {

std::optional<PlaybackPosition> PlayerVm::resolvePlaybackPosition(const QDateTime &now,
                                                                  const QList<PlaylistSegment> &segments) {
    if (segments.isEmpty())
        return std::nullopt;
    const Duration timeOfDay = std::chrono::milliseconds(now.time().msecsSinceStartOfDay());

    for (int i = 0; i < segments.size(); ++i) {
        const PlaylistSegment &segment = segments[i];
        if (timeOfDay < segment.startTime || timeOfDay >= segment.startTime + segment.length)
            continue;
        if (segment.items.isEmpty())
            continue; // a later window covering the same time may still have something to play

        QList<Duration> lengths;
        lengths.reserve(segment.items.size());
        Duration total{0};
        for (const auto &item : segment.items) {
            lengths.append(PlaylistTimeUtils::parseDuration(item.duration));
            total += lengths.back();
        }
        if (total <= Duration::zero())
            return PlaybackPosition{i, 0, Duration::zero()};

        // The items loop from the window's start for as long as the window lasts.
        Duration r = (timeOfDay - segment.startTime) % total;
        if (r < Duration::zero())
            r += total;
        for (int k = 0; k < segment.items.size(); ++k) {
            if (r < lengths[k] || k == segment.items.size() - 1)
                return PlaybackPosition{i, k, r};
            r -= lengths[k];
        }
    }
    return std::nullopt;
}

std::optional<PlaybackPosition> PlayerVm::_locate(const QString &id, const QList<PlaylistSegment> &segments) {
    for (int i = 0; i < segments.size(); ++i) {
        const auto &items = segments[i].items;
        for (int k = 0; k < items.size(); ++k) {
            if (items[k].id == id)
                return PlaybackPosition{i, k, Duration::zero()};
        }
    }
    return std::nullopt;
}

std::optional<PlaybackPosition> PlayerVm::_locateInWindow(const QString &id, const QList<PlaylistSegment> &segments,
                                                          std::optional<int> window) {
    if (!window || *window < 0 || *window >= segments.size())
        return _locate(id, segments);
    const auto &items = segments[*window].items;
    for (int k = 0; k < items.size(); ++k) {
        if (items[k].id == id)
            return PlaybackPosition{*window, k, Duration::zero()};
    }
    return std::nullopt;
}

std::optional<QString> PlayerVm::_successorId(const QString &id, const QList<PlaylistSegment> &segments) {
    const auto at = _locate(id, segments);
    if (!at)
        return std::nullopt;
    const auto &items = segments[at->segmentIndex].items;
    if (items.size() < 2)
        return std::nullopt;
    return items[(at->itemIndex + 1) % items.size()].id;
}

bool PlayerVm::_sameSchedule(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b) {
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].startTime != b[i].startTime || a[i].length != b[i].length)
            return false;
    }
    return true;
}

bool PlayerVm::_sameProgramme(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b) {
    if (!_sameSchedule(a, b))
        return false;
    for (int i = 0; i < a.size(); ++i) {
        const auto &x = a[i].items;
        const auto &y = b[i].items;
        if (x.size() != y.size())
            return false;
        for (int k = 0; k < x.size(); ++k) {
            if (x[k].id != y[k].id)
                return false;
        }
    }
    return true;
}

} // namespace dalvira
