# How close to the plan the real engine lands when it joins the live programme (local files and HTTP).
add_executable(join_error_bench join_error_bench.cpp)
target_link_libraries(join_error_bench PRIVATE dalvira_bench_support dalvira_cloud_demo dalvira_audio_mpv)
