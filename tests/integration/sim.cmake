# A simulated week of the whole application on virtual time, under seeded faults: seeds 1 to 20, in four CTest
# entries of five seeds so that they run side by side. One seed alone:
#   DALVIRA_SIM_SEED=7 [DALVIRA_SIM_TRACE=1] QT_QPA_PLATFORM=offscreen TZ=Europe/Istanbul build/bin/integration_simulated_week
add_executable(integration_simulated_week test_simulated_week.cpp)
target_link_libraries(integration_simulated_week PRIVATE dalvira_test_support)
foreach(part RANGE 1 4)
  math(EXPR first "(${part} - 1) * 5 + 1")
  math(EXPR last "${part} * 5")
  set(rows)
  foreach(seed RANGE ${first} ${last})
    list(APPEND rows week:${seed})
  endforeach()
  add_test(NAME integration_simulated_week_${part} COMMAND integration_simulated_week ${rows})
  set_tests_properties(integration_simulated_week_${part} PROPERTIES LABELS "sim;integration" TIMEOUT 600
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
endforeach()
# A day and a night with the connection cut for six hours in seeded stretches: seeds 1 to 5. One seed alone:
#   DALVIRA_DAY_SEED=3 [DALVIRA_SIM_TRACE=1] QT_QPA_PLATFORM=offscreen TZ=Europe/Istanbul build/bin/integration_simulated_day
dalvira_add_test(NAME integration_simulated_day SOURCES test_simulated_day.cpp LABEL "sim;integration"
  ENV TZ=Europe/Istanbul TIMEOUT 600)
# A morning of one branch recorded in the proof-of-play log: exactly the rows its plan, its faults and its staff imply.
dalvira_add_test(NAME integration_play_log_day SOURCES test_play_log_day.cpp LABEL "sim;integration"
  ENV TZ=Europe/Istanbul)
