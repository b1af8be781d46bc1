// One branch on air: the staff's intent, and music whenever the plan calls for it and it can be had, over the
// in-memory backend, scripted players and virtual time.
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/venue_vm.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_secure_random.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

Json entry(const std::string &id, const std::string &duration = "3:00") {
    return Json{{"item", {{"id", id}, {"title", id}, {"duration", duration}, {"type", "song"}}}, {"startTimeMs", 0}};
}

Json window(int fromHour, int hours, const std::string &playlist = "m") {
    return Json{
        {"playlist", {{"playlistId", playlist}}}, {"startTimeMs", fromHour * 3600000}, {"durationMs", hours * 3600000}};
}

// A registered branch b1 with plan p1: 09:00–12:00 plays A and B. The computer runs in the backend's zone.
struct Shop {
    FakeClock clock{QDateTime(QDate(2026, 12, 16), QTime(9, 20))};
    FakeCloud cloud{clock};
    FakeNtpClient ntp{clock};
    FirebaseAudioSource source{cloud, ntp, clock};
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random{3};
    DeviceIdentity identity{prefs, random};
    VenueVm venueVm{source, identity, prefs, clock};
    FakeAudioPlayerFactory players;
    InMemoryDownloadCache cache;
    RecordingKeepAwake keepAwake;
    std::unique_ptr<PlayerSession> session;
    Json branch{{"planId", "p1"}, {"canChangePlaylistSongs", true}, {"isActive", true}};

    Shop() {
        players.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        cloud.setFunctionHandler("validateBranchCode", [](const Json &) {
            return Json{{"userId", "u1"},
                        {"branchId", "b1"},
                        {"branchName", "Şube"},
                        {"planId", "p1"},
                        {"canChangePlaylistSongs", true}};
        });
        cloud.setFunctionHandler("getSignedSongUrl", [](const Json &request) {
            return Json{{"url", "https://cdn/" + request.value("songId", std::string())}};
        });
        cloud.setDocument("users/u1/branches/b1", branch);
        setWindows(Json::array({window(9, 3)}));
        cloud.setDocument("users/u1/playlists/m",
                          Json{{"id", "m"}, {"entries", Json::array({entry("A"), entry("B")})}});
        for (const char *s : {"A", "B"})
            cloud.setDocument(QStringLiteral("songs/") + s, Json::object());
        runTask(venueVm.registerVenue("KOD-1"), 5s, [this] { pump(); });
        session = std::make_unique<PlayerSession>(
            source, venueVm, PlayerPlatform{clock, players, cache, keepAwake, identity, {}}, *venueVm.venue());
        pump();
    }
    ~Shop() {
        session->dispose();
        venueVm.dispose();
        advance(1min);
    }
    void setWindows(const Json &windows) {
        cloud.setDocument("users/u1/plans/p1", Json{{"id", "p1"}, {"allDaysPlaylists", windows}});
    }
    void setBranch(const char *key, const Json &value) {
        branch[key] = value;
        cloud.setDocument("users/u1/branches/b1", branch);
    }
    void pump() {
        for (int i = 0; i < 4; ++i) {
            cloud.settle();
            clock.flush();
        }
    }
    // Virtual time in one-second steps; a playing main player reports its progress as a real one does.
    void advance(Duration d) {
        while (d > Duration::zero()) {
            const Duration step = std::min<Duration>(d, 1s);
            clock.advance(step);
            d -= step;
            if (auto *p = players.player(0); p && p->state() == audio::PlayerState::playing)
                p->emitPosition(clock.elapsed());
            pump();
        }
    }
    PlayerVm &player() { return session->player(); }
    QString playing() { return player().nowPlaying() ? player().nowPlaying()->id : QString(); }
};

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
        Shop s;
        if (fault == "inactive")
            s.setBranch("isActive", false);
        else if (fault == "no plan")
            s.setBranch("planId", Json());
        else if (fault == "empty day")
            s.setWindows(Json::array());
        else
            s.cloud.failListeners("users/u1/playlists/m", cloud::DocumentStoreError("unavailable", std::nullopt));
        s.pump();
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
        Shop s;
        s.session->goOnAir();
        s.advance(1s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        s.cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        s.advance(1s);
        QVERIFY(s.venueVm.isBlocked());
        QVERIFY(!s.session->isOnAir());
        QVERIFY(!s.player().isRunning());
        QCOMPARE(s.players.player(0)->state(), audio::PlayerState::stopped);
        // The branch is free again: the window waits for staff.
        s.cloud.setValue("presence/b1", Json());
        runTask(s.venueVm.retryClaim(), 5s, [&] { s.pump(); });
        s.advance(10s);
        QVERIFY(!s.venueVm.isBlocked());
        QVERIFY(s.playing().isEmpty());
        QVERIFY(s.session->canStart());
        s.session->goOnAir();
        s.advance(1s);
        QCOMPARE(s.playing(), QStringLiteral("A"));

        runTask(s.session->goOffAir(), 5s, [&] { s.pump(); });
        s.advance(30s);
        QVERIFY(s.playing().isEmpty());
        QVERIFY(!s.player().isRunning());
    }

    // Back from manual mode while on air, the plan is rejoined at once.
    void leavingManualModeRejoinsThePlan() {
        Shop s;
        s.session->goOnAir();
        s.advance(1s);
        runTask(s.session->setMode(PlayerMode::manual), 5s, [&] { s.pump(); });
        QVERIFY(s.playing().isEmpty());
        runTask(s.session->playManualAt(1), 5s, [&] { s.pump(); });
        QCOMPARE(s.playing(), QStringLiteral("B"));
        runTask(s.session->setMode(PlayerMode::scheduled), 5s, [&] { s.pump(); });
        s.advance(1s);
        QVERIFY(s.player().isRunning());
        QCOMPARE(s.playing(), QStringLiteral("A")); // 09:20 on a list of two three-minute songs
    }
};

QTEST_GUILESS_MAIN(PlayerSessionTest)
#include "test_player_session.moc"
