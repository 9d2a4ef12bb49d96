# dvstool restore and unstow end to end under faults that a preloaded shim
# makes: failing reads, interrupted syncs, a target that goes away, a full disk.
if(TARGET unstow AND TARGET dvstool AND TARGET testsupport AND TARGET fault_shim)
  unstow_add_test(faults_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_e2e_test.cpp
    LIBS testsupport setwriter setdamage
    LABELS e2e)
  target_compile_definitions(faults_e2e_test PRIVATE
    UNSTOW_EXE="$<TARGET_FILE:unstow>" DVSTOOL_EXE="$<TARGET_FILE:dvstool>"
    FAULT_SHIM="$<TARGET_FILE:fault_shim>")
  add_dependencies(faults_e2e_test unstow dvstool fault_shim)
endif()
