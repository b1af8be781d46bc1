# The hosted Realtime Database's own parts: the local tree, the hash, the wire messages and frames, the back-off.
dalvira_add_test(NAME unit_realtime_database_parts SOURCES test_realtime_database_parts.cpp LABEL unit
  LIBS dalvira_cloud_firebase)
