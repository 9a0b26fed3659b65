// What the program says on standard error when a check goes wrong, beside
// the seven lines and the exit status: why a load failed, which exports come
// close to a name it did not find, and what a guarded call of getB caught;
// and the pieces every finding is made of (names made safe, the system's
// texts without their inserts).
//
// Every case runs the program in a child process of its own. The test
// process itself loads only libraries that load, to learn their addresses:
// a failed load of a library at a fixed base can leave an image mapped
// there, and the next library would then be relocated.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "diag/diag_text.h"
#include "harness.h"

namespace {

#ifdef _WIN64
const char kForeign[] = "dll.dll is a 32-bit (x86) library; this program is 64-bit: use dllcheck.exe";
#else
const char kForeign[] = "dll.dll is a 64-bit (x86-64) library; this program is 32-bit: use dllcheck64.exe";
#endif

// A library that does not load: every line 0, both routes' bits set; each
// line of standard error starts with its entry.
Case LoadFails(const char *name, const std::string &directory, std::vector<std::string> err)
{
    return {name, directory, NothingFound(), 3, Prefixes(err)};
}

// A library that loads, in which neither route finds getB but both find
// setB: each route says so, and the first names the near misses between.
Case GetBMissed(const char *name, const std::string &directory,
                std::vector<std::string> near_misses)
{
    near_misses.insert(near_misses.begin(), Direct("getB not found in dll.dll"));
    near_misses.push_back(Layer("getB not found in dll.dll"));
    const RouteFound kSetBOnly = {nullptr, "setB", " 0"};
    return {name, directory, SevenLines(directory + "\\dll.dll", 0, kSetBOnly, kSetBOnly), 3,
            Prefixes(near_misses)};
}

// Neither route finds getB nor setB: the lines of a library that does not
// load.
Case BothMissed(const char *name, const std::string &directory, std::vector<std::string> err)
{
    return LoadFails(name, directory, err);
}

std::string Missing(const std::string &chain) { return Direct(chain + ", which cannot be found"); }

TEST(Diag, WhyALoadFailed)
{
    std::string empty = TempDirectory("missing");
    std::string not_pe = TempDirectory("notpe");
    WriteTextFile(not_pe + "\\dll.dll", "MZ but nothing else of a library\r\n");
    std::string folder = TempDirectory("folder");
    CreateDirectoryA((folder + "\\dll.dll").c_str(), NULL);
    std::vector<std::string> many = {
        Direct("dll.dll not loaded: error 126: "), Direct("dll.dll was found at "),
        Missing("dll.dll imports depdll.dll")};
    for (int i = 0; i < 15; i++)
        many.push_back(Missing("dll.dll imports missing" + std::to_string(i) + ".dll"));
    // missing15 … missing19; the five named again are not counted again, and
    // the loader stops at the first descriptor without thunks.
    many.push_back(Direct("\xE2\x80\xA6 and 5 more"));
    many.push_back(Layer("dll.dll not loaded: error 126: "));

    const Case cases[] = {
        LoadFails("file missing", empty,
            {Direct("dll.dll not loaded: error 126: "),
             Direct("dll.dll is not in the program's directory, the working directory, the system directories or PATH"),
             Layer("dll.dll not loaded: error 126: ")}),
        LoadFails("dependency missing", FixtureDir("dep_missing"),
            {Direct("dll.dll not loaded: error 126: "),
             Direct("dll.dll was found at " + FixtureLibrary("dep_missing") + ", so a library it needs is missing"),
             Missing("dll.dll imports depdll.dll"),
             Layer("dll.dll not loaded: error 126: ")}),
        LoadFails("dependency of a dependency missing", FixtureDir("dep_deep"),
            {Direct("dll.dll not loaded: error 126: "),
             Direct("dll.dll was found at "),
             Missing("dll.dll imports middle.dll, which imports depdll.dll"),
             Layer("dll.dll not loaded: error 126: ")}),
        LoadFails("many missing, some twice, then descriptors without thunks",
                  FixtureDir("diag_imports"), many),
        LoadFails("an import with an empty name", FixtureDir("diag_empty_import"),
            {Direct("dll.dll not loaded: error 126: "),
             Direct("dll.dll was found at "),
             Missing("dll.dll imports (empty name)"),
             Layer("dll.dll not loaded: error 126: ")}),
        // The system's text has an insert for the library's name.
        LoadFails("not a PE image", not_pe,
            {Direct("dll.dll not loaded: error 193: "),
             Direct("dll.dll at " + not_pe + "\\dll.dll is not a PE image: not a library at all"),
             Layer("dll.dll not loaded: error 193: ")}),
        LoadFails("other architecture", FixtureDir("foreign"),
            {Direct("dll.dll not loaded: error 193: "), Direct(kForeign), Layer("dll.dll not loaded: error 193: ")}),
        LoadFails("DllMain fails", FixtureDir("dllmain_fails"),
            {Direct("dll.dll not loaded: error 1114: "),
             Direct("dll.dll was found, but its initialisation (DllMain) failed"),
             Layer("dll.dll not loaded: error 1114: ")}),
        // Wine's loader turns any exception in DllMain into 998.
        LoadFails("DllMain raises", FixtureDir("dllmain_raises"),
            {Direct("dll.dll not loaded: error 998: "),
             Direct("dll.dll was found, but its initialisation (DllMain) raised exception 0xC0000005 "
               "(access violation) at dll.dll+0x"),
             Layer("dll.dll not loaded: error 998: ")}),
        LoadFails("a folder by the library's name", folder,
            {Direct("dll.dll not loaded: error 5: "),
             Direct("dll.dll is a folder, not a file: " + folder + "\\dll.dll"),
             Layer("dll.dll not loaded: error 5: ")}),
    };
    for (const Case &c : cases)
        CheckCase(c);
}

TEST(Diag, NearMissesOfTheName)
{
    const std::string long_name = "_ZN" + std::string(197, 'x');   // the first 200 of its 250 bytes
    const Case cases[] = {
        // setB is missing as well: the one pass over the exports names both.
        BothMissed("leading underscore", FixtureDir("getb_underscore"),
            {Direct("getB not found in dll.dll"),
             Direct("setB not found in dll.dll"),
             Direct("dll.dll exports _getB@0 (stdcall, spelt with a leading underscore, with 0 bytes of "
                    "parameters), which no route tries for getB"),
             Direct("dll.dll exports _setB@4 (stdcall, spelt with a leading underscore, with 4 bytes of "
                    "parameters), which no route tries for setB"),
             Layer("getB not found in dll.dll"),
             Layer("setB not found in dll.dll")}),
        GetBMissed("fastcall", FixtureDir("getb_fastcall"),
            {Direct("dll.dll exports @getB@0 (fastcall, with 0 bytes of parameters), which no route tries")}),
        GetBMissed("byte count above 252", FixtureDir("getb_256"),
            {Direct("dll.dll exports getB@256 (stdcall, with 256 bytes of parameters, more than 252)")}),
        GetBMissed("letter case and C++", FixtureDir("getb_case"),
            {Direct("dll.dll exports GETB (the same name in other letter case)"),
             Direct("dll.dll exports _Z4getBv (a C++-mangled name)"),
             Direct("dll.dll exports getb (the same name in other letter case)")}),
        GetBMissed("forwarder", FixtureDir("getb_forwarded"),
            {Direct("dll.dll exports getB forwarded to missing_target.getB, which the loader cannot resolve")}),
        // The layer tries getB@4 spelt exactly so; bytes a terminal could take
        // as controls are shown as \xNN, and a long name is cut.
        GetBMissed("spellings no route tries", FixtureDir("diag_spelling"),
            {Direct("dll.dll exports ?getB\\x7F (a C++-mangled name), which no route tries for getB"),
             Direct("dll.dll exports " + long_name + "\xE2\x80\xA6 (250 bytes) (a C++-mangled name), "
                    "which no route tries for getB"),
             Direct("dll.dll exports getB@ (stdcall, but without a byte count after the @), which no "
                    "route tries for getB"),
             Direct("dll.dll exports getB@+4 (stdcall, but +4 after the @ is not a byte count), which "
                    "no route tries for getB"),
             Direct("dll.dll exports getB@00 (stdcall, with 0 bytes of parameters, spelt with a leading "
                    "zero), which no route tries for getB"),
             Direct("dll.dll exports getB@04 (stdcall, with 4 bytes of parameters, spelt with a leading "
                    "zero), which no route tries for getB"),
             Direct("dll.dll exports getB@\\x9B (stdcall, but \\x9B after the @ is not a byte count), "
                    "which no route tries for getB")}),
        // getB@04 lost its NUL at the end of a section in front of one that
        // may not be read; the near miss after it is still named.
        GetBMissed("a name without its end", FixtureDir("diag_unterminated"),
            {Direct("dll.dll exports _getB@0 (stdcall, spelt with a leading underscore, with 0 bytes of "
               "parameters), which no route tries for getB"),
             Direct("dll.dll has 1 damaged export name, not ended inside readable memory; the search "
               "for near misses went on past them")}),
        // Found by the layer: named, with how to export the plain name.
        {"found by the layer", FixtureDir("getb_0"),
         SevenLines(FixtureLibrary("getb_0"), 0, {nullptr, "setB", " 0"},
                    {"getB@0", "setB", " 42"}),
         1,
         Prefixes({Direct("getB not found in dll.dll"),
                   Direct("dll.dll exports getB@0 (stdcall, with 0 bytes of parameters), which "
                          "only the layer route finds for getB"),
                   Direct("to export getB under its plain name, name it in the library's .def "
                          "file (getB = getB@0) or link the library with -Wl,--kill-at")})},
    };
    for (const Case &c : cases)
        CheckCase(c);
}

// --- A folder of any name and any length ------------------------------------

std::string Utf8(const std::wstring &text)
{
    std::string utf8(text.size() * 3 + 1, '\0');
    utf8.resize(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], (int)utf8.size(),
                                    nullptr, nullptr) - 1);
    return utf8;
}

