#pragma once

#include "core/loudness.h"
#include "core/ports/audio_player.h"

#include <QString>

#include <chrono>
#include <memory>

namespace dalvira::audio {

// How an mpv player is set up. The composition root normally takes these from the environment.
struct MpvAudioOptions {
    // mpv's audio output driver ("null", "pcm", "pulse", "alsa", ...); empty lets mpv choose.
    QString audioOutput;
    // With the "pcm" output: the file the mixed output is written to; empty keeps mpv's default.
    QString audioFile;
    // How long a network read may stall; also bounds how long play() can wait for a link to open.
    std::chrono::seconds networkTimeout{10};
    // How loudness is evened out: a gain (and a true-peak limiter) for a source whose loudness is known, a gentle
    // real-time normaliser for one whose loudness is not. The volume of setVolume() applies on top.
    LevellingSettings levelling;

    // DALVIRA_AUDIO_OUTPUT names the output driver, DALVIRA_AUDIO_FILE the pcm output file.
    static MpvAudioOptions fromEnvironment();
};

namespace detail {
class MpvSession;
} // namespace detail

// An audio player on libmpv. Each instance owns its own mpv handle, so two players in one process play
// side by side. mpv's events are handed to the main thread and delivered there.
//
// Guarantees beyond the port:
// - play() accepts http and https links, file links and existing local files; anything else is refused
//   with a PlaybackError before mpv sees it. A play that has not begun when a newer play or a stop arrives
//   throws PlaybackError. A link that never answers fails after the network time-out.
// - play() completes before the "playing" state is announced, so a caller may start listening for that
//   state right after play returns.
// - Position, duration and completion events of a media that was replaced or stopped are never delivered.
// - After dispose() (or destruction) nothing is delivered; later calls do nothing and play() throws.
class MpvAudioPlayer final : public AudioPlayer {
public:
    // Throws PlaybackError when mpv cannot be set up.
    explicit MpvAudioPlayer(const MpvAudioOptions &options = MpvAudioOptions::fromEnvironment());
    ~MpvAudioPlayer() override;
    MpvAudioPlayer(const MpvAudioPlayer &) = delete;
    MpvAudioPlayer &operator=(const MpvAudioPlayer &) = delete;

    QCoro::Task<void> play(MediaSource source, std::optional<Duration> start = std::nullopt) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> seek(Duration position) override;
    QCoro::Task<void> setVolume(double volume) override;
    void dispose() override;

    Stream<Duration> positionChanges() const override;
    Stream<Duration> durationChanges() const override;
    Stream<PlayerState> stateChanges() const override;
    Stream<bool> completions() const override;
    Stream<PlaybackError> failures() const override;

    // mpv's volume (0–100, cubic) for a linear volume; values outside 0.0–1.0 are clamped.
    static double mpvVolumeFor(double linear);
    // mpv's audio filter for a levelling (empty: none).
    static QByteArray audioFilterFor(const Levelling &levelling, const LevellingSettings &settings);
    // Whether the FFmpeg in this process has every filter of an "lavfi=[a=…,b=…]" chain. mpv refuses to load a file
    // whose filter cannot be built, so a chain it lacks would make every item fail: such a file plays as recorded.
    static bool hasFilters(const QByteArray &audioFilter);

private:
    std::shared_ptr<detail::MpvSession> _session;
};

class MpvAudioPlayerFactory final : public AudioPlayerFactory {
public:
    explicit MpvAudioPlayerFactory(MpvAudioOptions options = MpvAudioOptions::fromEnvironment());
    std::unique_ptr<AudioPlayer> create() override;

private:
    MpvAudioOptions _options;
};

} // namespace dalvira::audio
