#pragma once

#include <QString>

namespace dalvira::plugins {

// The path of the shared library `name` (as in "dalvira_audio_mpv": libdalvira_audio_mpv.so on Linux) in the
// folder that holds the platform library itself. The program's optional libraries are built and installed there.
QString besidePlatformLibrary(const QString &name);

} // namespace dalvira::plugins
