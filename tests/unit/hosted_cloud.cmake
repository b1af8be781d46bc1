# The hosted backend's HTTP clients (Authentication, callable functions) against a local HTTP server, and the
# host's choice of backend.
dalvira_add_test(NAME unit_firebase_auth SOURCES test_firebase_auth.cpp hosted_http_support.h LABEL unit
  LIBS dalvira_cloud_firebase)
dalvira_add_test(NAME unit_firebase_functions SOURCES test_firebase_functions.cpp hosted_http_support.h LABEL unit
  LIBS dalvira_cloud_firebase)
dalvira_add_test(NAME unit_backend_choice
  SOURCES test_backend_choice.cpp ${PROJECT_SOURCE_DIR}/host/backend_choice.cpp ${PROJECT_SOURCE_DIR}/host/backend_choice.h
  LABEL unit)
