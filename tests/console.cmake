# Tests of the console output path, on a real console.
add_fixture(console_shrink ${F}/console_shrink.c)

add_windows_test(console_test console_test.cpp harness.cpp)
target_link_libraries(console_test PRIVATE dllcheck_core)
discover_windows_tests(console_test PTY)

# The program in a real terminal (tmux), ended by keys typed into it.
set(TERMINAL_TEST ${CMAKE_CURRENT_SOURCE_DIR}/terminal_test.sh ${CMAKE_BINARY_DIR}
    $<TARGET_FILE_NAME:dllcheck>)
add_test(NAME terminal_keys COMMAND ${TERMINAL_TEST} a Enter F1 C-c)
# Wine's terminal input gives Esc as a key record without its character
# (0x1B), and the key rules count a key without a character only when its
# virtual key has none: there Esc does not end the wait. Run it on Windows.
add_test(NAME terminal_escape COMMAND ${TERMINAL_TEST} Escape)
set_tests_properties(terminal_keys terminal_escape PROPERTIES
  FIXTURES_REQUIRED wine TIMEOUT 150)
set_tests_properties(terminal_escape PROPERTIES DISABLED TRUE)
