# The whole check, end to end: the program beside libraries whose exports
# both routes find as given or decorated, its exact output, standard input
# that is not a console, and the harness itself. The library layer's tests
# (dylib.cmake) use the same libraries.
add_fixture(plain     ${F}/values.c DEFINES GETB_VALUE=42)
add_fixture(negative  ${F}/values.c DEFINES GETB_VALUE=-7)
add_fixture(zero      ${F}/values.c DEFINES GETB_VALUE=0)
add_fixture(smallest  ${F}/values.c DEFINES "GETB_VALUE=(-2147483647-1)")
add_fixture(counting  ${F}/counting.c)
add_fixture(fpu       ${F}/fpu.c)
add_fixture(setb_0    ${F}/bodies.c ${F}/setb_0.def)
add_fixture(setb_8_12 ${F}/bodies.c ${F}/setb_8_12.def)
add_fixture(setb_256  ${F}/bodies.c ${F}/setb_256.def)
add_fixture(setb_6    ${F}/bodies.c ${F}/setb_6.def)
add_fixture(no_setb   ${F}/bodies.c ${F}/no_setb.def)
add_fixture(setb_underscore ${F}/bodies.c ${F}/setb_underscore.def)
add_fixture(getb_0    ${F}/bodies.c ${F}/getb_0.def)

add_windows_test(check_test check_test.cpp harness.cpp)
discover_windows_tests(check_test)
