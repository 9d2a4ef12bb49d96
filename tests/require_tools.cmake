# A test whose outside tool is missing is skipped, or fails when CI=true.
add_executable(require_tools_probe ${CMAKE_CURRENT_LIST_DIR}/require_tools_probe.cpp)
target_link_libraries(require_tools_probe PRIVATE testsupport GTest::gtest GTest::gtest_main
  Threads::Threads)
add_test(NAME require_tools_skip COMMAND /usr/bin/env -u CI $<TARGET_FILE:require_tools_probe>)
set_tests_properties(require_tools_skip PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "Skipped\nmissing unstow-no-such-tool\n.*\\[  SKIPPED \\] 1 test")
add_test(NAME require_tools_ci COMMAND /usr/bin/env CI=true $<TARGET_FILE:require_tools_probe>)
set_tests_properties(require_tools_ci PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "Failure\nFailed\nmissing unstow-no-such-tool \\(required with CI=true\\)"
  FAIL_REGULAR_EXPRESSION "was not noticed|SKIPPED")
