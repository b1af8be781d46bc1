# The performance report (bench/perf_report.sh): the bare window beside Dalvira, the start-up timer, and the
# plan change seen by the running engine.
add_executable(bare_window bare_window.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets)
add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE dalvira_bench_support)
add_executable(plan_change_bench plan_change_bench.cpp)
target_link_libraries(plan_change_bench PRIVATE dalvira_bench_support)
