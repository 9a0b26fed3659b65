// Faults the program survives and names: the system loader faulting over a
// damaged library, exceptions raised in getB with what their parameters
// carry, processor faults, each with the place where it happened. Every
// case runs the staged program beside a fixture library.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// "name+0xOFFSET (ADDRESS)": a place in a module.
const char kPlace[] = R"(([^ ]+)\+0x([0-9A-F]+) \(([0-9A-F]+)\))";
const std::string kInDll = PlaceIn(R"(dll\.dll)");
const std::string kInNtdll = PlaceIn(R"(ntdll\.dll)");
// Where getB called RaiseException: inside dll.dll, not inside kernelbase.dll.
const std::string kRaisePlace = kInDll;

// An address as the program prints it with %p.
std::string Hex(ULONG_PTR value)
{
    char text[32];
    snprintf(text, sizeof text, "%0*llX", (int)(2 * sizeof(void *)), (unsigned long long)value);
    return text;
}

// Every place named in a line lies where it says: the module, loaded in this
// process at the same address as in the program's, plus the offset is the
// address. dll.dll is the library the caller keeps loaded.
void ExpectPlacesAgree(const std::string &line)
{
    std::regex place(kPlace);
    for (std::sregex_iterator at(line.begin(), line.end(), place), end; at != end; ++at) {
        HMODULE module = GetModuleHandleA((*at)[1].str().c_str());
        ASSERT_NE(module, nullptr) << (*at)[1] << " in: " << line;
        unsigned long long offset = strtoull((*at)[2].str().c_str(), nullptr, 16);
        unsigned long long address = strtoull((*at)[3].str().c_str(), nullptr, 16);
        EXPECT_EQ((unsigned long long)(UINT_PTR)module + offset, address) << line;
    }
}

// The program beside `fixture`: each line of standard error matches its
// pattern.
Case Beside(const char *name, const std::string &fixture, DWORD status, const std::string &out,
            const std::vector<std::string> &err)
{
    return {name, FixtureDir(fixture), out, status, Patterns(err)};
}

// CheckCase, and every place named in the findings lies where it says.
void Check(const Case &c)
{
    RunResult run = CheckCase(c);
    SCOPED_TRACE(c.name);
    for (const std::string &line : SplitLines(run.err))
        ExpectPlacesAgree(line);
}

const char kNotAttempted[] = "not attempted: the system loader faulted before";
const char kDetached[] = "fixture: dll.dll detached";

// The loader's fault over a library at `image` whose bent field points
// 0x7FFFFFF0 bytes past the image's start.
std::string LoaderFault(const std::string &doing, HMODULE image)
{
    return "the system loader faulted while " + doing +
           R"(: exception 0xC0000005 \(access violation\) at )" + kInNtdll +
           Literal(", reading address " + Hex((UINT_PTR)image + 0x7FFFFFF0)) +
           "; the library is damaged";
}

// The damaged libraries are copies of loader_base: the same layout at the
// same base, so their getB lies where loader_base's does. A load of
// loader_base in this process is safe; one of a damaged copy is not.
TEST(Loader, FaultInTheSystemLoader)
{
    LoadedLibrary base(FixtureLibrary("loader_base"));
    ASSERT_NE(base.module, nullptr);
    const Case cases[] = {
        // Undamaged: each release detaches it, which the library tells.
        Beside("undamaged", "loader_base", 0, BothFound(base, " 42", " 42"),
               {kDetached, kDetached}),
        // After the fault no loader call follows, and the process ends without
        // the loader's shutdown: a library still loaded is not detached.
        Beside("in LoadLibraryA", "loader_import", 3 + 32, NothingFound(),
               {Direct(LoaderFault(R"(loading dll\.dll)", base.module)),
                Direct(R"(not attempted: looking up getB in dll\.dll, looking up setB in )"
                       R"(dll\.dll, releasing dll\.dll; the system loader faulted before)"),
                Layer(kNotAttempted)}),
        Beside("in GetProcAddress of getB", "loader_exports", 3 + 32, NothingFound(),
               {Direct(LoaderFault(R"(looking up getB in dll\.dll)", base.module)),
                Direct(R"(not attempted: looking up setB in dll\.dll, releasing dll\.dll; )"
                       "the system loader faulted before"),
                Layer(kNotAttempted)}),
        // getB was found before the fault: it is still called.
        Beside("in GetProcAddress of setB", "loader_setb", 2 + 32,
               SevenLines(base, {"getB", nullptr, " 42"}, kFoundNothing),
               {Direct(LoaderFault(R"(looking up setB in dll\.dll)", base.module)),
                Direct(R"(not attempted: releasing dll\.dll; the system loader faulted before)"),
                Layer(kNotAttempted)}),
    };
    for (const Case &c : cases)
        Check(c);
}

