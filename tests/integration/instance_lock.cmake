# The lock that keeps a second copy of the player from playing, between processes on real files.
dalvira_add_test(NAME integration_instance_lock SOURCES test_instance_lock.cpp LABEL integration)
