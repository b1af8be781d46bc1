// The contracts of FakeClock that every timer-driven test relies on, and the system clock's timers.
#include "core/ports/clock.h"
#include "platform/clock/system_clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {
QCoro::Task<void> sleepThenRecord(Clock *clock, Duration d, QStringList *log, QString name) {
    co_await clock->sleep(d);
    log->append(name);
}
} // namespace

class ClockTest : public QObject {
    Q_OBJECT

private slots:
    void timersFireInTimeOrder() {
        FakeClock clock;
        QStringList log;
        auto c = clock.singleShot(3s, [&] { log << "c"; });
        auto a = clock.singleShot(1s, [&] { log << "a"; });
        auto b1 = clock.singleShot(2s, [&] { log << "b1"; });
        auto b2 = clock.singleShot(2s, [&] { log << "b2"; }); // same moment: creation order
        clock.advance(10s);
        QCOMPARE(log, (QStringList{"a", "b1", "b2", "c"}));
    }

    void nowFollowsVirtualTimeInsideCallbacks() {
        const QDateTime start(QDate(2026, 12, 16), QTime(9, 0));
        FakeClock clock(start);
        QDateTime seen;
        auto t = clock.singleShot(90s, [&] { seen = clock.now(); });
        clock.advance(5min);
        QCOMPARE(seen, start.addSecs(90));
        QCOMPARE(clock.now(), start.addSecs(300));
    }

    void periodicRepeatsUntilCancelled() {
        FakeClock clock;
        int ticks = 0;
        auto p = clock.periodic(300s, [&] { ++ticks; });
        clock.advance(299s);
        QCOMPARE(ticks, 0);
        clock.advance(1s);
        QCOMPARE(ticks, 1);
        clock.advance(3000s);
        QCOMPARE(ticks, 11);
        p.cancel();
        clock.advance(3000s);
        QCOMPARE(ticks, 11);
        QVERIFY(!p.isActive());
    }

    void destroyedHandleNeverFires() {
        FakeClock clock;
        int fired = 0;
        {
            auto t = clock.singleShot(1s, [&] { ++fired; });
            QVERIFY(t.isActive());
        }
        auto replaced = clock.singleShot(1s, [&] { ++fired; });
        replaced = clock.singleShot(5s, [&] { fired += 10; }); // assigning cancels the old timer
        clock.advance(1min);
        QCOMPARE(fired, 10);
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void callbackMayCancelAnotherDueTimerAndItself() {
        FakeClock clock;
        QStringList log;
        TimerHandle second;
        std::optional<TimerHandle> self;
        self = clock.periodic(1s, [&] {
            log << "first";
            second.cancel();
            self.reset(); // destroying its own handle from inside the callback
        });
        second = clock.singleShot(1s, [&] { log << "second"; });
        clock.advance(5s);
        QCOMPARE(log, QStringList{"first"});
    }

    void timerAddedByCallbackRunsInTheSameAdvance() {
        FakeClock clock;
        QStringList log;
        TimerHandle inner;
        auto outer = clock.singleShot(1s, [&] { inner = clock.singleShot(1s, [&] { log << "inner"; }); });
        clock.advance(2s);
        QCOMPARE(log, QStringList{"inner"});
    }

    void sleepResumesCoroutinesInOrder() {
        FakeClock clock;
        QStringList log;
        auto slow = sleepThenRecord(&clock, 8h, &log, "eight hours");
        auto fast = sleepThenRecord(&clock, 25ms, &log, "25 ms");
        clock.advance(24ms);
        QVERIFY(log.isEmpty());
        clock.advance(1ms);
        QCOMPARE(log, QStringList{"25 ms"});
        clock.advance(8h);
        QCOMPARE(log, (QStringList{"25 ms", "eight hours"}));
        QVERIFY(slow.isReady() && fast.isReady());
    }

    void wallClockJumpMovesNowButNotTimers() {
        FakeClock clock;
        const auto before = clock.now();
        int fired = 0;
        auto t = clock.singleShot(10s, [&] { ++fired; });
        clock.jumpWallClock(1h);
        QCOMPARE(clock.now(), before.addSecs(3600));
        QCOMPARE(fired, 0);
        clock.advance(10s);
        QCOMPARE(fired, 1);
    }

    void systemClockTimersAndSleep() {
        SystemClock clock;
        int shots = 0;
        int ticks = 0;
        auto once = clock.singleShot(20ms, [&] { ++shots; });
        auto cancelled = clock.singleShot(20ms, [&] { shots += 100; });
        cancelled.cancel();
        auto tick = clock.periodic(10ms, [&] { ++ticks; });
        QStringList slept;
        runTask(sleepThenRecord(&clock, 80ms, &slept, "x"), 5s);
        QCOMPARE(slept, QStringList{"x"});
        QCOMPARE(shots, 1);
        QVERIFY(ticks >= 2);
        QVERIFY(!once.isActive());
        const auto diff = std::abs(clock.now().msecsTo(QDateTime::currentDateTime()));
        QVERIFY(diff < 1000);
    }
};

QTEST_GUILESS_MAIN(ClockTest)
#include "test_clock.moc"
