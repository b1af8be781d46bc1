# The in-memory cloud backend that gateway and view-model tests run on.
dalvira_add_test(NAME unit_fake_cloud SOURCES test_fake_cloud.cpp LABEL unit)
# The same in-memory backend held to the contract of the cloud ports that the embedded backend meets.
dalvira_add_test(NAME unit_fake_cloud_contract SOURCES test_fake_cloud_contract.cpp LABEL unit)
