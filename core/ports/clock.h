#pragma once

#include "core/duration.h"

#include <QDateTime>

#include <coroutine>
#include <functional>
#include <memory>

namespace dalvira {

// A running timer. Destroying or cancelling the handle guarantees the callback never runs again,
// even when the handle is destroyed from inside its own callback.
class TimerHandle {
public:
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
    TimerHandle(TimerHandle &&) noexcept = default;
    TimerHandle &operator=(TimerHandle &&other) noexcept {
        if (this != &other) {
            cancel();
            _impl = std::move(other._impl);
        }
        return *this;
    }
    TimerHandle(const TimerHandle &) = delete;
    TimerHandle &operator=(const TimerHandle &) = delete;
    ~TimerHandle() { cancel(); }

    void cancel() {
        if (_impl) {
            auto impl = std::move(_impl);
            impl->cancel();
        }
    }
    // True while the timer may still fire: a one-shot timer that fired is no longer active.
    bool isActive() const { return _impl && _impl->isActive(); }

private:
    std::unique_ptr<Impl> _impl;
};

// The only source of "now" and of timers in the application. Real code runs on SystemClock; tests drive a
// FakeClock whose virtual time moves only when the test advances it.
class Clock {
public:
    virtual ~Clock() = default;

    // Local date-time of the computer.
    virtual QDateTime now() const = 0;
    virtual TimerHandle singleShot(Duration delay, std::function<void()> callback) = 0;
    virtual TimerHandle periodic(Duration interval, std::function<void()> callback) = 0;

    class SleepAwaiter {
    public:
        SleepAwaiter(Clock &clock, Duration delay) : _clock(clock), _delay(delay) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            _timer = _clock.singleShot(_delay, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}

    private:
        Clock &_clock;
        Duration _delay;
        // Lives in the waiting coroutine's frame: destroying the frame cancels the wake-up.
        TimerHandle _timer;
    };

    // co_await clock.sleep(d): resumes the coroutine after d on this clock's timers.
    SleepAwaiter sleep(Duration delay) { return SleepAwaiter(*this, delay); }
};

} // namespace dalvira
