#include "platform/audio/lazy_audio_player_factory.h"

#include "platform/plugins/library_path.h"

#include <QLibrary>
#include <QLoggingCategory>

#include <vector>

Q_LOGGING_CATEGORY(lcAudioLoad, "dalvira.audio.load", QtWarningMsg)

namespace dalvira::audio {

// The library, opened on the first call of factory(); shared by the factory and its players.
class LazyAudioPlayerFactory::Library {
public:
    // Only stores the path and settings; nothing is opened until factory() or meter() is first
    // called.
    Library(QString path, LevellingSettings levelling) : _path(std::move(path)), _levelling(levelling) {}

    // The library's factory, or null (with error() set) when it cannot be used.
    AudioPlayerFactory *factory() {
        if (!_attempted)
            _load();
        return _loaded.get();
    }
    // The library's loudness meter, or null (with error() set) when it cannot be used.
    LoudnessMeter *meter() {
        if (!_attempted)
            _load();
        // Made only when the library loaded and exports its meter function; otherwise null comes
        // back, and error() may still be empty when the library loaded but lacks that export.
        if (!_meter && _makeMeter)
            _meter.reset(_makeMeter());
        return _meter.get();
    }
    bool attempted() const { return _attempted; }
    const std::optional<QString> &error() const { return _error; }

private:
    void _load() {
        using FactoryFunction = AudioPlayerFactory *(*)(const LevellingSettings *);
        using MeterFunction = LoudnessMeter *(*)();
        // Set before trying, so a failed attempt is never repeated: later calls get the same null
        // and error.
        _attempted = true;
        // Never unloaded: the players and their events run the library's code until the process ends.
        QLibrary library(_path);
        if (!library.load()) {
            qCWarning(lcAudioLoad).noquote() << "cannot open the audio library:" << library.errorString();
            _error = QStringLiteral("Ses çıkışı yüklenemedi: %1").arg(library.errorString());
            return;
        }
        auto make = reinterpret_cast<FactoryFunction>(library.resolve("dalvira_audio_mpv_factory"));
        if (make == nullptr) {
            qCWarning(lcAudioLoad).noquote() << "the audio library" << _path << "has no player factory";
            _error = QStringLiteral("Ses çıkışı yüklenemedi: %1 bir ses kitaplığı değil.").arg(_path);
            return;
        }
        // The library's factory gets the address of _levelling, which is declared before _loaded
        // and so outlives it.
        _loaded.reset(make(&_levelling));
        // Optional: without this export the players still work and only meter() is null.
        _makeMeter = reinterpret_cast<MeterFunction>(library.resolve("dalvira_audio_mpv_loudness_meter"));
    }

    QString _path;
    LevellingSettings _levelling;
    LoudnessMeter *(*_makeMeter)() = nullptr;
    std::unique_ptr<LoudnessMeter> _meter;
    bool _attempted = false;
    std::unique_ptr<AudioPlayerFactory> _loaded;
    std::optional<QString> _error;
};

namespace {

// A player whose real one is made by its first play().
class DeferredAudioPlayer final : public AudioPlayer {
public:
    explicit DeferredAudioPlayer(std::shared_ptr<LazyAudioPlayerFactory::Library> library)
        : _library(std::move(library)) {}
    // The forwarding subscriptions, whose listeners write into this player's broadcasters, go
    // before the real player and the broadcasters.
    ~DeferredAudioPlayer() override {
        _forwards.clear();
        _real.reset();
    }

    QCoro::Task<void> play(MediaSource source, std::optional<Duration> start) override {
        if (_disposed)
            throw PlaybackError(QStringLiteral("the player was disposed"));
        AudioPlayer &real = _realPlayer();
        // A volume set before the real player existed is applied once, just before the first play,
        // then forgotten.
        if (const auto volume = std::exchange(_volume, std::nullopt))
            co_await real.setVolume(*volume);
        co_await real.play(std::move(source), start);
    }
    // Before the first play there is nothing to stop, pause or resume, so these complete at once.
    QCoro::Task<void> stop() override {
        if (_real)
            co_await _real->stop();
    }
    QCoro::Task<void> pause() override {
        if (_real)
            co_await _real->pause();
    }
    QCoro::Task<void> resume() override {
        if (_real)
            co_await _real->resume();
    }
    QCoro::Task<void> seek(Duration position) override {
        // A seek needs media, and nothing has been loaded before the first play.
        if (!_real)
            throw PlaybackError(QStringLiteral("nothing is loaded to seek in"));
        co_await _real->seek(position);
    }
    QCoro::Task<void> setVolume(double volume) override {
        if (_real)
            co_await _real->setVolume(volume);
        else
            _volume = volume;
    }
    // After this, play always throws, and dropping the forwards stops the real player's events
    // from reaching this player's streams.
    void dispose() override {
        _disposed = true;
        _forwards.clear();
        if (_real)
            _real->dispose();
    }

