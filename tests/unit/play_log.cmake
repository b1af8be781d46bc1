# The proof-of-play log's SQLite adapter and its report, on real files; dates by the backend's zone.
dalvira_add_test(NAME unit_play_log SOURCES test_play_log.cpp LABEL unit ENV TZ=Europe/Istanbul)
