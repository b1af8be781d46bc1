#include "platform/instance_lock/instance_lock.h"

#include <QDir>
#include <QFileInfo>

namespace dalvira::instance_lock {

InstanceLock::InstanceLock(QString filePath) : _filePath(std::move(filePath)), _file(_filePath) {
    // The lock guards a whole run, however long: only a dead holder makes it stale, never its age.
    _file.setStaleLockTime(0);
}

InstanceLock::~InstanceLock() {
    _file.unlock();
}

InstanceLock::Outcome InstanceLock::tryAcquire() {
    if (_file.isLocked())
        return Outcome::acquired;
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    if (_file.tryLock(0))
        return Outcome::acquired;
    return _file.error() == QLockFile::LockFailedError ? Outcome::heldElsewhere : Outcome::unavailable;
}

std::optional<qint64> InstanceLock::holderPid() const {
    qint64 pid = 0;
    if (_file.isLocked() || !_file.getLockInfo(&pid, nullptr, nullptr))
        return std::nullopt;
    return pid;
}

QString InstanceLock::besidePreferences(const QString &preferencesFile) {
    return QFileInfo(preferencesFile).dir().filePath(QStringLiteral("player.lock"));
}

} // namespace dalvira::instance_lock
