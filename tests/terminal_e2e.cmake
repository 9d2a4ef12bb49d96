# Both programs on terminals that cannot show the screen, krvhlp on a
# terminal that goes away, keys typed during unstow's walk, and the way out of
# a terminal that is too small.
unstow_add_test(terminal_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_e2e_test.cpp
  LIBS testsupport util
  LABELS e2e)
target_compile_definitions(terminal_e2e_test PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" KRVHLP_EXE="$<TARGET_FILE:krvhlp>"
  DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
add_dependencies(terminal_e2e_test unstow krvhlp dvstool)
