# The performance report (bench/perf_report.sh): the bare window beside Dalvira, the start-up timer, and the
# plan change seen by the running engine.
add_executable(bare_window bare_window.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets)
# The start-up marks' header only (core/startup_marks.h): the yardstick links none of the project's libraries.
target_include_directories(bare_window PRIVATE ${PROJECT_SOURCE_DIR})
add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE dalvira_bench_support)
add_executable(plan_change_bench plan_change_bench.cpp)
target_link_libraries(plan_change_bench PRIVATE dalvira_bench_support)
