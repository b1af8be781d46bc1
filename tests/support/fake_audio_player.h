#pragma once

// A scripted audio player for engine tests. It records every call, lets the test decide when a play
// begins or fails, and emits position, duration, state and completion events on demand.
//
//   FakeAudioPlayerFactory players;               // hand &players to the engine
//   ... engine.start(...) ...
//   auto *main = players.player(0);
//   main->completePlay();                        // the engine's play() returns now
//   main->emitPosition(30s);
//   QCOMPARE(players.log(), (QStringList{"#0 setVolume(0)", "#0 play(url https://a/x.mp3)", ...}));
//
// Like the real player (the audio player contract holds both to the same promises): a source the real player
// refuses (a link that is not http, https or file, an empty file name) fails at once as the media's fault; a
// play that has not begun fails with PlaybackError when a newer play, a stop or dispose() arrives (on the
// next turn of the event loop); a begun play announces the "playing" state and the position it began at right
// after play() returns; a seek reports its target, and fails when no media is loaded (never played, stopped,
// completed, failed); nothing is delivered after dispose() and play() then throws. Files are not looked at:
// setUnplayable() stands in for media that cannot be opened. The other calls answer at once unless the test
// holds them (hold(), release()).

#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/audio_player.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace dalvira::test {

struct AudioCall {
    enum class Kind { play, stop, pause, resume, seek, setVolume, dispose };

    Kind kind = Kind::stop;
    std::optional<audio::MediaSource> source; // play
    std::optional<Duration> position;         // play's start, seek's target
    std::optional<double> volume;             // setVolume, as passed (not clamped)

    // "play(file /m/a.mp3 from 0:00:05.000000)", "setVolume(0.25)", "seek(0:01:00.000000)", "stop()".
    QString toString() const;
    bool operator==(const AudioCall &) const = default;
};

QString toString(audio::PlayerState state);

class FakeAudioPlayer final : public QObject, public audio::AudioPlayer {
    Q_OBJECT

public:
    // How play() answers: it waits for completePlay()/failPlay() (the default), begins at once, or fails at
    // once with the given reason.
    enum class PlayMode { waitForTest, begin, fail };

    explicit FakeAudioPlayer(QString name = QStringLiteral("#0"), std::shared_ptr<QStringList> sharedLog = {});
    ~FakeAudioPlayer() override;

    // The port.
    QCoro::Task<void> play(audio::MediaSource source, std::optional<Duration> start = std::nullopt) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> seek(Duration position) override;
    QCoro::Task<void> setVolume(double volume) override;
    void dispose() override;
    Stream<Duration> positionChanges() const override { return _positions.stream(); }
    Stream<Duration> durationChanges() const override { return _durations.stream(); }
    Stream<audio::PlayerState> stateChanges() const override { return _states.stream(); }
    Stream<bool> completions() const override { return _completions.stream(); }
    Stream<audio::PlaybackError> failures() const override { return _failures.stream(); }

    // What was asked of it.
    const QString &name() const { return _name; }
    const QList<AudioCall> &calls() const { return _calls; }
    QStringList log() const;                  // calls() as text, in order
    QList<double> volumes() const;            // every setVolume value, in order
    double volume() const { return _volume; } // the last volume set, clamped to 0.0–1.0 (starts at 1.0)
    std::optional<audio::MediaSource> source() const { return _source; } // of the last play call
    audio::PlayerState state() const { return _state; }
    bool isDisposed() const { return _disposed; }
    void clearCalls() { _calls.clear(); }

    // Scripting play().
    void setPlayMode(PlayMode mode, QString failReason = QStringLiteral("scripted failure"));
    int pendingPlays() const { return int(_pending.size()); }
    // Lets the oldest waiting play() return (the caller resumes inside this call), then announces "playing".
    // Throws std::logic_error when no play waits.
    void completePlay();
    // Makes the oldest waiting play() throw PlaybackError(reason, cause); the caller resumes inside this call.
    void failPlay(const QString &reason, audio::PlaybackError::Cause cause = audio::PlaybackError::Cause::other);
    // Plays of these locations fail at once, the media's fault (a file that cannot be decoded).
    void setUnplayable(QStringList locations) { _unplayable = std::move(locations); }
    // While unavailable, every play fails at once, the output's fault (no device, no sound server).
    void setOutputAvailable(bool available) { _outputAvailable = available; }
    // The next call of `kind` (pause, resume, seek, setVolume, stop) throws PlaybackError(reason).
    void failNext(AudioCall::Kind kind, const QString &reason);
    // Whether play/pause/resume/stop announce the matching state as the real player does (default true).
    void setAnnouncesStates(bool on) { _announcesStates = on; }

