# The build drops no module: configuring without any one CMakeLists.txt fails
# and names it.
add_test(NAME module_check
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/module_check.sh ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/module_check ${CMAKE_GENERATOR} ${CMAKE_CXX_COMPILER})
set_tests_properties(module_check PROPERTIES LABELS build TIMEOUT 600)
