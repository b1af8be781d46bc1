# The libmpv audio player against generated media, local files and a Range-capable HTTP server on 127.0.0.1.
dalvira_add_test(NAME integration_mpv_audio_player SOURCES test_mpv_audio_player.cpp LABEL integration
  ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300 LIBS dalvira_audio_mpv)
# The same player held to the contract of the audio player port that the scripted player of the unit tests meets.
dalvira_add_test(NAME integration_mpv_audio_player_contract SOURCES test_mpv_audio_player_contract.cpp
  LABEL integration ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300 LIBS dalvira_audio_mpv)
# The contract again, for the players of the program: opened through LazyAudioPlayerFactory, not linked.
dalvira_add_test(NAME integration_lazy_audio_player_contract SOURCES test_mpv_audio_player_contract.cpp
  LABEL integration ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 300)
target_compile_definitions(integration_lazy_audio_player_contract PRIVATE DALVIRA_CONTRACT_THROUGH_LIBRARY)
add_dependencies(integration_lazy_audio_player_contract dalvira_audio_mpv)
# The libmpv adapter's library opened when a player first plays, and a library that cannot be opened.
dalvira_add_test(NAME integration_lazy_audio_player_factory SOURCES test_lazy_audio_player_factory.cpp
  LABEL integration ENV DALVIRA_AUDIO_OUTPUT=null TIMEOUT 120)
add_dependencies(integration_lazy_audio_player_factory dalvira_audio_mpv)
# The loudness meter of the libmpv adapter's library on its thread: files measured one after another, and closing it.
dalvira_add_test(NAME integration_ffmpeg_loudness_meter SOURCES test_ffmpeg_loudness_meter.cpp LABEL integration
  TIMEOUT 120 LIBS dalvira_audio_mpv)
