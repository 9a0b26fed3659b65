# The guarded call of getB: libraries that go wrong in every way the guard
# must survive, the guard in-process (guard_test), and the program beside
# each library (fault_test). guard_faults.c names the ways.
add_fixture(guard_overflow       ${F}/guard_faults.c DEFINES GUARD_FAULT_OVERFLOW)
add_fixture(guard_overflow_first ${F}/guard_faults.c DEFINES GUARD_FAULT_OVERFLOW GUARD_FIRST_CALL_ONLY)
add_fixture(guard_overflow_second ${F}/guard_faults.c DEFINES GUARD_FAULT_OVERFLOW GUARD_SECOND_CALL_ONLY)
add_fixture(guard_noncontinuable ${F}/guard_faults.c DEFINES GUARD_FAULT_NONCONTINUABLE)
add_fixture(guard_filter_removed ${F}/guard_faults.c DEFINES GUARD_FAULT_FILTER_REMOVED)
add_fixture(guard_filter_removed_before ${F}/guard_faults.c DEFINES GUARD_FAULT_FILTER_REMOVED GUARD_SECOND_CALL_ONLY)
add_fixture(guard_direction      ${F}/guard_faults.c DEFINES GUARD_FAULT_DIRECTION)
add_fixture(guard_abort          ${F}/guard_faults.c DEFINES GUARD_FAULT_ABORT)
add_fixture(guard_declines       ${F}/guard_faults.c DEFINES GUARD_FAULT_DECLINES)
add_fixture(guard_throw          ${F}/guard_throw.cpp)
# getB overruns a buffer on its stack, over its own return address; then the
# same with the stack protector's check.
add_fixture(guard_overrun        ${F}/guard_faults.c DEFINES GUARD_FAULT_OVERRUN)
add_fixture(guard_overrun_protected ${F}/guard_faults.c DEFINES GUARD_FAULT_OVERRUN)
target_compile_options(fixture_guard_overrun_protected PRIVATE -fstack-protector-all)
target_link_options(fixture_guard_overrun_protected PRIVATE -fstack-protector-all)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_fixture(guard_unwind    ${F}/guard_unwind.c DEFINES GUARD_UNWIND_DATA)
  add_fixture(guard_no_unwind ${F}/guard_unwind.c)
endif()

add_windows_test(guard_test guard_test.cpp)
target_link_libraries(guard_test PRIVATE dllcheck_core)
discover_windows_tests(guard_test)

add_windows_test(fault_test fault_test.cpp harness.cpp)
discover_windows_tests(fault_test)
