#pragma once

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

} // namespace dalvira
