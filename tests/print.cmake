# The number lines, written by the console layer into a pipe in the test
# process.
add_windows_test(print_test print_test.cpp harness.cpp)
target_link_libraries(print_test PRIVATE dllcheck_core)
discover_windows_tests(print_test)
