# Tests of the console output path, on a real console.
add_fixture(console_shrink ${F}/console_shrink.c)

add_windows_test(console_test console_test.cpp harness.cpp)
target_link_libraries(console_test PRIVATE dllcheck_core)
discover_windows_tests(console_test PTY)

# The program in a real terminal (tmux), ended by keys typed into it.
set(TERMINAL_TEST ${CMAKE_CURRENT_SOURCE_DIR}/terminal_test.sh ${CMAKE_BINARY_DIR}
    $<TARGET_FILE_NAME:dllcheck>)
# Wine's terminal input gives Esc as a key record without its character.
add_test(NAME terminal_keys COMMAND ${TERMINAL_TEST} a Enter Escape F1 C-c)
set_tests_properties(terminal_keys PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 150)
