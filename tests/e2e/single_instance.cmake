# One playing copy per computer and the reports to systemd, with the real programs.
dalvira_add_test(NAME e2e_single_instance SOURCES test_single_instance.cpp LABEL e2e TIMEOUT 400
  ENV DALVIRA_BIN=${CMAKE_BINARY_DIR}/bin)
add_dependencies(e2e_single_instance Dalvira dalvira-cloud)
