# The Dalvira program's own dialog (host/), offscreen.
dalvira_add_test(NAME ui_already_running_dialog
  SOURCES test_already_running_dialog.cpp ${PROJECT_SOURCE_DIR}/host/already_running.cpp
          ${PROJECT_SOURCE_DIR}/host/already_running.h
  LABEL ui ENV DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots)
