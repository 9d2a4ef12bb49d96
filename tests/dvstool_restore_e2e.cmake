# dvstool restore end to end: against unstow in tmux on copies of one image,
# and stopped by signals.
if(TARGET unstow AND TARGET dvstool AND TARGET testsupport)
  unstow_add_test(dvstool_restore_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dvstool_restore_e2e_test.cpp
    LIBS testsupport
    LABELS e2e)
  target_compile_definitions(dvstool_restore_e2e_test PRIVATE
    UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>"
    FAULT_SHIM="$<TARGET_FILE:fault_shim>")
  add_dependencies(dvstool_restore_e2e_test unstow dvstool fault_shim)
endif()
