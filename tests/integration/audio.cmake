# The libmpv audio player against generated media, local files and a Range-capable HTTP server on 127.0.0.1.
dalvira_add_test(NAME integration_mpv_audio_player SOURCES test_mpv_audio_player.cpp LABEL integration
  ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300)
# The same player held to the contract of the audio player port that the scripted player of the unit tests meets.
dalvira_add_test(NAME integration_mpv_audio_player_contract SOURCES test_mpv_audio_player_contract.cpp
  LABEL integration ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300)