    // These are this player's own broadcasters, so a listener added before the first play still
    // gets the real player's events once forwarding starts.
    Stream<Duration> positionChanges() const override { return _positions.stream(); }
    Stream<Duration> durationChanges() const override { return _durations.stream(); }
    Stream<PlayerState> stateChanges() const override { return _states.stream(); }
    Stream<bool> completions() const override { return _completions.stream(); }
    Stream<PlaybackError> failures() const override { return _failures.stream(); }

private:
    // The real player, made now if it is not yet; throws PlaybackError when the library cannot be used (or the
    // library's player cannot be set up, in which case the next play tries again).
    AudioPlayer &_realPlayer() {
        if (_real)
            return *_real;
        AudioPlayerFactory *factory = _library->factory();
        if (factory == nullptr)
            throw PlaybackError(_library->error().value_or(QStringLiteral("Ses çıkışı yüklenemedi.")),
                                PlaybackError::Cause::output);
        _real = factory->create();
        _forward(_real->positionChanges(), _positions);
        _forward(_real->durationChanges(), _durations);
        _forward(_real->stateChanges(), _states);
        _forward(_real->completions(), _completions);
        _forward(_real->failures(), _failures);
        return *_real;
    }

    // The listeners hold references to this player's broadcasters, which is why _forwards is
    // cleared before those members are destroyed.
    template <typename T> void _forward(const Stream<T> &from, Broadcaster<T> &to) {
        _forwards.push_back(from.listen([&to](const T &value) { to.add(value); },
                                        [&to](std::exception_ptr error) { to.addError(error); }));
    }

    std::shared_ptr<LazyAudioPlayerFactory::Library> _library;
    Broadcaster<Duration> _positions;
    Broadcaster<Duration> _durations;
    Broadcaster<PlayerState> _states;
    Broadcaster<bool> _completions;
    Broadcaster<PlaybackError> _failures;
    std::unique_ptr<AudioPlayer> _real;
    std::vector<Subscription> _forwards;
    std::optional<double> _volume;
    bool _disposed = false;
};

// A meter whose real one is made by its first measurement.
class DeferredLoudnessMeter final : public LoudnessMeter {
public:
    explicit DeferredLoudnessMeter(std::shared_ptr<LazyAudioPlayerFactory::Library> library)
        : _library(std::move(library)) {}

    // The first measurement opens the library if no player has; a load failure gives the load
    // error, and a missing meter export gives the fallback message.
    QCoro::Task<LoudnessFigure> measure(QString path) override {
        LoudnessMeter *real = _library->meter();
        if (real == nullptr)
            throw MeasurementError(
                _library->error().value_or(QStringLiteral("the audio library has no loudness meter")).toStdString());
        co_return co_await real->measure(std::move(path));
    }

private:
    std::shared_ptr<LazyAudioPlayerFactory::Library> _library;
};

} // namespace

QString LazyAudioPlayerFactory::defaultLibraryPath() {
    return plugins::besidePlatformLibrary(QStringLiteral("dalvira_audio_mpv"));
}

// The Library is shared with every player and meter made here, so they keep it alive after the
// factory is gone.
LazyAudioPlayerFactory::LazyAudioPlayerFactory(QString libraryPath, LevellingSettings levelling)
    : _library(std::make_shared<Library>(std::move(libraryPath), levelling)) {}

LazyAudioPlayerFactory::~LazyAudioPlayerFactory() = default;

bool LazyAudioPlayerFactory::attempted() const {
    return _library->attempted();
}

std::optional<QString> LazyAudioPlayerFactory::loadError() const {
    return _library->error();
}

std::unique_ptr<AudioPlayer> LazyAudioPlayerFactory::create() {
    return std::make_unique<DeferredAudioPlayer>(_library);
}

std::unique_ptr<LoudnessMeter> LazyAudioPlayerFactory::createMeter() {
    return std::make_unique<DeferredLoudnessMeter>(_library);
}

} // namespace dalvira::audio
