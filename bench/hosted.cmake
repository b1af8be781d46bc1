# Start to first sound of the player built for the local peers (run inside tests/peers/with-peers.js).
add_executable(hosted_start_bench hosted_start_bench.cpp)
target_link_libraries(hosted_start_bench PRIVATE dalvira_bench_support)
add_dependencies(hosted_start_bench Dalvira-peers dalvira-cloud)
