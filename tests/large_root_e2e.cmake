# Roots of 1024 and 2048 entries on volumes over 1 GiB, restored by unstow in
# tmux and by dvstool restore.
unstow_add_test(large_root_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/large_root_e2e_test.cpp
  LIBS testsupport le
  LABELS e2e)
target_compile_definitions(large_root_e2e_test PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
add_dependencies(large_root_e2e_test unstow dvstool)
