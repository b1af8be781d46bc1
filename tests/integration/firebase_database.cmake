# The hosted Realtime Database client against a scripted WebSocket server on 127.0.0.1.
dalvira_add_test(NAME integration_firebase_realtime_database SOURCES test_firebase_realtime_database.cpp
  LABEL integration LIBS dalvira_test_support_firebase)

# A player that claims a branch over the hosted database and waits to be killed (for the tests against the peers).
add_executable(rtdb_claim_holder rtdb_claim_holder.cpp)
target_link_libraries(rtdb_claim_holder PRIVATE dalvira_test_support dalvira_cloud_firebase)
