# unstow end to end: signals at every moment of a restore, in tmux.
if(TARGET unstow AND TARGET dvstool AND TARGET testsupport)
  unstow_add_test(stops_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stops_e2e_test.cpp
    LIBS testsupport
    LABELS e2e)
  target_compile_definitions(stops_e2e_test PRIVATE
    UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>"
    FAULT_SHIM="$<TARGET_FILE:fault_shim>")
  add_dependencies(stops_e2e_test unstow dvstool fault_shim)
endif()
