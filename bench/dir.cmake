# One directory of many files in two naming schemes, the volume writer in
# process and dvstool restore: a plain timing program, run by hand
# (BUILD_DIR/bench/dir_bench [--reps N]), not by ctest.
if(TARGET dvstool)
  add_executable(dir_bench ${CMAKE_CURRENT_LIST_DIR}/dir_bench.cpp)
  target_link_libraries(dir_bench PRIVATE fatvol tree_gen testsupport)
  target_compile_definitions(dir_bench PRIVATE DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(dir_bench dvstool)
endif()
