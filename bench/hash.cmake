# What hashing (--hash, --bag) adds to dvstool extract and verify: a plain
# timing program, run by hand (bench/hash_bench), not by ctest.
if(TARGET dvstool AND TARGET testsupport)
  add_executable(hash_bench ${CMAKE_CURRENT_LIST_DIR}/hash_bench.cpp)
  target_link_libraries(hash_bench PRIVATE tree_gen testsupport)
  target_compile_definitions(hash_bench PRIVATE DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(hash_bench dvstool)
endif()
