dalvira_add_test(NAME unit_venue_vm SOURCES test_venue_vm.cpp LABEL unit)
dalvira_add_test(NAME unit_music_vm SOURCES test_music_vm.cpp LABEL unit)
set_tests_properties(unit_music_vm PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
dalvira_add_test(NAME unit_app_updates SOURCES test_app_updates.cpp LABEL unit)
