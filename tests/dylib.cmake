# The library layer against real libraries (those of check.cmake): which
# names it tries, in which order, and what it returns.
add_windows_test(dylib_test dylib_test.cpp harness.cpp)
target_link_libraries(dylib_test PRIVATE dllcheck_core)
discover_windows_tests(dylib_test)
