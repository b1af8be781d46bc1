# The headless player and the window as whole programs on a copy of the demo backend, with libmpv's null output.
dalvira_add_test(NAME e2e_headless SOURCES test_headless.cpp LABEL e2e TIMEOUT 400
  ENV DALVIRA_BIN=${CMAKE_BINARY_DIR}/bin DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots)
add_dependencies(e2e_headless Dalvira dalvira-cloud)
