# Tests against the local stand-ins of the hosted Firebase services (tests/peers): each runs inside
# tests/peers/with-peers.js, which starts the peers it names on free ports of 127.0.0.1 and stops them after.
#
# dalvira_add_peers_test(NAME name COMMAND exe [args...] PEERS auth,functions,database,firestore
#                        [LABELS ...] [TIMEOUT s] [MEDIA])
#   MEDIA: the functions answer with links under http://127.0.0.1:<port>/media (DALVIRA_TEST_MEDIA_BASE_URL),
#          where the test serves the files itself.
#
# A peer that cannot start because something is not installed (the Node packages, gcloud, Java) makes
# with-peers exit 77. That is a failure, unless DALVIRA_ALLOW_MISSING_PEERS is set (as a CMake variable, or
# in the environment when configuring): then those tests show as skipped.
find_program(DALVIRA_NODE NAMES node PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT DALVIRA_NODE)
  find_program(DALVIRA_NODE NAMES node)
endif()
if(NOT DEFINED DALVIRA_ALLOW_MISSING_PEERS AND DEFINED ENV{DALVIRA_ALLOW_MISSING_PEERS})
  set(DALVIRA_ALLOW_MISSING_PEERS "$ENV{DALVIRA_ALLOW_MISSING_PEERS}")
endif()
set(DALVIRA_PEERS_DIR ${CMAKE_CURRENT_LIST_DIR})
if(DALVIRA_ALLOW_MISSING_PEERS)
  message(STATUS "Peer tests: a peer that is not installed skips its tests (DALVIRA_ALLOW_MISSING_PEERS)")
else()
  message(STATUS "Peer tests: a peer that is not installed fails its tests")
endif()

function(dalvira_add_peers_test)
  cmake_parse_arguments(P "MEDIA" "NAME;PEERS;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set(media "")
  if(P_MEDIA)
    set(media --media-base-url "http://127.0.0.1:{port}/media")
  endif()
  add_test(NAME ${P_NAME}
    COMMAND ${DALVIRA_NODE} ${DALVIRA_PEERS_DIR}/with-peers.js --peers ${P_PEERS} --data ${CMAKE_BINARY_DIR}/peers
            ${media} -- ${P_COMMAND})
  # One peer set at a time: each starts a Java emulator and two Node servers, too much for two at once here.
  set_tests_properties(${P_NAME} PROPERTIES LABELS "peers;${P_LABELS}" TIMEOUT ${P_TIMEOUT}
    RESOURCE_LOCK dalvira_peers ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(DALVIRA_ALLOW_MISSING_PEERS)
    set_tests_properties(${P_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

add_executable(peers_smoke ${CMAKE_CURRENT_LIST_DIR}/test_peers_smoke.cpp)
target_link_libraries(peers_smoke PRIVATE dalvira_test_support)
dalvira_add_peers_test(NAME peers_smoke COMMAND $<TARGET_FILE:peers_smoke> PEERS auth,functions,database,firestore
  MEDIA)

# The database peer's wire protocol, checked with the official client and with raw frames.
dalvira_add_peers_test(NAME peers_database_protocol
  COMMAND ${DALVIRA_NODE} --test ${DALVIRA_PEERS_DIR}/database/server.test.js PEERS auth,database TIMEOUT 180)

# The whole hosted adapter (FirebaseCloudApp) through the contract of the cloud ports.
add_executable(peers_cloud_contract ${CMAKE_CURRENT_LIST_DIR}/test_peers_cloud_contract.cpp)
target_link_libraries(peers_cloud_contract PRIVATE dalvira_test_support dalvira_cloud_firebase)
dalvira_add_peers_test(NAME peers_cloud_contract COMMAND $<TARGET_FILE:peers_cloud_contract>
  PEERS auth,functions,database,firestore MEDIA TIMEOUT 600)

# Our adapters and the official clients on the same peers, both ways.
add_executable(peers_second_client ${CMAKE_CURRENT_LIST_DIR}/test_peers_second_client.cpp)
target_link_libraries(peers_second_client PRIVATE dalvira_test_support dalvira_cloud_firebase)
dalvira_add_peers_test(NAME peers_second_client COMMAND $<TARGET_FILE:peers_second_client>
  PEERS auth,database,firestore)

# A holder process killed with SIGKILL loses the branch to the next claimer.
add_executable(peers_claim_kill ${CMAKE_CURRENT_LIST_DIR}/test_peers_claim_kill.cpp)
target_link_libraries(peers_claim_kill PRIVATE dalvira_test_support dalvira_cloud_firebase)
add_dependencies(peers_claim_kill rtdb_claim_holder)
dalvira_add_peers_test(NAME peers_claim_kill COMMAND $<TARGET_FILE:peers_claim_kill> PEERS auth,database)
set_property(TEST peers_claim_kill APPEND PROPERTY ENVIRONMENT
  "DALVIRA_TEST_CLAIM_HOLDER=$<TARGET_FILE:rtdb_claim_holder>")
