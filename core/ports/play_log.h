#pragma once

#include "core/duration.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace dalvira::play_log {

// What sounded: a song or an announcement.
enum class Kind { song, announcement };
// Whether the plan chose it or staff did.
enum class Mode { scheduled, manual };
// How an item stopped sounding.
//  completed:   it played to its end;
//  cut:         the plan moved on (a window ended, the plan was edited, an announcement took the player, the
//               music was placed again on the plan);
//  stopped:     staff stopped it ("Durdur", another pick, the mode switch, unregistering);
//  failed:      playback broke off, or never began, with the error's text;
//  interrupted: the program ended, or the branch was taken over by another computer, while it sounded; rows
//               a killed program left open are closed so at the next start.
enum class Ending { completed, cut, stopped, failed, interrupted };

// The stored names of the values above (the log's columns hold these).
QString kindName(Kind kind);
QString modeName(Mode mode);
QString endingName(Ending ending);

// An item that began to sound. Times are on the backend's clock.
struct Start {
    QString branchId;
    QString branchName;
    QString itemId;
    QString title;
    Kind kind = Kind::song;
    Mode mode = Mode::scheduled;
    // Where the plan places this item; invalid when nothing does (manual, or played in another's place).
    QDateTime plannedStart;
    QDateTime start;
    // How far into the item it began (a join in mid-track, a resumed track).
    Duration joinedAt{0};
};

using EntryId = std::uint64_t;

// The proof-of-play log: every item that sounds, when and how it ended. The calls come from the engine on the
// path of playback, so they only note the entry in memory: they neither wait nor throw, whatever becomes of the
// log's storage.
class PlayLog {
public:
    virtual ~PlayLog() = default;
    virtual EntryId begin(const Start &start) = 0;
    virtual void end(EntryId id, const QDateTime &at, Ending ending, const QString &error = QString()) = 0;
};

} // namespace dalvira::play_log
