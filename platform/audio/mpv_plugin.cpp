// The entry points of the libmpv audio library, which the program opens only when it makes its first player (or
// measures its first file), so that libmpv, FFmpeg and their decoders are not loaded before the window's first
// frame nor by the admin tool.
#include "platform/audio/ffmpeg_loudness_meter.h"
#include "platform/audio/mpv_audio_player.h"

#include <QtGlobal>

#include <malloc.h>

#include <mutex>

namespace {

// glibc raises its mmap threshold (and with it the trim threshold, to twice as much) each time a large block it had
// mapped is freed. libmpv allocates a buffer of 10 MB for each file it opens and FFmpeg's decoders and filters
// blocks of hundreds of kB; after the first file these would come from the threads' heaps, where freeing them
// leaves the pages resident, heap by heap, for the rest of the run (14-18 MB more at the peak of a 90 s headless run).
// Fixing both thresholds at glibc's own starting values keeps large blocks in their own mappings, returned when
// freed. The process is then a player that runs for days: the few more mmap calls a file costs do not show.
void keepLargeBlocksOutOfTheHeaps() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    });
}

} // namespace

extern "C" Q_DECL_EXPORT dalvira::audio::AudioPlayerFactory *
dalvira_audio_mpv_factory(const dalvira::audio::LevellingSettings *levelling) {
    keepLargeBlocksOutOfTheHeaps();
    auto options = dalvira::audio::MpvAudioOptions::fromEnvironment();
    if (levelling != nullptr)
        options.levelling = *levelling;
    return new dalvira::audio::MpvAudioPlayerFactory(options);
}

extern "C" Q_DECL_EXPORT dalvira::audio::LoudnessMeter *dalvira_audio_mpv_loudness_meter() {
    keepLargeBlocksOutOfTheHeaps();
    return new dalvira::audio::FfmpegLoudnessMeter();
}
