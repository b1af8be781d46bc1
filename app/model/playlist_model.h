#pragma once

#include "core/duration.h"
#include "core/json_read.h"

#include <QList>
#include <QString>

namespace dalvira {

enum class PlaylistItemType { song, announcement };

QString playlistItemTypeName(PlaylistItemType type);

// One playable song or announcement, identified by its id.
struct PlaylistMediaItem {
    QString id;
    QString title;
    QString duration = QStringLiteral("0:00"); // duration text
    PlaylistItemType type = PlaylistItemType::song;
    // Which file of the media the backend holds now, read from its document (empty: not known). It keeps a
    // copy saved before the file was replaced from being played as the new one. Not part of the JSON form:
    // playlists name media, their documents say which file they are.
    QString version = {};

    static PlaylistMediaItem fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PlaylistMediaItem &) const = default;
};

struct PlaylistEntry {
    PlaylistMediaItem item;
    Duration startTime{0};

    static PlaylistEntry fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PlaylistEntry &) const = default;
};

// A playlist document; entries are in play order.
struct Playlist {
    QString id;
    QString name;
    QList<PlaylistEntry> entries;

    static Playlist fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const Playlist &) const = default;
};

// One window of the day timeline: the items play in turn, looping from the window's start, for as long as
// the window lasts. Times are offsets from midnight of the backend's wall clock.
struct PlaylistSegment {
    Duration startTime{0};
    Duration length{0};
    QList<PlaylistMediaItem> items;

    Duration endTime() const { return startTime + length; }
    bool operator==(const PlaylistSegment &) const = default;
};

} // namespace dalvira