// `path` as the wide calls take it past MAX_PATH.
std::wstring Long(const std::wstring &path) { return L"\\\\?\\" + path; }

// A folder left by an earlier run of a process with the same id is used again.
void MakeDirectory(const std::wstring &folder)
{
    EXPECT_TRUE(CreateDirectoryW(Long(folder).c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS) << GetLastError();
}

// A folder below the temporary one: `name`, then folders of 50 characters
// until the path is at least `length` long.
std::wstring MakeFolder(const std::wstring &name, size_t length)
{
    std::wstring folder = Wide(TempDirectory("wide"));
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find(L'\\', at);
        folder += L"\\" + name.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        MakeDirectory(folder);
        if (end == std::wstring::npos)
            break;
        at = end + 1;
    }
    while (folder.size() < length) {
        folder += L"\\" + std::wstring(50, L'd');
        MakeDirectory(folder);
    }
    return folder;
}

// Ärger\日本 and a DEL, which a file name may hold: shown as \x7F.
const wchar_t kUnicodeName[] = L"\u00C4rger\\\u65E5\u672C\u007F";

// The library in a folder the test makes, found by the loader beside a copy
// of the program or through PATH; the causes name the library's path, in
// UTF-8.
enum Where { kBesideProgram, kOnPath };

// A folder put in front of PATH for as long as the object lives.
struct PathInFront {
    std::wstring saved = std::wstring(32768, L'\0');
    explicit PathInFront(const std::wstring &folder)
    {
        saved.resize(GetEnvironmentVariableW(L"PATH", &saved[0], (DWORD)saved.size()));
        SetEnvironmentVariableW(L"PATH", (folder + L";" + saved).c_str());
    }
    ~PathInFront() { SetEnvironmentVariableW(L"PATH", saved.c_str()); }
};

