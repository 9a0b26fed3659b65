# Standard output that does not take the lines: the program still runs its
# whole check and the wait, says so once on standard error and adds 16 to its
# exit status.
add_fixture(closes_output ${F}/closes_output.c)
add_fixture(replaces_output ${F}/closes_output.c DEFINES REPLACES_OUTPUT)
add_fixture(frees_console ${F}/closes_output.c DEFINES FREES_CONSOLE)

add_windows_test(output_test output_test.cpp harness.cpp)
target_link_libraries(output_test PRIVATE dllcheck_core)
discover_windows_tests(output_test PTY)

# Standard output as the host's shell gives it: /dev/full, closed, and a pipe
# whose reader has gone.
add_test(NAME output_lost_on_the_host
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/output_test.sh ${PROJECT_SOURCE_DIR}/tools/wine-run
          ${CMAKE_BINARY_DIR} $<TARGET_FILE_NAME:dllcheck>)
set_tests_properties(output_lost_on_the_host PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)
