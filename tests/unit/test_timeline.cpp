// The day timeline rules: which item plays when, where an item lies, what follows it, and when two
// timelines are the same.
#include "app/vm/player_vm.h"
#include "tests/support/player_vm_test_peer.h"

#include <QtTest>

using namespace dalvira;
using namespace std::chrono;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<dalvira::PlaybackPosition>)

namespace {

PlaylistMediaItem item(const QString &id, const QString &duration) {
    return PlaylistMediaItem{id, id, duration, PlaylistItemType::song};
}

PlaylistSegment window(Duration start, Duration length, QList<PlaylistMediaItem> items) {
    return PlaylistSegment{start, length, std::move(items)};
}

// The fixture of the usual morning: 09:00 for two hours, A 3:00 then B 4:30.
QList<PlaylistSegment> morning() {
    return {window(9h, 2h, {item("A", "3:00"), item("B", "4:30")})};
}

std::optional<PlaybackPosition> at(int segment, int index, Duration offset) {
    return PlaybackPosition{segment, index, offset};
}

} // namespace

namespace QTest {
template <> char *toString(const std::optional<dalvira::PlaybackPosition> &p) {
    if (!p)
        return qstrdup("none");
    return qstrdup(QStringLiteral("(%1, %2, %3us)")
                       .arg(p->segmentIndex)
                       .arg(p->itemIndex)
                       .arg(p->offset.count())
                       .toUtf8()
                       .constData());
}
} // namespace QTest

class TimelineTest : public QObject {
    Q_OBJECT

private slots:
    void resolve_data() {
        QTest::addColumn<QList<PlaylistSegment>>("segments");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<std::optional<PlaybackPosition>>("expected");

        QTest::newRow("empty timeline") << QList<PlaylistSegment>{} << QTime(10, 0)
                                        << std::optional<PlaybackPosition>();
        QTest::newRow("window start") << morning() << QTime(9, 0) << at(0, 0, 0s);
        QTest::newRow("into B") << morning() << QTime(9, 4) << at(0, 1, 1min);
        QTest::newRow("second pass") << morning() << QTime(9, 7, 30) << at(0, 0, 0s);
        QTest::newRow("looping rule") << morning() << QTime(9, 20) << at(0, 1, 2min);
        // 1:59:59.999 into the window is 15 passes of 7:30 and 7:29.999 more: B at 4:29.999.
        QTest::newRow("last millisecond of a window") << morning() << QTime(10, 59, 59, 999) << at(0, 1, 269999ms);
        QTest::newRow("window end is exclusive") << morning() << QTime(11, 0) << std::optional<PlaybackPosition>();
        QTest::newRow("before the first window") << morning() << QTime(8, 59, 59) << std::optional<PlaybackPosition>();
        QTest::newRow("between windows") << QList<PlaylistSegment>{window(9h, 1h, {item("A", "3:00")}),
                                                                   window(11h, 1h, {item("B", "3:00")})}
                                         << QTime(10, 30) << std::optional<PlaybackPosition>();
        QTest::newRow("all lengths zero or unparsable")
            << QList<PlaylistSegment>{window(9h, 1h, {item("A", "0:00"), item("B", "soon"), item("C", "")})}
            << QTime(9, 40) << at(0, 0, 0s);
        QTest::newRow("zero-length item skipped")
            << QList<PlaylistSegment>{window(9h, 1h, {item("Z", "0:00"), item("A", "1:00")})} << QTime(9, 0, 30)
            << at(0, 1, 30s);
        QTest::newRow("negative length counts against the total")
            << QList<PlaylistSegment>{window(9h, 1h, {item("N", "-1:00"), item("A", "0:30")})} << QTime(9, 10)
            << at(0, 0, 0s);
        QTest::newRow("empty window does not match; later overlapping one does")
            << QList<PlaylistSegment>{window(9h, 2h, {}), window(10h, 1h, {item("B", "1:00")})} << QTime(10, 0, 30)
            << at(1, 0, 30s);
        QTest::newRow("earlier overlapping window wins")
            << QList<PlaylistSegment>{window(10h, 1h, {item("A", "1:00")}), window(9h, 3h, {item("B", "1:00")})}
            << QTime(10, 30) << at(0, 0, 0s);
        QTest::newRow("past midnight is not carried into the next day")
            << QList<PlaylistSegment>{window(23h, 2h, {item("A", "10:00")})} << QTime(0, 30)
            << std::optional<PlaybackPosition>();
        QTest::newRow("late window before midnight")
            << QList<PlaylistSegment>{window(23h, 2h, {item("A", "10:00")})} << QTime(23, 55) << at(0, 0, 5min);
        QTest::newRow("last item absorbs an overshoot")
            << QList<PlaylistSegment>{window(0h, 24h, {item("A", "1:00"), item("B", "1:00")})} << QTime(0, 1, 59)
            << at(0, 1, 59s);
    }
    void resolve() {
        QFETCH(QList<PlaylistSegment>, segments);
        QFETCH(QTime, time);
        QFETCH(std::optional<PlaybackPosition>, expected);
        const QDate day(2026, 12, 16);
        QCOMPARE(PlayerVm::resolvePlaybackPosition(QDateTime(day, time), segments), expected);
    }

