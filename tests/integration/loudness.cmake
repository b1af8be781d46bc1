# Even loudness end to end: generated tracks and an announcement saved by the real cache, measured by the audio
# library's meter, played by the libmpv player into a PCM file and checked with FFmpeg's own meter (ffmpeg, sox,
# espeak-ng from the system).
dalvira_add_test(NAME integration_loudness SOURCES test_loudness_levelling.cpp LABEL integration TIMEOUT 300
  LIBS dalvira_audio_mpv)
