# The salvage reading of sets of several extents, damaged on purpose, into a
# host folder: a libFuzzer target when the compiler is clang, and in every
# build a replay of the checked-in corpus.
set(salvage_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(salvage_dvstool_dir ${PROJECT_SOURCE_DIR}/tools/dvstool)

add_executable(salvage_replay
  ${salvage_fuzz_dir}/salvage_fuzz.cpp
  ${salvage_fuzz_dir}/corpus_replay.cpp)
target_include_directories(salvage_replay PRIVATE ${salvage_dvstool_dir})
target_link_libraries(salvage_replay PRIVATE dvstool_cli setindex catalog_walk le dos)
add_test(NAME salvage_fuzz_replay COMMAND salvage_replay ${salvage_fuzz_dir}/salvage_corpus)
set_tests_properties(salvage_fuzz_replay PROPERTIES LABELS unit TIMEOUT 300)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The salvage reading and what it calls on the reading side are built with
  # the fuzzer's coverage; the platform libraries and the volume writer's
  # name rules are linked as they are.
  set(salvage_fuzzed_sources)
  set(salvage_fuzzed_includes ${salvage_dvstool_dir})
  foreach(lib setindex catalog_walk backupset catalog_entry)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(s IN LISTS lib_sources)
      if(IS_ABSOLUTE ${s})
        list(APPEND salvage_fuzzed_sources ${s})
      else()
        list(APPEND salvage_fuzzed_sources ${lib_dir}/${s})
      endif()
    endforeach()
    get_target_property(lib_includes ${lib} INCLUDE_DIRECTORIES)
    list(APPEND salvage_fuzzed_includes ${lib_includes})
  endforeach()
  foreach(s salvage_set.cpp salvage_walk.cpp salvage_report.cpp carve_orphans.cpp host_writer.cpp
      set_text.cpp json.cpp extents.cpp path_patterns.cpp mount/mount_checks.cpp set_folder.cpp
      empty_directory.cpp)
    list(APPEND salvage_fuzzed_sources ${salvage_dvstool_dir}/${s})
  endforeach()
  get_target_property(dvstool_includes dvstool_cli INCLUDE_DIRECTORIES)
  list(APPEND salvage_fuzzed_includes ${dvstool_includes})
  add_executable(salvage_fuzzer ${salvage_fuzz_dir}/salvage_fuzz.cpp ${salvage_fuzzed_sources})
  target_include_directories(salvage_fuzzer PRIVATE ${salvage_fuzzed_includes})
  target_link_libraries(salvage_fuzzer PRIVATE le cp437 dos fatal blockdev fatvol fileattr
    Threads::Threads)
  target_compile_options(salvage_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)
  target_link_options(salvage_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