// DllMain faults under a handler of its own that faults again, and the
// nested faults exhaust the stack inside the load: told as the loader's
// fault, never at a place of the program's: the stack overflow where a
// handler of the library's or of its C runtime met the end of the stack
// (32-bit: msvcrt's), or, where the system's dispatch or the program's
// handler met it, the last fault (64-bit). The library is mapped here
// without its DllMain.
const std::string kNotInProgram = PlaceIn("(?!dllcheck)[^ ]+");
TEST(Loader, NestedFaultsInsideTheLoad)
{
    LoadedLibrary lib(FixtureLibrary("loader_nested"), DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(lib.module, nullptr);
    Check(Beside("a handler that faults again", "loader_nested", 3 + 32, NothingFound(),
                 {Direct(R"(the system loader faulted while loading dll\.dll: exception )"
                         R"((0xC00000FD \(stack overflow\) at )" + kNotInProgram + "|" +
                         R"(0xC0000005 \(access violation\) at )" + kInDll +
                         ", writing address 0{8,16}); the library is damaged"),
                  Direct(R"(not attempted: looking up getB in dll\.dll, looking up setB in )"
                         R"(dll\.dll, releasing dll\.dll; the system loader faulted before)"),
                  Layer(kNotAttempted)}));
}

// A library that bends its own export names on its second load: the fault
// is in the layer route's lookup, after the direct route went well. Its
// DllMain, which does the bending, is not run in this process.
TEST(Loader, FaultInTheLayerRoute)
{
    LoadedLibrary lib(FixtureLibrary("loader_second_load"), DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(lib.module, nullptr);
    Check(Beside("in the layer's lookup of getB", "loader_second_load", 2 + 32,
                 SevenLines(lib, FoundBoth(" 42"), kFoundNothing),
                 {kDetached,
                  Layer(LoaderFault(R"(looking up getB in dll\.dll)", lib.module)),
                  Layer(R"(not attempted: looking up setB in dll\.dll, releasing dll\.dll; )"
                        "the system loader faulted before")}));
}

// A loader call that a finding makes itself faults: the check of dll.dll's
// imports looks aOne up in a.dll, which bent its export names once it was
// attached. The fault is told as the check's own are, and the loader is not
// called after it: getB, found before, is still called.
TEST(Loader, FaultInAFindingsOwnLoaderCall)
{
    LoadedLibrary lib(FixtureLibrary("loader_finding"), DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(lib.module, nullptr);
    Check(Beside("in the check of the imports", "loader_finding", 2 + 32,
                 SevenLines(lib, FoundBoth(" 1"), kFoundNothing),
                 {Direct(R"(the system loader faulted while checking the imports from a\.dll: )"
                         R"(exception 0xC0000005 \(access violation\) at )" + kInNtdll +
                         R"(, reading address [0-9A-F]+; the library is damaged)"),
                  Direct(R"(not attempted: releasing dll\.dll; the system loader faulted )"
                         "before"),
                  Layer(kNotAttempted)}));
}

std::string Raised(const std::string &what, const std::string &place,
                   const std::string &detail = "")
{
    return "getB raised exception " + what + " at " + place + detail +
           "; its result is printed as 0";
}

// The same finding on both routes.
std::vector<std::string> Twice(const std::string &what, const std::string &place,
                               const std::string &detail = "")
{
    return {Direct(Raised(what, place, detail)), Layer(Raised(what, place, detail))};
}

TEST(Loader, RaisedExceptionsAreNamed)
{
    struct Raise {
        const char *fixture, *what, *detail;
    };
    const Raise raises[] = {
        {"raise_user", R"(0xE0001234 \(a code of the library's own\))", ""},
        {"raise_delay_module", R"(0xC06D007E \(delay-load module not found\))",
         R"(, library missing_delay\.dll, for procedure Frobnicate)"},
        {"raise_delay_module_ordinal", R"(0xC06D007E \(delay-load module not found\))",
         R"(, library missing_delay\.dll, for ordinal 17)"},
        {"raise_delay_procedure", R"(0xC06D007F \(delay-load procedure not found\))",
         R"(, procedure Frobnicate in present_delay\.dll)"},
        {"raise_delay_ordinal", R"(0xC06D007F \(delay-load procedure not found\))",
         R"(, ordinal 17 in present_delay\.dll)"},
        {"raise_cxx", R"(0xE06D7363 \(Microsoft C\+\+ exception\))",
         R"(, thrown type \.\?AVoops@fixture@@)"},
        // A long name is cut as every long name is, with its length.
        {"raise_cxx_long", R"(0xE06D7363 \(Microsoft C\+\+ exception\))",
         R"(, thrown type \.\?AVL{196}\xE2\x80\xA6 \(1500 bytes\))"},
        // Throw information that cannot be read gives no type, and no fault.
        {"raise_cxx_nowhere", R"(0xE06D7363 \(Microsoft C\+\+ exception\))", ""},
        {"raise_cxx_no_access", R"(0xE06D7363 \(Microsoft C\+\+ exception\))", ""},
        {"raise_cxx_guarded", R"(0xE06D7363 \(Microsoft C\+\+ exception\))", ""},
    };
    for (const Raise &r : raises) {
        LoadedLibrary lib(FixtureLibrary(r.fixture));
        ASSERT_NE(lib.module, nullptr) << r.fixture;
        Check(Beside(r.fixture, r.fixture, 4, BothFound(lib, " 0", " 0"),
                     Twice(r.what, kRaisePlace, r.detail)));
    }
}

// Every code the program names, raised without parameters: the name, and
// nothing read from parameters that are not there. The fixture raises the
// code it finds in its environment, which the program inherits from here.
TEST(Loader, EveryNamedCode)
{
    static const struct {
        DWORD code;
        const char *name;
    } codes[] = {
        {0xC0000005, "access violation"},
        {0xC0000006, "page not readable"},
        {0xC0000094, "integer division by zero"},
        {0xC0000095, "integer overflow"},
        {0xC000001D, "illegal instruction"},
        {0xC0000096, "privileged instruction"},
        {0xC00000FD, "stack overflow"},
        {0x80000001, "guard page"},
        {0x80000003, "breakpoint"},
        {0x80000004, "single step"},
        {0xC0000025, "non-continuable exception"},
        {0xC0000026, "invalid disposition"},
        {0xC000008C, "array bounds exceeded"},
        {0x80000002, "misaligned data"},
        {0xC000008E, "floating-point division by zero"},
        {0xC0000090, "invalid floating-point operation"},
        {0xC0000091, "floating-point overflow"},
        {0xC0000093, "floating-point underflow"},
        {0xC000008F, "inexact floating-point result"},
        {0xC0000092, "x87 stack fault"},
        {0xC000008D, "denormal floating-point operand"},
        {0xE06D7363, "Microsoft C++ exception"},
        {0x20474343, "GCC C++ exception"},
        {0xC06D007E, "delay-load module not found"},
        {0xC06D007F, "delay-load procedure not found"},
        {0xE0000001, "a code of the library's own"},
        {0xC0001234, "an unnamed code"},
    };
    LoadedLibrary lib(FixtureLibrary("raise_code"));
    ASSERT_NE(lib.module, nullptr);
    for (const auto &c : codes) {
        char code[16];
        snprintf(code, sizeof code, "%08lX", (unsigned long)c.code);
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_CODE", code);
        std::string what = "0x" + std::string(code) + " " + Literal("(" + std::string(c.name) + ")");
        Check(Beside(c.name, "raise_code", 4, BothFound(lib, " 0", " 0"),
                     Twice(what, kRaisePlace)));
    }
    SetEnvironmentVariableA("DLLCHECK_FIXTURE_CODE", NULL);
}

// The processor's own faults, at the faulting instruction inside getB.
TEST(Loader, ProcessorFaultsAreNamed)
{
    struct Fault {
        const char *fixture, *what, *detail;
    };
    const std::string nowhere = Hex(16);
    const Fault faults[] = {
        {"fault_read", R"(0xC0000005 \(access violation\))", ", reading address "},
        {"fault_breakpoint", R"(0x80000003 \(breakpoint\))", nullptr},
        {"fault_illegal", R"(0xC000001D \(illegal instruction\))", nullptr},
        {"fault_privileged", R"(0xC0000096 \(privileged instruction\))", nullptr},
    };
    for (const Fault &f : faults) {
        LoadedLibrary lib(FixtureLibrary(f.fixture));
        ASSERT_NE(lib.module, nullptr) << f.fixture;
        std::string detail = f.detail ? f.detail + nowhere : "";
        Check(Beside(f.fixture, f.fixture, 4, BothFound(lib, " 0", " 0"),
                     Twice(f.what, kInDll, detail)));
    }
    // A call into a page that is not executable: the place is that page, in no module.
    LoadedLibrary lib(FixtureLibrary("fault_execute"));
    const std::string page = "([0-9A-F]+)";
    Check(Beside("fault_execute", "fault_execute", 4, BothFound(lib, " 0", " 0"),
                 Twice(R"(0xC0000005 \(access violation\))", page, ", executing address \\1")));
}

// Moved here with the wording of the place; the library's own handling and
// a stdcall getB with parameters are guarded calls like the faults.
TEST(Loader, GuardedCallOfGetB)
{
    // getB@8 is what the layer finds, and how to export the plain name.
    const char kOnlyTheLayer[] = R"(dll\.dll exports getB@8 \(stdcall, with 8 bytes of )"
                                 R"(parameters\), which only the layer route finds for getB)";
    const char kKillAt[] = R"(to export getB under its plain name, name it in the library's )"
                           R"(\.def file \(getB = getB@8\) or link the library with -Wl,--kill-at)";
    // The seven lines with the addresses of the library loaded here; each
    // line of standard error matches its pattern.
    auto beside = [](const char *fixture, DWORD status, const RouteFound &direct,
                     const RouteFound &layer, const std::vector<std::string> &err) {
        return CaseBeside(fixture, fixture, 0, direct, layer, status, Patterns(err));
    };
    const RouteFound kOnlySetB = {nullptr, "setB", " 0"}, kStdcall = {"getB@8", "setB", " 5"};
    const Case rows[] = {
        beside("crash_null", 4, FoundBoth(" 0"), FoundBoth(" 0"),
               Twice(R"(0xC0000005 \(access violation\))", kInDll, ", writing address " + Hex(0))),
        beside("crash_divide", 4, FoundBoth(" 0"), FoundBoth(" 0"),
               Twice(R"(0xC0000094 \(integer division by zero\))", kInDll)),
        // The library's own exception handling is left alone.
        beside("handles_own", 0, FoundBoth(" 7"), FoundBoth(" 7"), {}),
#ifdef _WIN64
        // Parameters travel in registers: nothing is taken off the stack.
        beside("stdcall_params", 1, kOnlySetB, kStdcall,
               {Direct("getB not found in dll\\.dll"), Direct(kOnlyTheLayer), Direct(kKillAt)}),
#else
        beside("stdcall_params", 9, kOnlySetB, kStdcall,
               {Direct("getB not found in dll\\.dll"), Direct(kOnlyTheLayer), Direct(kKillAt),
                Layer("getB removed 8 bytes of parameters from the stack, as a stdcall procedure "
                      "with parameters does; the stack was restored"),
                Layer(R"(getB is called with no parameters: declare it int getB\(void\))")}),
#endif
    };
    for (const Case &r : rows) {
        // Loaded while the places are checked, where they are looked up.
        LoadedLibrary lib(r.directory + "\\dll.dll");
        ASSERT_NE(lib.module, nullptr) << r.name;
        Check(r);
    }
}

// The place of a fault is the faulting instruction: inside getB, as an
// offset in dll.dll and as the address.
TEST(Loader, AccessViolationNamesTheAddress)
{
    RunResult run = RunBeside("crash_null");
    ASSERT_TRUE(Ended(run));
    std::smatch place;
    ASSERT_TRUE(std::regex_search(run.err, place, std::regex(std::string(" at ") + kPlace + ",")))
        << run.err;
    EXPECT_EQ(place[1], "dll.dll");
    LoadedLibrary lib(FixtureLibrary("crash_null"));
    unsigned long long getb = (UINT_PTR)GetProcAddress(lib.module, "getB");
    unsigned long long offset = strtoull(place[2].str().c_str(), nullptr, 16);
    unsigned long long fault = strtoull(place[3].str().c_str(), nullptr, 16);
    EXPECT_EQ(fault, (UINT_PTR)lib.module + offset) << run.err;
    EXPECT_GE(fault, getb) << run.err;
    EXPECT_LT(fault, getb + 64) << run.err;
}

}  // namespace
