# The embedded cloud backend over real SQLite files, within one process and across processes.
dalvira_add_test(NAME integration_local_cloud SOURCES test_local_cloud.cpp LABEL integration)
