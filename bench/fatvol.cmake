# The volume writer against mcopy and cp: a plain timing program, run by hand
# (BUILD_DIR/bench/fatvol_bench [--reps N]), not by ctest.
add_executable(fatvol_bench ${CMAKE_CURRENT_LIST_DIR}/fatvol_bench.cpp)
target_link_libraries(fatvol_bench PRIVATE fatvol dos tree_gen)
