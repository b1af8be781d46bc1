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
