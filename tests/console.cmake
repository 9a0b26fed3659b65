# Tests of the console output path, on a real console.
add_fixture(console_shrink ${F}/console_shrink.c)

add_windows_test(console_test console_test.cpp harness.cpp)
target_link_libraries(console_test PRIVATE dllcheck_core)
discover_windows_tests(console_test PTY)
