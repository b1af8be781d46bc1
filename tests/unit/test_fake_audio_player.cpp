// The scripted audio player that the engine's tests stand on: what it records, when its play() returns,
// and which events it delivers.
#include "tests/support/fake_audio_player.h"
#include "tests/support/run_task.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::audio;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// Awaits a task and writes how it ended into `log`.
QCoro::Task<void> note(QCoro::Task<void> task, QStringList *log) {
    try {
        co_await std::move(task);
        log->append(QStringLiteral("returned"));
    } catch (const PlaybackError &e) {
        log->append(QStringLiteral("threw: ") + e.reason());
    }
}

} // namespace

class FakeAudioPlayerTest : public QObject {
    Q_OBJECT

private slots:
    void recordsEveryCallWithItsValues() {
        FakeAudioPlayer player;
        player.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        runTask(player.setVolume(0));
        runTask(player.play(MediaSource::url("https://cdn/a.mp3"), 5s));
        runTask(player.seek(1min));
        runTask(player.setVolume(0.953125));
        runTask(player.pause());
        runTask(player.resume());
        runTask(player.setVolume(1.7));
        runTask(player.stop());
        player.dispose();
        QCOMPARE(player.log(),
                 (QStringList{"setVolume(0)", "play(url https://cdn/a.mp3 from 0:00:05.000000)", "seek(0:01:00.000000)",
                              "setVolume(0.953125)", "pause()", "resume()", "setVolume(1.7)", "stop()", "dispose()"}));
        QCOMPARE(player.volumes(), (QList<double>{0, 0.953125, 1.7}));
        QCOMPARE(player.volume(), 1.0);
        QVERIFY(player.source() == MediaSource::url("https://cdn/a.mp3"));
        QVERIFY(player.calls().at(1).position == std::optional<Duration>(5s));
    }

    void playReturnsWhenTheTestSays_data() {
        QTest::addColumn<bool>("succeed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("complete") << true << QStringList{"returned", "state playing"};
        QTest::newRow("fail") << false << QStringList{"threw: 404"};
    }

    void playReturnsWhenTheTestSays() {
        QFETCH(bool, succeed);
        QFETCH(QStringList, expected);
        FakeAudioPlayer player;
        QStringList log;
        auto states = player.stateChanges().listen([&](const PlayerState &s) { log << "state " + toString(s); });
        note(player.play(MediaSource::file("/m/a.mp3")), &log);
        QCoreApplication::processEvents();
        QVERIFY(log.isEmpty());
        QCOMPARE(player.pendingPlays(), 1);
        if (succeed)
            player.completePlay(); // the caller resumes inside this call, then "playing" is announced
        else
            player.failPlay("404");
        QCOMPARE(log, expected);
        QCOMPARE(player.pendingPlays(), 0);
        QCOMPARE(player.state(), succeed ? PlayerState::playing : PlayerState::stopped);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, player.completePlay());
    }

    void aWaitingPlayIsSuperseded_data() {
        QTest::addColumn<QString>("by");
        QTest::addColumn<QString>("reason");
        QTest::newRow("newer play") << "play"
                                    << "superseded by a newer play request";
        QTest::newRow("stop") << "stop"
                              << "stopped before playback began";
        QTest::newRow("dispose") << "dispose"
                                 << "player disposed";
    }

    void aWaitingPlayIsSuperseded() {
        QFETCH(QString, by);
        QFETCH(QString, reason);
        FakeAudioPlayer player;
        QStringList first;
        QStringList second;
        note(player.play(MediaSource::file("/m/a.mp3")), &first);
        if (by == "play")
            note(player.play(MediaSource::file("/m/b.mp3")), &second);
        else if (by == "stop")
            runTask(player.stop());
        else
            player.dispose();
        QVERIFY(first.isEmpty()); // learnt on the next turn of the event loop, as with the real player
        QCoreApplication::processEvents();
        QCOMPARE(first, QStringList{"threw: " + reason});
        if (by == "play") {
            QCOMPARE(player.pendingPlays(), 1);
            player.completePlay();
            QCOMPARE(second, QStringList{"returned"});
        } else {
            QCOMPARE(player.pendingPlays(), 0);
        }
    }

    void destroyingThePlayerEndsAWaitingPlay() {
        auto player = std::make_unique<FakeAudioPlayer>();
        QStringList log;
        note(player->play(MediaSource::file("/m/a.mp3")), &log);
        player.reset();
        QCoreApplication::processEvents();
        QCOMPARE(log, QStringList{"threw: player destroyed"});
    }

