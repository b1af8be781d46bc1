// The playback engine over scripted players, the in-memory backend and virtual time. The computer runs in
// the backend's own zone (TZ=Europe/Istanbul), so the server clock reads like the local one.
#include "app/vm/player_vm.h"
#include "tests/support/player_vm_test_peer.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", true};

PlaylistMediaItem song(const QString &id, const QString &duration) {
    return {id, id, duration, PlaylistItemType::song};
}

// The usual morning: 09:00 for two hours, A 3:00 then B 4:30.
QList<PlaylistSegment> morning() {
    return {{9h, 2h, {song("A", "3:00"), song("B", "4:30")}}};
}

// The engine alone, without documents or a session: the tests hand it the day themselves.
ShopOptions engineOnly(QTime start, QDate day) {
    ShopOptions o;
    o.now = QDateTime(day, start);
    o.seed = 5;
    o.documents = false;
    return o;
}

struct Engine : Shop {
    std::unique_ptr<PlayerVm> vm;

    explicit Engine(QTime start = QTime(9, 20), QDate day = QDate(2026, 12, 16)) : Shop(engineOnly(start, day)) {
        vm = std::make_unique<PlayerVm>(source, platform());
        ownEngine = vm.get();
    }
    // The engine goes first, as when the player shell is left; the shop then lets every wait it left behind
    // end.
    ~Engine() override {
        ownEngine = nullptr;
        vm.reset();
    }

    void start(QList<PlaylistSegment> segments = morning(), QList<ResolvedScheduledAnnouncement> a = {}) {
        run(vm->start(venue, segments, "p1", a));
        settle();
    }
};

} // namespace

class PlayerVmTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    // ---- core ------------------------------------------------------------------------------------------

    void fadeStepsAndPacing() {
        Engine e;
        auto fade = PlayerVmTestPeer::fadeVolume(*e.vm, 1.0, 0.25);
        QCOMPARE(e.main().volumes(), QList<double>{0.953125});
        e.clock.advance(24ms);
        QCOMPARE(e.main().volumes().size(), 1);
        e.clock.advance(1ms);
        QCOMPARE(e.main().volumes(), (QList<double>{0.953125, 0.90625}));
        e.clock.advance(1s);
        QVERIFY(fade.isReady());
        const auto v = e.main().volumes();
        QCOMPARE(v.size(), 17);
        QCOMPARE(v[15], 0.25);
        QCOMPARE(v[16], 0.25);
    }

    void mediaSourceComesFromTheCacheOrStreams() {
        Engine e;
        const auto a = song("abc", "1:00");
        PlaylistMediaItem announcement = a;
        announcement.type = PlaylistItemType::announcement;
        QCOMPARE(PlayerVmTestPeer::cacheKey(a), QStringLiteral("song:abc"));
        QCOMPARE(PlayerVmTestPeer::cacheKey(announcement), QStringLiteral("announcement:abc"));
        e.cache.seed("song:abc", "/cache/abc.mp3");
        QCOMPARE(runTask(PlayerVmTestPeer::resolveSource(*e.vm, "https://cdn/abc", a)),
                 audio::MediaSource::file("/cache/abc.mp3"));
        QCOMPARE(runTask(PlayerVmTestPeer::resolveSource(*e.vm, "https://cdn/abc2", announcement)),
                 audio::MediaSource::url("https://cdn/abc2").as(audio::MediaSource::Role::announcement));
        e.settle();
        QCOMPARE(e.cache.downloads().size(), 1);
        QCOMPARE(e.cache.downloads()[0].key, QStringLiteral("announcement:abc"));
        e.cache.setFailLookups(true);
        QCOMPARE(runTask(PlayerVmTestPeer::resolveSource(*e.vm, "https://cdn/x", a)),
                 audio::MediaSource::url("https://cdn/x"));
    }

    void clockSyncTakesTheServerOffset() {
        Engine e;
        e.ntp.setOffset(-90s);
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        QCOMPARE(PlayerVmTestPeer::clockOffset(*e.vm), Duration(-90s));
        QCOMPARE(PlayerVmTestPeer::serverNow(*e.vm).time(), QTime(9, 18, 30));
    }

    // The time service going away must not hand the programme over to the computer's own (wrong) clock.
    void clockSyncWithoutTheTimeService_data() {
        QTest::addColumn<bool>("answeredBefore");
        QTest::addColumn<int>("offsetAfterOutage");
        QTest::newRow("service answered before: its offset stays") << true << -90;
        QTest::newRow("service never answered: the computer's clock") << false << 0;
    }
    void clockSyncWithoutTheTimeService() {
        QFETCH(bool, answeredBefore);
        QFETCH(int, offsetAfterOutage);
        Engine e;
        e.ntp.setOffset(-90s); // the computer runs 90 s fast
        if (answeredBefore)
            runTask(PlayerVmTestPeer::syncClock(*e.vm));
        e.ntp.failWith("unreachable");
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        QCOMPARE(PlayerVmTestPeer::clockOffset(*e.vm), Duration(std::chrono::seconds(offsetAfterOutage)));
        e.ntp.failWith(QString());
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        QCOMPARE(PlayerVmTestPeer::clockOffset(*e.vm), Duration(-90s));
    }

    // ---- scheduled playback ------------------------------------------------------------------------

    void lateStartJoinsTheProgrammeMuted() {
        Engine e;
        e.cloud.setFunctionDelay(2s); // the link takes two seconds: the seek must include them
        auto starting = e.vm->start(venue, morning(), "p1", {});
        e.settle();
        e.advance(2s);
        QVERIFY(starting.isReady());
        QCOMPARE(e.mainLog(), (QStringList{"#0 stop()", "#0 setVolume(0)", "#0 play(url https://cdn/B)",
                                           "#0 seek(0:02:02.000000)", "#0 setVolume(1)"}));
        // The line says where the item began: the offset sought, the two seconds included.
        QVERIFY(e.lines.contains("[Player] playback started successfully at offset=0:02:02.000000"));
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QVERIFY(e.vm->isRunning());
        QVERIFY(!e.vm->isLoading());
        QVERIFY(e.keepAwake.isEnabled());
    }

    void startAtTheFirstInstantOfAnItem_data() {
        QTest::addColumn<QTime>("start");
        QTest::addColumn<int>("linkDelay");
        QTest::addColumn<int>("links");
        QTest::addColumn<int>("seekDelay"); // ms
        QTest::addColumn<QStringList>("mainLog");
        QTest::addColumn<QString>("startedAt");
        // 09:07:30 is the second pass through the list: A at zero.
        QTest::newRow("link at once: from the beginning, no seek")
            << QTime(9, 7, 30) << 0 << 1 << 0 << QStringList{"#0 stop()", "#0 play(url https://cdn/A)"}
            << "0:00:00.000000";
        // The plan moved on while the link came: the item joins where the plan stands by then.
        QTest::newRow("link after 3 s: the seconds are sought")
            << QTime(9, 7, 30) << 3 << 1 << 0
            << QStringList{"#0 stop()", "#0 setVolume(0)", "#0 play(url https://cdn/A)", "#0 seek(0:00:03.000000)",
                           "#0 setVolume(1)"}
            << "0:00:03.000000";
        // Two seconds before B ends, a link of 3 s: by then A plays, so A is joined (its own link, 3 s more),
        // never B's last seconds.
        QTest::newRow("link outlasting the item: the next one joins")
            << QTime(9, 7, 28) << 3 << 2 << 0
            << QStringList{"#0 stop()", "#0 setVolume(0)", "#0 play(url https://cdn/A)", "#0 seek(0:00:04.000000)",
                           "#0 setVolume(1)"}
            << "0:00:04.000000";
        // A join whose seek takes 4 s (a slow stream): sought again to where the plan stands by then, so the
        // music does not play 4 s behind it for the rest of the item.
        QTest::newRow("slow seek: sought again")
            << QTime(9, 7, 35) << 0 << 0 << 4000 << QStringList{"#0 stop()",
                                                                "#0 setVolume(0)",
                                                                "#0 play(url https://cdn/A)",
                                                                "#0 seek(0:00:05.000000)",
                                                                "#0 seek(0:00:09.000000)",
                                                                "#0 setVolume(1)"}
            << "0:00:09.000000";
        // A seek of 200 ms (the player fills its filters before the first sound): the second one, as long, is
        // aimed 200 ms ahead of where the plan stands when it is asked, so the music meets the plan.
        QTest::newRow("seek that fills filters: second one leads")
            << QTime(9, 7, 35) << 0 << 0 << 200 << QStringList{"#0 stop()",
                                                               "#0 setVolume(0)",
                                                               "#0 play(url https://cdn/A)",
                                                               "#0 seek(0:00:05.000000)",
                                                               "#0 seek(0:00:05.400000)",
                                                               "#0 setVolume(1)"}
            << "0:00:05.400000";
        // A seek of a few milliseconds is left as it landed.
        QTest::newRow("quick seek: once") << QTime(9, 7, 35) << 0 << 0 << 3
                                          << QStringList{"#0 stop()", "#0 setVolume(0)", "#0 play(url https://cdn/A)",
                                                         "#0 seek(0:00:05.000000)", "#0 setVolume(1)"}
                                          << "0:00:05.000000";
    }
    void startAtTheFirstInstantOfAnItem() {
        QFETCH(QTime, start);
        QFETCH(int, linkDelay);
        QFETCH(int, links);
        QFETCH(int, seekDelay);
        QFETCH(QStringList, mainLog);
        QFETCH(QString, startedAt);
        Engine e(start);
        e.cloud.setFunctionDelay(std::chrono::seconds(linkDelay));
        if (seekDelay > 0)
            e.main().hold(AudioCall::Kind::seek);
        auto starting = e.vm->start(venue, morning(), "p1", {});
        e.settle();
        for (int i = 0; i < links; ++i)
            e.advance(std::chrono::seconds(linkDelay));
        if (seekDelay > 0) {
            e.advance(std::chrono::milliseconds(seekDelay));
            e.main().release();
            e.settle();
            e.main().release();
            e.settle();
        }
        QVERIFY(starting.isReady());
        QCOMPARE(e.mainLog(), mainLog);
        QVERIFY2(e.lines.contains("[Player] playback started successfully at offset=" + startedAt),
                 qPrintable(e.lines.join('\n')));
        QCOMPARE(e.playing(), QStringLiteral("A"));
    }

    void playingStateThatNeverComesStillSeeks() {
        Engine e;
        e.main().setAnnouncesStates(false);
        auto task = e.vm->start(venue, morning(), "p1", {});
        e.settle();
        QVERIFY(!e.vm->nowPlaying());
        e.advance(3s);
        QVERIFY(e.lines.contains("[Player] playing state timeout, seek yine de denenecek"));
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QVERIFY(e.mainLog().contains("#0 seek(0:02:03.000000)"));
    }

    void startFailures_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("running");
        // Whatever fails, the engine stays on air and tries again.
        QTest::newRow("empty timeline: silent, nothing wrong") << 0 << "" << true;
        QTest::newRow("link refused") << 1 << "Yetkisiz." << true;
        QTest::newRow("transport failure") << 2 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin." << true;
        QTest::newRow("player fails") << 3 << "Çalma hatası: bozuk dosya" << true;
    }
    void startFailures() {
        QFETCH(int, fault);
        QFETCH(QString, error);
        QFETCH(bool, running);
        Engine e;
        if (fault == 1)
            e.cloud.failFunction("getSignedSongUrl",
                                 cloud::FunctionsError("permission-denied", QStringLiteral("Yetkisiz.")));
        if (fault == 2)
            e.cloud.failFunction("getSignedSongUrl", std::runtime_error("socket closed"));
        if (fault == 3)
            e.main().setPlayMode(FakeAudioPlayer::PlayMode::fail, "bozuk dosya");
        e.start(fault == 0 ? QList<PlaylistSegment>{} : morning());
        QCOMPARE(e.vm->error().value_or(QString()), error);
        QCOMPARE(e.vm->isRunning(), running);
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->isLoading());
    }

    void failingKeepAwakeDoesNotStopPlayback() {
        Engine e(QTime(9, 0));
        e.keepAwake.setFailing(true);
        e.start();
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.run(e.vm->stop());
        QVERIFY(!e.vm->isRunning());
    }

    void tracksFollowEachOtherInsideTheWindow() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "1:00"), song("B", "1:30")}}});
        e.advance(1min);
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QCOMPARE(e.mainLog().last(), QStringLiteral("#0 play(file /cache/song:B)")); // prefetched, from its beginning
        e.advance(1min + 30s);
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("A")); // the list wraps
    }

    void completionAfterTheWindowRejoinsTheTimeline() {
        Engine e(QTime(10, 58));
        QList<PlaylistSegment> day = morning();
        day.append({11h, 1h, {song("C", "10:00")}});
        e.start(day);
        e.advance(4min); // 11:02: the morning's track ran past the window
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("C"));
        QVERIFY(e.mainLog().contains("#0 seek(0:02:00.000000)"));
    }

    void silenceUntilTheNextWindow() {
        Engine e(QTime(23, 0));
        e.start({{7h, 1h, {song("A", "3:00")}}});
        QVERIFY(e.vm->isSilent());
        QVERIFY(e.vm->isRunning());
        QVERIFY(!e.vm->nowPlaying());
        e.advance(8h - 1s);
        QVERIFY(e.vm->isSilent());
        e.advance(1s + 250ms);
        QVERIFY(!e.vm->isSilent());
        QCOMPARE(e.playing(), QStringLiteral("A"));
        // Joined as the window opened: from its start, or a quarter of a second into it.
        const QStringList seeks = e.mainLog().filter("seek(");
        QVERIFY(seeks.isEmpty() || seeks == QStringList{"#0 seek(0:00:00.250000)"});
    }

    // The computer's clock is corrected while the engine waits for the morning: the window starts on
    // server time all the same, not shifted by the correction.
    void silenceLearnsAClockCorrectionBeforeTheWindow() {
        Engine e(QTime(23, 0));
        e.start({{7h, 1h, {song("A", "3:00")}}});
        QVERIFY(e.vm->isSilent());
        e.advance(1h);
        e.clock.jumpWallClock(60s); // the local clock now runs a minute ahead of the server
        e.ntp.setOffset(-60s);
        e.advance(7h - 1s);
        QVERIFY(!e.vm->nowPlaying()); // not a minute early
        e.advance(1s + 250ms);
        QCOMPARE(e.playing(), QStringLiteral("A"));
        const QStringList seeks = e.mainLog().filter("seek(");
        QVERIFY(seeks.isEmpty() || seeks == QStringList{"#0 seek(0:00:00.250000)"});
        QCOMPARE(PlayerVmTestPeer::clockOffset(*e.vm), Duration(-60s));
    }

    void updatedTimeline_data() {
        QTest::addColumn<QStringList>("items"); // the new morning, same window
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("playing");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("Y kept: only the position moves") << QStringList{"Y", "W", "Z"} << "p1"
                                                         << "Y" << false;
        QTest::newRow("Y dropped: Z starts at once") << QStringList{"X", "Z"} << "p1"
                                                     << "Z" << true;
        // 1:20 into a window of two one-minute items: W at 0:20.
        QTest::newRow("Y and Z dropped: resynchronise") << QStringList{"X", "W"} << "p1"
                                                        << "W" << true;
        QTest::newRow("same programme, other plan") << QStringList{"X", "Y", "Z"} << "p2"
                                                    << "Y" << true;
        QTest::newRow("identical") << QStringList{"X", "Y", "Z"} << "p1"
                                   << "Y" << false;
    }
    void updatedTimeline() {
        QFETCH(QStringList, items);
        QFETCH(QString, plan);
        QFETCH(QString, playing);
        QFETCH(bool, restarted);
        Engine e(QTime(9, 1)); // X, Y, Z of one minute each: Y plays at 0:00
        const QList<PlaylistSegment> old{{9h, 1h, {song("X", "1:00"), song("Y", "1:00"), song("Z", "1:00")}}};
        e.start(old);
        QCOMPARE(e.playing(), QStringLiteral("Y"));
        e.advance(20s);
        e.players.clearLog();
        QList<PlaylistSegment> next{{9h, 1h, {}}};
        for (const auto &id : items)
            next[0].items.append(song(id, "1:00"));
        e.run(e.vm->updateSegments(next, plan));
        e.settle();
        QCOMPARE(e.playing(), playing);
        QCOMPARE(e.mainLog().isEmpty(), !restarted);
        if (playing == "Y" && !restarted && items.first() == "Y") {
            // Its new place counts: the next completion plays what follows Y now.
            e.main().emitCompletion();
            e.settle();
            QCOMPARE(e.playing(), QStringLiteral("W"));
        }
    }

    void updatedTimelineLooksInThePlayingWindow_data() {
        QTest::addColumn<QStringList>("items"); // the new nine o'clock window
        QTest::addColumn<QString>("playing");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("Y dropped here, still at eight: Z starts") << QStringList{"X", "Z"} << "Z" << true;
        QTest::newRow("Y kept here") << QStringList{"Y", "X", "Z"} << "Y" << false;
        QTest::newRow("Y and Z dropped here: resynchronise") << QStringList{"X", "W"} << "W" << true;
    }
    void updatedTimelineLooksInThePlayingWindow() {
        // Y stands in both windows; it plays in the nine o'clock one.
        QFETCH(QStringList, items);
        QFETCH(QString, playing);
        QFETCH(bool, restarted);
        Engine e(QTime(9, 1));
        const PlaylistSegment eight{8h, 1h, {song("Y", "1:00"), song("Q", "1:00")}};
        e.start({eight, {9h, 1h, {song("X", "1:00"), song("Y", "1:00"), song("Z", "1:00")}}});
        QCOMPARE(e.playing(), QStringLiteral("Y"));
        e.advance(20s);
        e.players.clearLog();
        PlaylistSegment nine{9h, 1h, {}};
        for (const auto &id : items)
            nine.items.append(song(id, "1:00"));
        e.run(e.vm->updateSegments({eight, nine}, "p1"));
        e.settle();
        QCOMPARE(e.playing(), playing);
        QCOMPARE(e.mainLog().isEmpty(), !restarted);
        // What follows comes from the nine o'clock window, never from the eight o'clock one.
        e.main().emitCompletion();
        e.settle();
        QVERIFY(e.playing() != QStringLiteral("Q"));
    }

    void itemsWithoutMediaAreSkipped() {
        Engine e(QTime(9, 0));
        e.missing = {"A"};
        e.start({{9h, 1h, {song("A", "1:00"), song("B", "1:00"), song("C", "1:00")}}});
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QVERIFY(e.lines.contains("[Player] parça çalınamadı, atlanıyor: A"));

        Engine f(QTime(9, 0));
        f.missing = {"A", "B"};
        f.start({{9h, 1h, {song("A", "1:00"), song("B", "1:00")}}, {11h, 1h, {song("C", "1:00")}}});
        QVERIFY(!f.vm->nowPlaying());
        QVERIFY(f.vm->isRunning());
        QCOMPARE(f.vm->error().value_or(QString()), QStringLiteral("Çalınacak parça bulunamadı."));
        QVERIFY(f.lines.contains("[Player] segmentte çalınabilir parça kalmadı, yeniden denenecek"));
        // The media come back (the owner uploads them): the window plays within seconds.
        f.missing = {"A"};
        f.advance(10s);
        QCOMPARE(f.playing(), QStringLiteral("B"));
    }

    void stopWinsOverARequestInFlight() {
        Engine e(QTime(9, 0));
        e.cloud.setFunctionDelay(5s);
        auto starting = e.vm->start(venue, morning(), "p1", {});
        e.settle();
        e.run(e.vm->stop());
        e.advance(5s);
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.mainLog().join(' ').contains("play("));
        QVERIFY(!e.vm->isRunning());
    }

    void nextItemIsPrefetched() {
        Engine e(QTime(9, 0));
        e.start();
        QCOMPARE(e.cache.downloads().size(), 2); // A streamed and saved, B fetched ahead
        QCOMPARE(e.cache.downloads()[1].key, QStringLiteral("song:B"));
        QCOMPARE(e.cache.downloads()[1].url, QStringLiteral("https://cdn/B"));
    }

    void burstOfUpdatesEndsWithTheNewest() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        e.cloud.setFunctionDelay(5s); // every link stays pending while the next plan arrives
        e.players.clearLog();
        auto p = e.vm->updateSegments({{9h, 1h, {song("P", "59:00")}}}, "p2");
        auto q = e.vm->updateSegments({{9h, 1h, {song("Q", "59:00")}}}, "p3");
        auto r = e.vm->updateSegments({{9h, 1h, {song("R", "59:00")}}}, "p4");
        e.settle();
        e.advance(5s);
        QVERIFY(p.isReady() && q.isReady() && r.isReady());
        QCOMPARE(e.playing(), QStringLiteral("R"));
        const QStringList plays = e.mainLog().filter("play(");
        QCOMPARE(plays, QStringList{"#0 play(url https://cdn/R)"});
        e.main().emitCompletion(); // one completion listener: R follows itself once
        e.advance(5s);
        QCOMPARE(e.mainLog().filter("play(").size(), 2);
    }

    void disposeMidwayHasNoLateEffect_data() {
        QTest::addColumn<int>("step");
        QTest::newRow("waiting for a link") << 0;
        QTest::newRow("waiting for the player") << 1;
        QTest::newRow("waiting for the playing state") << 2;
        QTest::newRow("fading for an announcement") << 3;
        QTest::newRow("waiting for an announcement to end") << 4;
        QTest::newRow("silent until the next window") << 5;
        QTest::newRow("manual track loading") << 6;
        // The player has answered but the engine has not heard it yet when it goes.
        QTest::newRow("announcement taking the player, volume answered") << 7;
        QTest::newRow("manual track resuming after an announcement, volume answered") << 8;
        QTest::newRow("no item of the window plays, stop answered") << 9;
    }
    void disposeMidwayHasNoLateEffect() {
        QFETCH(int, step);
        Engine e(step == 2 ? QTime(9, 20) : step == 5 ? QTime(12, 0) : QTime(9, 0));
        const ResolvedScheduledAnnouncement a{9h + 1min,
                                              step == 7 || step == 8 ? AnnouncementInterruptMode::stopAndResume
                                                                     : AnnouncementInterruptMode::duckAndPlay,
                                              {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}};
        if (step == 7)
            e.main().hold(AudioCall::Kind::setVolume);
        if (step == 9) {
            e.missing << "A"
                      << "B";
            e.main().hold(AudioCall::Kind::stop);
        }
        if (step == 0)
            e.cloud.setFunctionDelay(5s);
        if (step == 1)
            e.main().setPlayMode(FakeAudioPlayer::PlayMode::waitForTest);
        if (step == 2)
            e.main().setAnnouncesStates(false);
        std::optional<QCoro::Task<void>> pending;
        if (step == 6) {
            e.cloud.setFunctionDelay(5s);
            pending.emplace(e.vm->playManualAt(venue, {song("A", "1:00")}, 0));
        } else if (step == 8) {
            e.run(e.vm->setMode(PlayerMode::manual));
            e.vm->updateScheduledAnnouncements({a});
            pending.emplace(e.vm->playManualAt(venue, {song("A", "10:00")}, 0));
        } else {
            pending.emplace(e.vm->start(venue, morning(), "p1", {a}));
        }
        e.settle();
        if (step == 3)
            e.advance(1min + 50ms);
        if (step == 4 || step == 7)
            e.advance(1min + 1s);
        if (step == 8) {
            e.advance(1min + 1s);
            e.main().hold(AudioCall::Kind::setVolume);
            e.main().emitCompletion(); // the announcement ends: the manual track is resumed
            e.settle();
        }
        if (step >= 7) {
            QCOMPARE(e.main().heldCalls(), 1);
            e.main().release();
        }
        const int calls = e.players.log().size();
        e.vm->dispose();
        e.vm.reset();
        e.advance(1h);
        e.settle();
        // Disposing stops and releases the players; nothing is asked of them afterwards.
        for (const auto &line : e.players.log().mid(calls))
            QVERIFY2(line.endsWith("dispose()") || line.endsWith("stop()"), qPrintable(line));
        QCOMPARE(e.clock.pendingTimers(), 0);
    }

    // ---- watchdog ----------------------------------------------------------------------------------

    void takenOverBranchStopsAtTheNextTick() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        e.cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        e.advance(300s);
        QVERIFY(!e.vm->isRunning());
        QVERIFY(e.vm->error()->startsWith("Bu şube kodu şu anda başka bir cihazda"));
        e.advance(600s);
        QVERIFY(!e.vm->nowPlaying());
    }

    // The watchdog learns that the computer's clock was off: the music playing is put back where the plan
    // stands on the corrected clock, not left off by the correction until its track ends.
    void correctedClockPutsTheMusicBackOnThePlan() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.ntp.setOffset(-90s); // the time service: the computer runs 90 s fast
        e.players.clearLog();
        e.advance(300s);
        QCOMPARE(e.lines.filter("[Player] sunucu saati düzeltildi").size(), 1);
        QVERIFY2(e.mainLog().filter("seek(0:03:30").size() == 1, qPrintable(e.mainLog().join(' ')));
    }

    void offlineTicksKeepWatching() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        e.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        e.ntp.failWith("unreachable");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        e.progress = false; // and the player hangs meanwhile
        e.advance(300s);
        QVERIFY(e.vm->isRunning());
        QVERIFY(e.lines.contains("[Player] ilerleme durdu, yeniden konumlanılıyor")); // no positions came
    }

    // A tick that was waiting for the claim and the clock when an announcement began must not resynchronise
    // over it: the announcement would be cut off and lost.
    void tickThatWaitedDoesNotCutAnAnnouncement() {
        Engine e(QTime(9, 0));
        const ResolvedScheduledAnnouncement a{9h + 5min + 1s,
                                              AnnouncementInterruptMode::stopAndResume,
                                              {"n1", "Duyuru", "0:30", PlaylistItemType::announcement}};
        e.start({{9h, 1h, {song("A", "59:00")}}}, {a}); // no positions come: the stall check would resync
        e.ntp.setDelay(2s);                             // the tick at 09:05:00 waits for the clock until 09:05:02
        e.advance(5min + 3s);
        QVERIFY(e.vm->isAnnouncementPlaying());
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        QVERIFY(!e.lines.contains("[Player] ilerleme durdu, yeniden konumlanılıyor"));
        e.advance(20s);
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("A")); // the announcement ended and the music rejoined
    }

    void silentEngineIsNotWatched() {
        Engine e(QTime(12, 0));
        e.start();
        QVERIFY(e.vm->isSilent());
        e.cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        e.advance(300s);
        QVERIFY(e.vm->isRunning()); // no claim while silent
    }

    // ---- announcements -----------------------------------------------------------------------------

    void announcementsAreArmedForWhatIsStillDue() {
        Engine e(QTime(13, 59, 50));
        ResolvedScheduledAnnouncement due{
            14h, AnnouncementInterruptMode::duckAndPlay, {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}};
        ResolvedScheduledAnnouncement past = due;
        past.fireTime = 13h + 59min;
        past.item.id = "n0";
        e.start({{13h, 2h, {song("A", "59:00")}}}, {past, due});
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 1);
        e.advance(9s);
        QCOMPARE(e.players.createdCount(), 1);
        e.advance(1s + 400ms);
        QCOMPARE(e.players.createdCount(), 2);
        QCOMPARE(e.logOf(1).last(), QStringLiteral("#1 play(url https://cdn/n1)"));
    }

    void duckAndPlayLowersTheMusic() {
        Engine e(QTime(9, 0));
        ResolvedScheduledAnnouncement a{9h + 1min,
                                        AnnouncementInterruptMode::duckAndPlay,
                                        {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}};
        e.start({{9h, 1h, {song("A", "59:00")}}}, {a});
        e.players.clearLog();
        e.advance(1min + 400ms);
        QCOMPARE(e.main().volume(), 0.25);
        QVERIFY(e.vm->isAnnouncementPlaying());
        QCOMPARE(e.players.player(1)->volume(), 1.0);
        e.players.player(1)->emitCompletion();
        e.advance(400ms);
        QCOMPARE(e.main().volume(), 1.0);
        QVERIFY(!e.vm->isAnnouncementPlaying());
        QCOMPARE(e.playing(), QStringLiteral("A")); // the music never stopped
        QVERIFY(!e.mainLog().join(' ').contains("stop()"));
    }

    void stopAndResumeRejoinsTheLivePosition() {
        Engine e(QTime(10, 2));
        ResolvedScheduledAnnouncement a{10h + 3min,
                                        AnnouncementInterruptMode::stopAndResume,
                                        {"n1", "Duyuru", "0:40", PlaylistItemType::announcement}};
        e.start({{10h, 1h, {song("A", "59:00")}}}, {a});
        e.advance(1min);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.players.clearLog();
        e.advance(40s);
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QVERIFY(e.mainLog().contains("#0 seek(0:03:40.000000)"));
    }

    void announcementsDueTogetherPlayInTurn() {
        Engine e(QTime(9, 0));
        const PlaylistMediaItem one{"n1", "Bir", "0:05", PlaylistItemType::announcement};
        const PlaylistMediaItem two{"n2", "İki", "0:05", PlaylistItemType::announcement};
        e.start({{9h, 1h, {song("A", "59:00")}}}, {{9h + 1min, AnnouncementInterruptMode::duckAndPlay, one},
                                                   {9h + 1min, AnnouncementInterruptMode::duckAndPlay, two}});
        e.advance(1min + 400ms);
        auto &second = *e.players.player(1);
        QCOMPARE(e.logOf(1).last(), QStringLiteral("#1 play(url https://cdn/n1)"));
        second.emitCompletion();
        e.advance(1s);
        QCOMPARE(e.logOf(1).last(), QStringLiteral("#1 play(url https://cdn/n2)"));
    }

    void announcementThatNeverEndsIsCutOff() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}}, {{9h + 1min,
                                                    AnnouncementInterruptMode::duckAndPlay,
                                                    {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        e.advance(1min + 400ms);
        e.advance(29s);
        QVERIFY(e.vm->isAnnouncementPlaying());
        e.advance(1s);
        QVERIFY(e.lines.contains("[Player] sabit anons zamanında bitmedi, devam ediliyor"));
        QCOMPARE(e.logOf(1).last(), QStringLiteral("#1 stop()"));
        e.advance(1s);
        QVERIFY(!e.vm->isAnnouncementPlaying());
    }

    // The watchdog learns a corrected clock; the next re-arming (any schedule change) then sees the day's
    // announcements at other times. One still waiting must not be lost, one already played must not repeat.
    void clockCorrectionNeitherLosesNorRepeatsAnAnnouncement_data() {
        QTest::addColumn<int>("secondsBeforeCorrection");
        QTest::addColumn<int>("correctionSeconds");
        QTest::newRow("armed, moved 30 s into the past: plays at once") << 570 << 60;
        QTest::newRow("played, moved 30 s into the future: not again") << 630 << -60;
    }
    void clockCorrectionNeitherLosesNorRepeatsAnAnnouncement() {
        QFETCH(int, secondsBeforeCorrection);
        QFETCH(int, correctionSeconds);
        Engine e(QTime(9, 0));
        const QList<ResolvedScheduledAnnouncement> list{{9h + 10min,
                                                         AnnouncementInterruptMode::duckAndPlay,
                                                         {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}};
        e.start({{9h, 1h, {song("A", "59:00")}}}, list);
        e.advance(std::chrono::seconds(secondsBeforeCorrection));
        if (e.players.createdCount() > 1)
            e.players.player(1)->emitCompletion();
        e.ntp.setOffset(std::chrono::seconds(correctionSeconds));
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        e.vm->updateScheduledAnnouncements(list);
        e.advance(1s);
        e.advance(10min);
        QCOMPARE(e.logOf(1).filter("play(").size(), 1);
    }

    void stoppedEngineArmsNothing() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}}, {{9h + 1min,
                                                    AnnouncementInterruptMode::stopAndResume,
                                                    {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        e.run(e.vm->stop());
        e.vm->updateScheduledAnnouncements({{9h + 2min,
                                             AnnouncementInterruptMode::stopAndResume,
                                             {"n2", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 0);
        e.advance(5min);
        QVERIFY(!e.vm->nowPlaying());
    }

    // ---- manual mode -------------------------------------------------------------------------------

    void manualQueuePlaysInOrderAndEnds() {
        Engine e(QTime(9, 0));
        const QList<PlaylistMediaItem> queue{song("A", "1:00"), song("B", "1:00")};
        e.run(e.vm->setMode(PlayerMode::manual));
        e.run(e.vm->playManualAt(venue, queue, 5)); // outside the queue: nothing
        QVERIFY(!e.vm->manualNowPlaying());
        e.run(e.vm->playManualAt(venue, queue, 0));
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QVERIFY(e.vm->isManualPlaying());
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("B"));
        e.run(e.vm->manualNext()); // at the last item: nothing
        QCOMPARE(e.playing(), QStringLiteral("B"));
        e.main().emitCompletion();
        e.settle();
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->isManualPlaying());
        QCOMPARE(e.vm->manualNowPlaying()->id, QStringLiteral("B")); // stays selected
        e.run(e.vm->manualPrevious());
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.run(e.vm->manualPrevious()); // at the first: nothing
        QCOMPARE(e.playing(), QStringLiteral("A"));
    }

    void manualItemsWithoutMediaAreSkipped() {
        Engine e(QTime(9, 0));
        e.missing = {"A", "B", "C"};
        const QList<PlaylistMediaItem> queue{song("A", "1:00"), song("B", "1:00"), song("C", "1:00"),
                                             song("D", "1:00")};
        e.run(e.vm->playManualAt(venue, queue, 0));
        QCOMPARE(e.playing(), QStringLiteral("D"));
        e.missing.insert("D");
        e.run(e.vm->playManualAt(venue, queue, 1));
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->error());
    }

    void pauseResumeAndSeek() {
        Engine e(QTime(9, 0));
        e.run(e.vm->manualPlayPause()); // nothing chosen: nothing
        QVERIFY(e.mainLog().isEmpty());
        e.run(e.vm->playManualAt(venue, {song("A", "3:00")}, 0));
        e.run(e.vm->manualPlayPause());
        QVERIFY(!e.vm->isManualPlaying());
        QVERIFY(!e.keepAwake.isEnabled());
        e.run(e.vm->manualPlayPause());
        QVERIFY(e.vm->isManualPlaying());
        QVERIFY(e.keepAwake.isEnabled());
        e.run(e.vm->manualSeek(83457ms));
        QCOMPARE(e.mainLog().last(), QStringLiteral("#0 seek(0:01:23.457000)"));
    }

    void reorderedQueueFollowsTheCurrentTrack() {
        Engine e(QTime(9, 0));
        e.run(e.vm->playManualAt(venue, {song("A", "1:00"), song("B", "1:00"), song("C", "1:00")}, 1));
        e.players.clearLog();
        e.vm->updateManualQueue({song("B", "1:00"), song("C", "1:00"), song("A", "1:00")});
        QCOMPARE(*e.vm->manualIndex(), 0);
        QVERIFY(e.mainLog().isEmpty());
        e.vm->updateManualQueue({song("C", "1:00"), song("A", "1:00")});
        QVERIFY(!e.vm->manualIndex());
        QCOMPARE(e.playing(), QStringLiteral("B")); // plays on; nothing follows it
        e.main().emitCompletion();
        e.settle();
        QVERIFY(!e.vm->nowPlaying()); // nothing is said to play once it has ended
        QVERIFY(!e.vm->isManualPlaying());
        QCOMPARE(e.mainLog().filter("play(").size(), 0);
    }

    void choosingAManualTrackLeavesScheduledPlayback() {
        Engine e(QTime(9, 0));
        e.start();
        e.run(e.vm->playManualAt(venue, {song("Z", "1:00")}, 0));
        QVERIFY(!e.vm->isRunning());
        e.advance(600s); // no watchdog, no scheduled completion handling
        QCOMPARE(e.playing(), QStringLiteral("Z"));
        e.main().emitCompletion();
        e.settle();
        QVERIFY(!e.vm->nowPlaying());
    }

    void modeSwitch() {
        Engine e(QTime(9, 0));
        int notified = 0;
        QObject::connect(e.vm.get(), &PlayerVm::changed, [&] { ++notified; });
        e.run(e.vm->setMode(PlayerMode::scheduled)); // already: nothing
        QCOMPARE(notified, 0);
        e.vm->updateScheduledAnnouncements({{9h + 1min,
                                             AnnouncementInterruptMode::duckAndPlay,
                                             {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}});
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 0); // idle scheduled engine
        e.run(e.vm->setMode(PlayerMode::manual));
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 1); // armed with no track chosen
        e.run(e.vm->playManualAt(venue, {song("A", "9:00")}, 0));
        e.run(e.vm->setMode(PlayerMode::scheduled));
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->isRunning());
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 0);
    }

    // Playback stopped in manual mode (a blocked branch) empties the announcement timers; choosing a track
    // again must bring the day's announcements back with it.
    void choosingATrackAfterAStopArmsTheAnnouncements() {
        Engine e(QTime(9, 0));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.vm->updateScheduledAnnouncements({{9h + 2min,
                                             AnnouncementInterruptMode::duckAndPlay,
                                             {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}});
        e.run(e.vm->playManualAt(venue, {song("A", "9:00")}, 0));
        e.run(e.vm->stopPlayback());
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 0);
        // A change of the day's schedule meanwhile does not bring them back on its own.
        e.vm->updateScheduledAnnouncements({{9h + 2min,
                                             AnnouncementInterruptMode::duckAndPlay,
                                             {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}});
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 0);
        e.advance(30s);
        e.run(e.vm->playManualAt(venue, {song("A", "9:00")}, 0));
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 1);
        e.advance(90s + 400ms);
        QVERIFY(e.vm->isAnnouncementPlaying());
        QCOMPARE(e.logOf(1).last(), QStringLiteral("#1 play(url https://cdn/n1)"));
    }

    void manualTrackResumesAfterAStopAnnouncement() {
        Engine e(QTime(9, 0));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.vm->updateScheduledAnnouncements({{9h + 2min,
                                             AnnouncementInterruptMode::stopAndResume,
                                             {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        e.run(e.vm->playManualAt(venue, {song("A", "5:00")}, 0));
        e.advance(70s);
        e.main().emitPosition(70s);
        e.run(e.vm->manualPlayPause()); // paused at 1:10
        e.advance(50s);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QCOMPARE(e.mainLog().last(), QStringLiteral("#0 play(file /cache/song:A from 0:01:10.000000)"));
        QVERIFY(e.vm->isManualPlaying());
    }

    // A blocked branch stops manual playback while an announcement holds the player: the announcement's end
    // must not bring the manual track back, and nothing may go on playing on the announcement player.
    void stoppedManualPlaybackStaysStoppedAfterAnAnnouncement_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("stop and resume") << int(AnnouncementInterruptMode::stopAndResume);
        QTest::newRow("duck and play") << int(AnnouncementInterruptMode::duckAndPlay);
    }
    void stoppedManualPlaybackStaysStoppedAfterAnAnnouncement() {
        QFETCH(int, mode);
        Engine e(QTime(9, 0));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.vm->updateScheduledAnnouncements(
            {{9h + 2min, AnnouncementInterruptMode(mode), {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        e.run(e.vm->playManualAt(venue, {song("A", "5:00")}, 0));
        e.advance(2min + 1s);
        QVERIFY(e.vm->isAnnouncementPlaying());
        e.run(e.vm->stopPlayback());
        FakeAudioPlayer *announcer = e.players.createdCount() > 1 ? e.players.player(1) : &e.main();
        QCOMPARE(announcer->state(), audio::PlayerState::stopped);
        e.players.clearLog();
        announcer->emitCompletion();
        e.advance(30s);
        QVERIFY(!e.logOf(0).join(' ').contains("play("));
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->isManualPlaying());
    }

    // The new day's list arrives at the computer's midnight while the server is still 40 s before its own:
    // the announcements are the coming day's, not passed.
    void newDayListBeforeTheServersMidnightIsArmed() {
        Engine e(QTime(0, 0, 10), QDate(2026, 12, 17));
        e.ntp.setOffset(-40s);
        runTask(PlayerVmTestPeer::syncClock(*e.vm));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.run(e.vm->playManualAt(venue, {song("A", "59:00")}, 0));
        e.vm->updateScheduledAnnouncements(
            {{9h, AnnouncementInterruptMode::duckAndPlay, {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}});
        QCOMPARE(PlayerVmTestPeer::announcementTimerCount(*e.vm), 1);
        e.advance(9h + 40s - 10s - 1s);
        QVERIFY(!e.vm->isAnnouncementPlaying());
        e.advance(2s);
        QVERIFY(e.vm->isAnnouncementPlaying());
    }

    // The day schedule reads a fresh server time and delivers the new day's list while this engine's clock,
    // not corrected yet, still reads 23:59:50: the afternoon's announcement must not be taken for past.
    void newDayListWhileTheEngineIsStillOnTheDayBefore() {
        Engine e(QTime(23, 59, 50), QDate(2026, 12, 16));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.run(e.vm->playManualAt(venue, {song("A", "59:00")}, 0));
        e.vm->updateScheduledAnnouncements(
            {{9h, AnnouncementInterruptMode::duckAndPlay, {"n0", "Sabah", "0:05", PlaylistItemType::announcement}},
             {15h, AnnouncementInterruptMode::duckAndPlay, {"n1", "Öğle", "0:05", PlaylistItemType::announcement}}});
        e.advance(15h + 1min);
        QCOMPARE(e.logOf(1).filter("play(").size(), 2);
        QCOMPARE(e.logOf(1).filter("play(").last(), QStringLiteral("#1 play(url https://cdn/n1)"));
    }

    void disposeReleasesEverything() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}}, {{9h + 1min,
                                                    AnnouncementInterruptMode::duckAndPlay,
                                                    {"n1", "Duyuru", "0:05", PlaylistItemType::announcement}}});
        e.advance(1min + 400ms);
        e.vm->dispose();
        QVERIFY(e.main().isDisposed());
        QVERIFY(e.players.player(1)->isDisposed());
        QCOMPARE(e.main().positionListeners(), 0u);
        QCOMPARE(e.main().completionListeners(), 0u);
        e.vm.reset();
        e.advance(1h); // nothing left to fire into a destroyed engine
    }

    // ---- recovery: never silent by mistake -----------------------------------------------------------

    // A failure at the first join (or of the next track's link) leaves the engine on air and says why; the
    // music is back within ten seconds of the fault clearing, with nobody pressing anything.
    void failedLinkIsRetriedUntilTheMusicPlays_data() {
        QTest::addColumn<int>("when");
        QTest::addColumn<QString>("error");
        QTest::newRow("first join, backend unreachable") << 0 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
        QTest::newRow("first join, link refused") << 1 << "Yetkisiz.";
        QTest::newRow("next track after a completion") << 2 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
    }
    void failedLinkIsRetriedUntilTheMusicPlays() {
        QFETCH(int, when);
        QFETCH(QString, error);
        Engine e(QTime(9, 0));
        if (when == 1)
            e.cloud.failFunction("getSignedSongUrl",
                                 cloud::FunctionsError("permission-denied", QStringLiteral("Yetkisiz.")));
        else
            e.unreachable = {"A", "B"};
        if (when == 2) {
            e.unreachable.clear();
            e.cache.setFailDownloads(true); // no copy of B at hand
            e.start({{9h, 1h, {song("A", "1:00"), song("B", "1:00")}}});
            QCOMPARE(e.playing(), QStringLiteral("A"));
            e.unreachable = {"B"};
            e.advance(60s);
            e.main().emitCompletion();
            e.settle();
        } else {
            e.start({{9h, 1h, {song("A", "1:00"), song("B", "1:00")}}});
        }
        QVERIFY(e.vm->isRunning());
        QVERIFY(!e.vm->nowPlaying()); // nothing claims to play
        QCOMPARE(e.vm->error().value_or(QString()), error);
        e.advance(20s); // still failing: still on air
        QVERIFY(e.vm->isRunning());
        e.unreachable.clear();
        e.cloud.clearFailures();
        e.advance(10s);
        QVERIFY(!e.playing().isEmpty());
        QVERIFY(!e.vm->error());
        // Where the plan stands now, not where the failure happened.
        const QList<PlaylistSegment> day{{9h, 1h, {song("A", "1:00"), song("B", "1:00")}}};
        const auto expected = PlayerVm::resolvePlaybackPosition(PlayerVmTestPeer::serverNow(*e.vm), day);
        QVERIFY(expected);
        QCOMPARE(e.playing(), day[0].items[expected->itemIndex].id);
    }

    // An empty day (no windows, every track switched off, a gate) keeps the engine on air and silent; windows
    // coming back bring the music back.
    void emptyTimelineWaitsOnAirForWindows() {
        Engine e(QTime(9, 0));
        e.start({});
        QVERIFY(e.vm->isRunning());
        QVERIFY(e.vm->isSilent());
        QVERIFY(!e.vm->nowPlaying());
        e.run(e.vm->updateSegments(morning(), "p1"));
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.run(e.vm->updateSegments({}, "p1"));
        QVERIFY(e.vm->isRunning());
        QVERIFY(e.vm->isSilent());
        QVERIFY(!e.vm->nowPlaying());
        QCOMPARE(e.main().state(), audio::PlayerState::stopped);
        e.run(e.vm->updateSegments(morning(), "p1"));
        QCOMPARE(e.playing(), QStringLiteral("A"));
    }

    // A stop-and-resume announcement owns the main player until it ends: whatever wants to resynchronise
    // meanwhile waits for it, then the plan is rejoined live; its time-out never stops the music after it.
    void stopAndResumeAnnouncementIsNotCut_data() {
        QTest::addColumn<int>("cause");
        QTest::newRow("window opening after a gap") << 0;
        QTest::newRow("plan edit") << 1;
        QTest::newRow("track switched off") << 2;
        QTest::newRow("retry tick while it plays") << 3;
    }
    void stopAndResumeAnnouncementIsNotCut() {
        QFETCH(int, cause);
        Engine e(QTime(8, 59, 50));
        const ResolvedScheduledAnnouncement a{
            9h, AnnouncementInterruptMode::stopAndResume, {"n1", "Açılış", "0:30", PlaylistItemType::announcement}};
        QList<PlaylistSegment> day{{9h, 1h, {song("A", "3:00"), song("B", "3:00")}}};
        if (cause != 0)
            day = {{8h, 2h, {song("A", "3:00"), song("B", "3:00")}}};
        e.start(day, {a});
        e.advance(10s); // 09:00:00: the announcement takes the player
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.players.clearLog();
        if (cause == 1)
            e.run(e.vm->updateSegments({{8h, 2h, {song("C", "3:00")}}}, "p2"));
        if (cause == 2)
            e.run(e.vm->updateSegments({{8h, 2h, {song("B", "3:00")}}}, "p1"));
        e.advance(cause == 0 ? 1s : 15s); // the window's own silence timer fires at 09:00:00.250
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        QVERIFY(!e.mainLog().contains("#0 stop()"));
        QVERIFY(e.vm->isAnnouncementPlaying());
        e.advance(10s);
        e.main().emitCompletion(); // ends at about 09:00:30
        e.settle();
        QVERIFY(!e.vm->isAnnouncementPlaying());
        const QString expected = cause == 1 ? "C" : cause == 2 ? "B" : "A";
        QCOMPARE(e.playing(), expected);
        // Its old time-out (length + 20 s) must not stop what plays now.
        e.players.clearLog();
        e.advance(2min);
        QVERIFY(!e.mainLog().contains("#0 stop()"));
        QVERIFY(!e.playing().isEmpty());
    }

    // "Durdur" during a stop-and-resume announcement stops it at once; "Başlat" after it plays the plan, and
    // the announcement's old time-out leaves the new music alone.
    void stopAndStartDuringAnAnnouncement() {
        Engine e(QTime(9, 0));
        const ResolvedScheduledAnnouncement a{9h + 1min,
                                              AnnouncementInterruptMode::stopAndResume,
                                              {"n1", "Duyuru", "0:30", PlaylistItemType::announcement}};
        e.start({{9h, 1h, {song("A", "59:00")}}}, {a});
        e.advance(1min + 1s);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.run(e.vm->stop());
        QCOMPARE(e.main().state(), audio::PlayerState::stopped);
        QVERIFY(!e.vm->isAnnouncementPlaying());
        e.start({{9h, 1h, {song("A", "59:00")}}}, {a});
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.players.clearLog();
        e.advance(2min);
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QVERIFY(!e.mainLog().contains("#0 stop()"));
        QCOMPARE(e.main().state(), audio::PlayerState::playing);
    }

    // An item the player cannot open or decode is skipped like one without media; a cached copy that fails
    // so is dropped. A failed output is nobody's fault: nothing is skipped or dropped, and it is tried again.
    void unplayableItemIsSkipped_data() {
        QTest::addColumn<bool>("cached");
        QTest::newRow("streamed") << false;
        QTest::newRow("cached copy") << true;
    }
    void unplayableItemIsSkipped() {
        QFETCH(bool, cached);
        Engine e(QTime(9, 0));
        if (cached)
            e.cache.seed("song:A", "/cache/song:A");
        e.players.setUnplayable({cached ? "/cache/song:A" : "https://cdn/A"});
        e.start({{9h, 1h, {song("A", "1:00"), song("B", "1:00")}}});
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QVERIFY(e.lines.contains("[Player] parça çalınamadı, atlanıyor: A"));
        QVERIFY(!e.vm->error());
        QCOMPARE(e.cache.removals(), cached ? QStringList{"song:A"} : QStringList{});
    }

    void lostAudioOutputIsRetried() {
        Engine e(QTime(9, 0));
        e.cache.seed("song:A", "/cache/song:A");
        e.players.setOutputAvailable(false);
        e.start({{9h, 1h, {song("A", "59:00")}}});
        QVERIFY(!e.vm->nowPlaying());
        QCOMPARE(e.vm->error().value_or(QString()), PlayerVm::outputUnavailableText);
        QVERIFY(e.cache.contains("song:A")); // not the file's fault
        QVERIFY(!e.lines.join('\n').contains("atlanıyor"));
        e.advance(12s);
        QVERIFY(e.mainLog().filter("play(").size() >= 3); // tried again every five seconds
        e.players.setOutputAvailable(true);
        e.advance(5s);
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QVERIFY(!e.vm->error());

        // The output going away mid-track: the same.
        e.main().emitFailure("audio output lost", audio::PlaybackError::Cause::output);
        e.settle();
        QVERIFY(!e.vm->nowPlaying());
        QCOMPARE(e.vm->error().value_or(QString()), PlayerVm::outputUnavailableText);
        e.advance(5s);
        QCOMPARE(e.playing(), QStringLiteral("A"));
    }

    // A player that should be playing but reports no progress for more than ten seconds counts as failed.
    void stalledPlayerIsRejoined_data() {
        QTest::addColumn<int>("silentSeconds");
        QTest::addColumn<bool>("rejoined");
        QTest::newRow("15 s without progress") << 15 << true;
        QTest::newRow("9 s") << 9 << false;
    }
    void stalledPlayerIsRejoined() {
        QFETCH(int, silentSeconds);
        QFETCH(bool, rejoined);
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        e.advance(30s);
        e.progress = false;
        e.players.clearLog();
        e.advance(std::chrono::seconds(silentSeconds));
        QCOMPARE(e.lines.contains("[Player] ilerleme durdu, yeniden konumlanılıyor"), rejoined);
        QCOMPARE(e.mainLog().join(' ').contains("play("), rejoined);
    }

    // When the backend does not answer, the copy of the item in the download cache plays.
    void unreachableBackendPlaysTheCachedCopy() {
        Engine e(QTime(9, 0));
        e.cache.seed("song:A", "/cache/song:A");
        e.unreachable = {"A"};
        e.start({{9h, 1h, {song("A", "59:00")}}});
        QCOMPARE(e.playing(), QStringLiteral("A"));
        QCOMPARE(e.main().source(), audio::MediaSource::file("/cache/song:A"));
        QVERIFY(!e.vm->error());
    }

    // In manual mode announcements play whether or not staff chose a track.
    void manualAnnouncementsPlayWithoutATrack_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("stop and resume") << int(AnnouncementInterruptMode::stopAndResume);
        QTest::newRow("duck and play") << int(AnnouncementInterruptMode::duckAndPlay);
    }
    void manualAnnouncementsPlayWithoutATrack() {
        QFETCH(int, mode);
        Engine e(QTime(9, 0));
        e.vm->setVenue(venue);
        e.run(e.vm->setMode(PlayerMode::manual));
        e.vm->updateScheduledAnnouncements(
            {{9h + 1min, AnnouncementInterruptMode(mode), {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        e.advance(1min + 1s);
        FakeAudioPlayer *announcer = e.players.createdCount() > 1 ? e.players.player(1) : &e.main();
        QCOMPARE(announcer->source(),
                 audio::MediaSource::url("https://cdn/n1").as(audio::MediaSource::Role::announcement));
        QCOMPARE(announcer->state(), audio::PlayerState::playing);
    }

    // A track chosen while a stop-and-resume announcement holds the player plays once it ends.
    void manualPickWaitsForTheAnnouncement() {
        Engine e(QTime(9, 0));
        e.run(e.vm->setMode(PlayerMode::manual));
        e.vm->updateScheduledAnnouncements({{9h + 1min,
                                             AnnouncementInterruptMode::stopAndResume,
                                             {"n1", "Duyuru", "0:10", PlaylistItemType::announcement}}});
        const QList<PlaylistMediaItem> queue{song("A", "5:00"), song("B", "5:00")};
        e.run(e.vm->playManualAt(venue, queue, 0));
        e.advance(1min + 1s);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.players.clearLog();
        e.run(e.vm->playManualAt(venue, queue, 1));
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        QVERIFY(!e.mainLog().join(' ').contains("stop()"));
        e.advance(5s);
        e.main().emitCompletion();
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("B"));
        QVERIFY(e.vm->isManualPlaying());
    }

    // Switching the mode while a stop-and-resume announcement holds the player lets it play to its end; then
    // the new mode's music follows: the plan joined live in scheduled mode, nothing until a pick in manual.
    void modeSwitchLetsAPlayingAnnouncementEnd_data() {
        QTest::addColumn<bool>("toManual");
        QTest::newRow("scheduled to manual") << true;
        QTest::newRow("manual to scheduled") << false;
    }
    void modeSwitchLetsAPlayingAnnouncementEnd() {
        QFETCH(bool, toManual);
        Engine e(QTime(9, 0));
        const QList<PlaylistSegment> day{{9h, 1h, {song("A", "59:00")}}};
        const ResolvedScheduledAnnouncement a{9h + 1min,
                                              AnnouncementInterruptMode::stopAndResume,
                                              {"n1", "Duyuru", "0:20", PlaylistItemType::announcement}};
        if (toManual) {
            e.start(day, {a});
        } else {
            e.run(e.vm->setMode(PlayerMode::manual));
            e.vm->updateScheduledAnnouncements({a});
            e.run(e.vm->playManualAt(venue, {song("M", "9:00")}, 0));
        }
        e.advance(1min + 1s);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        e.players.clearLog();
        e.run(e.vm->setMode(toManual ? PlayerMode::manual : PlayerMode::scheduled));
        if (!toManual)
            e.start(day, {a}); // the session puts the branch back on the plan at once
        e.advance(5s);
        QCOMPARE(e.playing(), QStringLiteral("n1"));
        QVERIFY2(!e.mainLog().join(' ').contains("stop()"), qPrintable(e.mainLog().join(' ')));
        e.advance(14s);
        e.main().emitCompletion(); // 09:01:20
        e.settle();
        QVERIFY(!e.vm->isAnnouncementPlaying());
        if (toManual) {
            QVERIFY(!e.vm->nowPlaying());
            QVERIFY(!e.mainLog().join(' ').contains("play(url https://cdn/A"));
        } else {
            QCOMPARE(e.playing(), QStringLiteral("A"));
            QVERIFY2(e.mainLog().filter("seek(0:01:2").size() == 1, qPrintable(e.mainLog().join(' ')));
        }
    }

    // A correction of the computer's clock shows at the next retry tick: the server's time is read again and
    // the music put back where the plan stands, without waiting for the watchdog.
    void computerClockChangeIsLearntAtTheNextTick() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}});
        e.advance(30s);
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.clock.jumpWallClock(60s); // someone sets the computer's clock a minute ahead
        e.ntp.setOffset(-60s);
        e.players.clearLog();
        e.advance(10s);
        QCOMPARE(e.lines.filter("[Player] sunucu saati düzeltildi").size(), 1);
        const QStringList seeks = e.mainLog().filter("seek(");
        QVERIFY2(seeks.size() == 1 && seeks.first().startsWith("#0 seek(0:00:"), qPrintable(seeks.join(' ')));
        QCOMPARE(PlayerVmTestPeer::clockOffset(*e.vm), Duration(-60s));
    }

    // Stopping stops each player on its own; a failed pick leaves nothing sounding; a manual stream that
    // breaks off counts as ended.
    void stopStopsEveryPlayerWhateverTheOtherDid() {
        Engine e(QTime(9, 0));
        e.start({{9h, 1h, {song("A", "59:00")}}}, {{9h + 1min,
                                                    AnnouncementInterruptMode::duckAndPlay,
                                                    {"n1", "Duyuru", "0:30", PlaylistItemType::announcement}}});
        e.advance(1min + 1s);
        e.players.player(1)->failNext(AudioCall::Kind::stop, "device busy");
        e.run(e.vm->stop());
        QCOMPARE(e.main().state(), audio::PlayerState::stopped);
    }

    void failedManualPickLeavesNothingSounding() {
        Engine e(QTime(9, 0));
        const QList<PlaylistMediaItem> queue{song("A", "5:00"), song("B", "5:00")};
        e.run(e.vm->playManualAt(venue, queue, 0));
        QCOMPARE(e.playing(), QStringLiteral("A"));
        e.cloud.failFunction("getSignedSongUrl", cloud::FunctionsError("internal", QStringLiteral("Sunucu hatası.")));
        e.run(e.vm->playManualAt(venue, queue, 1));
        QCOMPARE(e.main().state(), audio::PlayerState::stopped);
        QVERIFY(!e.vm->nowPlaying());
        QVERIFY(!e.vm->isManualPlaying());
        QCOMPARE(e.vm->error().value_or(QString()), QStringLiteral("Sunucu hatası."));
    }

    void brokenManualStreamMovesOn() {
        Engine e(QTime(9, 0));
        e.run(e.vm->playManualAt(venue, {song("A", "5:00"), song("B", "5:00")}, 0));
        e.main().emitFailure("stream broke off");
        e.settle();
        QCOMPARE(e.playing(), QStringLiteral("B"));
    }
};

QTEST_GUILESS_MAIN(PlayerVmTest)
#include "test_player_vm.moc"
