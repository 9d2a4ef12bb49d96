# dvstool restore, extract and verify side by side with mcopy, cp, tar and lz4,
# and their peak memory: a plain timing program, run by hand
# (bench/dvstool_bench), not by ctest.
if(TARGET dvstool AND TARGET testsupport)
  add_executable(dvstool_bench ${CMAKE_CURRENT_LIST_DIR}/dvstool_bench.cpp)
  target_link_libraries(dvstool_bench PRIVATE tree_gen testsupport)
  target_compile_definitions(dvstool_bench PRIVATE DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(dvstool_bench dvstool)
endif()
