// Why a library does not load, or does not give getB, down to what it holds:
// the imports of dll.dll that the library they name does not export (and
// Wine's stub that such an import is bound to), what a library exports when
// a route misses a name, or that it is a program; the spellings that come
// close to a name; the stdcall hints. Each case runs the staged program
// beside a fixture library, except the findings after a load that failed
// with error 127, which Wine never gives: those are made in a process of
// their own, on the same libraries, by the findings' own call.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "diag/diag_internal.h"
#include "harness.h"
#include "pe/pe_image.h"

namespace {

// The program beside `fixture`, with the addresses of its dll.dll loaded
// here as the program loads it, its imports found beside it. Wine's own line
// for a call of its stub ("wine: Call from ... to unimplemented function
// a.dll.aTwo, aborting") goes to the Unix standard error of the Wine
// process, not to the program's handle.
Case Beside(const char *fixture, DWORD status, const RouteFound &direct, const RouteFound &layer,
            std::vector<Finding> err)
{
    return CaseBeside(fixture, fixture, LOAD_WITH_ALTERED_SEARCH_PATH, direct, layer, status, err);
}

// Both routes found both names and called getB: only what the imports tell.
Case Found(const char *fixture, DWORD status, const char *result, std::vector<Finding> err)
{
    return Beside(fixture, status, FoundBoth(result), FoundBoth(result), err);
}

// A route that finds neither name.
Case NoneFound(const char *fixture, std::vector<Finding> between)
{
    std::vector<Finding> err = {Starts(Direct("getB not found in dll.dll")),
                                Starts(Direct("setB not found in dll.dll"))};
    err.insert(err.end(), between.begin(), between.end());
    err.push_back(Starts(Layer("getB not found in dll.dll")));
    err.push_back(Starts(Layer("setB not found in dll.dll")));
    return Beside(fixture, 3, kFoundNothing, kFoundNothing, err);
}

// The library an import names does not export the procedure.
Finding NotExported(const std::string &procedure)
{
    return Matches(Direct("dll\\.dll imports " + procedure +
                          " from a\\.dll, which a\\.dll does not export"));
}

const Finding kWindowsRefuses = Matches(Direct(
    "Windows refuses to load dll\\.dll for a missing import \\(error 127\\); this loader bound "
    "each one to a stub that raises exception 0x80000100 when called"));

// Wine's stub raised its exception: the procedure and library from its record.
Finding StubRaised(const std::string &route, const std::string &procedure)
{
    return Matches(route + "getB raised exception 0x80000100 \\(Wine's stub for an import that "
                           "did not resolve\\) at [^ ]+ \\([0-9A-F]+\\), " + procedure +
                   " in a\\.dll; its result is printed as 0");
}

TEST(Imports, ProceduresThatTheirLibraryDoesNotExport)
{
    std::vector<Finding> many;
    for (int i = 0; i < 16; i++)
        many.push_back(NotExported("(aTwo|gone[0-9][0-9])"));
    many.push_back(Starts(Direct("\xE2\x80\xA6 and 5 more")));
    many.push_back(kWindowsRefuses);
    const Case cases[] = {
        // Wine binds each missing import to a stub; getB calls one.
        Found("exports_calls_missing", 4, " 0",
              {NotExported("aTwo"), kWindowsRefuses,
               StubRaised(Direct(""), "procedure aTwo"), StubRaised(Layer(""), "procedure aTwo")}),
        // ... or does not: the load worked, and the exit status is the run's.
        Found("exports_missing_import", 0, " 1", {NotExported("aTwo"), kWindowsRefuses}),
        Found("exports_missing_ordinal", 4, " 0",
              {NotExported("ordinal 7"), kWindowsRefuses,
               StubRaised(Direct(""), "ordinal 7"), StubRaised(Layer(""), "ordinal 7")}),
        // Missing from a library of the system: its version here lacks it.
        Found("exports_missing_system", 0, " 1",
              {Exactly(Direct("dll.dll imports DllcheckAbsent from KERNEL32.dll, which "
                              "KERNEL32.dll does not export")),
               Exactly(Direct("KERNEL32.dll is a library of this system, and its version here "
                              "does not export what dll.dll imports from it; this loader bound "
                              "each such import to a stub that raises exception 0x80000100 when "
                              "called"))}),
        // 21 missing: 16 named, the rest counted.
        Found("exports_missing_many", 0, " 1", many),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// The stub's exception raised by a library itself: names shown safely, and
// none when there are no parameters.
TEST(Imports, StubRaisedByTheLibrary)
{
    const struct {
        const char *fixture, *detail;
    } cases[] = {
        {"exports_stub_no_names", ""},
        {"exports_stub_control_names", ", procedure aTwo\\\\x9B in a\\\\x1B\\[2J\\.dll"},
    };
    for (const auto &c : cases) {
        std::string raised = " raised exception 0x80000100 \\(Wine's stub for an import that "
                             "did not resolve\\) at dll\\.dll\\+0x[0-9A-F]+ \\([0-9A-F]+\\)" +
                             std::string(c.detail) + "; its result is printed as 0";
        CheckCase(Found(c.fixture, 4, " 0", {Matches(Direct("getB") + raised),
                                             Matches(Layer("getB") + raised)}));
    }
}

// A record that the stub's exception comes with, as the guard hands it on:
// nothing in it is read that is not in readable pages. Made here, since
// Wine's own dispatch reads the names before any handler sees them.
TEST(Imports, StubRecordReadOnlyWhereItMayBe)
{
    char *pages = (char *)VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(pages, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    char *unended = pages + 0x1000 - 4;   // "a.dl" and then the closed page
    memcpy(unended, "a.dl", 4);
    const ULONG_PTR library = (ULONG_PTR)"a.dll", closed = (ULONG_PTR)(pages + 0x1000);
    const struct {
        const char *name;
        DWORD count;
        ULONG_PTR library, procedure;
        const char *detail;
    } cases[] = {
        {"by name", 2, library, (ULONG_PTR)"aTwo", ", procedure aTwo in a.dll"},
        {"by ordinal", 2, library, 7, ", ordinal 7 in a.dll"},
        {"the procedure's name in a closed page", 2, library, closed, ", a procedure in a.dll"},
        {"the library's name in a closed page", 2, closed, (ULONG_PTR)"aTwo", ""},
        {"the library's name runs into a closed page", 2, (ULONG_PTR)unended, 7, ""},
        {"the library's name at address 0", 2, 0, 7, ""},
        {"one parameter", 1, library, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GuardResult call = {};
        call.raised = 1;
        call.code = 0x80000100;
        call.information_count = c.count;
        call.information[0] = c.library;
        call.information[1] = c.procedure;
        char text[2048];
        DiagException(call, text, sizeof text);
        std::string shown = text, ending = c.detail;
        std::string name = "(Wine's stub for an import that did not resolve) at ";
        EXPECT_EQ(shown.find("exception 0x80000100 " + name), 0u) << shown;
        // After the place (an address in no module): the detail, and nothing more.
        size_t place_end = shown.find_first_of(",", name.size());
        EXPECT_EQ(place_end == std::string::npos ? "" : shown.substr(place_end), ending) << shown;
    }
    VirtualFree(pages, 0, MEM_RELEASE);
}

std::string Mangled(const std::string &tail)
{
    return "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE" + tail + "Ev";
}

TEST(Exports, WhatALibraryExportsWhenARouteMisses)
{
    const Case cases[] = {
        NoneFound("exports_two", {Starts(Direct("dll.dll exports 2 names: init, run"))}),
        NoneFound("exports_twelve",
                  {Starts(Direct("dll.dll exports 12 names: alpha, bravo, charlie, delta, echo, "
                                 "foxtrot, golf, hotel, india, juliet and 2 more"))}),
        // The names a user can call first, whatever the table's order: C names,
        // then decorated ones, then C++-mangled ones; the line no longer than
        // four lines of a console.
        NoneFound("exports_mangled",
                  {Exactly(Direct("dll.dll exports 16 names: init, run, _start, stop@8, " +
                                  Mangled("10_M_alpha") + ", " + Mangled("11_M_bravo") + ", " +
                                  Mangled("12_M_charlie") + " and 9 more"))}),
        NoneFound("exports_none", {Starts(Direct("dll.dll exports nothing"))}),
        NoneFound("exports_no_table", {Starts(Direct("dll.dll exports nothing"))}),
        NoneFound("exports_ordinals",
                  {Starts(Direct("dll.dll exports only by ordinal: 2 exports without names"))}),
        NoneFound("exports_program", {Starts(Direct("dll.dll is a program, not a library"))}),
        // It delay-loads node.exe: made to be loaded by node.exe alone.
        NoneFound("exports_node_addon",
                  {Exactly(Direct("dll.dll is an addon of Node.js, which loads only inside "
                                  "node.exe"))}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// A .NET assembly of IL alone. Wine fails its load with 126 without a .NET
// runtime, which the test prefix has not.
TEST(Exports, ANetAssembly)
{
    CheckCase({"exports_managed", FixtureDir("exports_managed"), NothingFound(), 3,
               {Starts(Direct("dll.dll not loaded: error ")),
                Exactly(Direct("dll.dll is a .NET assembly (managed code): it has no native "
                               "exports, and no native program can call getB in it")),
                Starts(Layer("dll.dll not loaded: error "))}});
}

TEST(Exports, SpellingsThatComeClose)
{
    const Case cases[] = {
        NoneFound("exports_loose",
                  {Starts(Direct("dll.dll exports get_b (the same name but for letter case, _ "
                                 "and -), which no route tries for getB")),
                   Starts(Direct("dll.dll exports set_b (the same name but for letter case, _ "
                                 "and -), which no route tries for setB"))}),
        // setB is one character away from getB too, but it is a name a route
        // looks up, and found: no near miss of getB.
        Beside("exports_slip", 3, {nullptr, "setB", " 0"}, {nullptr, "setB", " 0"},
               {Starts(Direct("getB not found in dll.dll")),
                Starts(Direct("dll.dll exports gteB (two neighbouring characters swapped), which "
                              "no route tries for getB")),
                Starts(Layer("getB not found in dll.dll"))}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// Ten digits after the @ do not fit the 32 bits of a long on Windows: the
// count is no byte count, and it is told so, not read as one that overflowed.
TEST(Exports, AByteCountTooLongFor32Bits)
{
    CheckCase(Beside("exports_count_ten_digits", 3, {nullptr, "setB", " 0"},
                     {nullptr, "setB", " 0"},
                     {Starts(Direct("getB not found in dll.dll")),
                      Starts(Direct("dll.dll exports getB@3709551615 (stdcall, but 3709551615 "
                                    "after the @ is not a byte count), which no route tries for "
                                    "getB")),
                      Starts(Layer("getB not found in dll.dll"))}));
}

// How to export the plain name, once in a run.
const Finding kKillAt = Starts(Direct(
    "to export getB under its plain name, name it in the library's .def file (getB = getB@"));

TEST(Exports, StdcallHints)
{
    std::vector<Case> cases = {
        Beside("getb_0", 1, {nullptr, "setB", " 0"}, {"getB@0", "setB", " 42"},
               {Starts(Direct("getB not found in dll.dll")),
                Starts(Direct("dll.dll exports getB@0 (stdcall, with 0 bytes of parameters), "
                              "which only the layer route finds for getB")),
                Starts(Direct("to export getB under its plain name, name it in the library's "
                              ".def file (getB = getB@0) or link the library with "
                              "-Wl,--kill-at"))}),
    };
#ifndef _WIN64
    // getB@4 takes a parameter that nobody passes.
    cases.push_back(Beside("exports_getb_4", 1 + 8, {nullptr, "setB", " 0"},
                           {"getB@4", "setB", " 6"},
                           {Starts(Direct("getB not found in dll.dll")),
                            Starts(Direct("dll.dll exports getB@4 (stdcall, with 4 bytes of "
                                          "parameters), which only the layer route finds for "
                                          "getB")),
                            kKillAt,
                            Starts(Layer("getB removed 4 bytes of parameters from the stack, as "
                                         "a stdcall procedure with parameters does; the stack "
                                         "was restored")),
                            Starts(Layer("getB is called with no parameters: declare it int "
                                         "getB(void)"))}));
#endif
    for (const Case &c : cases)
        CheckCase(c);
}

// The procedures that the check looks up, as the reader gives them from the
// file and from the image that the loader mapped: by name and by ordinal.
std::vector<std::string> Procedures(PeView *view)
{
    std::vector<std::string> procedures;
    PeInfo info;
    EXPECT_TRUE(PeRead(view, &info));
    const char *import;
    for (DWORD i = 0; PeImport(view, &info, i, &import); i++) {
        PeProcedure p;
        for (DWORD j = 0; PeImportProcedure(view, &info, i, j, &p); j++)
            if (_stricmp(import, "a.dll") == 0)
                procedures.push_back(p.by_ordinal ? "#" + std::to_string(p.ordinal)
                                                  : p.name ? p.name : "(damaged)");
    }
    return procedures;
}

TEST(Imports, ProceduresReadFromTheFileAndTheImage)
{
    const std::vector<std::string> expected = {"aOne", "#7"};
    PeView file;
    ASSERT_TRUE(PeOpenFile(Wide(FixtureLibrary("exports_missing_ordinal")).c_str(), &file));
    EXPECT_EQ(Procedures(&file), expected);
    PeClose(&file);
    LoadedLibrary lib(FixtureLibrary("exports_missing_ordinal"), LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(lib.module, nullptr);
    PeView image = PeFromModule(lib.module);
    EXPECT_EQ(Procedures(&image), expected);
}

// --- After a load that failed with error 127 ---------------------------------

// The findings for a load of dll.dll in `fixture` that failed with error
// 127, as Windows fails it, written to a pipe as the program writes them to
// standard error; the working directory is the fixture's, where the program
// would run.
std::string FindingsAfter127(const std::string &fixture)
{
    HANDLE read, write;
    EXPECT_TRUE(CreatePipe(&read, &write, NULL, 1 << 16));
    SetStdHandle(STD_ERROR_HANDLE, write);
    EXPECT_TRUE(SetCurrentDirectoryA(FixtureDir(fixture).c_str()));
    DiagLoadFailed("direct", "dll.dll", ERROR_PROC_NOT_FOUND);
    CloseHandle(write);
    std::string err = ReadAll(read);
    CloseHandle(read);
    return err;
}

TEST(ImportsAfter127, NamesTheProcedureFromTheFile)
{
    if (RunInOwnProcess())
        return;
    ExpectFindings(FindingsAfter127("exports_missing_ordinal"),
                   {Starts(Direct("dll.dll not loaded: error 127: ")), NotExported("ordinal 7")});
}

// Windows refuses a library that imports what its system's KERNEL32.dll
// lacks: no stub is bound there.
TEST(ImportsAfter127, MissingFromALibraryOfTheSystem)
{
    if (RunInOwnProcess())
        return;
    ExpectFindings(FindingsAfter127("exports_missing_system"),
                   {Starts(Direct("dll.dll not loaded: error 127: ")),
                    Exactly(Direct("dll.dll imports DllcheckAbsent from KERNEL32.dll, which "
                                   "KERNEL32.dll does not export")),
                    Exactly(Direct("KERNEL32.dll is a library of this system, and its version "
                                   "here does not export what dll.dll imports from it"))});
}

TEST(ImportsAfter127, EveryProcedureFound)
{
    if (RunInOwnProcess())
        return;
    ExpectFindings(FindingsAfter127("plain"),
                   {Starts(Direct("dll.dll not loaded: error 127: ")),
                    Starts(Direct("every procedure that dll.dll imports was found; one that a "
                                  "library deeper down imports is missing"))});
}

}  // namespace
