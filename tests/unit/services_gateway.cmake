# The gateway reads the backend's clock (UTC+03:00) whatever the computer's zone: it runs in the backend's own
# zone, in one of UTC+01:00 all year, in one west of UTC with daylight saving, and in one east of the backend.
dalvira_add_test(NAME unit_firebase_audio_source SOURCES test_firebase_audio_source.cpp LABEL unit
  ENV TZ=Europe/Istanbul)
foreach(zone IN ITEMS Africa/Lagos America/New_York Asia/Tokyo)
  string(REPLACE "/" "_" tag ${zone})
  add_test(NAME unit_firebase_audio_source_${tag} COMMAND unit_firebase_audio_source)
  set_tests_properties(unit_firebase_audio_source_${tag} PROPERTIES LABELS unit TIMEOUT 120
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=${zone}")
endforeach()
