/*
 * Opens the window library beside the platform library and calls its exported entry function to
 * get the front end; a failed load or a missing entry function gives null, with the reason in
 * `error`.
 */
#include "host/window_front_end.h"

#include "platform/plugins/library_path.h"

#include <QLibrary>

namespace dalvira::host {

WindowFrontEnd *loadWindowFrontEnd(QString &error) {
    using Entry = WindowFrontEnd *(*)();
    // Never unloaded: the window runs its code until the process ends.
    QLibrary library(plugins::besidePlatformLibrary(QStringLiteral("dalvira_window")));
    if (!library.load()) {
        error = library.errorString();
        return nullptr;
    }
    auto entry = reinterpret_cast<Entry>(library.resolve("dalvira_window_front_end"));
    if (entry == nullptr) {
        error = library.fileName() + QStringLiteral(": no window front end in it");
        return nullptr;
    }
    // A null from the entry function itself passes through with `error` left unchanged.
    return entry();
}

} // namespace dalvira::host
