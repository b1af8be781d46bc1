# The callable-function round trip through the hosted adapters, against the local peers when they run.
add_executable(callable_bench callable_bench.cpp)
target_link_libraries(callable_bench PRIVATE dalvira_bench_support dalvira_cloud_firebase)
