#pragma once

// A one-time signal a coroutine can wait for: completed by an event callback or a timer, whichever comes
// first. Kept in a shared_ptr by the waiter and by every callback that may complete it.

#include <coroutine>
#include <memory>

namespace dalvira::detail {

class OneShot {
public:
    bool isDone() const { return _done; }
    void complete() {
        if (_done)
            return;
        _done = true;
        if (auto waiter = std::exchange(_waiter, nullptr))
            waiter.resume();
    }

    struct Awaiter {
        std::shared_ptr<OneShot> signal;
        bool await_ready() const noexcept { return signal->_done; }
        void await_suspend(std::coroutine_handle<> handle) { signal->_waiter = handle; }
        void await_resume() const noexcept {}
    };

private:
    bool _done = false;
    std::coroutine_handle<> _waiter;
};

inline OneShot::Awaiter waitFor(std::shared_ptr<OneShot> signal) {
    return OneShot::Awaiter{std::move(signal)};
}

} // namespace dalvira::detail
