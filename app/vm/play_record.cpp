#include "app/vm/play_record.h"

namespace dalvira {

play_log::Start PlayRecord::startOf(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item,
                                    play_log::Mode mode, const QDateTime &plannedStart, Duration joinedAt) const {
    play_log::Start s;
    if (venue) {
        s.branchId = venue->branchId;
        s.branchName = venue->branchName;
    }
    s.itemId = item.id;
    s.title = item.title;
    s.kind = slot == Slot::announcement || item.type == PlaylistItemType::announcement ? play_log::Kind::announcement
                                                                                       : play_log::Kind::song;
    s.mode = mode;
    s.plannedStart = plannedStart;
    s.start = _now();
    s.joinedAt = joinedAt;
    return s;
}

void PlayRecord::began(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item, play_log::Mode mode,
                       const QDateTime &plannedStart, Duration joinedAt) {
    if (!_log)
        return;
    ended(slot, play_log::Ending::cut);
    entry(slot) = _log->begin(startOf(slot, venue, item, mode, plannedStart, joinedAt));
}

void PlayRecord::couldNotBegin(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item,
                               play_log::Mode mode, const QDateTime &plannedStart, const QString &error) {
    if (!_log)
        return;
    const play_log::Start s = startOf(slot, venue, item, mode, plannedStart, Duration::zero());
    _log->end(_log->begin(s), s.start, play_log::Ending::failed, error);
}

void PlayRecord::ended(Slot slot, play_log::Ending ending, const QString &error) {
    if (!_log)
        return;
    if (const auto id = std::exchange(entry(slot), std::nullopt))
        _log->end(*id, _now(), ending, error);
}

void PlayRecord::endedAll(play_log::Ending ending) {
    ended(Slot::music, ending);
    ended(Slot::announcement, ending);
}

} // namespace dalvira
