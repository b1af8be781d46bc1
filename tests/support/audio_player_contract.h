#pragma once

// What every audio player behind the AudioPlayer port must do, written once over the port: the states it
// announces and when, the positions it reports in reply to a play from an offset and to a seek, the end of the
// media, replacing and superseding plays, the causes of failed plays, out-of-range volumes, calls on a stopped
// or disposed player. A player's test derives from AudioPlayerContractTest and supplies the hooks: how to make
// a player, media that plays, media that cannot be decoded, a play that never begins, and what "the media plays
// to its end" means for it (time passing for a real player, the test's script for a scripted one).

#include "core/ports/audio_player.h"
#include "tests/support/pumped_test.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(dalvira::audio::MediaSource)

namespace dalvira::test {

// Everything a player delivers, in order, on all five streams.
struct AudioEvents {
    QList<Duration> positions;
    QList<Duration> durations;
    QList<audio::PlayerState> states;
    int completions = 0;
    QList<audio::PlaybackError> failures;
    Subscription p, d, s, c, f;

    explicit AudioEvents(const audio::AudioPlayer &player)
        : p(player.positionChanges().listen([this](const Duration &v) { positions.append(v); })),
          d(player.durationChanges().listen([this](const Duration &v) { durations.append(v); })),
          s(player.stateChanges().listen([this](const audio::PlayerState &v) { states.append(v); })),
          c(player.completions().listen([this](const bool &) { ++completions; })),
          f(player.failures().listen([this](const audio::PlaybackError &e) { failures.append(e); })) {}

    int total() const {
        return int(positions.size() + durations.size() + states.size() + failures.size()) + completions;
    }
};

// Plays, and listens to the states from the moment play() has returned.
inline QCoro::Task<void> playThenListen(audio::AudioPlayer *player, audio::MediaSource source,
                                        QList<audio::PlayerState> *heard, Subscription *subscription) {
    co_await player->play(std::move(source));
    *subscription = player->stateChanges().listen([heard](const audio::PlayerState &s) { heard->append(s); });
}

class AudioPlayerContractTest : public PumpedTest {
    Q_OBJECT

public:
    AudioPlayerContractTest() : PumpedTest(std::chrono::seconds(15), std::chrono::seconds(15)) {}

protected:
    using MediaSource = audio::MediaSource;
    using PlayerState = audio::PlayerState;
    using Cause = audio::PlaybackError::Cause;

    virtual std::unique_ptr<audio::AudioPlayer> makePlayer() = 0;
    // Media of four seconds that plays.
    virtual MediaSource tone() = 0;
    // Media that exists and cannot be decoded.
    virtual MediaSource undecodable() = 0;
    // Starts a play that never begins by itself (a link whose server never answers).
    virtual QCoro::Task<void> playStalled(audio::AudioPlayer &player) = 0;
    // The media now playing plays to its end.
    virtual void playToEnd(audio::AudioPlayer &player) = 0;

    // The cause of the PlaybackError a task fails with; fails the test when it succeeds or throws another.
    template <typename T> std::optional<Cause> failureOf(QCoro::Task<T> task) {
        try {
            run(std::move(task));
        } catch (const audio::PlaybackError &e) {
            return e.cause();
        }
        return std::nullopt;
    }
    static double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

private slots:
    // "playing" comes after play() has returned, so that whoever listens as soon as it returned (the engine
    // does, to time its seek) still hears it.
    void playingIsAnnouncedAfterPlayReturns() {
        auto player = makePlayer();
        QList<PlayerState> heard;
        Subscription late;
        run(playThenListen(player.get(), tone(), &heard, &late));
        QVERIFY(waitUntil([&] { return heard.contains(PlayerState::playing); }));
        QCOMPARE(heard, QList<PlayerState>{PlayerState::playing});
    }

