# Platform service adapters against real peers: a time server on 127.0.0.1, a private D-Bus session, the desktop.
dalvira_add_test(NAME integration_sntp_client SOURCES test_sntp_client.cpp LABEL integration)

# The keep-awake talks to a screen saver on a private session bus: the test runs inside dbus-run-session,
# and once more with the session bus address pointing nowhere.
find_program(DALVIRA_DBUS_RUN_SESSION dbus-run-session REQUIRED)
add_executable(integration_dbus_keep_awake test_dbus_keep_awake.cpp)
target_link_libraries(integration_dbus_keep_awake PRIVATE dalvira_test_support)
add_test(NAME integration_dbus_keep_awake
  COMMAND ${DALVIRA_DBUS_RUN_SESSION} -- $<TARGET_FILE:integration_dbus_keep_awake>)
add_test(NAME integration_dbus_keep_awake_no_bus COMMAND integration_dbus_keep_awake withoutASessionBus)
set_tests_properties(integration_dbus_keep_awake integration_dbus_keep_awake_no_bus PROPERTIES
  LABELS integration TIMEOUT 120)
set_tests_properties(integration_dbus_keep_awake PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set_tests_properties(integration_dbus_keep_awake_no_bus PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/dalvira-test-bus;DALVIRA_TEST_NO_SESSION_BUS=1")

dalvira_add_test(NAME integration_desktop_services SOURCES test_desktop_services.cpp LABEL integration)
