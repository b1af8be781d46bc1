dalvira_add_test(NAME unit_venue_vm SOURCES test_venue_vm.cpp LABEL unit)
# The day schedule follows the backend's date whatever the computer's zone: the backend's own, one west of UTC
# with daylight saving, one east of the backend.
dalvira_add_test(NAME unit_music_vm SOURCES test_music_vm.cpp LABEL unit ENV TZ=Europe/Istanbul)
foreach(zone IN ITEMS America/New_York Asia/Tokyo)
  string(REPLACE "/" "_" tag ${zone})
  add_test(NAME unit_music_vm_${tag} COMMAND unit_music_vm)
  set_tests_properties(unit_music_vm_${tag} PROPERTIES LABELS unit TIMEOUT 120
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=${zone}")
endforeach()
dalvira_add_test(NAME unit_app_updates SOURCES test_app_updates.cpp LABEL unit)
dalvira_add_test(NAME unit_player_session SOURCES test_player_session.cpp LABEL unit)
set_tests_properties(unit_player_session PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
# A shop without internet: media saved ahead of their turn, keys that name the file, a saved item standing in for
# one that cannot be had, the branch held across a cut connection.
dalvira_add_test(NAME unit_offline SOURCES test_offline.cpp LABEL unit ENV TZ=Europe/Istanbul)
