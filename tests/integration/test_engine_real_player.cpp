// The engine joining the live programme with real parts: PlayerVm over libmpv (null output), the system clock,
// the embedded backend on a temporary database with the demo day and its generated media, and a time server that
// puts the backend's clock a few minutes into the afternoon window. A second after the player reports that it is
// playing, it must be where the plan stands at that instant. The computer's zone (TZ=Asia/Tokyo) differs from the
// backend's, so the server clock is read through the time server's answer, never from the local fields.
#include "platform/clock/system_clock.h"
#include "tests/integration/engine_join_support.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// How far the reported position may lie from the plan. Both are taken at the instant a position report arrives,
// so the 200 ms spacing of the reports does not count. What remains: the engine computes the live offset just
// before it asks for the seek, so playback resumes behind the plan by the time mpv needs to seek and refill its
// output (tens of milliseconds for a local file or a local HTTP peer, a few hundred on a loaded machine under the
// sanitizers); the position report travels through a queued call. A join to the wrong second of the track or a
// lost clock offset is off by far more.
constexpr Duration tolerance = 400ms;

// Millisecond text of a duration, for messages.
QString ms(Duration d) {
    return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace

class EngineRealPlayerTest : public QObject {
    Q_OBJECT

    SystemClock clock;
    DemoDatabase demo;
    std::unique_ptr<MediaHttpServer> http;

private slots:
    void initTestCase() {
        QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != int(wallClockOffsetSeconds));
        const QString failure = demo.create(clock);
        if (!failure.isEmpty())
            QFAIL(qPrintable("demo data: " + failure));
        http = std::make_unique<MediaHttpServer>(QFileInfo(demo.path).dir().filePath("media"));
        QVERIFY(http->listen());
    }

    // Joins in each item of the afternoon window, which began minutes earlier on the server's clock; the
    // media come from the backend's file links or, as from a cloud, over HTTP with byte ranges.
    void lateStartJoinsWhereThePlanStands_data() {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<int>("itemIndex");
        QTest::addColumn<int>("secondsIn");
        QTest::newRow("file link, first item") << false << 0 << 41;
        QTest::newRow("file link, second item") << false << 1 << 23;
        QTest::newRow("http link, third item") << true << 2 << 57;
    }
    void lateStartJoinsWhereThePlanStands() {
        QFETCH(bool, overHttp);
        QFETCH(int, itemIndex);
        QFETCH(int, secondsIn);
        LiveJoin engine(demo.path, clock, overHttp ? http.get() : nullptr);
        const QString failure = engine.loadDay();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(engine.segments.size(), 2);
        QCOMPARE(engine.segments[1].startTime, Duration(12h));
        QVERIFY(engine.segments[1].items.size() > itemIndex);
        const int requests = int(http->requests().size());

        const QTime serverTime = engine.serverTimeAt(1, itemIndex, std::chrono::seconds(secondsIn) + 250ms);
        const JoinMeasurement m = engine.join(serverTime);
        QVERIFY2(m.failure.isEmpty(), qPrintable(m.failure));
        QCOMPARE(m.planned.itemId, engine.segments[1].items[itemIndex].id);
        QCOMPARE(m.playedId, m.planned.itemId);
        // A second after the start the plan stands about a second further on.
        QVERIFY2(m.planned.offset > std::chrono::seconds(secondsIn), qPrintable(ms(m.planned.offset)));
        qInfo().noquote() << QString("%1 at %2: reported %3, plan %4, error %5")
                                 .arg(m.planned.itemId, serverTime.toString("HH:mm:ss.zzz"), ms(m.reported),
                                      ms(m.planned.offset), ms(m.error()));
        QVERIFY2(
            std::chrono::abs(m.error()) <= tolerance,
            qPrintable(
                QString("reported %1, plan %2, error %3").arg(ms(m.reported), ms(m.planned.offset), ms(m.error()))));
        // The player announced playing in time, so the engine sought at once instead of after its time-out.
        QVERIFY2(m.engineLines.filter("playback started successfully").size() == 1,
                 qPrintable(m.engineLines.join('\n')));
        QVERIFY2(m.engineLines.filter("timeout").isEmpty(), qPrintable(m.engineLines.join('\n')));
        // Streamed from the peer, or played from the file without touching it.
        const auto asked = http->requests().mid(requests);
        QCOMPARE(asked.isEmpty(), !overHttp);
        for (const auto &r : asked)
            QVERIFY2(r.path.startsWith("/demo/") && r.path.endsWith(".mp3"), qPrintable(r.path));
    }
};

QTEST_GUILESS_MAIN(EngineRealPlayerTest)

#include "test_engine_real_player.moc"
