# Generated trees shared by the benchmarks.
add_library(tree_gen STATIC ${CMAKE_CURRENT_LIST_DIR}/tree_gen.cpp)
target_include_directories(tree_gen PUBLIC ${CMAKE_CURRENT_LIST_DIR})
