# Start-up latency of the libmpv audio player and its memory use beside the mpv program (bench/audio_memory.sh).
add_executable(audio_player_bench audio_player_bench.cpp)
target_link_libraries(audio_player_bench PRIVATE dalvira_test_support dalvira_audio_mpv)
