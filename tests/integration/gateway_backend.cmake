# The cloud gateway and the branch registration over the embedded backend, with the demo data.
dalvira_add_test(NAME integration_gateway_registration SOURCES test_gateway_registration.cpp LABEL integration
  TIMEOUT 180 LIBS dalvira_cloud_demo)
dalvira_add_test(NAME integration_gateway_playback SOURCES test_gateway_playback.cpp LABEL integration
  TIMEOUT 180 LIBS dalvira_cloud_demo)