    void playModesAnswerAtOnce() {
        FakeAudioPlayerFactory factory;
        factory.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        auto beginning = factory.create();
        QStringList log;
        auto states = beginning->stateChanges().listen([&](const PlayerState &s) { log << "state " + toString(s); });
        note(beginning->play(MediaSource::file("/m/a.mp3")), &log);
        QCOMPARE(log, QStringList{"returned"});
        QCoreApplication::processEvents();
        QCOMPARE(log, (QStringList{"returned", "state playing"}));

        factory.setPlayMode(FakeAudioPlayer::PlayMode::fail, "unrecognized file format");
        auto failing = factory.create();
        QStringList failures;
        note(failing->play(MediaSource::file("/m/a.mp3")), &failures);
        QCOMPARE(failures, QStringList{"threw: unrecognized file format"});
    }

    void announcesStatesLikeTheRealPlayer_data() {
        QTest::addColumn<bool>("announces");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("announcing") << true << QStringList{"playing", "paused", "playing", "stopped", "playing"};
        QTest::newRow("silent") << false << QStringList{};
    }

    void announcesStatesLikeTheRealPlayer() {
        QFETCH(bool, announces);
        QFETCH(QStringList, expected);
        FakeAudioPlayer player;
        player.setAnnouncesStates(announces);
        player.setPlayMode(FakeAudioPlayer::PlayMode::waitForTest);
        QStringList states;
        auto sub = player.stateChanges().listen([&](const PlayerState &s) { states << toString(s); });
        QStringList ignored;
        note(player.play(MediaSource::file("/m/a.mp3")), &ignored);
        player.completePlay();
        runTask(player.pause());
        runTask(player.resume());
        note(player.play(MediaSource::file("/m/b.mp3")), &ignored); // the old media stops
        player.completePlay();
        QCOMPARE(states, expected);
    }

    void deliversScriptedEventsUntilDisposed() {
        FakeAudioPlayer player;
        QStringList log;
        auto p = player.positionChanges().listen(
            [&](const Duration &d) { log << "position " + QString::number(d.count()); });
        auto d = player.durationChanges().listen(
            [&](const Duration &v) { log << "duration " + QString::number(v.count()); });
        auto s = player.stateChanges().listen([&](const PlayerState &v) { log << "state " + toString(v); });
        auto c = player.completions().listen([&](const bool &) { log << "completion"; });
        QCOMPARE(player.positionListeners(), 1u);
        QCOMPARE(player.completionListeners(), 1u);

        player.emitDuration(180s);
        player.emitPosition(200ms);
        player.emitState(PlayerState::paused);
        player.emitCompletion();
        QCOMPARE(log, (QStringList{"duration 180000000", "position 200000", "state paused", "state completed",
                                   "completion"}));

        c.cancel();
        QCOMPARE(player.completionListeners(), 0u);

        log.clear();
        player.dispose();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("disposed: position not delivered"));
        player.emitPosition(1s);
        QVERIFY(log.isEmpty());
        QCOMPARE(player.state(), PlayerState::disposed);
        QVERIFY_THROWS_EXCEPTION(PlaybackError, runTask(player.play(MediaSource::file("/m/a.mp3"))));
    }

    void failNextFailsOneCall() {
        FakeAudioPlayer player;
        player.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        runTask(player.play(MediaSource::url("https://cdn/a.mp3"))); // a seek needs loaded media
        player.clearCalls();
        player.failNext(AudioCall::Kind::seek, "seek failed");
        try {
            runTask(player.seek(10s));
            QFAIL("seek succeeded");
        } catch (const PlaybackError &e) {
            QCOMPARE(e.reason(), QString("seek failed"));
        }
        runTask(player.seek(10s));
        QCOMPARE(player.log(), (QStringList{"seek(0:00:10.000000)", "seek(0:00:10.000000)"}));
    }

    void factoryKeepsItsPlayersAndOneLog() {
        FakeAudioPlayerFactory factory;
        factory.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        auto main = factory.create();
        auto announcer = factory.create();
        QCOMPARE(factory.createdCount(), 2);
        QCOMPARE(factory.player(0), main.get());
        QCOMPARE(factory.last(), announcer.get());
        QCOMPARE(factory.player(1)->name(), QString("#1"));

        runTask(main->setVolume(0.25));
        runTask(announcer->play(MediaSource::url("https://cdn/n.mp3")));
        runTask(main->setVolume(1.0));
        announcer->dispose();
        announcer.reset();
        QCOMPARE(factory.player(1), nullptr);
        QCOMPARE(factory.log(), (QStringList{"#0 setVolume(0.25)", "#1 play(url https://cdn/n.mp3)", "#0 setVolume(1)",
                                             "#1 dispose()"}));

        factory.setCreateFailure(QString("no audio device"));
        QVERIFY_THROWS_EXCEPTION(PlaybackError, factory.create());
        QCOMPARE(factory.createdCount(), 2);
    }
};

QTEST_GUILESS_MAIN(FakeAudioPlayerTest)
#include "test_fake_audio_player.moc"