    void resolveReadsTheWallClockOnDaylightSavingDays() {
        // The plan's 10:00 window starts at 10:00 on the clock also on the days a local clock jumps
        // (New York: 2026-03-08 forward, 2026-11-01 back), whatever zone the test runs in.
        const QList<PlaylistSegment> segments{window(10h, 1h, {item("A", "5:00"), item("B", "5:00")})};
        for (QDate d : {QDate(2026, 3, 8), QDate(2026, 11, 1), QDate(2026, 3, 29), QDate(2026, 10, 25)}) {
            QCOMPARE(PlayerVm::resolvePlaybackPosition(QDateTime(d, QTime(10, 0)), segments), at(0, 0, 0s));
            QCOMPARE(PlayerVm::resolvePlaybackPosition(QDateTime(d, QTime(10, 7)), segments), at(0, 1, 2min));
            QCOMPARE(PlayerVm::resolvePlaybackPosition(QDateTime(d, QTime(9, 59)), segments),
                     std::optional<PlaybackPosition>());
        }
    }

    void resolveIsExactToTheMillisecond() {
        const QList<PlaylistSegment> segments{window(0h, 24h, {item("A", "0:01"), item("B", "0:01")})};
        const QDateTime t(QDate(2026, 12, 16), QTime(12, 0, 1, 250));
        QCOMPARE(PlayerVm::resolvePlaybackPosition(t, segments), at(0, 1, 250ms));
    }

    void locateAndSuccessor_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<std::optional<PlaybackPosition>>("located");
        QTest::addColumn<QString>("successor"); // empty: none
        QTest::newRow("first item") << "A" << at(0, 0, 0s) << "B";
        QTest::newRow("last wraps to first") << "C" << at(0, 2, 0s) << "A";
        QTest::newRow("only item of a one-item window") << "S" << at(1, 0, 0s) << "";
        QTest::newRow("first occurrence wins") << "B" << at(0, 1, 0s) << "C";
        QTest::newRow("unknown id") << "X" << std::optional<PlaybackPosition>() << "";
    }
    void locateAndSuccessor() {
        QFETCH(QString, id);
        QFETCH(std::optional<PlaybackPosition>, located);
        QFETCH(QString, successor);
        const QList<PlaylistSegment> segments{
            window(9h, 1h, {item("A", "1:00"), item("B", "1:00"), item("C", "1:00")}),
            window(10h, 1h, {item("S", "1:00")}),
            window(11h, 1h, {item("B", "1:00"), item("D", "1:00")}),
        };
        QCOMPARE(PlayerVmTestPeer::locate(id, segments), located);
        const auto next = PlayerVmTestPeer::successorId(id, segments);
        QCOMPARE(next.value_or(QString()), successor);
        QCOMPARE(next.has_value(), !successor.isEmpty());
    }

    void sameScheduleAndProgramme_data() {
        QTest::addColumn<QList<PlaylistSegment>>("a");
        QTest::addColumn<QList<PlaylistSegment>>("b");
        QTest::addColumn<bool>("schedule");
        QTest::addColumn<bool>("programme");
        const auto base = morning();
        auto otherItems = base;
        otherItems[0].items[1] = item("C", "4:30");
        auto retitled = base;
        retitled[0].items[0].title = "new title";
        retitled[0].items[0].duration = "9:99";
        auto longer = base;
        longer[0].length += 1us;
        auto moreItems = base;
        moreItems[0].items.append(item("C", "1:00"));
        QTest::newRow("both empty") << QList<PlaylistSegment>{} << QList<PlaylistSegment>{} << true << true;
        QTest::newRow("identical") << base << base << true << true;
        QTest::newRow("different items") << base << otherItems << true << false;
        QTest::newRow("titles and durations ignored") << base << retitled << true << true;
        QTest::newRow("one more item") << base << moreItems << true << false;
        QTest::newRow("length differs by a microsecond") << base << longer << false << false;
        QTest::newRow("one more window") << base << (base + morning()) << false << false;
    }
    void sameScheduleAndProgramme() {
        QFETCH(QList<PlaylistSegment>, a);
        QFETCH(QList<PlaylistSegment>, b);
        QTEST(PlayerVmTestPeer::sameSchedule(a, b), "schedule");
        QTEST(PlayerVmTestPeer::sameProgramme(a, b), "programme");
        QTEST(PlayerVmTestPeer::sameSchedule(b, a), "schedule");
        QTEST(PlayerVmTestPeer::sameProgramme(b, a), "programme");
    }
};

QTEST_GUILESS_MAIN(TimelineTest)
#include "test_timeline.moc"
