# dvstool restore and verify pinned to 1, 2 and 4 cores: a plain timing
# program, run by hand (BUILD_DIR/bench/cores_bench [--cpus LIST]), not by ctest.
if(TARGET dvstool AND TARGET testsupport)
  add_executable(cores_bench ${CMAKE_CURRENT_LIST_DIR}/cores_bench.cpp)
  target_link_libraries(cores_bench PRIVATE tree_gen testsupport)
  target_compile_definitions(cores_bench PRIVATE DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(cores_bench dvstool)
endif()
