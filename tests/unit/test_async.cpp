// The one awaitable (OneShot) and the one guard (Liveness) that every adapter, view model and fake builds on.
#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/clock.h"
#include "tests/support/fake_clock.h"

#include <QtTest>

#include <qcoro/qcorotask.h>

#include <stdexcept>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// What one wait ended with, and when on the virtual clock.
struct Seen {
    QString outcome; // "value 7", "failure boom", "timed out"; empty while it waits
    Duration at{-1};
};

QCoro::Task<void> waitFor(OneShot<int> signal, Clock *clock, std::optional<Duration> timeout, Seen *seen) {
    try {
        if (timeout) {
            const std::optional<int> v = co_await signal.wait(*clock, *timeout);
            seen->outcome = v ? QStringLiteral("value %1").arg(*v) : QStringLiteral("timed out");
        } else {
            seen->outcome = QStringLiteral("value %1").arg(co_await signal.wait());
        }
    } catch (const std::runtime_error &e) {
        seen->outcome = QStringLiteral("failure ") + QString::fromUtf8(e.what());
    }
    seen->at = static_cast<FakeClock *>(clock)->elapsed();
}

QCoro::Task<void> waitInLine(OneShot<> signal, QStringList *log, QString name) {
    co_await signal.wait();
    log->append(name);
}

