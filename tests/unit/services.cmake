dalvira_add_test(NAME unit_service_fakes SOURCES test_service_fakes.cpp LABEL unit)
