# A simulated week of the whole application on virtual time, under seeded faults (20 seeds).
dalvira_add_test(NAME integration_simulated_week SOURCES test_simulated_week.cpp LABEL sim TIMEOUT 600)
set_tests_properties(integration_simulated_week PROPERTIES LABELS "sim;integration"
                     ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
