# Bad documents written with the admin tool and a computer west of UTC, against the headless player.
dalvira_add_test(NAME e2e_bad_documents SOURCES test_bad_documents.cpp LABEL e2e TIMEOUT 400
  ENV DALVIRA_BIN=${CMAKE_BINARY_DIR}/bin)
add_dependencies(e2e_bad_documents Dalvira dalvira-cloud)
