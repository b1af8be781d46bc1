#pragma once

// Drives a coroutine from a test: spins a nested event loop until the task finishes, and fails the test
// (instead of hanging) when a watchdog of real time runs out first.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace dalvira::test {

class TaskTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
template <typename T> struct TaskState {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};
template <> struct TaskState<void> {
    bool done = false;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}
} // namespace detail

// Waits for `task`, returning its value or rethrowing its exception. `pump` runs between turns of the loop
// (for example advancing a FakeClock) so that tasks waiting on virtual time can finish.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(10),
          std::function<void()> pump = {}) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::capture(std::move(task), state);
    QDeadlineTimer deadline(watchdog);
    while (!state->done) {
        if (deadline.hasExpired())
            throw TaskTimeout("task did not finish before the watchdog");
        if (pump)
            pump();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace dalvira::test
