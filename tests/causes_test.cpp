// Why a library does not load, down to the root cause: the library missing
// at any depth of the imports, with the chain that leads to it; one that is
// there but that the loader does not take, and why; which library's DllMain
// failed or raised, and where; and what to do about a missing runtime
// library. Every case runs the staged program beside a fixture library
// (tests/causes.cmake), or beside one the test lays out.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "diag/diag_internal.h"
#include "harness.h"

namespace {

#ifdef _WIN64
const char kForeignB[] = "it is a 32-bit (x86) library, which dllcheck.exe loads; this program is 64-bit";
const char kArchitecture[] = "x64";
#else
const char kForeignB[] = "it is a 64-bit (x86-64) library, which dllcheck64.exe loads; this program is 32-bit";
const char kArchitecture[] = "x86";
#endif

// A library that does not load: every line 0, both routes' bits set, and
// exactly these findings.
Case NotLoaded(const char *name, const std::string &directory, std::vector<Finding> err)
{
    return {name, directory, NothingFound(), 3, err};
}

// Error 126 for dll.dll in `directory`, with these causes after the line
// that says where dll.dll is.
Case Missing(const char *name, const std::string &directory, std::vector<Finding> causes)
{
    std::vector<Finding> err = {
        Starts(Direct("dll.dll not loaded: error 126: ")),
        Starts(Direct("dll.dll was found at " + directory + "\\dll.dll, so a library it needs is "
                      "missing"))};
    err.insert(err.end(), causes.begin(), causes.end());
    err.push_back(Starts(Layer("dll.dll not loaded: error 126: ")));
    return NotLoaded(name, directory, err);
}

// The whole line of a missing library.
Finding NotFound(const std::string &chain, const std::string &hint = "")
{
    return Exactly(Direct(chain + ", which cannot be found" + (hint.empty() ? "" : ": " + hint)));
}

TEST(Causes, MissingAtAnyDepth)
{
    const Case cases[] = {
        Missing("three levels down", FixtureDir("causes_chain"),
                {NotFound("dll.dll imports a.dll, which imports b.dll, which imports c.dll")}),
        // a.dll and b.dll import each other, and b.dll itself as B.DLL: each
        // library is searched once, and the search ends.
        Missing("a cycle", FixtureDir("causes_cycle"),
                {NotFound("dll.dll imports a.dll, which imports b.dll, which imports z.dll")}),
        // The loader resolves API sets itself: the file of that name beside
        // dll.dll is never looked at.
        Missing("API sets", FixtureDir("causes_apiset"),
                {NotFound("dll.dll imports api-ms-win-dllcheck-missing-l1-1-0.dll")}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// 24 libraries deep, each name 70 bytes long: the line keeps the first link
// and the last ones, and counts those between.
TEST(Causes, AChainTooLongForOneLine)
{
    const std::string name = R"(deep(\d+)_x{60}\.dll)";
    Case c = Missing("24 deep", FixtureDir("causes_deep"),
                     {Matches(Direct("dll\\.dll imports deep1_x{60}\\.dll, which imports \xE2\x80\xA6 "
                                     "\\((\\d+) more\\)((, which imports " + name + ")+), which imports "
                                     "causes_missing\\.dll, which cannot be found"))});
    RunResult run = CheckCase(c);
    std::vector<std::string> lines = SplitLines(run.err);
    ASSERT_EQ(lines.size(), 4u);
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(lines[2], parts, std::regex(R"(\((\d+) more\))")));
    int left_out = atoi(parts[1].str().c_str());
    // The links shown after the count are the last ones, in order, down to deep24.
    std::vector<int> shown;
    std::regex link(name);
    std::string rest = parts.suffix();
    for (std::sregex_iterator at(rest.begin(), rest.end(), link), end; at != end; ++at)
        shown.push_back(atoi((*at)[1].str().c_str()));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 24);
    for (size_t i = 1; i < shown.size(); i++)
        EXPECT_EQ(shown[i], shown[i - 1] + 1);
    EXPECT_EQ(1 + left_out + (int)shown.size(), 24) << lines[2];
    EXPECT_LE(lines[2].size(), 2047u);
}

// The b.dll that the loader finds is not one it takes. Windows refuses it
// with error 193 for dll.dll; Wine passes over it and fails with 126.
TEST(Causes, ThereButNotTaken)
{
    std::string foreign = FixtureDir("causes_foreign");
    std::string deep = FixtureDir("causes_foreign_deep");
    std::vector<Case> cases = {
        Missing("other architecture", foreign,
                {Starts(Direct("dll.dll imports b.dll, but the loader does not take " + foreign +
                               "\\b.dll: " + kForeignB))}),
        Missing("other architecture, one level deeper", deep,
                {Starts(Direct("dll.dll imports a.dll, which imports b.dll, but the loader does not "
                               "take " + deep + "\\b.dll: " + kForeignB))}),
    };
    // The same dll.dll beside a b.dll that is no library, or a damaged one:
    // the headers of a library of this machine, cut short after them.
    std::ifstream library(FixtureLibrary("plain"), std::ios::binary);
    std::string headers(1024, '\0');
    ASSERT_TRUE(library.read(&headers[0], headers.size()));
    const struct {
        const char *name, *reason;
        std::string content;
        bool folder;
    } kinds[] = {
        {"an empty file", "it is empty (0 bytes): not a library at all", "", false},
        {"not a PE image", "it is not a PE image: not a library at all", "MZ and nothing else\r\n",
         false},
        {"damaged", "it is built for this program's machine, but the loader rejects it: damaged, "
         "or not a library", headers, false},
        {"a folder", "it cannot be read", "", true},
    };
    for (const auto &kind : kinds) {
        std::string directory = TempDirectory("notb");
        ASSERT_TRUE(CopyFileA(FixtureLibrary("causes_foreign").c_str(),
                              (directory + "\\dll.dll").c_str(), FALSE));
        // A folder of an earlier run of a process with the same id may hold
        // the b.dll of another case.
        std::string b = directory + "\\b.dll";
        DeleteFileA(b.c_str());
        RemoveDirectoryA(b.c_str());
        if (!kind.folder)
            WriteTextFile(b, kind.content);
        else
            ASSERT_TRUE(CreateDirectoryA(b.c_str(), NULL));
        cases.push_back(Missing(kind.name, directory,
                                {Starts(Direct("dll.dll imports b.dll, but the loader does not take " +
                                               directory + "\\b.dll: " + kind.reason))}));
    }
    for (const Case &c : cases)
        CheckCase(c);
}

#ifdef _WIN64
const char kBuildIt[] = "not a Windows one: build it with mingw-w64 (x86_64-w64-mingw32-gcc -shared)";
#else
const char kBuildIt[] = "not a Windows one: build it with mingw-w64 (i686-w64-mingw32-gcc -shared)";
#endif

// The first bytes of libraries of other systems: the rest of the file does
// not matter.
const struct {
    const char *name, *what;
    std::string bytes;
} kOtherSystems[] = {
    {"ELF", "a Linux shared library (ELF)",
     std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3E\0", 20)},
    {"Mach-O, 64-bit", "a macOS library (Mach-O)",
     std::string("\xCF\xFA\xED\xFE\x07\0\0\x01\x03\0\0\0\x06\0\0\0", 16)},
    {"Mach-O, 32-bit", "a macOS library (Mach-O)",
     std::string("\xCE\xFA\xED\xFE\x07\0\0\0\x03\0\0\0\x06\0\0\0", 16)},
    {"Mach-O, universal", "a macOS library (Mach-O)",
     std::string("\xCA\xFE\xBA\xBE\0\0\0\x02\x01\0\0\x07\0\0\0\x03", 16)},
};

// dll.dll, or a library it needs, built for Linux or macOS.
TEST(Causes, ALibraryOfAnotherSystem)
{
    for (const auto &system : kOtherSystems) {
        std::string directory = TempDirectory("other");
        WriteTextFile(directory + "\\dll.dll", system.bytes);
        CheckCase(NotLoaded(system.name, directory,
                            {Starts(Direct("dll.dll not loaded: error 193: ")),
                             Exactly(Direct(std::string("dll.dll is ") + system.what + ", " +
                                            kBuildIt)),
                             Starts(Layer("dll.dll not loaded: error 193: "))}));
        ASSERT_TRUE(CopyFileA(FixtureLibrary("causes_foreign").c_str(),
                              (directory + "\\dll.dll").c_str(), FALSE));
        WriteTextFile(directory + "\\b.dll", system.bytes);
        CheckCase(Missing(system.name, directory,
                      {Exactly(Direct("dll.dll imports b.dll, but the loader does not take " +
                                      directory + "\\b.dll: it is " + system.what + ", " +
                                      kBuildIt))}));
    }
    // Bytes that only begin as those do are no such library.
    const std::string java("\xCA\xFE\xBA\xBE\0\0\0\x34", 8);
    std::string directory = TempDirectory("java");
    WriteTextFile(directory + "\\dll.dll", java);
    CheckCase(NotLoaded("a Java class", directory,
                        {Starts(Direct("dll.dll not loaded: error 193: ")),
                         Matches(Direct("dll\\.dll at .*\\\\dll\\.dll is not a PE image: not a "
                                        "library at all")),
                         Starts(Layer("dll.dll not loaded: error 193: "))}));
}

// A library without relocations loads only at its own base address: here
// the program's, which the program itself takes. Wine fails the load with
// 487.
TEST(Causes, NoRelocationsAndItsAddressTaken)
{
#ifdef _WIN64
    const char program[] = "dllcheck64.exe";
#else
    const char program[] = "dllcheck.exe";
#endif
    char base[32];
    snprintf(base, sizeof base, "0x%0*llX", (int)(2 * sizeof(void *)),
             (unsigned long long)CAUSES_PROGRAM_BASE);
    CheckCase(NotLoaded("at the program's address", FixtureDir("causes_no_relocs"),
                        {Starts(Direct("dll.dll not loaded: error 487: ")),
                         Exactly(Direct(std::string("dll.dll has no relocations, so it loads only "
                                                    "at ") + base + ", which " + program +
                                        " takes: link it without --disable-reloc-section (GNU "
                                        "ld) or with /DYNAMICBASE (Microsoft's link)")),
                         Starts(Layer("dll.dll not loaded: error 487: "))}));
}

// What a symbolic link names, from the reparse data that Windows gives for
// it. Wine has no symbolic links of Windows (it creates none, and shows no
// Unix link that leads nowhere), so the data is made here, as Windows lays
// it out: the tag, the sizes, the names' offsets and lengths in bytes, the
// flags, the names.
std::string Reparse(unsigned long tag, const std::wstring &substitute, const std::wstring &print,
                    unsigned long flags = 0)
{
    std::wstring names = substitute + print;
    std::string data(20 + 2 * names.size(), '\0');
    auto put16 = [&](size_t at, size_t value) {
        data[at] = (char)(value & 0xFF);
        data[at + 1] = (char)(value >> 8);
    };
    put16(0, tag & 0xFFFF);
    put16(2, tag >> 16);
    put16(4, data.size() - 8);
    put16(8, 0);
    put16(10, 2 * substitute.size());
    put16(12, 2 * substitute.size());
    put16(14, 2 * print.size());
    put16(16, flags & 0xFFFF);
    for (size_t i = 0; i < names.size(); i++)
        put16(20 + 2 * i, names[i]);
    return data;
}

TEST(CausesLink, TheTargetOfASymbolicLink)
{
    const unsigned long kSymlink = 0xA000000Cul, kMountPoint = 0xA0000003ul;
    const struct {
        const char *name;
        std::string data;
        const char *target;   // null: none told
    } cases[] = {
        {"absolute", Reparse(kSymlink, L"\\??\\C:\\lib\\gone.dll", L"C:\\lib\\gone.dll"),
         "C:\\lib\\gone.dll"},
        {"relative", Reparse(kSymlink, L"..\\gone.dll", L"..\\gone.dll", 1), "..\\gone.dll"},
        {"no print name", Reparse(kSymlink, L"\\??\\C:\\gone.dll", L""), "C:\\gone.dll"},
        {"a name in another language", Reparse(kSymlink, L"\u00c4rger.dll", L"\u00c4rger.dll", 1),
         "\xC3\x84rger.dll"},
        {"a mount point", Reparse(kMountPoint, L"\\??\\C:\\lib", L"C:\\lib"), nullptr},
        {"cut short", Reparse(kSymlink, L"gone.dll", L"gone.dll").substr(0, 30), nullptr},
        {"only the header", Reparse(kSymlink, L"", L"").substr(0, 8), nullptr},
        {"nothing named", Reparse(kSymlink, L"", L""), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char text[1600];
        memset(text, '#', sizeof text);
        int told = DiagLinkTarget(c.data.data(), c.data.size(), text, sizeof text);
        EXPECT_EQ(told, c.target != nullptr);
        if (c.target)
            EXPECT_EQ(std::string(text), c.target);
    }
}

TEST(Causes, AnEmptyLibrary)
{
    std::string directory = TempDirectory("empty");
    WriteTextFile(directory + "\\dll.dll", "");
    CheckCase(NotLoaded("empty", directory,
                        {Starts(Direct("dll.dll not loaded: error 193: ")),
                         Matches(Direct("dll\\.dll at .*\\\\dll\\.dll is empty \\(0 bytes\\): not "
                                        "a library at all")),
                         Starts(Layer("dll.dll not loaded: error 193: "))}));
}

// The load failed with `error` for this cause in a DllMain.
Case InitFailed(const char *name, const std::string &fixture, const std::string &cause,
                const std::string &error = "1114")
{
    return NotLoaded(name, FixtureDir(fixture),
                     {Starts(Direct("dll.dll not loaded: error " + error + ": ")),
                      Matches(Direct(cause)),
                      Starts(Layer("dll.dll not loaded: error " + error + ": "))});
}

// The place of an exception, "name+0xOFFSET (ADDRESS)", lies where the
// module was linked to be: base + offset is the address.
void ExpectPlace(const std::string &line, const std::string &module, unsigned long long base)
{
    std::smatch place;
    ASSERT_TRUE(std::regex_search(line, place, std::regex(module + R"(\+0x([0-9A-F]+) \(([0-9A-F]+)\))")))
        << line;
    EXPECT_EQ(base + strtoull(place[1].str().c_str(), nullptr, 16),
              strtoull(place[2].str().c_str(), nullptr, 16)) << line;
}

TEST(Causes, WhichDllMain)
{
    // The loader's error for a DllMain that returned FALSE, 1114: the
    // libraries dll.dll needs are loaded one by one, deepest first, and the
    // first that fails while its own imports load is named.
    const Case failed[] = {
        InitFailed("dll.dll's own", "dllmain_fails",
                   R"(dll\.dll was found, but its initialisation \(DllMain\) failed)"),
        InitFailed("b.dll's", "causes_init_fails",
                   R"(dll\.dll was found, but the initialisation \(DllMain\) of b\.dll failed; )"
                   R"(dll\.dll imports b\.dll)"),
        InitFailed("b.dll's, one level deeper", "causes_init_fails_deep",
                   R"(dll\.dll was found, but the initialisation \(DllMain\) of b\.dll failed; )"
                   R"(dll\.dll imports a\.dll, which imports b\.dll)"),
    };
    for (const Case &c : failed)
        CheckCase(c);

    // An exception inside the load: Wine's loader fails it with 998, whatever
    // the exception; the exception is named as getB's are.
    const std::string place = R"(\+0x[0-9A-F]+ \([0-9A-F]+\), writing address 0+)";
    const struct {
        Case c;
        const char *module;
        unsigned long long base;
    } raised[] = {
        {InitFailed("dll.dll's own", "dllmain_raises",
                    R"(dll\.dll was found, but its initialisation \(DllMain\) raised exception )"
                    R"(0xC0000005 \(access violation\) at dll\.dll)" + place, "998"),
         "dll\\.dll", FIXTURE_BASE},
        {InitFailed("b.dll's", "causes_init_raises",
                    R"(dll\.dll was found, but the initialisation \(DllMain\) of b\.dll raised )"
                    R"(exception 0xC0000005 \(access violation\) at b\.dll)" + place, "998"),
         "b\\.dll", CAUSES_B_BASE},
    };
    for (const auto &r : raised) {
        RunResult run = CheckCase(r.c);
        std::vector<std::string> lines = SplitLines(run.err);
        ASSERT_EQ(lines.size(), 3u) << run.err;
        ExpectPlace(lines[1], r.module, r.base);
    }
}

// A load that the search for the failed DllMain makes itself does not come
// back: it is told by its own name, and the check ends without the loader.
TEST(Causes, ALoadOfTheSearchThatDoesNotComeBack)
{
    RunOptions options;
    options.timeout_ms = 80000;
    CheckCase({"a.dll's load", FixtureDir("causes_search_hangs"), NothingFound(), 1 + 2 + 64,
               {Starts(Direct("dll.dll not loaded: error 1114: ")),
                Starts(Direct("the load of a.dll had not returned within 60 s (in its DllMain, or "
                              "in that of a library it imports)")),
                Starts(Direct("not attempted: releasing dll.dll; the load of a.dll did not return "
                              "before")),
                Starts(Layer("not attempted: the load of a.dll did not return before"))}},
              options);
}

const char kGcc[] = "a runtime DLL of the mingw-w64 GCC; link dll.dll with -static-libgcc "
                    "-static-libstdc++ (or -static), or put it beside dll.dll";
// The runtimes that -static-libgcc -static-libstdc++ leave imported.
const char kGccStatic[] = "a runtime DLL of the mingw-w64 GCC; link dll.dll with -static, or put "
                          "it beside dll.dll";
const char kDebug[] = "the runtime of a debug build of Visual C++, which only a machine with the "
                      "development tools has; build dll.dll in Release";

TEST(Causes, MissingRuntimeLibraries)
{
    const Case cases[] = {
        // In the order of the import descriptors, which the linker sorts.
        Missing("mingw-w64 GCC", FixtureDir("causes_gcc_runtimes"),
                {NotFound("dll.dll imports libgcc_s_dw2-1.dll", kGcc),
                 NotFound("dll.dll imports libstdc++-6.dll", kGcc),
                 NotFound("dll.dll imports libwinpthread-1.dll", kGccStatic)}),
        Missing("the other runtimes of the mingw-w64 GCC", FixtureDir("causes_gcc_others"),
                {NotFound("dll.dll imports libatomic-1.dll", kGccStatic),
                 NotFound("dll.dll imports libgfortran-5.dll", kGccStatic),
                 NotFound("dll.dll imports libgnarl-12.dll", kGccStatic),
                 NotFound("dll.dll imports libgnat-12.dll", kGccStatic),
                 NotFound("dll.dll imports libgomp-1.dll", kGccStatic),
                 NotFound("dll.dll imports libobjc-4.dll", kGccStatic),
                 NotFound("dll.dll imports libquadmath-0.dll", kGccStatic),
                 NotFound("dll.dll imports libssp-0.dll", kGccStatic)}),
        // The chain that the search meets first would go through libgcc_s_dw2-1.dll,
        // whose maker builds it: the advice is for dll.dll.
        Missing("libwinpthread-1.dll, also through libgcc_s_dw2-1.dll", FixtureDir("causes_pthread_twice"),
                {NotFound("dll.dll imports libwinpthread-1.dll", kGccStatic)}),
        Missing("Visual C++, a debug build", FixtureDir("causes_debug_runtimes"),
                {NotFound("dll.dll imports msvcp140d.dll", kDebug),
                 NotFound("dll.dll imports ucrtbased.dll", kDebug),
                 NotFound("dll.dll imports vcruntime140d.dll", kDebug)}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// A library made for a program to load, which imports from that program;
// and one that needs a library of Windows that this system lacks.
TEST(Causes, WhoseLibraryIsMissing)
{
    const Case cases[] = {
        Missing("an addon of Node.js", FixtureDir("causes_node_addon"),
                {NotFound("dll.dll imports node.exe",
                          "dll.dll is an addon of Node.js, which loads only inside node.exe")}),
        Missing("a Python extension module", FixtureDir("causes_python_module"),
                {NotFound("dll.dll imports python312.dll",
                          "dll.dll is a Python extension module, which loads only inside the "
                          "Python that brings python312.dll")}),
        Missing("a library of Windows", FixtureDir("causes_windows_lacks"),
                {Exactly(Direct("dll.dll imports bcryptprimitives.dll, which this system lacks: it "
                                "is part of Windows (8 and later), not something to ship beside "
                                "dll.dll"))}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// The table itself, for the libraries that Wine has and a user's machine
// may lack (the release runtimes), and names close to those in the table,
// which get no hint: none is guessed. The library that imports the runtime
// is told what to do, unless it is a runtime of the table itself: then the
// library below it that is not.
TEST(CausesHint, OnlyTheLibrariesOfTheTable)
{
    enum Kind { kNone, kGccRuntime, kGccOther, kRelease, kDebugRuntime, kNode, kPython, kWindows };
    const struct {
        const char *name;
        Kind kind;
        const char *version;   // kRelease: the redistributable's; else the importer told
    } cases[] = {
        {"libstdc++-6.dll", kGccRuntime, "a.dll"},
        {"LIBGCC_S_DW2-1.DLL", kGccRuntime, "a.dll"},
        {"libgcc_s_seh-1.dll", kGccRuntime, "a.dll"},
        {"libgcc_s_sjlj-1.dll", kGccRuntime, "a.dll"},
        {"libwinpthread-1.dll", kGccOther, "a.dll"},
        {"libgomp-1.dll", kGccOther, "a.dll"},
        {"libquadmath-0.dll", kGccOther, "a.dll"},
        {"libgfortran-5.dll", kGccOther, "a.dll"},
        {"libgnat-12.dll", kGccOther, "a.dll"},
        {"libgnarl-12.dll", kGccOther, "a.dll"},
        {"libssp-0.dll", kGccOther, "a.dll"},
        {"libatomic-1.dll", kGccOther, "a.dll"},
        {"libobjc-4.dll", kGccOther, "a.dll"},
        {"vcruntime140.dll", kRelease, "2015-2022"},
        {"vcruntime140_1.dll", kRelease, "2015-2022"},
        {"msvcp140.dll", kRelease, "2015-2022"},
        {"MSVCP140_1.dll", kRelease, "2015-2022"},
        {"ucrtbase.dll", kRelease, "2015-2022"},
        {"concrt140.dll", kRelease, "2015-2022"},
        {"msvcr120.dll", kRelease, "2013"},
        {"msvcp110.dll", kRelease, "2012"},
        {"msvcr100.dll", kRelease, "2010"},
        {"vcruntime140d.dll", kDebugRuntime, "a.dll"},
        {"vcruntime140_1d.dll", kDebugRuntime, "a.dll"},
        {"msvcp140d.dll", kDebugRuntime, "a.dll"},
        {"ucrtbased.dll", kDebugRuntime, "a.dll"},
        {"msvcr120d.dll", kDebugRuntime, "a.dll"},
        {"msvcp100d.dll", kDebugRuntime, "a.dll"},
        {"node.exe", kNode, "a.dll"},
        {"NODE.EXE", kNode, "a.dll"},
        {"python312.dll", kPython, "a.dll"},
        {"python38.dll", kPython, "a.dll"},
        {"bcryptprimitives.dll", kWindows, "a.dll"},
        {"libstdc++-7.dll", kNone, ""},
        {"libstdc++-6", kNone, ""},
        {"libgcc_s_dw2-1.dll.dll", kNone, ""},
        {"libgnat-13.dll", kNone, ""},
        {"vcruntime141.dll", kNone, ""},
        {"vcruntime140x.dll", kNone, ""},
        {"msvcp140_3.dll", kNone, ""},
        {"node.dll", kNone, ""},
        {"node.exe.dll", kNone, ""},
        {"python3.dll", kNone, ""},
        {"python312x.dll", kNone, ""},
        {"python312.dll.dll", kNone, ""},
        {"dll.dll", kNone, ""},
        {"", kNone, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *chain[] = {"dll.dll", "a.dll", c.name};
        char text[512];
        memset(text, '#', sizeof text);
        int known = DiagRuntimeHint(chain, 3, text, sizeof text);
        std::string expected, by = c.version;
        switch (c.kind) {
        case kNone:
            expected = ", which cannot be found";
            break;
        case kGccRuntime:
            expected = ", which cannot be found: a runtime DLL of the mingw-w64 GCC; link " + by +
                       " with -static-libgcc -static-libstdc++ (or -static), or put it beside "
                       "dll.dll";
            break;
        case kGccOther:
            expected = ", which cannot be found: a runtime DLL of the mingw-w64 GCC; link " + by +
                       " with -static, or put it beside dll.dll";
            break;
        case kRelease:
            expected = std::string(", which cannot be found: a Visual C++ runtime; install the "
                                   "Microsoft Visual C++ ") +
                       c.version + " Redistributable (" + kArchitecture + ")";
            break;
        case kDebugRuntime:
            expected = ", which cannot be found: the runtime of a debug build of Visual C++, which "
                       "only a machine with the development tools has; build " + by +
                       " in Release";
            break;
        case kNode:
            expected = ", which cannot be found: " + by + " is an addon of Node.js, which loads "
                       "only inside node.exe";
            break;
        case kPython:
            expected = std::string(", which cannot be found: ") + by + " is a Python extension "
                       "module, which loads only inside the Python that brings " + c.name;
            break;
        case kWindows:
            expected = ", which this system lacks: it is part of Windows (8 and later), not "
                       "something to ship beside dll.dll";
            break;
        }
        EXPECT_EQ(known, c.kind != kNone);
        EXPECT_EQ(std::string(text), expected);
    }
}

// Advice is for a library the user builds: a runtime of the table that
// imports another is passed over, down to the first library that is not one.
TEST(CausesHint, AdviceIsNeverToRelinkARuntime)
{
    const struct {
        std::vector<const char *> chain;
        const char *tail;
    } cases[] = {
        {{"dll.dll", "libstdc++-6.dll", "libgcc_s_dw2-1.dll"},
         ", which cannot be found: a runtime DLL of the mingw-w64 GCC; link dll.dll with "
         "-static-libgcc -static-libstdc++ (or -static), or put it beside dll.dll"},
        {{"dll.dll", "a.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"},
         ", which cannot be found: a runtime DLL of the mingw-w64 GCC; link a.dll with -static, "
         "or put it beside dll.dll"},
        {{"dll.dll", "msvcp140d.dll", "vcruntime140d.dll"},
         ", which cannot be found: the runtime of a debug build of Visual C++, which only a "
         "machine with the development tools has; build dll.dll in Release"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chain.back());
        char text[512];
        EXPECT_EQ(DiagRuntimeHint(c.chain.data(), (int)c.chain.size(), text, sizeof text), 1);
        EXPECT_EQ(std::string(text), c.tail);
    }
}

}  // namespace
