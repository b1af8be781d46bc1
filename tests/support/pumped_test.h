#pragma once

// The base of a contract test whose subject works on the event loop: waits that pump it step by step, each
// under a watchdog, so that a broken promise fails the test instead of hanging it.

#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

namespace dalvira::test {

class PumpedTest : public QObject {
public:
    // `waitLimit`: how long waitUntil() waits by default; `runLimit`: how long run() lets a task take.
    PumpedTest(std::chrono::milliseconds waitLimit, std::chrono::milliseconds runLimit)
        : _waitLimit(waitLimit), _runLimit(runLimit) {}

protected:
    // One step of the subject's own time and of the event loop.
    virtual void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds watchdog = {}) {
        QDeadlineTimer deadline(watchdog.count() > 0 ? watchdog : _waitLimit);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            pump();
        }
        return true;
    }
    // Lets pending deliveries arrive, so that a test can check that nothing more came.
    void settle() {
        for (int i = 0; i < 20; ++i)
            pump();
    }
    template <typename T> T run(QCoro::Task<T> task) {
        return runTask(std::move(task), _runLimit, [this] { pump(); });
    }

private:
    std::chrono::milliseconds _waitLimit;
    std::chrono::milliseconds _runLimit;
};

} // namespace dalvira::test
