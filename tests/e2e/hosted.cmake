# The player built for a hosted project whose services are the local stand-ins that with-peers.js starts
# (project demo-dalvira; the emulators take any API key), and the whole program on them.
dalvira_add_player(NAME Dalvira-peers PROJECT_ID demo-dalvira API_KEY demo-api-key APP_ID 1:0:web:demo
  FUNCTIONS_REGION us-central1)
add_executable(e2e_hosted test_hosted.cpp)
target_link_libraries(e2e_hosted PRIVATE dalvira_test_support)
add_dependencies(e2e_hosted Dalvira-peers dalvira-cloud)
dalvira_add_peers_test(NAME e2e_hosted COMMAND $<TARGET_FILE:e2e_hosted> PEERS auth,functions,database,firestore
  LABELS e2e TIMEOUT 900 MEDIA)
set_property(TEST e2e_hosted APPEND PROPERTY ENVIRONMENT
  DALVIRA_BIN=${CMAKE_BINARY_DIR}/bin DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots)
