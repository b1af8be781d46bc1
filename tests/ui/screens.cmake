# Screens and dialogs offscreen, driven with QTest; each test saves screenshots under the build tree.
dalvira_add_test(NAME ui_screens SOURCES test_screens.cpp LABEL ui
  ENV DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots)
dalvira_add_test(NAME ui_player_page SOURCES test_player_page.cpp LABEL ui
  ENV DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots TZ=Europe/Istanbul)
dalvira_add_test(NAME ui_app SOURCES test_app.cpp LABEL ui
  ENV DALVIRA_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots TZ=Europe/Istanbul)
