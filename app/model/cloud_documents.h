#pragma once

// The readers of the cloud documents the player reads besides plans and playlists: the branch, songs,
// announcements, the global settings and the release records. The gateway, the services and the admin tool
// all read through them, so that a document the tool accepts is one the player can read.

#include "core/duration.h"
#include "core/json_read.h"

#include <QString>

#include <optional>

namespace dalvira {

// An id that addresses one document: not empty, no path separator or control character, not "." or "..".
// An empty id would address the whole collection (or, for a branch, every presence record at once).
bool isDocumentId(const QString &id);
// A key of the realtime database: a document id without the characters the database refuses in a key.
bool isDatabaseKey(const QString &key);

// "users" / owner / "branches" / branch. "isActive" switches the branch off when it is present and anything but
// true; the other fields are strict.
struct BranchDocument {
    bool isActive = true;
    QString planId;
    QString planName;
    bool canChangePlaylistSongs = false;

    static BranchDocument fromJson(const Json &json);
};

// Which file a song or announcement document describes: a short hash (12 hex digits) of the document's data
// in canonical form (keys sorted, no spaces), leaving out its title, name and switches. A new file, storage
// path or length changes it; renaming the media or switching it off and on does not. The player keeps its
// saved copies under it, so a file replaced under the same id is downloaded again rather than played stale.
QString mediaVersion(const Json &data);

// "songs" / song. "isactive" (else "isActive") withdraws the song when present and anything but true;
// "duration" is whole seconds, as a number (its whole part) or as integer text; below one second there is no
// usable length.
struct SongDocument {
    bool isActive = true;
    std::optional<Duration> length;
    QString version; // mediaVersion of the document

    static SongDocument fromJson(const Json &json);
};

// "users" / owner / "announcements" / announcement. "isActive" as for songs; "duration" is duration text, and a
// value of another kind makes the document unreadable.
struct AnnouncementDocument {
    bool isActive = true;
    std::optional<Duration> length;
    QString version; // mediaVersion of the document

    static AnnouncementDocument fromJson(const Json &json);
};

// "globalConfig" / "appSettings".
struct AppSettingsDocument {
    bool isUnderMaintain = false;

    static AppSettingsDocument fromJson(const Json &json);
};

// "appManager" / any id: one release of the application. Every field is read before any is judged.
struct ReleaseDocument {
    QString platform; // missing: the document id
    bool isActive = true;
    QString version;
    bool isMandatory = false;
    QString downloadUrl;

    static ReleaseDocument fromJson(const QString &documentId, const Json &json);
};

// Reads `data` with the reader the player uses for documents at `path` (songs, announcements, playlists,
// plans, branches, the global settings, releases). The reader's message when the player could not read it;
// none when it can, or when the player reads no document at that path.
std::optional<QString> checkCloudDocument(const QString &path, const Json &data);

} // namespace dalvira
