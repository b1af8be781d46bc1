#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "core/ports/play_log.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace dalvira {

// The engine's side of the play log: the entry open for the music and the one open for an announcement, each
// ended once. Without a log it does nothing. Every call only notes the entry (PlayLog never waits).
class PlayRecord {
public:
    enum class Slot { music, announcement };

    PlayRecord(play_log::PlayLog *log, std::function<QDateTime()> now) : _log(log), _now(std::move(now)) {}

    // An item began to sound. An entry still open in the slot ends first, cut.
    void began(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item, play_log::Mode mode,
               const QDateTime &plannedStart, Duration joinedAt);
    // An item that was due could not begin: an entry that ends as it begins.
    void couldNotBegin(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item, play_log::Mode mode,
                       const QDateTime &plannedStart, const QString &error);
    // The slot's entry, if one is open, ends now.
    void ended(Slot slot, play_log::Ending ending, const QString &error = QString());
    void endedAll(play_log::Ending ending);
    bool isOpen(Slot slot) const { return entry(slot).has_value(); }

private:
    std::optional<play_log::EntryId> &entry(Slot slot) { return slot == Slot::music ? _music : _announcement; }
    const std::optional<play_log::EntryId> &entry(Slot slot) const {
        return slot == Slot::music ? _music : _announcement;
    }
    play_log::Start startOf(Slot slot, const std::optional<Venue> &venue, const PlaylistMediaItem &item,
                            play_log::Mode mode, const QDateTime &plannedStart, Duration joinedAt) const;

    play_log::PlayLog *_log;
    std::function<QDateTime()> _now;
    std::optional<play_log::EntryId> _music;
    std::optional<play_log::EntryId> _announcement;
};

} // namespace dalvira
