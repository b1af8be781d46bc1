# The hosted document store's parts that need no server (values, targets, the snapshot file).
dalvira_add_test(NAME unit_firestore_parts SOURCES test_firestore_parts.cpp LABEL unit
  LIBS dalvira_firestore_headers Qt6::Sql)
