#pragma once

#include "core/loudness.h"
#include "core/ports/audio_player.h"
#include "core/ports/loudness_meter.h"

#include <QString>

#include <memory>
#include <optional>

namespace dalvira::audio {

// Makes the players of an audio library that is opened only when a player first plays: libmpv and its decoders
// stay out of a process (and off the way to the window's first frame) until something is to be heard. The library
// exports `dalvira_audio_mpv_factory`, which returns a new AudioPlayerFactory for the levelling settings it is given,
// and `dalvira_audio_mpv_loudness_meter`, which returns a new LoudnessMeter.
//
// Each player made here stands in for one of the library's: its first play() opens the library (once per
// factory) and makes the real player, which it forwards to from then on, events included. Before that, stop,
// pause and resume do nothing (nothing plays), a seek fails as on a player with no media, and a volume is kept
// for the real player.
//
// When the library cannot be opened, or lacks that function, play() throws a PlaybackError of cause `output`
// (nothing is wrong with the item, so it is not skipped) saying so in Turkish; the other calls do nothing. The
// library is opened at most once and stays loaded for the rest of the process, since the players' code is in it.
class LazyAudioPlayerFactory final : public AudioPlayerFactory {
public:
    // The libmpv adapter's library, beside the platform library (the build tree and an installed tree alike).
    static QString defaultLibraryPath();

    explicit LazyAudioPlayerFactory(QString libraryPath = defaultLibraryPath(), LevellingSettings levelling = {});
    ~LazyAudioPlayerFactory() override;

    std::unique_ptr<AudioPlayer> create() override;
    // A loudness meter of the same library, opened on its first measurement (not before: measuring needs the
    // decoders). When the library cannot be used, measure() throws MeasurementError.
    std::unique_ptr<LoudnessMeter> createMeter();

    // Whether the library has been opened (successfully or not).
    bool attempted() const;
    // Why the library could not be used, once an attempt failed.
    std::optional<QString> loadError() const;

    class Library;

private:
    std::shared_ptr<Library> _library;
};

} // namespace dalvira::audio
