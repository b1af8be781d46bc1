// One branch on air: the staff's intent, and music whenever the plan calls for it and it can be had, over the
// in-memory backend, scripted players and virtual time.
#include "app/vm/music_vm.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

Json window(int fromHour, int hours) {
    return Shop::windowJson({"m", double(fromHour), double(hours)});
}

// A registered branch b1 with plan p1: 09:00–12:00 plays A and B (three minutes each), with the player
// screen's session built. The computer runs in the backend's zone.
ShopOptions onTheAir() {
    ShopOptions o;
    o.seed = 3;
    o.branchName = QStringLiteral("Şube");
    o.isActive = true;
    o.windows = {{"m", 9, 3}};
    o.tracks = {{"A", "3:00", "A"}, {"B", "3:00", "B"}};
    o.session = true;
    return o;
}

} // namespace

class PlayerSessionTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    // "Başlat" is there whenever the branch is not on air, whatever the schedule says; once on air the music
    // follows the plan by itself whenever a gate, an empty day or a stream error clears.
    void musicComesBackWhenTheScheduleAllowsIt_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("branch switched off") << "inactive"
                                             << "";
        QTest::newRow("no plan assigned") << "no plan"
                                          << "Bu şubeye henüz bir yayın planı atanmamış.";
        QTest::newRow("a day without windows") << "empty day" << PlayerSession::nothingPlannedText;
        QTest::newRow("stream error") << "stream error"
                                      << "";
    }
    void musicComesBackWhenTheScheduleAllowsIt() {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        Shop s(onTheAir());
        if (fault == "inactive")
            s.setBranch("isActive", false);
        else if (fault == "no plan")
            s.setBranch("planId", Json());
        else if (fault == "empty day")
            s.setWindows(Json::array());
        else
            s.cloud.failListeners("users/u1/playlists/m", cloud::DocumentStoreError("unavailable", std::nullopt));
        s.settle();
        QVERIFY(s.session->canStart());
        s.session->goOnAir();
        s.advance(1s);
        QVERIFY(s.session->isOnAir());
        QVERIFY(s.playing().isEmpty());
        const auto why = s.session->silenceReason();
        QVERIFY(why && !why->isEmpty());
        if (!reason.isEmpty())
            QCOMPARE(*why, reason);
        QVERIFY(!s.session->canStart());

        // The fault clears; nobody presses anything.
        s.cloud.clearFailures();
        s.setBranch("isActive", true);
        s.setBranch("planId", "p1");
        s.setWindows(Json::array({window(9, 3)}));
        s.advance(10s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        QVERIFY(!s.session->silenceReason());
    }

    // Only "Durdur", unregistering and a take-over clear the intent.
    void takeOverClearsTheIntent() {
        Shop s(onTheAir());
        s.session->goOnAir();
        s.advance(1s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        s.cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        s.advance(1s);
        QVERIFY(s.venueVm.isBlocked());
        QVERIFY(!s.session->isOnAir());
        QVERIFY(!s.engine().isRunning());
        QCOMPARE(s.players.player(0)->state(), audio::PlayerState::stopped);
        // The branch is free again: the window waits for staff.
        s.cloud.setValue("presence/b1", Json());
        runTask(s.venueVm.retryClaim(), 5s, [&] { s.settle(); });
        s.advance(10s);
        QVERIFY(!s.venueVm.isBlocked());
        QVERIFY(s.playing().isEmpty());
        QVERIFY(s.session->canStart());
        s.session->goOnAir();
        s.advance(1s);
        QCOMPARE(s.playing(), QStringLiteral("A"));

        runTask(s.session->goOffAir(), 5s, [&] { s.settle(); });
        s.advance(30s);
        QVERIFY(s.playing().isEmpty());
        QVERIFY(!s.engine().isRunning());
    }

    // Back from manual mode while on air, the plan is rejoined at once.
    void leavingManualModeRejoinsThePlan() {
        Shop s(onTheAir());
        s.session->goOnAir();
        s.advance(1s);
        runTask(s.session->setMode(PlayerMode::manual), 5s, [&] { s.settle(); });
        QVERIFY(s.playing().isEmpty());
        runTask(s.session->playManualAt(1), 5s, [&] { s.settle(); });
        QCOMPARE(s.playing(), QStringLiteral("B"));
        runTask(s.session->setMode(PlayerMode::scheduled), 5s, [&] { s.settle(); });
        s.advance(1s);
        QVERIFY(s.engine().isRunning());
        QCOMPARE(s.playing(), QStringLiteral("A")); // 09:20 on a list of two three-minute songs
    }
};

QTEST_GUILESS_MAIN(PlayerSessionTest)
#include "test_player_session.moc"
