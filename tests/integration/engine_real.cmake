# The engine with real parts: libmpv, the system clock, the embedded backend with the demo day and its media.
dalvira_add_test(NAME integration_engine_real_player SOURCES test_engine_real_player.cpp LABEL integration
  ENV DALVIRA_AUDIO_OUTPUT=null TZ=Asia/Tokyo TIMEOUT 180 LIBS dalvira_cloud_demo dalvira_audio_mpv)
