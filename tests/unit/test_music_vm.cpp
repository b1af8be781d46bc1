// The day's schedule: following the stream, carrying staff choices over plan changes, the manual order,
// errors and warnings, and the move to the next day. Runs under several time zones (see view_models.cmake):
// the day is the backend's (UTC+03:00) whatever the computer's zone.
#include "app/utils/backend_clock.h"
#include "app/vm/music_vm.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", true};

Json entry(const std::string &id) {
    return Json{{"item", {{"id", id}, {"title", id}, {"duration", "1:00"}}}, {"startTimeMs", 0}};
}

Json playlist(const std::string &id, const std::vector<std::string> &songs) {
    Json entries = Json::array();
    for (const auto &s : songs)
        entries.push_back(entry(s));
    return Json{{"id", id}, {"entries", entries}};
}

QStringList ids(const QList<PlaylistMediaItem> &items) {
    QStringList out;
    for (const auto &i : items)
        out << i.id;
    return out;
}

// The computer's clock at a moment given on the backend's clock.
QDateTime atBackend(QDate day, QTime time) {
    return QDateTime(day, time, Qt::OffsetFromUTC, backendUtcOffsetSeconds).toLocalTime();
}

// Two windows: morning (A, B, C) and evening (C, D), songs of a minute each. The clock starts on Sunday
// 2026-12-20 at 23:59:30 on the backend's clock.
ShopOptions twoWindows() {
    ShopOptions o;
    o.now = atBackend(QDate(2026, 12, 20), QTime(23, 59, 30));
    o.windows = {{"m", 9, 1}, {"e", 18, 1}};
    o.tracks = {{"A", "1:00", "A"}, {"B", "1:00", "B"}, {"C", "1:00", "C"}};
    return o;
}

struct Fixture : Shop {
    MusicVm vm{source, clock};
    int notifications = 0;

    Fixture() : Shop(twoWindows()) {
        QObject::connect(&vm, &MusicVm::changed, [this] { ++notifications; });
        setPlaylist("e", {{"C", "1:00", "C"}, {"D", "1:00", "D"}});
        cloud.setDocument("songs/E", Json::object());
    }
    void start() {
        runTask(vm.watch(venue));
        cloud.settle();
    }
    // By value: dayTracks() builds a new list on every call.
    PlaylistMediaItem track(const QString &id) {
        for (const auto &t : vm.dayTracks())
            if (t.id == id)
                return t;
        qFatal("no such track");
    }
};

} // namespace

