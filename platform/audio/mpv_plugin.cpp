// The entry points of the libmpv audio library, which the program opens only when it makes its first player (or
// measures its first file), so that libmpv, FFmpeg and their decoders are not loaded before the window's first
// frame nor by the admin tool.
#include "platform/audio/ffmpeg_loudness_meter.h"
#include "platform/audio/mpv_audio_player.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT dalvira::audio::AudioPlayerFactory *
dalvira_audio_mpv_factory(const dalvira::audio::LevellingSettings *levelling) {
    auto options = dalvira::audio::MpvAudioOptions::fromEnvironment();
    if (levelling != nullptr)
        options.levelling = *levelling;
    return new dalvira::audio::MpvAudioPlayerFactory(options);
}

extern "C" Q_DECL_EXPORT dalvira::audio::LoudnessMeter *dalvira_audio_mpv_loudness_meter() {
    return new dalvira::audio::FfmpegLoudnessMeter();
}
