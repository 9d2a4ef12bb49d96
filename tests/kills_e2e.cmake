# unstow and dvstool restore end to end, stopped by signals at pseudo-random
# writes onto a used volume: every volume stays sound.
if(TARGET unstow AND TARGET dvstool AND TARGET testsupport AND TARGET fault_shim)
  unstow_add_test(kills_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kills_e2e_test.cpp
    LIBS testsupport
    LABELS e2e)
  target_compile_definitions(kills_e2e_test PRIVATE
    UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>"
    FAULT_SHIM="$<TARGET_FILE:fault_shim>")
  add_dependencies(kills_e2e_test unstow dvstool fault_shim)
endif()
