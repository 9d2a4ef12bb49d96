# The real unstow binary in tmux against mcopy -s, and its peak memory: a plain
# timing program, run by hand (BUILD_DIR/bench/unstow_bench [--reps N] [--quick]),
# not by ctest.
if(TARGET dvstool AND TARGET unstow)
  add_executable(unstow_bench ${CMAKE_CURRENT_LIST_DIR}/unstow_bench.cpp)
  target_link_libraries(unstow_bench PRIVATE tree_gen testsupport)
  target_compile_definitions(unstow_bench PRIVATE
    UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
  add_dependencies(unstow_bench unstow dvstool)
endif()
