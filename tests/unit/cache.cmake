# The in-memory download cache and preferences store used by other modules' tests.
dalvira_add_test(NAME unit_cache_prefs_fakes SOURCES test_cache_prefs_fakes.cpp LABEL unit)
