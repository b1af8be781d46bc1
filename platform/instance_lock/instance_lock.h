#pragma once

#include <QLockFile>
#include <QString>

#include <optional>

namespace dalvira::instance_lock {

// Keeps a second copy of the player from playing beside the first one on the same computer: whoever holds the
// lock file plays. The lock is held until the object is destroyed or the process ends; a process that died
// without letting go (killed, power cut) does not stand in the way of the next one, because a lock file is
// only honoured while the process named in it runs (the same program, since the same boot).
class InstanceLock {
public:
    enum class Outcome {
        acquired,
        // Another living process holds the lock.
        heldElsewhere,
        // The lock file cannot be created or written (no permission, no space).
        unavailable,
    };

    // The folder of `filePath` is created when missing.
    explicit InstanceLock(QString filePath);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock if it is free, without waiting.
    Outcome tryAcquire();
    bool isHeld() const { return _file.isLocked(); }
    QString filePath() const { return _filePath; }
    // The process that holds the lock, as written in the file (after heldElsewhere).
    std::optional<qint64> holderPid() const;

    // The file beside the preferences file `preferencesFile`, so that every set of preferences (a user, or a
    // test's own folders) has its own lock.
    static QString besidePreferences(const QString &preferencesFile);

private:
    QString _filePath;
    QLockFile _file;
};

} // namespace dalvira::instance_lock
