dalvira_add_test(NAME unit_player_vm SOURCES test_player_vm.cpp LABEL unit)
set_tests_properties(unit_player_vm PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
dalvira_add_test(NAME unit_engine_parts SOURCES test_engine_parts.cpp LABEL unit)
set_tests_properties(unit_engine_parts PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=America/New_York")
