# The embedded cloud backend over real SQLite files, within one process and across processes.
dalvira_add_test(NAME integration_local_cloud SOURCES test_local_cloud.cpp LABEL integration)

# A second player process for the tests across processes.
add_executable(cloud_peer cloud_peer.cpp)
target_link_libraries(cloud_peer PRIVATE dalvira_test_support)
dalvira_add_test(NAME integration_local_cloud_processes SOURCES test_local_cloud_processes.cpp LABEL integration
  TIMEOUT 180)
add_dependencies(integration_local_cloud_processes cloud_peer dalvira-cloud)

# The admin tool: demo data through the record readers, edits, presence, export/import.
dalvira_add_test(NAME integration_dalvira_cloud_tool SOURCES test_dalvira_cloud_tool.cpp LABEL integration
  TIMEOUT 600)
add_dependencies(integration_dalvira_cloud_tool dalvira-cloud)
