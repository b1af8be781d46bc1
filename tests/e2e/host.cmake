# The Dalvira program itself, started as a process on the embedded backend.
dalvira_add_test(NAME e2e_host SOURCES test_host.cpp LABEL e2e TIMEOUT 120
  ENV DALVIRA_BIN=${CMAKE_BINARY_DIR}/bin DALVIRA_BUILD_PROJECT=${DALVIRA_FIREBASE_PROJECT_ID})
add_dependencies(e2e_host Dalvira dalvira-cloud)
