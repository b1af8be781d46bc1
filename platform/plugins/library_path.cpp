/*
 * Builds a library's file path from its bare name by adding the platform's prefix and suffix. The
 * folder is the one holding the loaded library that contains this code, or the executable's folder
 * when that cannot be found.
 */
#include "platform/plugins/library_path.h"

#include <QCoreApplication>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

namespace dalvira::plugins {

namespace {

QString platformLibraryFolder() {
#if defined(Q_OS_UNIX)
    Dl_info info{};
    // dladdr, given the address of a function defined in this file, reports the shared object that
    // contains it.
    if (dladdr(reinterpret_cast<void *>(&besidePlatformLibrary), &info) != 0 && info.dli_fname != nullptr)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
    return QCoreApplication::applicationDirPath();
}

} // namespace

QString besidePlatformLibrary(const QString &name) {
#if defined(Q_OS_MACOS)
    const QString file = QStringLiteral("lib") + name + QStringLiteral(".dylib");
#elif defined(Q_OS_WIN)
    const QString file = name + QStringLiteral(".dll");
#else
    const QString file = QStringLiteral("lib") + name + QStringLiteral(".so");
#endif
    return platformLibraryFolder() + QLatin1Char('/') + file;
}

} // namespace dalvira::plugins
