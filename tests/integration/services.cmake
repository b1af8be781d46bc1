# Platform service adapters against real peers: a time server on 127.0.0.1, a private D-Bus session, the desktop.
dalvira_add_test(NAME integration_sntp_client SOURCES test_sntp_client.cpp LABEL integration)
