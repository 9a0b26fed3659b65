# What the fuzz targets (fuzz/) found, kept as cases of the suite: each
# finding becomes a fixture or a table row here before its fix. The fixtures
# are also seeds of the fuzz targets (scripts/fuzz copies every fixture), so
# that the sanitizers see them again on every run.

# getb_forwarded with its NT headers, section table and export tables at odd
# offsets, where a compiler never puts them.
add_patched_fixture(fuzz_odd fixture_getb_forwarded odd)

# getB spelt with ten digits after the @: more than a long of 32 bits holds.
add_fixture(fuzz_count ${F}/bodies.c ${F}/fuzz_count.def)

add_windows_test(fuzz_test fuzz_test.cpp harness.cpp)
target_link_libraries(fuzz_test PRIVATE dllcheck_core)
discover_windows_tests(fuzz_test)
