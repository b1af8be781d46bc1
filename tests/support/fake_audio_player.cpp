#include "tests/support/fake_audio_player.h"

#include "app/utils/player_log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUrl>
#include <QtDebug>

#include <algorithm>
#include <stdexcept>

namespace dalvira::test {

using audio::PlaybackError;
using audio::PlayerState;

namespace {

QCoro::Task<void> succeeded() {
    co_return;
}

QCoro::Task<void> failed(QString reason, PlaybackError::Cause cause = PlaybackError::Cause::other) {
    throw PlaybackError(reason, cause);
    co_return;
}

QString kindName(AudioCall::Kind kind) {
    switch (kind) {
    case AudioCall::Kind::play:
        return QStringLiteral("play");
    case AudioCall::Kind::stop:
        return QStringLiteral("stop");
    case AudioCall::Kind::pause:
        return QStringLiteral("pause");
    case AudioCall::Kind::resume:
        return QStringLiteral("resume");
    case AudioCall::Kind::seek:
        return QStringLiteral("seek");
    case AudioCall::Kind::setVolume:
        return QStringLiteral("setVolume");
    case AudioCall::Kind::dispose:
        return QStringLiteral("dispose");
    }
    return {};
}

// Why the real player refuses a source before it opens anything, or nothing: the same rules on what a link
// may be. Files are not looked at (the fake plays paths that do not exist; setUnplayable stands in).
std::optional<QString> refusal(const audio::MediaSource &source) {
    if (source.kind == audio::MediaSource::Kind::file)
        return source.location.isEmpty() ? std::optional<QString>(QStringLiteral("no file given")) : std::nullopt;
    const QUrl url(source.location, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || scheme.isEmpty())
        return QStringLiteral("not a playable link (only http, https and file links are played)");
    if (scheme == QLatin1String("file")) {
        if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return QStringLiteral("file links to another host are not played");
        return url.toLocalFile().isEmpty() ? std::optional<QString>(QStringLiteral("no file given")) : std::nullopt;
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("refused link scheme \"%1\" (only http, https and file links are played)").arg(scheme);
    if (url.host().isEmpty())
        return QStringLiteral("link without a host");
    return std::nullopt;
}

} // namespace

QString AudioCall::toString() const {
    QString args;
    switch (kind) {
    case Kind::play:
        if (source) {
            args = (source->kind == audio::MediaSource::Kind::file ? QStringLiteral("file ") : QStringLiteral("url ")) +
                   source->location;
        }
        if (position)
            args += QStringLiteral(" from ") + formatDiagnosticDuration(*position);
        break;
    case Kind::seek:
        if (position)
            args = formatDiagnosticDuration(*position);
        break;
    case Kind::setVolume:
        if (volume)
            args = QString::number(*volume);
        break;
    default:
        break;
    }
    return QStringLiteral("%1(%2)").arg(kindName(kind), args);
}

QString toString(PlayerState state) {
    switch (state) {
    case PlayerState::stopped:
        return QStringLiteral("stopped");
    case PlayerState::playing:
        return QStringLiteral("playing");
    case PlayerState::paused:
        return QStringLiteral("paused");
    case PlayerState::completed:
        return QStringLiteral("completed");
    case PlayerState::disposed:
        return QStringLiteral("disposed");
    }
    return {};
}

namespace {
// Settles `answer` on a later turn of the event loop, as the real player answers: whether or not the player
// is still there by then.
void answerLater(OneShot<> answer, std::optional<QString> failure) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [answer, failure]() mutable {
            if (failure)
                answer.fail(PlaybackError(*failure));
            else
                answer.fire();
        },
        Qt::QueuedConnection);
}
} // namespace

FakeAudioPlayer::FakeAudioPlayer(QString name, std::shared_ptr<QStringList> sharedLog)
    : _name(std::move(name)), _sharedLog(std::move(sharedLog)) {}

FakeAudioPlayer::~FakeAudioPlayer() {
    _liveness.end();
    // Whoever still waits for a play or a held call must not wait for ever.
    supersedePending(QStringLiteral("player destroyed"));
    failHeld();
}

QCoro::Task<void> FakeAudioPlayer::waitFor(OneShot<> answer) {
    co_await answer.wait();
}

QCoro::Task<void> FakeAudioPlayer::answer(AudioCall::Kind kind) {
    if (!_holding.contains(kind))
        return succeeded();
    OneShot<> held;
    _held.push_back(held);
    return waitFor(held);
}

void FakeAudioPlayer::release() {
    _holding.clear();
    for (auto &held : std::exchange(_held, {}))
        answerLater(held, std::nullopt);
}

void FakeAudioPlayer::failHeld() {
    for (auto &held : std::exchange(_held, {}))
        answerLater(held, QStringLiteral("player disposed"));
}

void FakeAudioPlayer::record(AudioCall call) {
    if (_sharedLog)
        _sharedLog->append(_name + QLatin1Char(' ') + call.toString());
    _calls.append(std::move(call));
}

