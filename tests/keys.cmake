# Tests of the key wait: the key rules without a console, and on a real
# console the program sharing the test's console, and the draining, control
# handler, wait and flag in-process.
add_windows_test(keys_test keys_test.cpp harness.cpp)
# The test looks up the keyboard layout's characters with USER32's
# MapVirtualKeyA, as the program does.
target_link_libraries(keys_test PRIVATE dllcheck_core user32)
discover_windows_tests(keys_test PTY)
# getB leaves a console control handler registered, or is lost reading the
# console input.
add_fixture(console_handler_left ${F}/console_calls.c DEFINES CONSOLE_HANDLER)
add_fixture(console_read_stuck ${F}/console_calls.c DEFINES CONSOLE_READ)