// A coroutine whose frame its owner can destroy while it waits, which QCoro's tasks never do: it shows that a
// waiter that goes away leaves nothing behind in the signal.
struct Frame {
    struct promise_type {
        Frame get_return_object() { return Frame{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    explicit Frame(std::coroutine_handle<promise_type> h) : handle(h) {}
    Frame(Frame &&other) noexcept : handle(std::exchange(other.handle, {})) {}
    ~Frame() {
        if (handle)
            handle.destroy();
    }
    bool done() const { return handle.done(); }
    std::coroutine_handle<promise_type> handle;
};

Frame frameWaiting(OneShot<int> signal, Clock *clock, std::optional<Duration> timeout, bool *resumed) {
    if (timeout)
        co_await signal.wait(*clock, *timeout);
    else
        co_await signal.wait();
    *resumed = true;
}

// Counts live copies: a value destroyed twice shows as a negative count.
struct Counted {
    static inline int live = 0;
    int n = 0;
    explicit Counted(int v) : n(v) { ++live; }
    Counted(const Counted &o) : n(o.n) { ++live; }
    Counted(Counted &&o) noexcept : n(o.n) { ++live; }
    Counted &operator=(const Counted &) = default;
    ~Counted() { --live; }
};

QCoro::Task<void> takeCounted(OneShot<Counted> signal, int *got) {
    // The awaiter is a temporary of the co_await expression, the way every caller writes it.
    *got = (co_await signal.wait()).n;
}

// An owner that the waiter it resumes destroys: fire() must not touch it afterwards.
struct Owner {
    OneShot<> done;
};

QCoro::Task<void> destroyOwnerWhenResumed(OneShot<> signal, std::unique_ptr<Owner> *owner) {
    co_await signal.wait();
    owner->reset();
}

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT

private slots:
    void oneShotOutcomes_data() {
        QTest::addColumn<QString>("settle");  // "fire", "fail" or "none"
        QTest::addColumn<int>("settleAtMs");  // -1: before the wait begins
        QTest::addColumn<int>("timeoutMs");   // -1: no time-out
        QTest::addColumn<QString>("outcome"); // what the wait gives
        QTest::addColumn<int>("resumedAtMs"); // when, on the virtual clock
        QTest::newRow("fired before the wait") << "fire" << -1 << -1 << "value 7" << 0;
        QTest::newRow("fired while waiting") << "fire" << 400 << -1 << "value 7" << 400;
        QTest::newRow("failed before the wait") << "fail" << -1 << -1 << "failure boom" << 0;
        QTest::newRow("failed while waiting") << "fail" << 400 << -1 << "failure boom" << 400;
        QTest::newRow("fired before the time-out") << "fire" << 400 << 1000 << "value 7" << 400;
        QTest::newRow("failed before the time-out") << "fail" << 400 << 1000 << "failure boom" << 400;
        QTest::newRow("time-out first") << "fire" << 1500 << 1000 << "timed out" << 1000;
        QTest::newRow("never settled, time-out") << "none" << 0 << 1000 << "timed out" << 1000;
        QTest::newRow("settled before a zero time-out") << "fire" << -1 << 0 << "value 7" << 0;
        QTest::newRow("unsettled, zero time-out") << "none" << 0 << 0 << "timed out" << 0;
    }
    void oneShotOutcomes() {
        QFETCH(QString, settle);
        QFETCH(int, settleAtMs);
        QFETCH(int, timeoutMs);
        QFETCH(QString, outcome);
        QFETCH(int, resumedAtMs);
        FakeClock clock;
        OneShot<int> signal;
        auto settleNow = [&] {
            bool settled = false;
            if (settle == "fire")
                settled = signal.fire(7);
            else if (settle == "fail")
                settled = signal.fail(std::runtime_error("boom"));
            QVERIFY(settled);
            // Settled once: later answers change nothing.
            QVERIFY(!signal.fire(8));
            QVERIFY(!signal.fail(std::runtime_error("late")));
        };
        if (settleAtMs < 0)
            settleNow();
        TimerHandle settling;
        if (settleAtMs >= 0 && settle != "none")
            settling = clock.singleShot(std::chrono::milliseconds(settleAtMs), settleNow);
        Seen seen;
        const std::optional<Duration> timeout =
            timeoutMs < 0 ? std::nullopt : std::optional<Duration>(std::chrono::milliseconds(timeoutMs));
        auto task = waitFor(signal, &clock, timeout, &seen);
        clock.advance(5s);
        QVERIFY(task.isReady());
        QCOMPARE(seen.outcome, outcome);
        QCOMPARE(seen.at, Duration(std::chrono::milliseconds(resumedAtMs)));
        QVERIFY(!signal.hasWaiters());
        // The time-out of a wait that ended otherwise was cancelled.
        settling.cancel();
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // Everybody who waits hears the same value, in the order they began to wait, inside the call that fired.
    void firingResumesEveryWaiterInOrder() {
        OneShot<> signal;
        QStringList log;
        auto a = waitInLine(signal, &log, "a");
        auto b = waitInLine(signal, &log, "b");
        auto c = waitInLine(signal, &log, "c");
        QVERIFY(log.isEmpty());
        QVERIFY(signal.fire());
        QCOMPARE(log, (QStringList{"a", "b", "c"}));
        auto late = waitInLine(signal, &log, "late"); // settled: no suspension at all
        QCOMPARE(log.last(), QStringLiteral("late"));
        QVERIFY(a.isReady() && b.isReady() && c.isReady() && late.isReady());
    }

    void waiterDestroyedWhileWaiting_data() {
        QTest::addColumn<bool>("withTimeout");
        QTest::newRow("no time-out") << false;
        QTest::newRow("with a time-out") << true;
    }
    void waiterDestroyedWhileWaiting() {
        QFETCH(bool, withTimeout);
        FakeClock clock;
        OneShot<int> signal;
        bool resumed = false;
        auto frame = std::make_unique<Frame>(
            frameWaiting(signal, &clock, withTimeout ? std::optional<Duration>(1s) : std::nullopt, &resumed));
        QVERIFY(signal.hasWaiters());
        QCOMPARE(clock.pendingTimers(), withTimeout ? 1 : 0);
        frame.reset();
        QVERIFY(!signal.hasWaiters());
        QCOMPARE(clock.pendingTimers(), 0);
        // Fired after the waiter was destroyed: nobody is resumed, nothing breaks.
        QVERIFY(signal.fire(1));
        clock.advance(5s);
        QVERIFY(!resumed);
    }

    void waiterDestroyedAfterItWasResumed() {
        OneShot<int> signal;
        bool resumed = false;
        auto frame = std::make_unique<Frame>(frameWaiting(signal, nullptr, std::nullopt, &resumed));
        signal.fire(1);
        QVERIFY(resumed && frame->done());
        frame.reset();
        QVERIFY(!signal.fail(std::runtime_error("late")));
    }

    // A resumed waiter that destroys the object whose signal fired it: fire() returns without touching it.
    void waiterMayDestroyTheFiringOwner() {
        auto owner = std::make_unique<Owner>();
        auto task = destroyOwnerWhenResumed(owner->done, &owner);
        QVERIFY(owner->done.fire());
        QVERIFY(!owner);
        QVERIFY(task.isReady());
    }

    // Every holder of the signal gone, nobody fires it: the waiter's own time-out still ends the wait.
    void droppedSignalStillTimesOut() {
        FakeClock clock;
        Seen seen;
        auto task = waitFor(OneShot<int>(), &clock, 2s, &seen);
        clock.advance(2s);
        QVERIFY(task.isReady());
        QCOMPARE(seen.outcome, QStringLiteral("timed out"));
    }

    // g++ 12 destroys aggregate temporaries of a co_await expression twice and moves the awaiter before it
    // suspends: the value the signal holds is still made and destroyed in pairs.
    void temporaryAwaiterDestroysItsValueOnce() {
        Counted::live = 0;
        int got = 0;
        {
            OneShot<Counted> signal;
            auto task = takeCounted(signal, &got);
            auto again = takeCounted(signal, &got);
            signal.fire(Counted(5));
            QVERIFY(task.isReady() && again.isReady());
            auto settled = takeCounted(signal, &got); // not suspended at all
            QVERIFY(settled.isReady());
        }
        QCOMPARE(got, 5);
        QCOMPARE(Counted::live, 0);
    }

    void sleepIsATimeOutNobodyCutsShort() {
        FakeClock clock;
        bool woke = false;
        auto task = [](Clock *c, bool *w) -> QCoro::Task<void> {
            co_await c->sleep(250ms);
            *w = true;
        }(&clock, &woke);
        clock.advance(249ms);
        QVERIFY(!woke);
        clock.advance(1ms);
        QVERIFY(woke && task.isReady());
    }

    void livenessGuards_data() {
        QTest::addColumn<QStringList>("before"); // done to the Liveness before the guard is taken
        QTest::addColumn<QStringList>("after");  // done afterwards
        QTest::addColumn<bool>("alive");
        QTest::newRow("fresh") << QStringList{} << QStringList{} << true;
        QTest::newRow("ended") << QStringList{} << QStringList{"end"} << false;
        QTest::newRow("renewed") << QStringList{} << QStringList{"renew"} << false;
        QTest::newRow("taken after a renewal") << QStringList{"renew", "renew"} << QStringList{} << true;
        QTest::newRow("taken after the end") << QStringList{"end"} << QStringList{} << false;
        QTest::newRow("renewed after the end") << QStringList{"end", "renew"} << QStringList{} << false;
        QTest::newRow("owner destroyed") << QStringList{} << QStringList{"destroy"} << false;
        QTest::newRow("default guard") << QStringList{"none"} << QStringList{} << false;
    }
    void livenessGuards() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(bool, alive);
        auto liveness = std::make_unique<Liveness>();
        auto apply = [&](const QStringList &ops) {
            for (const auto &op : ops) {
                if (op == "end")
                    liveness->end();
                else if (op == "renew")
                    liveness->renew();
                else if (op == "destroy")
                    liveness.reset();
            }
        };
        apply(before);
        const Liveness::Guard guard = before.contains("none") ? Liveness::Guard() : liveness->guard();
        apply(after);
        QCOMPARE(bool(guard), alive);
        if (liveness)
            QCOMPARE(liveness->isEnded(), before.contains("end") || after.contains("end"));
    }
};

QTEST_GUILESS_MAIN(AsyncTest)
#include "test_async.moc"
