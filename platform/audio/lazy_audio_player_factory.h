#pragma once

#include "core/ports/audio_player.h"

#include <QString>

#include <memory>
#include <optional>

namespace dalvira::audio {

// Makes the players of an audio library that is opened only when the first player is asked for: libmpv and its
// decoders stay out of a process until it plays. The library exports `dalvira_audio_mpv_factory`, which returns
// a new AudioPlayerFactory.
//
// When the library cannot be opened, or lacks that function, every player made reports it: play() throws a
// PlaybackError of cause `output` (nothing is wrong with the item, so it is not skipped), the other calls do
// nothing. The library is opened once; it stays loaded for the rest of the process, since the players' code is in
// it.
class LazyAudioPlayerFactory final : public AudioPlayerFactory {
public:
    // The libmpv adapter's library, beside the platform library (the build tree and an installed tree alike).
    static QString defaultLibraryPath();

    explicit LazyAudioPlayerFactory(QString libraryPath = defaultLibraryPath());
    ~LazyAudioPlayerFactory() override;

    std::unique_ptr<AudioPlayer> create() override;

    // Why the library could not be used, once an attempt failed.
    std::optional<QString> loadError() const { return _loadError; }

private:
    void _load();

    QString _libraryPath;
    bool _attempted = false;
    std::unique_ptr<AudioPlayerFactory> _loaded;
    std::optional<QString> _loadError;
};

} // namespace dalvira::audio
