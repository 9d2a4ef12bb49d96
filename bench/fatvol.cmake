# The volume writer against mcopy and cp: a plain timing program, run by hand
# (bin/fatvol_bench), not by ctest.
add_executable(fatvol_bench ${CMAKE_CURRENT_LIST_DIR}/fatvol_bench.cpp)
target_link_libraries(fatvol_bench PRIVATE fatvol tree_gen)
