// The program beside libraries whose getB goes wrong in the ways the guard
// must survive: each run prints its seven lines, ends, exits with the sum of
// the bits and says on standard error what happened, on both routes or on
// the one whose call went wrong. The fixtures count their calls in an
// environment variable of the program's process, which starts without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const char kAbort[] = "getB called abort(), for example through a C++ exception that it did not "
                      "catch; its result is printed as 0";
const char kOverflow[] = "getB raised exception 0xC00000FD (stack overflow)";
const char kNullWrite[] = "getB raised exception 0xC0000005 (access violation)";
// An address as the program prints it, as wide as a pointer.
const std::string k41414141 = std::string(2 * sizeof(void *) - 8, '0') + "41414141";
const std::string kOverrun = "getB raised exception 0xC0000005 (access violation) at " + k41414141 +
                             ", executing address " + k41414141 + "; its result is printed as 0";
// mingw-w64's stack protector ends a call whose check failed with ud2.
const char kProtectorTrap[] = "getB raised exception 0xC000001D (illegal instruction) at dll.dll+0x";
const char kDirection[] = "getB left the direction flag set, which a procedure must clear; it was "
                          "cleared";

// The program beside `fixture`, in which both routes find getB and setB:
// the program's lines on standard error, each beginning with its entry, in
// this order, and the lines the library itself writes there.
Case Beside(const char *name, const char *fixture, DWORD status, const char *direct_result,
            const char *layer_result, std::vector<std::string> findings,
            std::vector<std::string> library)
{
    Case c = CaseBeside(name, fixture, 0, FoundBoth(direct_result), FoundBoth(layer_result),
                        status, Prefixes(findings));
    c.library = library;
    return c;
}

TEST(Fault, EachRunEndsWithItsSevenLines)
{
    const Case cases[] = {
        Beside("stack overflow on both routes", "guard_overflow", 4, " 0", " 0",
               {Direct(kOverflow), Layer(kOverflow)}, {}),
        Beside("stack overflow on the first route", "guard_overflow_first", 4, " 0", " 5",
               {Direct(kOverflow)}, {}),
        Beside("stack overflow on the second route", "guard_overflow_second", 4, " 5", " 0",
               {Layer(kOverflow)}, {}),
        Beside("non-continuable exception", "guard_noncontinuable", 4, " 0", " 0",
               {Direct("getB raised exception 0xE0000042 ("),
                Layer("getB raised exception 0xE0000042 (")}, {}),
        Beside("filter removed, then a fault", "guard_filter_removed", 4, " 0", " 0",
               {Direct(kNullWrite), Layer(kNullWrite)}, {}),
        Beside("filter removed by the first call, a fault in the second",
               "guard_filter_removed_before", 4, " 5", " 0", {Layer(kNullWrite)}, {}),
        Beside("a declining handler of its own, then a fault", "guard_declines", 4, " 0", " 0",
               {Direct(kNullWrite), Layer(kNullWrite)}, {}),
        Beside("direction flag left set", "guard_direction", 8, " 5", " 5",
               {Direct(kDirection), Layer(kDirection)}, {}),
        Beside("abort()", "guard_abort", 4, " 0", " 0", {Direct(kAbort), Layer(kAbort)}, {}),
        // Returned to where the overrun left its return address: on x86-64
        // the system cannot walk back from there to the guard's frame.
        Beside("an overrun of its stack, over its return address", "guard_overrun", 4, " 0",
               " 0", {Direct(kOverrun), Layer(kOverrun)}, {}),
        Beside("the same, ended by the stack protector", "guard_overrun_protected", 4, " 0",
               " 0", {Direct(kProtectorTrap), Layer(kProtectorTrap)}, {}),
#ifdef _WIN64
        // The C++ runtime's unwinder raises its exception through the
        // system's dispatch, and the guard's frame takes it like any other.
        Beside("C++ exception not caught", "guard_throw", 4, " 0", " 0",
               {Direct("getB raised exception 0x20474343 ("),
                Layer("getB raised exception 0x20474343 (")}, {}),
        Beside("fault with unwind data", "guard_unwind", 4, " 0", " 0",
               {Direct(kNullWrite), Layer(kNullWrite)}, {}),
        // Without unwind data the system walks on as from a leaf procedure,
        // a slot of the stack at a time, and finds the guard's frame.
        Beside("fault without unwind data", "guard_no_unwind", 4, " 0", " 0",
               {Direct(kNullWrite), Layer(kNullWrite)}, {}),
#else
        // The C++ runtime finds no handler and calls std::terminate, which
        // says so through the library's own buffered standard error.
        Beside("C++ exception not caught", "guard_throw", 4, " 0", " 0",
               {Direct(kAbort), Layer(kAbort)},
               {"terminate called after throwing an instance of 'int'",
                "terminate called after throwing an instance of 'int'"}),
#endif
    };
    RunOptions options;
    options.timeout_ms = 15000;
    for (const Case &c : cases) {
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_CALLS", NULL);
        CheckCase(c, options);
    }
}

}  // namespace
