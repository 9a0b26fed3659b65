// Why a library does not load, down to the root cause: the library missing
// at any depth of the imports, with the chain that leads to it; one that is
// there but that the loader does not take, and why; which library's DllMain
// failed or raised, and where; and what to do about a missing runtime
// library. Every case runs the staged program beside a fixture library
// (tests/causes.cmake), or beside one the test lays out.
#include <gtest/gtest.h>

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

const std::string kNothing = Lines({" 1", "0", "0", " 0", "0", "0", " 0"});

struct Case {
    const char *name;
    std::string directory;     // where the program runs, beside dll.dll
    std::vector<Finding> err;
};

// A library that does not load: every line 0, both routes' bits set, and
// exactly these findings.
RunResult Check(const Case &c)
{
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.directory = c.directory;
    RunResult run = RunProgram(options);
    EXPECT_TRUE(Ended(run));
    EXPECT_EQ(run.out, kNothing);
    EXPECT_EQ(run.status, 3u);
    ExpectFindings(run.err, c.err);
    return run;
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
    return {name, directory, err};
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
        Check(c);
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
    RunResult run = Check(c);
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
        Check(c);
}

TEST(Causes, AnEmptyLibrary)
{
    std::string directory = TempDirectory("empty");
    WriteTextFile(directory + "\\dll.dll", "");
    Check({"empty", directory,
           {Starts(Direct("dll.dll not loaded: error 193: ")),
            Matches(Direct("dll\\.dll at .*\\\\dll\\.dll is empty \\(0 bytes\\): not a library at all")),
            Starts(Layer("dll.dll not loaded: error 193: "))}});
}

