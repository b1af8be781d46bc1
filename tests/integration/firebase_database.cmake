# The hosted Realtime Database client against a scripted WebSocket server on 127.0.0.1.
dalvira_add_test(NAME integration_firebase_realtime_database SOURCES test_firebase_realtime_database.cpp
  LABEL integration)