void FakeAudioPlayer::throwIfScriptedFailure(AudioCall::Kind kind) {
    auto it = _scriptedFailures.find(kind);
    if (it == _scriptedFailures.end())
        return;
    const QString reason = it->second;
    _scriptedFailures.erase(it);
    throw PlaybackError(reason);
}

void FakeAudioPlayer::supersedePending(const QString &reason) {
    // The waiting callers learn it on a later turn of the event loop, as with the real player.
    for (auto &pending : std::exchange(_pending, {}))
        answerLater(pending.answer, reason);
}

void FakeAudioPlayer::announce(PlayerState state) {
    if (!_announcesStates || _disposed || state == _state)
        return;
    _state = state;
    _states.add(state);
}

QCoro::Task<void> FakeAudioPlayer::play(audio::MediaSource source, std::optional<Duration> start) {
    record({AudioCall::Kind::play, source, start, std::nullopt});
    if (_disposed)
        return failed(QStringLiteral("player disposed"));
    // Refused before anything is opened: what plays (or waits to) is left alone.
    if (const auto why = refusal(source))
        return failed(*why, PlaybackError::Cause::media);
    ++_generation;
    _loaded = false;
    supersedePending(QStringLiteral("superseded by a newer play request"));
    _source = source;
    if (_state == PlayerState::playing || _state == PlayerState::paused)
        announce(PlayerState::stopped);
    if (!_outputAvailable)
        return failed(QStringLiteral("audio output initialization failed"), PlaybackError::Cause::output);
    if (_unplayable.contains(source.location))
        return failed(QStringLiteral("unrecognized file format"), PlaybackError::Cause::media);
    switch (_playMode) {
    case PlayMode::fail:
        return failed(_playFailReason);
    case PlayMode::begin: {
        // Begun at once; "playing" and where it began follow on the next turn, after the caller has resumed. A
        // call queued on this player is dropped with it.
        _loaded = true;
        const int generation = _generation;
        const Duration from = start.value_or(Duration::zero());
        QMetaObject::invokeMethod(
            this,
            [this, generation, from] {
                if (_generation == generation)
                    began(from);
            },
            Qt::QueuedConnection);
        return succeeded();
    }
    case PlayMode::waitForTest:
        break;
    }
    PendingPlay pending{_generation, start.value_or(Duration::zero()), {}};
    _pending.push_back(pending);
    return waitFor(pending.answer);
}

void FakeAudioPlayer::began(Duration from) {
    announce(PlayerState::playing);
    if (!_disposed)
        _positions.add(from);
}

void FakeAudioPlayer::completePlay() {
    if (_pending.empty())
        throw std::logic_error("FakeAudioPlayer::completePlay: no play is waiting");
    PendingPlay pending = _pending.front();
    _pending.pop_front();
    _loaded = true;
    auto alive = _liveness.guard();
    pending.answer.fire(); // the caller resumes here, and may destroy this player
    if (alive && _generation == pending.generation)
        began(pending.start);
}

void FakeAudioPlayer::failPlay(const QString &reason, PlaybackError::Cause cause) {
    if (_pending.empty())
        throw std::logic_error("FakeAudioPlayer::failPlay: no play is waiting");
    PendingPlay pending = _pending.front();
    _pending.pop_front();
    pending.answer.fail(PlaybackError(reason, cause));
}

QCoro::Task<void> FakeAudioPlayer::stop() {
    record({AudioCall::Kind::stop, std::nullopt, std::nullopt, std::nullopt});
    try {
        throwIfScriptedFailure(AudioCall::Kind::stop);
    } catch (const PlaybackError &e) {
        return failed(e.reason());
    }
    if (_disposed)
        return succeeded();
    ++_generation;
    _loaded = false;
    supersedePending(QStringLiteral("stopped before playback began"));
    announce(PlayerState::stopped);
    return answer(AudioCall::Kind::stop);
}

QCoro::Task<void> FakeAudioPlayer::pause() {
    record({AudioCall::Kind::pause, std::nullopt, std::nullopt, std::nullopt});
    try {
        throwIfScriptedFailure(AudioCall::Kind::pause);
    } catch (const PlaybackError &e) {
        return failed(e.reason());
    }
    if (_state == PlayerState::playing)
        announce(PlayerState::paused);
    return answer(AudioCall::Kind::pause);
}

QCoro::Task<void> FakeAudioPlayer::resume() {
    record({AudioCall::Kind::resume, std::nullopt, std::nullopt, std::nullopt});
    try {
        throwIfScriptedFailure(AudioCall::Kind::resume);
    } catch (const PlaybackError &e) {
        return failed(e.reason());
    }
    if (_state == PlayerState::paused)
        announce(PlayerState::playing);
    return answer(AudioCall::Kind::resume);
}

