# dvstool mount side by side with the host tree, tar and dvstool extract, and
# the mount's peak memory: a plain timing program, run by hand
# (bench/mount_bench), not by ctest.
if(TARGET dvstool AND TARGET testsupport)
  add_executable(mount_bench ${CMAKE_CURRENT_LIST_DIR}/mount_bench.cpp)
  target_link_libraries(mount_bench PRIVATE tree_gen testsupport)
  target_compile_definitions(mount_bench PRIVATE DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(mount_bench dvstool)
endif()
