# decode_block: a libFuzzer target when the compiler is clang, and in every
# build a replay of the checked-in corpus through a plain driver.
set(backupset_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(backupset_decode_replay
  ${backupset_fuzz_dir}/backupset_decode_fuzz.cpp
  ${backupset_fuzz_dir}/corpus_replay.cpp)
target_link_libraries(backupset_decode_replay PRIVATE backupset plain_decoder)
add_test(NAME backupset_decode_fuzz_replay
  COMMAND backupset_decode_replay ${backupset_fuzz_dir}/backupset_decode_corpus)
set_tests_properties(backupset_decode_fuzz_replay PROPERTIES LABELS unit)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(backupset_decode_fuzzer
    ${backupset_fuzz_dir}/backupset_decode_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/unstow/backupset/decode_block.cpp)
  get_target_property(backupset_includes backupset INCLUDE_DIRECTORIES)
  target_include_directories(backupset_decode_fuzzer PRIVATE ${backupset_includes})
  target_link_libraries(backupset_decode_fuzzer PRIVATE plain_decoder le)
  target_compile_options(backupset_decode_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(backupset_decode_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