QCoro::Task<void> FakeAudioPlayer::seek(Duration position) {
    record({AudioCall::Kind::seek, std::nullopt, position, std::nullopt});
    try {
        throwIfScriptedFailure(AudioCall::Kind::seek);
    } catch (const PlaybackError &e) {
        return failed(e.reason());
    }
    if (_disposed)
        return succeeded();
    // Like the real player: only loaded media can be sought, and the target is reported once playback stands
    // there (on the next turn, unless the media has been replaced by then).
    if (!_loaded)
        return failed(QStringLiteral("error running command"));
    const int generation = _generation;
    const Duration target = std::max(position, Duration::zero());
    QMetaObject::invokeMethod(
        this,
        [this, generation, target] {
            if (_generation == generation && !_disposed)
                _positions.add(target);
        },
        Qt::QueuedConnection);
    return answer(AudioCall::Kind::seek);
}

QCoro::Task<void> FakeAudioPlayer::setVolume(double volume) {
    record({AudioCall::Kind::setVolume, std::nullopt, std::nullopt, volume});
    try {
        throwIfScriptedFailure(AudioCall::Kind::setVolume);
    } catch (const PlaybackError &e) {
        return failed(e.reason());
    }
    if (!_disposed)
        _volume = volume > 0.0 ? std::min(volume, 1.0) : 0.0; // NaN counts as silence
    return answer(AudioCall::Kind::setVolume);
}

void FakeAudioPlayer::dispose() {
    record({AudioCall::Kind::dispose, std::nullopt, std::nullopt, std::nullopt});
    if (_disposed)
        return;
    _disposed = true;
    ++_generation;
    _loaded = false;
    supersedePending(QStringLiteral("player disposed"));
    failHeld();
    _state = PlayerState::disposed;
}

QStringList FakeAudioPlayer::log() const {
    QStringList lines;
    for (const auto &call : _calls)
        lines.append(call.toString());
    return lines;
}

QList<double> FakeAudioPlayer::volumes() const {
    QList<double> values;
    for (const auto &call : _calls)
        if (call.kind == AudioCall::Kind::setVolume && call.volume)
            values.append(*call.volume);
    return values;
}

void FakeAudioPlayer::setPlayMode(PlayMode mode, QString failReason) {
    _playMode = mode;
    _playFailReason = std::move(failReason);
}

void FakeAudioPlayer::failNext(AudioCall::Kind kind, const QString &reason) {
    _scriptedFailures[kind] = reason;
}

void FakeAudioPlayer::emitPosition(Duration position) {
    if (_disposed) {
        qWarning() << "FakeAudioPlayer" << _name << "is disposed: position not delivered";
        return;
    }
    _positions.add(position);
}

void FakeAudioPlayer::emitDuration(Duration duration) {
    if (_disposed) {
        qWarning() << "FakeAudioPlayer" << _name << "is disposed: duration not delivered";
        return;
    }
    _durations.add(duration);
}

void FakeAudioPlayer::emitState(PlayerState state) {
    if (_disposed) {
        qWarning() << "FakeAudioPlayer" << _name << "is disposed: state not delivered";
        return;
    }
    _state = state;
    _states.add(state);
}

void FakeAudioPlayer::emitCompletion() {
    if (_disposed) {
        qWarning() << "FakeAudioPlayer" << _name << "is disposed: completion not delivered";
        return;
    }
    _loaded = false;
    emitState(PlayerState::completed);
    _completions.add(true);
}

void FakeAudioPlayer::emitFailure(const QString &reason, PlaybackError::Cause cause) {
    if (_disposed) {
        qWarning() << "FakeAudioPlayer" << _name << "is disposed: failure not delivered";
        return;
    }
    _loaded = false;
    _failures.add(PlaybackError(reason, cause));
    emitState(PlayerState::stopped);
}

void FakeAudioPlayerFactory::setUnplayable(QStringList locations) {
    _unplayable = locations;
    for (const auto &player : _players)
        if (player)
            player->setUnplayable(locations);
}

void FakeAudioPlayerFactory::setOutputAvailable(bool available) {
    _outputAvailable = available;
    for (const auto &player : _players)
        if (player)
            player->setOutputAvailable(available);
}

std::unique_ptr<audio::AudioPlayer> FakeAudioPlayerFactory::create() {
    if (_createFailure)
        throw PlaybackError(*_createFailure);
    auto player = std::make_unique<FakeAudioPlayer>(QStringLiteral("#%1").arg(_players.size()), _log);
    player->setPlayMode(_playMode, _failReason);
    player->setAnnouncesStates(_announcesStates);
    player->setUnplayable(_unplayable);
    player->setOutputAvailable(_outputAvailable);
    _players.append(player.get());
    if (_onCreate)
        _onCreate(player.get());
    return player;
}

FakeAudioPlayer *FakeAudioPlayerFactory::player(int index) const {
    if (index < 0 || index >= _players.size())
        return nullptr;
    return _players[index].data();
}

void FakeAudioPlayerFactory::setPlayMode(FakeAudioPlayer::PlayMode mode, QString failReason) {
    _playMode = mode;
    _failReason = std::move(failReason);
}

} // namespace dalvira::test
