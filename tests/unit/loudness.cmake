# The loudness levelling rules: gains, their limits, the announcements' offset and the setting that turns it off.
dalvira_add_test(NAME unit_loudness SOURCES test_loudness.cpp LABEL unit)
