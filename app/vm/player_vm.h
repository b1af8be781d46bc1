#pragma once

#include "app/model/playlist_model.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace dalvira {

// A place in a day timeline: which window, which item of it, and how far into that item.
struct PlaybackPosition {
    int segmentIndex = 0;
    int itemIndex = 0;
    Duration offset{0};

    bool operator==(const PlaybackPosition &) const = default;
};

// The playback engine. The timeline rules are pure static members so that they can be used and tested
// without an engine.
class PlayerVm : public QObject {
    Q_OBJECT

public:
    // The item and offset that the timeline calls for at `now`, or none for silence. The time of day is read
    // from `now`'s clock fields, so a local daylight-saving change never shifts the plan's windows.
    static std::optional<PlaybackPosition> resolvePlaybackPosition(const QDateTime &now,
                                                                   const QList<PlaylistSegment> &segments);

    // First place of an item id in a timeline, at a zero offset.
    static std::optional<PlaybackPosition> _locate(const QString &id, const QList<PlaylistSegment> &segments);
    // The id of the item after the first occurrence of `id` in its window, wrapping to the window's first item.
    static std::optional<QString> _successorId(const QString &id, const QList<PlaylistSegment> &segments);
    // Same windows (start and length), items ignored.
    static bool _sameSchedule(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);
    // Same windows and the same item ids in the same order.
    static bool _sameProgramme(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);

signals:
    void changed();
};

} // namespace dalvira
