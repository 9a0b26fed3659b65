# The PE reader over fixture libraries (those of diag.cmake), whole, cut
# short and with their offsets bent out of range.
# getb_forwarded with its NT headers, section table and export tables at odd
# offsets, where a compiler never puts them.
add_patched_fixture(pe_image_odd fixture_getb_forwarded odd)

add_windows_test(pe_image_test pe_image_test.cpp harness.cpp)
target_link_libraries(pe_image_test PRIVATE dllcheck_core)
discover_windows_tests(pe_image_test)
