# Damaged sets through dvstool verify, extract and restore and through unstow
# in tmux: every damaged entry named, the rest restored, every volume clean.
unstow_add_test(damage_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/damage_e2e_test.cpp
  LIBS testsupport le
  LABELS e2e)
target_compile_definitions(damage_e2e_test PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>")
add_dependencies(damage_e2e_test unstow dvstool)
