# unstow end to end: sets made by dvstool create, restored in tmux onto images
# made by mkfs.fat.
unstow_add_test(restore_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_e2e_test.cpp
  LIBS testsupport
  LABELS e2e)
target_compile_definitions(restore_e2e_test PRIVATE
  UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>"
  DVSDAMAGE_EXE="$<TARGET_FILE:dvsdamage>")
add_dependencies(restore_e2e_test unstow dvstool dvsdamage)
