# What the Dalvira program tells systemd, received on a real unix datagram socket.
dalvira_add_test(NAME integration_systemd_notifier SOURCES test_systemd_notifier.cpp LABEL integration)
