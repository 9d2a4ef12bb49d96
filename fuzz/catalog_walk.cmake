# The catalog walk into a FAT16 volume in memory: a libFuzzer target when the
# compiler is clang, and in every build a replay of the checked-in corpus that
# also has fsck.fat judge each volume. Undefined behaviour stops the fuzzer as
# it stops the tests.
set(catalog_walk_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(catalog_walk_replay
  ${catalog_walk_fuzz_dir}/catalog_walk_fuzz.cpp
  ${catalog_walk_fuzz_dir}/catalog_walk_check.cpp
  ${catalog_walk_fuzz_dir}/catalog_walk_replay.cpp)
target_link_libraries(catalog_walk_replay PRIVATE session fake_dos testsupport)
add_test(NAME catalog_walk_fuzz_replay
  COMMAND catalog_walk_replay ${catalog_walk_fuzz_dir}/catalog_walk_corpus)
set_tests_properties(catalog_walk_fuzz_replay PROPERTIES LABELS unit TIMEOUT 300
  ENVIRONMENT "PATH=$ENV{PATH}:/usr/sbin:/sbin")

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The walk and everything it calls below it are built into the target with
  # the fuzzer's coverage; the platform libraries are linked as they are.
  set(catalog_walk_fuzzed_sources)
  foreach(lib session catalog_walk backupset fatvol catalog_entry)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(s IN LISTS lib_sources)
      if(IS_ABSOLUTE ${s})
        list(APPEND catalog_walk_fuzzed_sources ${s})
      else()
        list(APPEND catalog_walk_fuzzed_sources ${lib_dir}/${s})
      endif()
    endforeach()
    get_target_property(lib_includes ${lib} INCLUDE_DIRECTORIES)
    list(APPEND catalog_walk_fuzzed_includes ${lib_includes})
  endforeach()
  add_executable(catalog_walk_fuzzer
    ${catalog_walk_fuzz_dir}/catalog_walk_fuzz.cpp
    ${catalog_walk_fuzz_dir}/catalog_walk_check.cpp
    ${catalog_walk_fuzzed_sources})
  target_include_directories(catalog_walk_fuzzer PRIVATE ${catalog_walk_fuzzed_includes})
  target_link_libraries(catalog_walk_fuzzer PRIVATE le cp437 fake_dos fatal blockdev)
  target_compile_options(catalog_walk_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)
  target_link_options(catalog_walk_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()

unstow_add_test(catalog_walk_check_test
  SOURCES ${catalog_walk_fuzz_dir}/catalog_walk_check_test.cpp
    ${catalog_walk_fuzz_dir}/catalog_walk_fuzz.cpp ${catalog_walk_fuzz_dir}/catalog_walk_check.cpp
  LIBS session fake_dos testsupport)
target_compile_definitions(catalog_walk_check_test PRIVATE
  CATALOG_WALK_CORPUS="${catalog_walk_fuzz_dir}/catalog_walk_corpus")
