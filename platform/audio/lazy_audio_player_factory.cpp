#include "platform/audio/lazy_audio_player_factory.h"

#include "platform/plugins/library_path.h"

#include <QLibrary>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAudioLoad, "dalvira.audio.load", QtWarningMsg)

namespace dalvira::audio {

namespace {

using FactoryFunction = AudioPlayerFactory *(*)();

// A player of an audio library that could not be opened: it plays nothing and says why.
class UnavailableAudioPlayer final : public AudioPlayer {
public:
    explicit UnavailableAudioPlayer(QString reason) : _reason(std::move(reason)) {}

    QCoro::Task<void> play(MediaSource, std::optional<Duration>) override {
        throw PlaybackError(_reason, PlaybackError::Cause::output);
        co_return;
    }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<void> pause() override { co_return; }
    QCoro::Task<void> resume() override { co_return; }
    QCoro::Task<void> seek(Duration) override { co_return; }
    QCoro::Task<void> setVolume(double) override { co_return; }
    void dispose() override {}

    Stream<Duration> positionChanges() const override { return {}; }
    Stream<Duration> durationChanges() const override { return {}; }
    Stream<PlayerState> stateChanges() const override { return {}; }
    Stream<bool> completions() const override { return {}; }
    Stream<PlaybackError> failures() const override { return {}; }

private:
    QString _reason;
};

} // namespace

QString LazyAudioPlayerFactory::defaultLibraryPath() {
    return plugins::besidePlatformLibrary(QStringLiteral("dalvira_audio_mpv"));
}

LazyAudioPlayerFactory::LazyAudioPlayerFactory(QString libraryPath) : _libraryPath(std::move(libraryPath)) {}

LazyAudioPlayerFactory::~LazyAudioPlayerFactory() = default;

void LazyAudioPlayerFactory::_load() {
    _attempted = true;
    // Never unloaded: the players and their events run the library's code until the process ends.
    QLibrary library(_libraryPath);
    if (!library.load()) {
        qCWarning(lcAudioLoad).noquote() << "cannot open the audio library:" << library.errorString();
        _loadError = QStringLiteral("Ses çıkışı yüklenemedi: %1").arg(library.errorString());
        return;
    }
    auto make = reinterpret_cast<FactoryFunction>(library.resolve("dalvira_audio_mpv_factory"));
    if (make == nullptr) {
        qCWarning(lcAudioLoad).noquote() << "the audio library" << _libraryPath << "has no player factory";
        _loadError = QStringLiteral("Ses çıkışı yüklenemedi: %1 bir ses kitaplığı değil.").arg(_libraryPath);
        return;
    }
    _loaded.reset(make());
}

std::unique_ptr<AudioPlayer> LazyAudioPlayerFactory::create() {
    if (!_attempted)
        _load();
    if (_loaded)
        return _loaded->create();
    return std::make_unique<UnavailableAudioPlayer>(_loadError.value_or(QStringLiteral("Ses çıkışı yüklenemedi.")));
}

} // namespace dalvira::audio
