// The entry point of the libmpv audio library, which the program opens only when it makes its first player, so
// that libmpv and its decoders are not loaded before the window's first frame nor by the admin tool.
#include "platform/audio/mpv_audio_player.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT dalvira::audio::AudioPlayerFactory *dalvira_audio_mpv_factory() {
    return new dalvira::audio::MpvAudioPlayerFactory();
}
