# Download cache, preferences store and the HTTP server fixture they are tested against.
dalvira_add_test(NAME integration_http_test_server SOURCES test_http_test_server.cpp LABEL integration)
dalvira_add_test(NAME integration_file_download_cache SOURCES test_file_download_cache.cpp LABEL integration
  LIBS Qt6::Sql)
dalvira_add_test(NAME integration_deferred_download_cache SOURCES test_deferred_download_cache.cpp
  LABEL integration)
dalvira_add_test(NAME integration_settings_preferences_store SOURCES test_settings_preferences_store.cpp
  LABEL integration)
