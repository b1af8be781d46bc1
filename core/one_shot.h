#pragma once

// The one awaitable of the project: a signal that fires once, with a value or a failure, and that coroutines
// wait for, for as long as they like or at most for a time-out on the Clock port.
//
//   OneShot<QString> answer;                         // copies share the one signal
//   reply->onDone([answer](QString v) mutable { answer.fire(v); });
//   const QString v = co_await answer.wait();        // the value, or the failure rethrown
//   if (auto v = co_await answer.wait(clock, 3s))    // std::optional<QString>: empty when the time ran out
//
// Resumption rule: fire() and fail() resume every waiter inside the call, in the order they began to wait,
// and a time-out resumes its waiter inside the clock's timer callback. Nothing is posted to the event loop; a
// source that must not resume a coroutine inside its own callback (mpv's event drain, a socket's readyRead)
// posts its fire() itself. Whoever fires must expect a resumed waiter to destroy anything, the firing object
// included: fire() touches nothing of its OneShot after the first resumption.
//
// Lifetimes: the waiting part lives in the waiting coroutine's frame. A frame destroyed while it waits leaves
// the signal at once and cancels its time-out, so a later fire() resumes nobody. A signal that nobody fires
// any more (every copy gone) keeps its waiters waiting until their time-out, or for ever without one.

#include "core/duration.h"
#include "core/timer_handle.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dalvira {

class Clock;

namespace detail {

// Arms a one-shot timer; defined next to Clock so that the clock port can itself use OneShot.
TimerHandle armTimeout(Clock &clock, Duration timeout, std::function<void()> onTimeout);

// One coroutine waiting on a signal; it lives inside the awaiter, in the waiting coroutine's frame.
struct OneShotWaiter {
    std::coroutine_handle<> handle;
    TimerHandle timeout;
};

} // namespace detail

template <typename T = void> class OneShot {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        bool settled = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<detail::OneShotWaiter *> waiters;
    };

    // What co_await gives. Untimed: the value (nothing for OneShot<void>). Timed: std::optional<T> (bool for
    // OneShot<void>), empty (false) when the time-out came first. A failure is rethrown by both.
    template <bool Timed>
    using Result = std::conditional_t<Timed, std::conditional_t<std::is_void_v<T>, bool, std::optional<Stored>>, T>;

public:
    // The awaiter of wait(). A class with constructors, never an aggregate: g++ 12 destroys an aggregate
    // temporary of a co_await expression twice, and it moves an awaiter once more before suspending on it.
    // So the waiter registers itself only in await_suspend, on the object that actually waits, and its
    // destructor leaves it empty, so that these extra moves and destructions are harmless.
    template <bool Timed> class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, Clock *clock, Duration timeout)
            : _state(std::move(state)), _clock(clock), _timeout(timeout) {}
        // Only ever moved before it suspends.
        Awaiter(Awaiter &&other) noexcept
            : _state(std::move(other._state)), _clock(other._clock), _timeout(other._timeout) {}
        Awaiter(const Awaiter &) = delete;
        Awaiter &operator=(const Awaiter &) = delete;
        Awaiter &operator=(Awaiter &&) = delete;
        ~Awaiter() {
            leave();
            _state.reset();
        }

        bool await_ready() const noexcept { return _state->settled || (Timed && _timeout <= Duration::zero()); }

        void await_suspend(std::coroutine_handle<> handle) {
            _waiter.handle = handle;
            _state->waiters.push_back(&_waiter);
            if constexpr (Timed)
                _waiter.timeout = detail::armTimeout(*_clock, _timeout, [this] { timeUp(); });
        }

        Result<Timed> await_resume() const {
            if (_state->error)
                std::rethrow_exception(_state->error);
            if constexpr (Timed) {
                if (!_state->settled)
                    return Result<Timed>{};
                if constexpr (std::is_void_v<T>)
                    return true;
                else
                    return Result<Timed>(*_state->value);
            } else if constexpr (!std::is_void_v<T>) {
                return *_state->value; // a copy: every waiter gets the value
            }
        }

    private:
        void timeUp() {
            leave();
            // The last thing done here: the resumed coroutine may destroy this awaiter and its timer.
            _waiter.handle.resume();
        }
        void leave() {
            if (_state)
                std::erase(_state->waiters, &_waiter);
        }

        std::shared_ptr<State> _state;
        Clock *_clock;
        Duration _timeout;
        detail::OneShotWaiter _waiter;
    };

    OneShot() : _state(std::make_shared<State>()) {}

    // Copies are the same signal.
    bool operator==(const OneShot &other) const { return _state == other._state; }

    bool isSettled() const { return _state->settled; }
    bool hasWaiters() const { return !_state->waiters.empty(); }

    // Settle the signal; true when this call settled it, false when it was settled already (and nothing
    // changes).
    bool fire() requires std::is_void_v<T> { return settle(std::monostate{}, nullptr); }
    bool fire(Stored value) requires(!std::is_void_v<T>) { return settle(std::move(value), nullptr); }
    bool fail(std::exception_ptr error) { return settle(std::nullopt, std::move(error)); }
    template <typename E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    // co_await signal.wait(): until it fires or fails.
    Awaiter<false> wait() const { return Awaiter<false>(_state, nullptr, Duration::zero()); }
    // co_await signal.wait(clock, d): at most d on `clock`. A settled signal answers at once, whatever d; an
    // unsettled one with d <= 0 times out at once.
    Awaiter<true> wait(Clock &clock, Duration timeout) const { return Awaiter<true>(_state, &clock, timeout); }

private:
    bool settle(std::optional<Stored> value, std::exception_ptr error) {
        if (_state->settled)
            return false;
        auto state = _state; // a resumed waiter may destroy this OneShot
        state->settled = true;
        state->value = std::move(value);
        state->error = std::move(error);
        while (!state->waiters.empty()) {
            detail::OneShotWaiter *next = state->waiters.front();
            state->waiters.erase(state->waiters.begin());
            next->timeout.cancel();
            next->handle.resume();
        }
        return true;
    }

    std::shared_ptr<State> _state;
};

} // namespace dalvira