class MusicVmTest : public QObject {
    Q_OBJECT

private slots:
    void firstUpdateSwitchesEverythingOn() {
        Fixture f;
        f.start();
        QVERIFY(!f.vm.isLoading());
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazar"));
        QCOMPARE(f.vm.date(), backendMidnight(QDate(2026, 12, 20)));
        QCOMPARE(f.vm.date().date(), QDate(2026, 12, 20));
        QCOMPARE(ids(f.vm.dayTracks()), (QStringList{"A", "B", "C", "C", "D"}));
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"A", "B", "C", "D"}));
        QCOMPARE(f.vm.activeSegments().size(), 2);
        QCOMPARE(f.vm.planId(), QStringLiteral("p1"));
        QVERIFY(f.vm.canChangePlaylistSongs());
    }

    void switchedOffTracksLeaveTheTimeline() {
        Fixture f;
        f.start();
        f.vm.toggle(f.track("C")); // occurs in both windows
        f.vm.toggle(f.track("D"));
        const auto active = f.vm.activeSegments();
        QCOMPARE(active.size(), 1); // the evening is empty and dropped
        QCOMPARE(ids(active[0].items), (QStringList{"A", "B"}));
        QCOMPARE(active[0].startTime, Duration(9h));
        QCOMPARE(active[0].length, Duration(1h));
        f.vm.toggle(f.track("D"));
        QCOMPARE(f.vm.activeSegments().size(), 2);
        QCOMPARE(f.vm.activeSegments()[1].startTime, Duration(18h));
    }

    void planChangeCarriesChoicesOver() {
        Fixture f;
        f.start();
        f.vm.toggle(f.track("B"));
        f.vm.reorderManual(0, 4); // A to the end: B C D A
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"B", "C", "D", "A"}));
        // The morning loses C and gains E.
        f.cloud.setDocument("users/u1/playlists/m", playlist("m", {"A", "B", "E"}));
        f.cloud.settle();
        QVERIFY(!f.vm.isActive(f.track("B"))); // stays off
        QVERIFY(f.vm.isActive(f.track("E")));  // new: on
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"B", "C", "D", "A", "E"}));
        // C still plays in the evening and keeps its place; removing it from the day drops it.
        f.cloud.setDocument("users/u1/playlists/e", playlist("e", {"D"}));
        f.cloud.settle();
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"B", "D", "A", "E"}));
    }

    void reorder_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("first to the end") << 0 << 4 << QStringList{"B", "C", "D", "A"};
        QTest::newRow("last to the top") << 3 << 0 << QStringList{"D", "A", "B", "C"};
        QTest::newRow("down by one") << 1 << 3 << QStringList{"A", "C", "B", "D"};
        QTest::newRow("onto itself") << 2 << 2 << QStringList{"A", "B", "C", "D"};
        QTest::newRow("row that is not there") << 9 << 0 << QStringList{"A", "B", "C", "D"};
    }
    void reorder() {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QStringList, order);
        Fixture f;
        f.start();
        f.vm.reorderManual(from, to);
        QCOMPARE(ids(f.vm.manualTracks()), order);
    }

    void lockedBranchChangesNothing() {
        Fixture f;
        f.cloud.updateDocument("users/u1/branches/b1", Json{{"canChangePlaylistSongs", false}});
        f.start();
        const int before = f.notifications;
        f.vm.toggle(f.track("A"));
        f.vm.reorderManual(0, 3);
        QCOMPARE(f.notifications, before);
        QVERIFY(f.vm.isActive(f.track("A")));
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"A", "B", "C", "D"}));
    }

    void blockedUpdateEmptiesTheDayAndTheNextSwitchesAllOn() {
        Fixture f;
        f.start();
        f.vm.toggle(f.track("A"));
        f.vm.reorderManual(0, 4);
        f.cloud.updateDocument("users/u1/branches/b1", Json{{"isActive", false}});
        f.cloud.settle();
        QVERIFY(f.vm.error()->startsWith("Bu şube pasifleştirildi."));
        QVERIFY(f.vm.dayTracks().isEmpty());
        QVERIFY(!f.vm.canChangePlaylistSongs());
        QCOMPARE(f.vm.planId(), QString());
        f.cloud.updateDocument("users/u1/branches/b1", Json{{"isActive", true}});
        f.cloud.settle();
        QVERIFY(!f.vm.error());
        QVERIFY(f.vm.isActive(f.track("A")));
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"B", "C", "D", "A"})); // manual order survived
    }

    void streamErrorKeepsPlanAndPermission() {
        Fixture f;
        f.start();
        f.cloud.emitListenerError("users/u1/plans/p1", cloud::DocumentStoreError("unavailable", std::nullopt));
        f.cloud.settle();
        QCOMPARE(f.vm.error().value_or(QString()), QStringLiteral("Liste yüklenirken bir hata oluştu."));
        QVERIFY(f.vm.dayTracks().isEmpty());
        QVERIFY(f.vm.canChangePlaylistSongs());
        QCOMPARE(f.vm.planId(), QStringLiteral("p1"));
        // A later update from the same live listeners restores the day.
        f.cloud.setDocument("songs/A", Json{{"duration", 61}});
        f.cloud.settle();
        QVERIFY(!f.vm.error());
        QCOMPARE(f.vm.dayTracks().size(), 5);
    }

    void newDayIsFollowedAfterMidnight() {
        Fixture f;
        f.start();
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazar"));
        f.clock.advance(30s); // midnight passes; the check runs 60 s after watch()
        f.cloud.settle();
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazar"));
        f.clock.advance(30s);
        f.cloud.settle();
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazartesi"));
        QCOMPARE(f.vm.date().date(), QDate(2026, 12, 21));
        QCOMPARE(f.cloud.openListeners("users/u1/branches/b1"), 1); // the old day's stream is gone
    }

    // The day check reads the backend's date: a computer whose own date differs from it for hours each day
    // (any zone but the backend's) or whose clock runs slow does not rebuild the day every minute, and the
    // next day is followed within a minute of midnight on the backend's clock, not the computer's.
    void dayCheckReadsTheBackendsDate_data() {
        QTest::addColumn<QTime>("start"); // on the backend's clock, Sunday 2026-12-20
        QTest::addColumn<int>("ntpAheadMinutes");
        QTest::newRow("after midnight") << QTime(0, 30) << 0;
        QTest::newRow("noon") << QTime(12, 0) << 0;
        QTest::newRow("late evening") << QTime(22, 30) << 0;
        QTest::newRow("computer clock an hour slow") << QTime(22, 30) << 60;
    }
    void dayCheckReadsTheBackendsDate() {
        QFETCH(QTime, start);
        QFETCH(int, ntpAheadMinutes);
        Fixture f;
        f.clock.setNow(atBackend(QDate(2026, 12, 20), start).addSecs(-ntpAheadMinutes * 60));
        f.ntp.setOffset(std::chrono::minutes(ntpAheadMinutes));
        f.start();
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazar"));
        QCOMPARE(f.ntp.calls(), 1);
        // Ten minutes pass: the day stays the same and is never asked for again.
        for (int i = 0; i < 10; ++i) {
            f.clock.advance(60s);
            f.cloud.settle();
        }
        QCOMPARE(f.ntp.calls(), 1);
        QCOMPARE(f.cloud.openListeners("users/u1/branches/b1"), 1);
        // Midnight on the backend's clock: Monday within a minute.
        const qint64 toMidnight = start.addSecs(10 * 60).secsTo(QTime(23, 59, 59)) + 1;
        f.clock.advance(std::chrono::seconds(toMidnight) + 60s);
        f.cloud.settle();
        QCOMPARE(f.vm.dayName(), QStringLiteral("Pazartesi"));
        QCOMPARE(f.vm.date().date(), QDate(2026, 12, 21));
        QCOMPARE(f.ntp.calls(), 2);
    }

    // A document that cannot be read is a warning, not an error: the day keeps playing with the version last
    // read, and the staff's choices stay.
    void unreadablePlaylistIsAWarningNotAnError() {
        Fixture f;
        f.start();
        f.vm.toggle(f.track("B"));
        f.vm.reorderManual(0, 4); // B C D A
        int before = f.notifications;
        f.cloud.setDocument("users/u1/playlists/e",
                            Json{{"id", "e"}, {"entries", {Json{{"item", {{"id", "C"}, {"duration", 60}}}}}}});
        f.cloud.settle();
        QVERIFY(f.notifications > before);
        QVERIFY(!f.vm.error());
        QCOMPARE(f.vm.warning().value_or(QString()),
                 QStringLiteral("\"e\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor."));
        QCOMPARE(f.vm.activeSegments().size(), 2);
        QVERIFY(!f.vm.isActive(f.track("B")));
        QCOMPARE(ids(f.vm.manualTracks()), (QStringList{"B", "C", "D", "A"}));
        QVERIFY(f.vm.canChangePlaylistSongs());
        QCOMPARE(f.vm.planId(), QStringLiteral("p1"));

        f.cloud.setDocument("users/u1/playlists/e", playlist("e", {"C", "D"}));
        f.cloud.settle();
        QVERIFY(!f.vm.warning());
        QVERIFY(!f.vm.isActive(f.track("B")));
    }

    void disposeStopsEverything() {
        Fixture f;
        f.start();
        f.vm.dispose();
        QCOMPARE(f.cloud.openListeners(), 0);
        QCOMPARE(f.clock.pendingTimers(), 0);
    }
};

QTEST_GUILESS_MAIN(MusicVmTest)
#include "test_music_vm.moc"
