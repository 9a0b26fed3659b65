// What the program says on standard error when a check goes wrong, beside
// the seven lines and the exit status: why a load failed, which exports come
// close to a name it did not find, and what a guarded call of getB caught.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "harness.h"

namespace {

#ifdef _WIN64
const char kForeign[] = "dll.dll is a 32-bit (x86) library; this program is 64-bit: use dllcheck.exe";
#else
const char kForeign[] = "dll.dll is a 64-bit (x86-64) library; this program is 32-bit: use dllcheck64.exe";
#endif

struct DiagCase {
    const char *name;
    std::string directory;
    DWORD status;
    const char *direct_getb, *layer_getb;   // exports each route finds; null: none
    const char *setb;                       // what both routes find for setB; null: none
    const char *direct_result, *layer_result;
    std::vector<std::string> err;           // each line of standard error contains its entry
};

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "standard error ends inside a line: " << text;
    return lines;
}

// A library that does not load finds nothing: every name is null then.
std::string ExpectedOutput(const DiagCase &c)
{
    LoadedLibrary lib(c.directory + "\\dll.dll");
    return Lines({" 1", lib.Address(c.direct_getb), lib.Address(c.setb), c.direct_result,
                  lib.Address(c.layer_getb), lib.Address(c.setb), c.layer_result});
}

void Check(const DiagCase &c)
{
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.directory = c.directory;
    RunResult run = RunProgram(options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.out, ExpectedOutput(c));
    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> lines = SplitLines(run.err);
    ASSERT_EQ(lines.size(), c.err.size()) << run.err;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_NE(lines[i].find(c.err[i]), std::string::npos)
            << "line " << i + 1 << " lacks: " << c.err[i] << "\n" << run.err;
}

const char kDirect[] = "dllcheck: direct route: ";
const char kLayer[] = "dllcheck: layer route: ";

std::string D(const std::string &text) { return kDirect + text; }
std::string L(const std::string &text) { return kLayer + text; }

TEST(Diag, WhyALoadFailed)
{
    std::string empty = TempDirectory("missing");
    std::string not_pe = TempDirectory("notpe");
    WriteTextFile(not_pe + "\\dll.dll", "MZ but nothing else of a library\r\n");
    const DiagCase cases[] = {
        {"file missing", empty, 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("dll.dll not loaded: error 126: "),
          D("dll.dll is not in the program's directory, the working directory, the system directories or PATH"),
          L("dll.dll not loaded: error 126: ")}},
        {"dependency missing", FixtureDir("dep_missing"), 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("dll.dll not loaded: error 126: "),
          D("dll.dll was found at "),
          D("dll.dll imports depdll.dll, which cannot be found"),
          L("dll.dll not loaded: error 126: ")}},
        {"dependency of a dependency missing", FixtureDir("dep_deep"), 3, nullptr, nullptr, nullptr,
         " 0", " 0",
         {D("dll.dll not loaded: error 126: "),
          D("dll.dll was found at "),
          D("dll.dll imports middle.dll, which imports depdll.dll, which cannot be found"),
          L("dll.dll not loaded: error 126: ")}},
        {"not a PE image", not_pe, 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("dll.dll not loaded: error 193: "),
          "is not a PE image: not a library at all",
          L("dll.dll not loaded: error 193: ")}},
        {"other architecture", FixtureDir("foreign"), 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("dll.dll not loaded: error 193: "), D(kForeign), L("dll.dll not loaded: error 193: ")}},
        {"DllMain fails", FixtureDir("dllmain_fails"), 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("dll.dll not loaded: error 1114: "),
          D("dll.dll was found, but its initialisation (DllMain)"),
          L("dll.dll not loaded: error 1114: ")}},
    };
    for (const DiagCase &c : cases)
        Check(c);
}

TEST(Diag, NearMissesOfTheName)
{
    const DiagCase cases[] = {
        // setB is missing as well: its near misses follow those of getB.
        {"leading underscore", FixtureDir("getb_underscore"), 3, nullptr, nullptr, nullptr, " 0", " 0",
         {D("getB not found in dll.dll"),
          D("setB not found in dll.dll"),
          D("dll.dll exports _getB@0 (stdcall, spelt with a leading underscore, with 0 bytes of "
            "parameters), which no route tries for getB"),
          D("dll.dll exports _setB@4 (stdcall, spelt with a leading underscore, with 4 bytes of "
            "parameters), which no route tries for setB"),
          L("getB not found in dll.dll"),
          L("setB not found in dll.dll")}},
        {"fastcall", FixtureDir("getb_fastcall"), 3, nullptr, nullptr, "setB", " 0", " 0",
         {D("getB not found in dll.dll"),
          D("dll.dll exports @getB@0 (fastcall, with 0 bytes of parameters), which no route tries"),
          L("getB not found in dll.dll")}},
        {"byte count above 252", FixtureDir("getb_256"), 3, nullptr, nullptr, "setB", " 0", " 0",
         {D("getB not found in dll.dll"),
          D("dll.dll exports getB@256 (stdcall, with 256 bytes of parameters, more than 252)"),
          L("getB not found in dll.dll")}},
        {"letter case and C++", FixtureDir("getb_case"), 3, nullptr, nullptr, "setB", " 0", " 0",
         {D("getB not found in dll.dll"),
          D("dll.dll exports GETB (the same name in other letter case)"),
          D("dll.dll exports _Z4getBv (a C++-mangled name)"),
          D("dll.dll exports getb (the same name in other letter case)"),
          L("getB not found in dll.dll")}},
        {"forwarder", FixtureDir("getb_forwarded"), 3, nullptr, nullptr, "setB", " 0", " 0",
         {D("getB not found in dll.dll"),
          D("dll.dll exports getB forwarded to missing_target.getB, which the loader cannot resolve"),
          L("getB not found in dll.dll")}},
        // Found by the layer: nothing more to say than that the direct route missed it.
        {"found by the layer", FixtureDir("getb_0"), 1, nullptr, "getB@0", "setB", " 0", " 42",
         {D("getB not found in dll.dll")}},
    };
    for (const DiagCase &c : cases)
        Check(c);
}

}  // namespace
