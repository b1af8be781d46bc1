#pragma once

// Marks of the start-up phases, for bench/startup_bench only. When the variable DALVIRA_STARTUP_MARKS holds the
// steady clock's reading (nanoseconds) at which the bench started the process, each mark writes one line
//   [startup] NAME WALL_MS CPU_MS
// to standard error: the milliseconds since that reading, and the process's CPU time so far (every thread, the
// dynamic loader included). Without the variable a mark costs one comparison. Header only, so that the bench's
// bare window uses it without linking any library of the project.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace dalvira::startup {

// The bench's reading, or a negative number when no bench asked for marks.
inline long long markOrigin() {
    static const long long value = [] {
        const char *text = std::getenv("DALVIRA_STARTUP_MARKS");
        if (text == nullptr || *text == '\0')
            return -1LL;
        char *end = nullptr;
        const long long ns = std::strtoll(text, &end, 10);
        return *end == '\0' && ns >= 0 ? ns : -1LL;
    }();
    return value;
}

// `name` has no spaces.
inline void mark(const char *name) {
    const long long start = markOrigin();
    if (start < 0)
        return;
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const double cpuMs = double(std::clock()) * 1000.0 / CLOCKS_PER_SEC;
    std::fprintf(stderr, "[startup] %s %.2f %.2f\n", name, double(now - start) / 1e6, cpuMs);
    std::fflush(stderr);
}

} // namespace dalvira::startup