    // Holding the other calls: from now on calls of `kind` (stop, pause, resume, seek, setVolume) take effect
    // at once but answer only on release(), and their callers then resume on a later turn of the event loop,
    // as with the real player. Disposing or destroying the player fails the calls still held.
    void hold(AudioCall::Kind kind) { _holding.insert(kind); }
    void release();
    int heldCalls() const { return int(_held.size()); }

    // Events; nothing is delivered after dispose().
    void emitPosition(Duration position);
    void emitDuration(Duration duration);
    void emitState(audio::PlayerState state);
    // The media played to its end: the "completed" state, then the completion event.
    void emitCompletion();
    // Playback that had begun broke off: the failure event, then the "stopped" state.
    void emitFailure(const QString &reason, audio::PlaybackError::Cause cause = audio::PlaybackError::Cause::media);

    // Listeners currently attached: shows whether the code under test cancelled its subscriptions.
    std::size_t positionListeners() const { return _positions.listenerCount(); }
    std::size_t durationListeners() const { return _durations.listenerCount(); }
    std::size_t stateListeners() const { return _states.listenerCount(); }
    std::size_t completionListeners() const { return _completions.listenerCount(); }

private:
    struct PendingPlay {
        int generation = 0;
        Duration start{0};
        OneShot<> answer;
    };

    void record(AudioCall call);
    void throwIfScriptedFailure(AudioCall::Kind kind);
    void supersedePending(const QString &reason);
    void failHeld();
    void announce(audio::PlayerState state);
    // The answer of a call that has not answered yet; touches nothing of the player, which may be gone.
    static QCoro::Task<void> waitFor(OneShot<> answer);
    QCoro::Task<void> answer(AudioCall::Kind kind);
    // A play began at `from`: "playing", then the position.
    void began(Duration from);

    QString _name;
    std::shared_ptr<QStringList> _sharedLog;
    QList<AudioCall> _calls;
    std::optional<audio::MediaSource> _source;
    double _volume = 1.0;
    audio::PlayerState _state = audio::PlayerState::stopped;
    bool _disposed = false;
    bool _loaded = false; // a play has begun and its media neither stopped, ended nor failed
    bool _announcesStates = true;
    PlayMode _playMode = PlayMode::waitForTest;
    QString _playFailReason;
    std::deque<PendingPlay> _pending;
    std::set<AudioCall::Kind> _holding;
    std::deque<OneShot<>> _held;
    std::map<AudioCall::Kind, QString> _scriptedFailures;
    QStringList _unplayable;
    bool _outputAvailable = true;
    int _generation = 0;

    Broadcaster<Duration> _positions;
    Broadcaster<Duration> _durations;
    Broadcaster<audio::PlayerState> _states;
    Broadcaster<bool> _completions;
    Broadcaster<audio::PlaybackError> _failures;
    Liveness _liveness;
};

// Makes FakeAudioPlayers and keeps track of them. Players are named "#0", "#1", ... in order of creation;
// settings made here apply to every player made afterwards.
class FakeAudioPlayerFactory final : public audio::AudioPlayerFactory {
public:
    std::unique_ptr<audio::AudioPlayer> create() override;

    int createdCount() const { return int(_players.size()); }
    // The player made `index`-th, or nullptr once its owner has destroyed it.
    FakeAudioPlayer *player(int index) const;
    FakeAudioPlayer *last() const { return _players.isEmpty() ? nullptr : player(int(_players.size()) - 1); }
    // Every call of every player in order, each prefixed with the player's name: "#1 setVolume(0.25)".
    // Kept after the players are gone.
    QStringList log() const { return *_log; }
    void clearLog() { _log->clear(); }

    void setPlayMode(FakeAudioPlayer::PlayMode mode, QString failReason = QStringLiteral("scripted failure"));
    void setAnnouncesStates(bool on) { _announcesStates = on; }
    // While set, create() throws PlaybackError(reason), as the real factory does when the output cannot open.
    void setCreateFailure(std::optional<QString> reason) { _createFailure = std::move(reason); }
    // Called with every player right after it is made, so that a test can follow each one from the start.
    void setOnCreate(std::function<void(FakeAudioPlayer *)> onCreate) { _onCreate = std::move(onCreate); }
    // For every player, made or to be made: see FakeAudioPlayer::setUnplayable and setOutputAvailable.
    void setUnplayable(QStringList locations);
    void setOutputAvailable(bool available);

private:
    QList<QPointer<FakeAudioPlayer>> _players;
    std::shared_ptr<QStringList> _log = std::make_shared<QStringList>();
    FakeAudioPlayer::PlayMode _playMode = FakeAudioPlayer::PlayMode::waitForTest;
    QString _failReason = QStringLiteral("scripted failure");
    bool _announcesStates = true;
    std::optional<QString> _createFailure;
    QStringList _unplayable;
    bool _outputAvailable = true;
    std::function<void(FakeAudioPlayer *)> _onCreate;
};

} // namespace dalvira::test
