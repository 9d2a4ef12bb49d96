# --help and --version of the three programs, run as the user runs them.
unstow_add_test(information_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/information_e2e_test.cpp
  LIBS testsupport suite_version
  LABELS e2e)
target_compile_definitions(information_e2e_test PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" KRVHLP_EXE="$<TARGET_FILE:krvhlp>"
  DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
add_dependencies(information_e2e_test unstow krvhlp dvstool)
