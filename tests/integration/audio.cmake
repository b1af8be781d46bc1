# The libmpv audio player against generated media, local files and a Range-capable HTTP server on 127.0.0.1.
dalvira_add_test(NAME integration_mpv_audio_player SOURCES test_mpv_audio_player.cpp LABEL integration
  ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300)
