# The hosted backend's library opened as the program opens it (host/hosted_cloud), and one that cannot be used.
dalvira_add_test(NAME integration_hosted_cloud_library
  SOURCES test_hosted_cloud_library.cpp ${PROJECT_SOURCE_DIR}/host/hosted_cloud.cpp
          ${PROJECT_SOURCE_DIR}/host/hosted_cloud.h
  LABEL integration)
add_dependencies(integration_hosted_cloud_library dalvira_cloud_firebase)