void CheckInFolder(const std::wstring &folder, Where where)
{
    std::wstring program = Wide(ProgramPath());
    std::wstring directory = Wide(TempDirectory("cwd"));
    std::unique_ptr<PathInFront> on_path;
    if (where == kBesideProgram) {
        std::wstring copy = folder + program.substr(program.rfind(L'\\'));
        ASSERT_TRUE(CopyFileW(program.c_str(), Long(copy).c_str(), FALSE)) << GetLastError();
        program = copy;
        directory = folder;
    } else {
        on_path.reset(new PathInFront(folder));
    }
    std::wstring library = folder + L"\\dll.dll";
    std::string shown = Utf8(library);
    for (size_t at; (at = shown.find('\x7F')) != std::string::npos;)
        shown.replace(at, 1, "\\x7F");
    std::vector<char> noise(4096);
    unsigned seed = 12345;
    for (char &byte : noise)
        byte = (char)((seed = seed * 1103515245 + 12345) >> 16);
    const struct {
        const char *name;
        std::vector<std::string> err;
    } cases[] = {
        {"missing import",
         {Direct("dll.dll not loaded: error 126: "),
          Direct("dll.dll was found at " + shown + ", so a library it needs is missing"),
          Missing("dll.dll imports depdll.dll"),
          Layer("dll.dll not loaded: error 126: ")}},
        {"random bytes",
         {Direct("dll.dll not loaded: error 193: "),
          Direct("dll.dll at " + shown + " is not a PE image: not a library at all"),
          Layer("dll.dll not loaded: error 193: ")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err.size() == 4) {
            ASSERT_TRUE(CopyFileW(Wide(FixtureLibrary("dep_missing")).c_str(), Long(library).c_str(), FALSE));
        } else {
            HANDLE file = CreateFileW(Long(library).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            DWORD written;
            WriteFile(file, noise.data(), (DWORD)noise.size(), &written, nullptr);
            CloseHandle(file);
        }
        RunOptions options;
        options.wide_program = program;
        options.wide_directory = directory;
        // Nothing loads: the case needs no directory of its own.
        CheckCase(LoadFails(c.name, "", c.err), options);
    }
}

TEST(Diag, CauseInAFolderWithAUnicodeName)
{
    CheckInFolder(MakeFolder(kUnicodeName, 0), kBesideProgram);
}

// Wine 8 starts no program from a folder whose path is longer than MAX_PATH,
// nor with one as its working directory (CreateProcessW fails with errors 2
// and 123), but its loader finds a library through such a PATH entry.
TEST(Diag, CauseInAFolderWithALongPath)
{
    std::wstring folder = MakeFolder(L"long", 300);
    ASSERT_GE(folder.size(), 300u);
    CheckInFolder(folder, kOnPath);
}

// --- The pieces of a finding ------------------------------------------------

TEST(DiagName, ShowsANameSafely)
{
    const std::string long_name(250, 'n');
    const struct {
        const char *name;
        std::string in, shown;
    } cases[] = {
        {"plain", "getB@4", "getB@4"},
        {"empty", "", "(empty name)"},
        {"control bytes", std::string("a\x1B[2Jb\tc"), "a\\x1B[2Jb\\x09c"},
        {"DEL", "get\x7F" "B", "get\\x7FB"},
        {"0x9B, a control sequence to some terminals", "\x9B" "31m", "\\x9B31m"},
        {"bytes of UTF-8", "\xC3\x84rger", "\\xC3\\x84rger"},
        {"200 bytes, whole", std::string(200, 'n'), std::string(200, 'n')},
        {"250 bytes, cut", long_name, std::string(200, 'n') + "\xE2\x80\xA6 (250 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[1024];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(DiagName(c.in.c_str(), buffer, sizeof buffer), buffer);
        EXPECT_EQ(std::string(buffer), c.shown);
    }
    // A buffer too small for the name ends it inside the buffer, never
    // halfway through an escape.
    char small[8];
    memset(small, '#', sizeof small);
    DiagName("\x01\x02\x03\x04", small, sizeof small);
    EXPECT_EQ(std::string(small), "\\x01");
}

// A name or a path shown in a buffer too small for it is cut where the
// first piece (a byte, or its \xNN) no longer fits: nothing after the cut
// is shown, not the plain bytes after an escape that did not fit, and an
// escape that fits to the buffer's NUL is shown.
TEST(DiagName, CutWhereTheBufferEnds)
{
    const struct {
        const char *name;
        std::string in;
        size_t size;
        std::string shown;
    } cases[] = {
        {"an escape that does not fit, then a plain byte", "a\x01" "b", 5, "a"},
        {"a byte above 0x7E that does not fit", "tB\xB5tB8", 6, "tB"},
        {"escapes and plain bytes, cut after the second of three escapes",
         "\xA1" "etB\xC0" "ge\xB5\xB5\xB5tB8", 25, "\\xA1etB\\xC0ge\\xB5\\xB5"},
        {"escapes that fill the buffer to its NUL", "\xFF\xFF", 9, "\\xFF\\xFF"},
        {"a plain byte that fills it", "\xFF" "a", 6, "\\xFF" "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer(c.size, '#');
        EXPECT_EQ(std::string(DiagName(c.in.c_str(), buffer.data(), c.size)), c.shown);
    }
    // A path's control bytes likewise: a\x01b in 5 bytes is "a".
    char shown[5];
    EXPECT_EQ(std::string(DiagPath(L"a\x01" L"b", shown, sizeof shown)), "a");
}

TEST(DiagSystemMessage, NoInsertIsShownOrFilled)
{
    char text[512];
    // No system text, with any number of inserts, shows one, filled or not,
    // and none ends in a line break or a period, or holds two blanks in a
    // row where an insert was left out.
    int with_text = 0;
    for (DWORD error = 0; error < 16000; error++) {
        memset(text, '#', sizeof text);
        DiagSystemMessage(error, text, sizeof text);
        size_t length = strlen(text);
        ASSERT_LT(length, sizeof text);
        if (!length)
            continue;
        with_text++;
        SCOPED_TRACE(error);
        for (const char *c = text; *c; c++) {
            ASSERT_FALSE(*c == '%' && isdigit((unsigned char)c[1])) << text;
            ASSERT_FALSE(*c == '\r' || *c == '\n') << text;
            ASSERT_FALSE(*c == ' ' && c[1] == ' ') << text;
        }
        ASSERT_NE(text[length - 1], '.') << text;
    }
    EXPECT_GT(with_text, 100);
    DiagSystemMessage(0xE0001234, text, sizeof text);   // no such text
    EXPECT_STREQ(text, "");
}

}  // namespace
