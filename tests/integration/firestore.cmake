# The hosted document store against Google's Firestore emulator (started by the test itself, or the one that
# FIRESTORE_EMULATOR_HOST names): real gRPC, a TCP relay for cut connections, the snapshot file on disk.
dalvira_add_test(NAME integration_firestore SOURCES test_firestore_document_store.cpp LABEL integration
  TIMEOUT 500 LIBS dalvira_cloud_firebase)