    // A play from an offset reports the offset first; a seek reports its target, playing or paused.
    void positionsFollowTheStartAndSeeks() {
        auto player = makePlayer();
        AudioEvents events(*player);
        auto reported = [&](double at, double tolerance) {
            return std::any_of(events.positions.begin(), events.positions.end(),
                               [&](Duration p) { return std::abs(secs(p) - at) < tolerance; });
        };
        run(player->play(tone(), std::chrono::milliseconds(2500)));
        QVERIFY(waitUntil([&] { return !events.positions.isEmpty(); }));
        QVERIFY2(std::abs(secs(events.positions.first()) - 2.5) < 0.1,
                 qPrintable(QString::number(secs(events.positions.first()))));
        for (const auto &p : events.positions)
            QVERIFY(secs(p) >= 2.45);

        // Backwards, so that playing on could not report the target by itself.
        run(player->seek(std::chrono::milliseconds(500)));
        QVERIFY(waitUntil([&] { return reported(0.5, 0.05); }));

        run(player->pause());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::paused; }));
        run(player->seek(std::chrono::seconds(3)));
        QVERIFY(waitUntil([&] { return reported(3.0, 0.05); }));
        QCOMPARE(events.states.last(), PlayerState::paused);
        run(player->stop());
    }

    void pauseAndResume() {
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->pause()); // nothing plays: nothing to announce
        run(player->resume());
        settle();
        QCOMPARE(events.total(), 0);

        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->pause());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::paused; }));
        run(player->resume());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::playing; }));
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::paused, PlayerState::playing}));
        run(player->stop());
    }

    // The end of the media: "completed", then one completion; no failure.
    void endOfTheMedia() {
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->play(tone(), std::chrono::seconds(3)));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        playToEnd(*player);
        QVERIFY(waitUntil([&] { return events.completions == 1; }));
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::completed}));
        settle();
        QCOMPARE(events.completions, 1);
        QVERIFY(events.failures.isEmpty());

        // A completed player plays again, and stops.
        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::playing; }));
        run(player->stop());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::stopped; }));
    }

    // A seek needs media: with nothing loaded (never played, stopped, played to its end) it fails, neither the
    // media's fault nor the output's, and reports no position.
    void seekWithoutMedia() {
        auto player = makePlayer();
        AudioEvents events(*player);
        auto seekFails = [&] {
            const auto before = events.positions.size();
            const bool failed = failureOf(player->seek(std::chrono::seconds(1))) == std::optional<Cause>(Cause::other);
            settle();
            return failed && events.positions.size() == before;
        };
        QVERIFY(seekFails());
        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->stop());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::stopped; }));
        QVERIFY(seekFails());
        run(player->play(tone(), std::chrono::seconds(3)));
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::playing; }));
        playToEnd(*player);
        QVERIFY(waitUntil([&] { return events.completions == 1; }));
        QVERIFY(seekFails());
    }

    // Stop ends what plays; on a stopped player it does nothing and fails nothing.
    void stop() {
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->stop());
        settle();
        QCOMPARE(events.total(), 0);

        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->stop());
        QVERIFY(waitUntil([&] { return events.states.last() == PlayerState::stopped; }));
        run(player->stop());
        settle();
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::stopped}));
        QCOMPARE(events.completions, 0);
        QVERIFY(events.failures.isEmpty());
    }

    // New media replaces what plays: "stopped", then "playing"; the old one never reports its end.
    void playReplacesWhatPlays() {
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->play(tone(), std::chrono::seconds(1)));
        QVERIFY(waitUntil([&] { return events.states.size() == 3; }));
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::stopped, PlayerState::playing}));
        QCOMPARE(events.completions, 0);
        run(player->stop());
    }

    // A play that has not begun fails when a newer play, a stop or the player's end comes first: not the
    // media's fault nor the output's.
    void waitingPlayIsSuperseded_data() {
        QTest::addColumn<QString>("by");
        QTest::newRow("newer play") << "play";
        QTest::newRow("stop") << "stop";
        QTest::newRow("dispose") << "dispose";
        QTest::newRow("destruction") << "destruction";
    }
    void waitingPlayIsSuperseded() {
        QFETCH(QString, by);
        auto player = makePlayer();
        auto waiting = playStalled(*player);
        if (by == "play")
            run(player->play(tone()));
        else if (by == "stop")
            run(player->stop());
        else if (by == "dispose")
            player->dispose();
        else
            player.reset();
        QCOMPARE(failureOf(std::move(waiting)), std::optional<Cause>(Cause::other));
    }

    // Sources the player cannot play fail the play at once, as the media's fault (the item is skipped), deliver
    // nothing, and leave the player usable.
    void unplayableSources_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<MediaSource>("source");
        QTest::newRow("not decodable") << "hook" << MediaSource();
        QTest::newRow("empty file name") << "" << MediaSource::file(QString());
        QTest::newRow("standard input") << "" << MediaSource::url("-");
        QTest::newRow("ftp link") << "" << MediaSource::url("ftp://127.0.0.1/tone.mp3");
        QTest::newRow("device") << "" << MediaSource::url("av://lavfi:sine");
        QTest::newRow("file link to another host") << "" << MediaSource::url("file://server/share/tone.mp3");
        QTest::newRow("link without host") << "" << MediaSource::url("http:///tone.mp3");
    }
    void unplayableSources() {
        QFETCH(QString, what);
        QFETCH(MediaSource, source);
        auto player = makePlayer();
        AudioEvents events(*player);
        QCOMPARE(failureOf(player->play(what == "hook" ? undecodable() : source)), std::optional<Cause>(Cause::media));
        settle();
        QCOMPARE(events.total(), 0);
        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->stop());
    }

    // Volumes outside 0–1 (and not a number) are taken, clamped, never refused.
    void anyVolumeIsTaken_data() {
        QTest::addColumn<double>("volume");
        QTest::newRow("above") << 2.0;
        QTest::newRow("below") << -0.5;
        QTest::newRow("not a number") << std::nan("");
        QTest::newRow("silent") << 0.0;
    }
    void anyVolumeIsTaken() {
        QFETCH(double, volume);
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->setVolume(volume));
        run(player->play(tone()));
        run(player->setVolume(volume));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        run(player->stop());
    }

    // After dispose nothing is delivered, every call but play completes quietly, and play fails.
    void disposedPlayer() {
        auto player = makePlayer();
        AudioEvents events(*player);
        run(player->play(tone()));
        QVERIFY(waitUntil([&] { return events.states.contains(PlayerState::playing); }));
        player->dispose();
        const int delivered = events.total();
        run(player->pause());
        run(player->resume());
        run(player->seek(std::chrono::seconds(1)));
        run(player->setVolume(0.5));
        run(player->stop());
        player->dispose();
        QVERIFY(failureOf(player->play(tone())).has_value());
        settle();
        QCOMPARE(events.total(), delivered);
    }
};

} // namespace dalvira::test
