# The help loader and the answer layout: a libFuzzer target when the compiler
# is clang, and in every build a replay of the checked-in corpus through the
# plain driver. Undefined behaviour stops the fuzzer as it stops the tests.
set(krvhlp_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(krvhlp_help_replay
  ${krvhlp_fuzz_dir}/krvhlp_help_fuzz.cpp
  ${krvhlp_fuzz_dir}/corpus_replay.cpp)
target_link_libraries(krvhlp_help_replay PRIVATE krvhlp_data le)
add_test(NAME krvhlp_help_fuzz_replay
  COMMAND krvhlp_help_replay ${krvhlp_fuzz_dir}/krvhlp_help_corpus)
set_tests_properties(krvhlp_help_fuzz_replay PROPERTIES LABELS unit TIMEOUT 120)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(krvhlp_help_fuzzer
    ${krvhlp_fuzz_dir}/krvhlp_help_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/krvhlp/help_data.cpp
    ${PROJECT_SOURCE_DIR}/krvhlp/answer_layout.cpp)
  get_target_property(krvhlp_data_includes krvhlp_data INCLUDE_DIRECTORIES)
  target_include_directories(krvhlp_help_fuzzer PRIVATE ${krvhlp_data_includes})
  target_link_libraries(krvhlp_help_fuzzer PRIVATE le)
  target_compile_options(krvhlp_help_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)
  target_link_options(krvhlp_help_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
