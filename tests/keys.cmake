# Tests of the key wait, on a real console: the program sharing the test's
# console, and the translation, draining, control handler and flag in-process.
add_windows_test(keys_test keys_test.cpp harness.cpp)
target_link_libraries(keys_test PRIVATE dllcheck_core)
discover_windows_tests(keys_test PTY)
