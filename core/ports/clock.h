#pragma once

#include "core/duration.h"
#include "core/one_shot.h"
#include "core/timer_handle.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace dalvira {

// The only source of "now" and of timers in the application. Real code runs on SystemClock; tests drive a
// FakeClock whose virtual time moves only when the test advances it.
class Clock {
public:
    virtual ~Clock() = default;

    // Local date-time of the computer.
    virtual QDateTime now() const = 0;
    virtual TimerHandle singleShot(Duration delay, std::function<void()> callback) = 0;
    virtual TimerHandle periodic(Duration interval, std::function<void()> callback) = 0;

    // co_await clock.sleep(d): resumes the coroutine after d on this clock's timers. A sleep is the wait for a
    // signal that nobody fires, so it always ends by its time-out (and gives false, which nobody needs).
    // Destroying the sleeping coroutine's frame cancels the wake-up.
    OneShot<>::Awaiter<true> sleep(Duration delay) { return OneShot<>().wait(*this, delay); }
};

} // namespace dalvira
