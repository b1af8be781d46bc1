#pragma once
// The last snapshot of every document and query listened to, kept on disk so that a player started while the
// backend cannot be reached still has the last known plan. One SQLite file, keyed by project and target.
// The store never fails its caller: a file it cannot use is set aside and started anew, and when even that
// fails it keeps nothing (reads find nothing, writes are dropped) and says so in the log.

#include "core/json_read.h"

#include <QString>

#include <optional>

namespace dalvira::cloud::firebase {

class SnapshotStore {
public:
    // Opens (and creates when missing) the file at `filePath`; an empty path keeps nothing.
    explicit SnapshotStore(QString filePath);
    ~SnapshotStore();
    SnapshotStore(const SnapshotStore &) = delete;
    SnapshotStore &operator=(const SnapshotStore &) = delete;

    bool isOpen() const { return !_connection.isEmpty(); }
    QString filePath() const { return _filePath; }

    std::optional<Json> read(const QString &project, const QString &target);
    void write(const QString &project, const QString &target, const Json &snapshot);

    // The file's name in the cache folder.
    static QString fileName() { return QStringLiteral("firestore-snapshots.sqlite"); }

private:
    bool open();
    void close();
    // Moves an unusable file aside ("<file>.corrupt") and opens a new one.
    bool reopenAfterFailure(const QString &why);

    QString _filePath;
    QString _connection; // empty while closed
};

} // namespace dalvira::cloud::firebase