Case InitFailed(const char *name, const std::string &fixture, const std::string &cause)
{
    return {name, FixtureDir(fixture),
            {Starts(Direct("dll.dll not loaded: error 1114: ")),
             Matches(Direct(cause)),
             Starts(Layer("dll.dll not loaded: error 1114: "))}};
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
        Check(c);

    // An exception inside the load: Wine's loader fails it with 998, whatever
    // the exception; the exception is named as getB's are.
    const std::string place = R"(\+0x[0-9A-F]+ \([0-9A-F]+\), writing address 0+)";
    const struct {
        Case c;
        const char *module;
        unsigned long long base;
    } raised[] = {
        {{"dll.dll's own", FixtureDir("dllmain_raises"),
          {Starts(Direct("dll.dll not loaded: error 998: ")),
           Matches(Direct(R"(dll\.dll was found, but its initialisation \(DllMain\) raised )"
                          R"(exception 0xC0000005 \(access violation\) at dll\.dll)" + place)),
           Starts(Layer("dll.dll not loaded: error 998: "))}},
         "dll\\.dll", FIXTURE_BASE},
        {{"b.dll's", FixtureDir("causes_init_raises"),
          {Starts(Direct("dll.dll not loaded: error 998: ")),
           Matches(Direct(R"(dll\.dll was found, but the initialisation \(DllMain\) of b\.dll )"
                          R"(raised exception 0xC0000005 \(access violation\) at b\.dll)" + place)),
           Starts(Layer("dll.dll not loaded: error 998: "))}},
         "b\\.dll", CAUSES_B_BASE},
    };
    for (const auto &r : raised) {
        RunResult run = Check(r.c);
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
    options.directory = FixtureDir("causes_search_hangs");
    options.timeout_ms = 80000;
    RunResult run = RunProgram(options);
    ExpectRun(run, kNothing, 1 + 2 + 64,
              {Starts(Direct("dll.dll not loaded: error 1114: ")),
               Starts(Direct("the load of a.dll had not returned within 60 s (in its DllMain, or in "
                             "that of a library it imports)")),
               Starts(Direct("not attempted: releasing dll.dll; the load of a.dll did not return "
                             "before")),
               Starts(Layer("not attempted: the load of a.dll did not return before"))});
}

const char kGcc[] = "a runtime DLL of the mingw-w64 GCC; link dll.dll with -static-libgcc "
                    "-static-libstdc++ (or -static), or put it beside dll.dll";
const char kDebug[] = "the runtime of a debug build of Visual C++, which only a machine with the "
                      "development tools has; build dll.dll in Release";

TEST(Causes, MissingRuntimeLibraries)
{
    const Case cases[] = {
        // In the order of the import descriptors, which the linker sorts.
        Missing("mingw-w64 GCC", FixtureDir("causes_gcc_runtimes"),
                {NotFound("dll.dll imports libgcc_s_dw2-1.dll", kGcc),
                 NotFound("dll.dll imports libstdc++-6.dll", kGcc),
                 NotFound("dll.dll imports libwinpthread-1.dll", kGcc)}),
        Missing("Visual C++, a debug build", FixtureDir("causes_debug_runtimes"),
                {NotFound("dll.dll imports msvcp140d.dll", kDebug),
                 NotFound("dll.dll imports ucrtbased.dll", kDebug),
                 NotFound("dll.dll imports vcruntime140d.dll", kDebug)}),
    };
    for (const Case &c : cases)
        Check(c);
}

// The table itself, for the libraries that Wine has and a user's machine
// may lack (the release runtimes), and names close to those in the table,
// which get no hint: none is guessed.
TEST(CausesHint, OnlyTheLibrariesOfTheTable)
{
    enum Kind { kNone, kGccRuntime, kRelease, kDebugRuntime };
    const struct {
        const char *name;
        Kind kind;
        const char *version;   // kRelease: the redistributable's
    } cases[] = {
        {"libstdc++-6.dll", kGccRuntime, ""},
        {"LIBGCC_S_DW2-1.DLL", kGccRuntime, ""},
        {"libgcc_s_seh-1.dll", kGccRuntime, ""},
        {"libgcc_s_sjlj-1.dll", kGccRuntime, ""},
        {"libwinpthread-1.dll", kGccRuntime, ""},
        {"vcruntime140.dll", kRelease, "2015-2022"},
        {"vcruntime140_1.dll", kRelease, "2015-2022"},
        {"msvcp140.dll", kRelease, "2015-2022"},
        {"MSVCP140_1.dll", kRelease, "2015-2022"},
        {"ucrtbase.dll", kRelease, "2015-2022"},
        {"concrt140.dll", kRelease, "2015-2022"},
        {"msvcr120.dll", kRelease, "2013"},
        {"msvcp110.dll", kRelease, "2012"},
        {"msvcr100.dll", kRelease, "2010"},
        {"vcruntime140d.dll", kDebugRuntime, ""},
        {"vcruntime140_1d.dll", kDebugRuntime, ""},
        {"msvcp140d.dll", kDebugRuntime, ""},
        {"ucrtbased.dll", kDebugRuntime, ""},
        {"msvcr120d.dll", kDebugRuntime, ""},
        {"msvcp100d.dll", kDebugRuntime, ""},
        {"libstdc++-7.dll", kNone, ""},
        {"libstdc++-6", kNone, ""},
        {"libgcc_s_dw2-1.dll.dll", kNone, ""},
        {"vcruntime141.dll", kNone, ""},
        {"vcruntime140x.dll", kNone, ""},
        {"msvcp140_3.dll", kNone, ""},
        {"dll.dll", kNone, ""},
        {"", kNone, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char text[512];
        memset(text, '#', sizeof text);
        int known = DiagRuntimeHint(c.name, "a.dll", "dll.dll", text, sizeof text);
        std::string expected;
        switch (c.kind) {
        case kNone:
            break;
        case kGccRuntime:
            expected = "a runtime DLL of the mingw-w64 GCC; link a.dll with -static-libgcc "
                       "-static-libstdc++ (or -static), or put it beside dll.dll";
            break;
        case kRelease:
            expected = std::string("a Visual C++ runtime; install the Microsoft Visual C++ ") +
                       c.version + " Redistributable (" + kArchitecture + ")";
            break;
        case kDebugRuntime:
            expected = "the runtime of a debug build of Visual C++, which only a machine with the "
                       "development tools has; build a.dll in Release";
            break;
        }
        EXPECT_EQ(known, c.kind != kNone);
        EXPECT_EQ(std::string(text), expected);
    }
}

}  // namespace
