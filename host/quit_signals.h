#pragma once

#include <functional>

namespace dalvira::host {

// Turns SIGINT and SIGTERM into a call of `onQuit` on the event loop's thread (a signal handler may do
// almost nothing itself: it writes one byte to a pipe that the loop watches). A second signal while the
// first is being handled calls `onForce`.
void installQuitSignals(std::function<void()> onQuit, std::function<void()> onForce);

} // namespace dalvira::host
