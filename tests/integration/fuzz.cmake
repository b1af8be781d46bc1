# Fuzz targets of every reader of outside input (tests/fuzz). Under the normal compiler they run as replays
# of their seed corpus plus deterministic mutations (label fuzz); with -DDALVIRA_FUZZ=ON under clang each
# target is also built as a libFuzzer executable fuzz_<target> (docs/fuzzing.md).
set(DALVIRA_FUZZ_TARGETS
    playlist_media_item playlist_entry playlist plan_playlist_ref scheduled_playlist plan_announcement_ref
    scheduled_announcement plan venue duration integer versions stored_venue import cloud_document)
set(_fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)

add_executable(dalvira_fuzz_replay ${_fuzz_dir}/replay_main.cpp ${_fuzz_dir}/fuzz_targets.cpp)
target_link_libraries(dalvira_fuzz_replay PRIVATE dalvira_test_support)
foreach(t IN LISTS DALVIRA_FUZZ_TARGETS)
  add_test(NAME fuzz_replay_${t} COMMAND dalvira_fuzz_replay ${t} ${_fuzz_dir}/corpus/${t} 3000)
  set_tests_properties(fuzz_replay_${t} PROPERTIES LABELS fuzz TIMEOUT 300
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Istanbul")
endforeach()

if(DALVIRA_FUZZ)
  foreach(t IN LISTS DALVIRA_FUZZ_TARGETS)
    add_executable(fuzz_${t} ${_fuzz_dir}/libfuzzer_main.cpp ${_fuzz_dir}/fuzz_targets.cpp)
    target_compile_definitions(fuzz_${t} PRIVATE DALVIRA_FUZZ_TARGET="${t}")
    target_link_libraries(fuzz_${t} PRIVATE dalvira_test_support)
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
