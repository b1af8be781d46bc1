# The in-memory cloud backend that gateway and view-model tests run on.
dalvira_add_test(NAME unit_fake_cloud SOURCES test_fake_cloud.cpp LABEL unit)
