# The gateway runs in a zone of UTC+01:00 all year, so that the backend's wall clock differs from local time.
dalvira_add_test(NAME unit_firebase_audio_source SOURCES test_firebase_audio_source.cpp LABEL unit ENV TZ=Africa/Lagos)
set_tests_properties(unit_firebase_audio_source PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Africa/Lagos")
