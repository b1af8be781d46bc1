// The player without a window: its command line, registering with a code until it succeeds, pressing
// "Başlat" for the staff (once the schedule loads, after a block, after maintenance, after a failed start),
// and the one-line reports of every change of state.
#include "app/headless/command_line.h"
#include "app/headless/headless_player.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/venue_vm.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const QString heldText =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.";
const Venue stored{"KOD-1", "u1", "b1", "Kadıköy Şubesi", "p1", "Plan", false};

Json song(const std::string &id, const std::string &length) {
    return Json{{"item", {{"id", id}, {"title", "Şarkı " + id}, {"duration", length}}}, {"startTimeMs", 0}};
}

Json window(const std::string &playlistId, int startHour, int hours) {
    return Shop::windowJson({playlistId, double(startHour), double(hours)});
}

Json planOf(const Json &windows) {
    Json plan;
    plan["allDaysPlaylists"] = windows;
    return plan;
}

// One branch, code KOD-1, with the morning window 09:00–11:00 of A (3:00) and B (4:30). The computer's zone is
// the backend's (TZ=Europe/Istanbul); the day is Wednesday 2026-12-16.
ShopOptions morningShop(QTime now) {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 16), now);
    o.seed = 11;
    o.canChangePlaylistSongs = false;
    o.tracks = {{"A", "3:00", "Şarkı A"}, {"B", "4:30", "Şarkı B"}};
    return o;
}

// The shop run by the player without a window.
struct Headless : Shop {
    std::unique_ptr<MaintenanceVm> maintenanceVm;
    std::unique_ptr<HeadlessPlayer> headless;
    QStringList events;

    explicit Headless(QTime now = QTime(9, 20)) : Shop(morningShop(now)) {
        cloud.setDocument("songs/C", Json::object());
    }
    ~Headless() override {
        headless.reset();
        if (maintenanceVm)
            maintenanceVm->dispose();
    }

    void storeRegistration() { Shop::storeRegistration(stored); }
    void start(HeadlessOptions options) {
        runTask(venueVm.loadPersisted(), 5s, [this] { settle(); });
        maintenanceVm = std::make_unique<MaintenanceVm>(cloud.firestore());
        headless = std::make_unique<HeadlessPlayer>(source, venueVm, *maintenanceVm, platform(), std::move(options),
                                                    [this](const QString &line) { events << line; });
        settle();
    }
    QString playing() const {
        const PlayerVm *vm = headless->playerVm();
        return vm && vm->nowPlaying() && vm->isRunning() ? vm->nowPlaying()->id : QString();
    }
    // The events since the last look.
    QStringList take() {
        QStringList out = events;
        events.clear();
        return out;
    }
};

} // namespace

class HeadlessPlayerTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("error");
        QTest::newRow("window") << QStringList{} << false << QString() << false << false;
        QTest::newRow("window with backend path")
            << QStringList{"--local-cloud", "/tmp/c.sqlite"} << false << QString() << false << false;
        QTest::newRow("headless") << QStringList{"--headless"} << true << QString() << false << false;
        QTest::newRow("all options") << QStringList{"--local-cloud", "/x",     "--headless",
                                                    "--code",        "DEMO-1", "--autostart"}
                                     << true << "DEMO-1" << true << false;
        QTest::newRow("code with equals, trimmed")
            << QStringList{"--headless", "--code= DEMO-1 "} << true << "DEMO-1" << false << false;
        QTest::newRow("code without its value")
            << QStringList{"--headless", "--code"} << true << QString() << false << true;
        QTest::newRow("empty code") << QStringList{"--headless", "--code", " "} << true << QString() << false << true;
        QTest::newRow("window that starts by itself")
            << QStringList{"--autostart"} << false << QString() << true << false;
        QTest::newRow("code needs headless") << QStringList{"--code", "X"} << false << "X" << false << true;
        QTest::newRow("screenshot of the window")
            << QStringList{"--screenshot", "/tmp/w.png"} << false << QString() << false << false;
        QTest::newRow("screenshot needs the window")
            << QStringList{"--headless", "--screenshot", "/tmp/w.png"} << true << QString() << false << true;
        QTest::newRow("screenshot without file") << QStringList{"--screenshot"} << false << QString() << false << true;
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, headless);
        QFETCH(QString, code);
        QFETCH(bool, autostart);
        QFETCH(bool, error);
        const CommandLine line = parseCommandLine(QStringList{"Dalvira"} + arguments);
        QCOMPARE(line.error.has_value(), error);
        if (error)
            return;
        QCOMPARE(line.headless, headless);
        QCOMPARE(line.options.code.value_or(QString()), code);
        QCOMPARE(line.options.autostart, autostart);
    }

    void registersWithTheCodeAndStarts() {
        Headless shop;
        shop.start({QStringLiteral("KOD-1"), true});
        QVERIFY(shop.venueVm.isRegistered());
        // Joined live: 20 minutes into a window of 7:30 loops is 5:00 into its third pass, B at 2:00.
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        QCOMPARE(shop.take(), (QStringList{"[Dalvira] registered: Kadıköy Şubesi", "[Dalvira] playing: B Şarkı B"}));
        QVERIFY(shop.lines.contains("[Player] playback started successfully at offset=0:02:00.000000"));
        // The registration is kept for the next start.
        QVERIFY(runTask(shop.prefs.read(VenueVm::preferenceKey)).has_value());

        // The next item is reported when it begins.
        shop.players.player(0)->emitCompletion();
        shop.settle();
        QCOMPARE(shop.take(), QStringList{"[Dalvira] playing: A Şarkı A"});
    }

    void followsEditsOfThePlan() {
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        shop.take();
        // The playing track leaves the list: the one after it starts at once.
        shop.cloud.setDocument("users/u1/playlists/m",
                               Json{{"id", "m"}, {"entries", {song("A", "3:00"), song("C", "2:00")}}});
        shop.settle();
        QCOMPARE(shop.take(), QStringList{"[Dalvira] playing: A Şarkı A"});
    }

    void refusedRegistrationIsTriedAgainEveryFiveSeconds() {
        Headless shop;
        shop.holdElsewhere();
        shop.start({QStringLiteral("KOD-1"), true});
        QVERIFY(!shop.venueVm.isRegistered());
        QCOMPARE(shop.take(), QStringList{"[Dalvira] error: " + heldText});
        const int first = shop.calls("validateBranchCode");
        shop.advance(4s);
        QCOMPARE(shop.calls("validateBranchCode"), first);
        shop.advance(1s);
        QCOMPARE(shop.calls("validateBranchCode"), first + 1);
        shop.advance(10s);
        QCOMPARE(shop.calls("validateBranchCode"), first + 3);
        QVERIFY2(shop.take().isEmpty(), "the same refusal is reported once");

        // The other computer lets go: the next attempt registers and the plan plays.
        shop.releaseElsewhere();
        shop.advance(5s);
        QVERIFY(shop.venueVm.isRegistered());
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        QCOMPARE(shop.take(), (QStringList{"[Dalvira] registered: Kadıköy Şubesi", "[Dalvira] playing: B Şarkı B"}));
    }

    void unknownCodeIsReportedAndNotRegistered() {
        Headless shop;
        shop.start({QStringLiteral("YOK-9"), true});
        QCOMPARE(shop.take(), QStringList{"[Dalvira] error: Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin."});
        QVERIFY(!shop.venueVm.isRegistered());
        QCOMPARE(shop.players.createdCount(), 0);
    }

    void withoutCodeOrAutostartNothingHappensByItself() {
        Headless unregistered;
        unregistered.start({std::nullopt, true});
        QCOMPARE(unregistered.take(), QStringList{"[Dalvira] error: Bu bilgisayar bir şubeye kayıtlı değil. Kayıt için "
                                                  "--code ŞUBE_KODU ile başlatın."});
        QCOMPARE(unregistered.calls("validateBranchCode"), 0);

        Headless manual;
        manual.storeRegistration();
        manual.start({std::nullopt, false});
        manual.advance(10s);
        QCOMPARE(manual.take(), QStringList{"[Dalvira] registered: Kadıköy Şubesi"});
        QVERIFY(manual.headless->musicVm() && !manual.headless->musicVm()->isLoading());
        QVERIFY(!manual.headless->playerVm()->isRunning());
    }

    void blockStopsAndItsEndStartsAgain() {
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        shop.take();

        // Another computer takes the branch over: silence at once, and claims again every five seconds.
        shop.holdElsewhere();
        shop.settle();
        QVERIFY(shop.venueVm.isBlocked());
        QVERIFY(!shop.headless->playerVm()->isRunning());
        const QStringList blocked = shop.take();
        QCOMPARE(blocked.size(), 2);
        QVERIFY(blocked.contains("[Dalvira] stopped"));
        QVERIFY(blocked.filter("[Dalvira] blocked: ").size() == 1);
        shop.advance(10s);
        QVERIFY(shop.take().isEmpty());
        QVERIFY(shop.playing().isEmpty());

        // It lets go: the next claim succeeds and the plan plays from where it stands now.
        shop.releaseElsewhere();
        shop.advance(5s);
        QVERIFY(!shop.venueVm.isBlocked());
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        QCOMPARE(shop.take(), (QStringList{"[Dalvira] unblocked", "[Dalvira] playing: B Şarkı B"}));
    }

    void storedBranchHeldElsewhereWaitsForIt() {
        Headless shop;
        shop.storeRegistration();
        shop.holdElsewhere();
        shop.start({std::nullopt, true});
        QVERIFY(shop.venueVm.isBlocked());
        QCOMPARE(shop.players.log().filter("play(").size(), 0);
        QCOMPARE(shop.take(), (QStringList{"[Dalvira] registered: Kadıköy Şubesi", "[Dalvira] blocked: " + heldText}));
        shop.releaseElsewhere();
        shop.advance(5s);
        QCOMPARE(shop.playing(), QStringLiteral("B"));
    }

    // The backend cannot be reached: the plan kept on the computer plays on, and the output says when that
    // starts and when the backend answers again, once each.
    void offlineAndOnlineAreReported() {
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        shop.take();
        shop.cloud.serveFromCache(true);
        shop.settle();
        QCOMPARE(shop.take(), QStringList{"[Dalvira] offline"});
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        shop.advance(30s);
        QCOMPARE(shop.take(), QStringList{});
        shop.cloud.serveFromCache(false);
        shop.settle();
        QCOMPARE(shop.take(), QStringList{"[Dalvira] online"});
        QCOMPARE(shop.playing(), QStringLiteral("B"));
    }

    // Maintenance keeps unregistered computers from registering; a registered one plays on through it.
    void registeredPlayerPlaysThroughMaintenance() {
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        shop.take();
        shop.cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", true}});
        shop.settle();
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        QCOMPARE(shop.take(), QStringList{"[Dalvira] maintenance: on"});
        shop.advance(30s);
        QVERIFY(!shop.playing().isEmpty());
        shop.cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", false}});
        shop.settle();
        QCOMPARE(shop.take(), QStringList{"[Dalvira] maintenance: off"});

        // An unregistered computer does not try to register while maintenance is on, and does once it ends.
        Headless fresh;
        fresh.holdElsewhere();
        fresh.start({QStringLiteral("KOD-1"), true});
        fresh.cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", true}});
        fresh.settle();
        const int attempts = fresh.calls("validateBranchCode");
        fresh.releaseElsewhere();
        fresh.advance(20s);
        QCOMPARE(fresh.calls("validateBranchCode"), attempts);
        QVERIFY(!fresh.venueVm.isRegistered());
        fresh.cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", false}});
        fresh.advance(1s);
        QVERIFY(fresh.venueVm.isRegistered());
        QCOMPARE(fresh.playing(), QStringLiteral("B"));
    }

    void silentOutsideWindowsAndAfterAnEmptyDayGetsAPlan() {
        // At 12:00 the morning is over: running and silent until tomorrow's 09:00.
        Headless afternoon(QTime(12, 0));
        afternoon.storeRegistration();
        afternoon.start({std::nullopt, true});
        QVERIFY(afternoon.headless->playerVm()->isRunning());
        QCOMPARE(afternoon.take(), (QStringList{"[Dalvira] registered: Kadıköy Şubesi",
                                                "[Dalvira] silent: Sıradaki yayın 09:00'de başlayacak."}));

        // A day without any window: on air and silent, saying why; a window added later is joined at once.
        Headless empty;
        empty.cloud.setDocument("users/u1/plans/p1", planOf(Json::array()));
        empty.storeRegistration();
        empty.start({std::nullopt, true});
        QVERIFY(empty.headless->playerVm()->isRunning());
        QCOMPARE(empty.take(), (QStringList{"[Dalvira] registered: Kadıköy Şubesi",
                                            "[Dalvira] silent: " + PlayerSession::nothingPlannedText}));
        empty.advance(20s);
        QVERIFY(empty.take().isEmpty());
        empty.cloud.setDocument("users/u1/plans/p1", planOf(Json::array({window("m", 9, 2)})));
        empty.settle();
        QCOMPARE(empty.playing(), QStringLiteral("B"));
        QCOMPARE(empty.take(), QStringList{"[Dalvira] playing: B Şarkı B"});
    }

    void engineStoppedByARefusalIsNotRestarted() {
        // The watchdog hears the refusal before the branch's own listener does: the engine stops itself, and
        // the headless player must not start it again on a computer that lost the branch.
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        shop.cloud.failValueListeners("presence/b1", std::runtime_error("offline")); // the branch's listener is deaf
        shop.holdElsewhere();
        shop.advance(PlayerVm::watchdogInterval + 1s);
        QVERIFY(!shop.headless->playerVm()->isRunning());
        const int plays = shop.players.log().filter("play(").size();
        shop.advance(30s);
        QCOMPARE(shop.players.log().filter("play(").size(), plays);
    }

    void shutdownStopsAndKeepsTheRegistration() {
        Headless shop;
        shop.storeRegistration();
        shop.start({std::nullopt, true});
        shop.take();
        runTask(shop.headless->shutdown(), 5s, [&] { shop.settle(); });
        QVERIFY(shop.headless->playerVm() == nullptr);
        QCOMPARE(shop.take(), QStringList{"[Dalvira] stopped"});
        QVERIFY(shop.players.log().contains("#0 stop()"));
        QVERIFY(runTask(shop.prefs.read(VenueVm::preferenceKey)).has_value());
        // Nothing comes back after the shut-down.
        shop.advance(10s);
        QCOMPARE(shop.players.log().filter("play(").size(), 1);
    }
};

QTEST_GUILESS_MAIN(HeadlessPlayerTest)
#include "test_headless_player.moc"
