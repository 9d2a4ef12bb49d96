# The whole restore against mcopy, and unstow's peak memory: a plain timing
# program, run by hand (bench/restore_bench), not by ctest.
add_executable(restore_bench ${CMAKE_CURRENT_LIST_DIR}/restore_bench.cpp)
target_link_libraries(restore_bench PRIVATE restore textwin_testing tree_gen testsupport)
target_compile_definitions(restore_bench PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
add_dependencies(restore_bench unstow dvstool)
