// The fakes of the service ports that other modules' tests lean on: scripted NTP and seeded randomness.
#include "tests/support/fake_clock.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_secure_random.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

class ServiceFakesTest : public QObject {
    Q_OBJECT

private slots:
    void ntpAnswersTheClockShiftedByTheOffset() {
        const QDateTime start(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
        FakeClock clock(start);
        FakeNtpClient ntp(clock);
        QCOMPARE(runTask(ntp.now()), start);
        ntp.setOffset(-90s);
        QCOMPARE(runTask(ntp.now()), start.addSecs(-90));
        QCOMPARE(runTask(ntp.now()).timeSpec(), Qt::UTC);
        QCOMPARE(ntp.calls(), 3);
    }

    void ntpDelayRunsOnTheClock() {
        const QDateTime start(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
        FakeClock clock(start);
        FakeNtpClient ntp(clock);
        ntp.setOffset(1s);
        ntp.setDelay(2s);
        // The answer is the clock when it is given, after the delay.
        QCOMPARE(runTask(ntp.now(), 10s, [&] { clock.advance(500ms); }), start.addSecs(3));
    }

    void ntpFailsUntilToldOtherwise() {
        FakeClock clock;
        FakeNtpClient ntp(clock);
        ntp.failWith(QStringLiteral("no answer"));
        QVERIFY_THROWS_EXCEPTION(ntp::NtpError, runTask(ntp.now()));
        QVERIFY_THROWS_EXCEPTION(ntp::NtpError, runTask(ntp.now()));
        ntp.failWith({});
        QCOMPARE(runTask(ntp.now()), clock.now());
    }

    void keepAwakeFailureRecordsButKeepsTheState() {
        RecordingKeepAwake keepAwake;
        runTask(keepAwake.enable());
        keepAwake.setFailing(true);
        QVERIFY_THROWS_EXCEPTION(keep_awake::KeepAwakeError, runTask(keepAwake.disable()));
        QVERIFY(keepAwake.isEnabled());
        QCOMPARE(keepAwake.calls(), (QStringList{"enable", "disable"}));
    }

    void seededRandomRepeatsPerSeed() {
        SeededSecureRandom a(7), b(7), c(8);
        const QByteArray first = a.bytes(16);
        QCOMPARE(first.size(), 16);
        QCOMPARE(b.bytes(16), first);
        QVERIFY(c.bytes(16) != first);
        QVERIFY(a.bytes(16) != first); // the sequence moves on
        QCOMPARE(a.bytes(0), QByteArray());
    }
};

QTEST_GUILESS_MAIN(ServiceFakesTest)
#include "test_service_fakes.moc"
