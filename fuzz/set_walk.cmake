# Whole sets of several extents restored into a FAT16 volume in memory as
# unstow restores them: a libFuzzer target when the compiler is clang, and in
# every build a replay of the checked-in corpus (made by set_walk_seeds.sh and
# the fuzzer's finds).
set(set_walk_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(set_walk_replay
  ${set_walk_fuzz_dir}/set_walk_fuzz.cpp
  ${set_walk_fuzz_dir}/catalog_walk_check.cpp
  ${set_walk_fuzz_dir}/corpus_replay.cpp)
target_link_libraries(set_walk_replay PRIVATE session fake_dos)
add_test(NAME set_walk_fuzz_replay
  COMMAND set_walk_replay ${set_walk_fuzz_dir}/set_walk_corpus)
set_tests_properties(set_walk_fuzz_replay PROPERTIES LABELS unit TIMEOUT 300)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The catalog walk target's list of sources built with the fuzzer's coverage.
  add_executable(set_walk_fuzzer
    ${set_walk_fuzz_dir}/set_walk_fuzz.cpp
    ${set_walk_fuzz_dir}/catalog_walk_check.cpp
    ${catalog_walk_fuzzed_sources})
  target_include_directories(set_walk_fuzzer PRIVATE ${catalog_walk_fuzzed_includes})
  target_link_libraries(set_walk_fuzzer PRIVATE le cp437 fake_dos fatal blockdev)
  target_compile_options(set_walk_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)
  target_link_options(set_walk_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()

unstow_add_test(set_walk_mutations_test
  SOURCES ${set_walk_fuzz_dir}/set_walk_mutations_test.cpp ${set_walk_fuzz_dir}/set_walk_fuzz.cpp
    ${set_walk_fuzz_dir}/catalog_walk_check.cpp
  LIBS session fake_dos testsupport)
target_compile_definitions(set_walk_mutations_test PRIVATE
  SET_WALK_CORPUS="${set_walk_fuzz_dir}/set_walk_corpus")
