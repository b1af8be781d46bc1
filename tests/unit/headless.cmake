# The player without a window.
dalvira_add_test(NAME unit_headless_player SOURCES test_headless_player.cpp LABEL unit
  ENV TZ=Europe/Istanbul)
