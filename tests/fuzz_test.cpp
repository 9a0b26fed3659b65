// What the fuzz targets found, as cases of the suite: the libraries and
// names that made a target fail, read and shown here the way the program
// reads and shows them, with what they must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag/diag_text.h"
#include "harness.h"
#include "pe/pe_memory.h"

namespace {

// What the reader makes of a library file, in order: its machine and
// section count, each import, each export with its forwarder.
std::vector<std::string> Facts(const std::string &path)
{
    std::vector<std::string> facts;
    PeView view;
    std::wstring wide = Wide(path);
    if (!PeOpenFile(wide.c_str(), &view))
        return facts;
    PeInfo info;
    if (PeRead(&view, &info)) {
        facts.push_back("machine " + std::to_string(info.machine) + ", " +
                        std::to_string(info.section_count) + " sections");
        const char *name;
        for (DWORD i = 0; PeImport(&view, &info, i, &name); i++)
            facts.push_back(std::string("import ") + (name ? name : "(damaged)"));
        PeExports exports;
        if (PeExportTable(&view, &info, &exports))
            for (DWORD i = 0; i < exports.count; i++) {
                const char *forward = PeExportForward(&view, &info, &exports, i);
                name = PeExportName(&view, &info, &exports, i);
                facts.push_back(std::string("export ") + (name ? name : "(damaged)") +
                                (forward ? std::string(" -> ") + forward : ""));
            }
    }
    PeClose(&view);
    return facts;
}

// Damaged copies of fixture libraries that the reader reads as it reads
// their originals.
TEST(FuzzFindings, LibrariesReadAsTheirOriginals)
{
    const struct {
        const char *finding, *fixture, *original, *fact;
    } cases[] = {
        // The reader read its fields through pointers that a header or a
        // table at an odd offset misaligns.
        {"headers and export tables at odd offsets", "fuzz_odd", "getb_forwarded",
         "export getB -> missing_target.getB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.finding);
        std::vector<std::string> facts = Facts(FixtureLibrary(c.fixture));
        EXPECT_EQ(facts, Facts(FixtureLibrary(c.original)));
        EXPECT_NE(std::find(facts.begin(), facts.end(), c.fact), facts.end());
    }
}

// A name or a path shown in a buffer too small for it is cut where the
// first piece (a byte, or its \xNN) no longer fits: nothing after the cut
// is shown. The escaping went on past a \xNN that did not fit and showed
// the plain bytes after it, a name that the library does not have.
TEST(FuzzFindings, TextsCutWhereTheBufferEnds)
{
    const struct {
        const char *finding;
        std::string name;
        size_t size;
        std::string shown;
    } cases[] = {
        {"an escape that does not fit, then a plain byte", "a\x01" "b", 5, "a"},
        {"a byte above 0x7E that does not fit", "tB\xB5tB8", 6, "tB"},
        {"the fuzz_name input, shortened", "\xA1" "etB\xC0" "ge\xB5\xB5\xB5tB8", 25,
         "\\xA1etB\\xC0ge\\xB5\\xB5"},
        // An escape was shown only with a byte to spare after its NUL.
        {"escapes that fill the buffer to its NUL", "\xFF\xFF", 9, "\\xFF\\xFF"},
        {"a plain byte that fills it", "\xFF" "a", 6, "\\xFF" "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.finding);
        std::vector<char> buffer(c.size, '#');
        EXPECT_EQ(std::string(DiagName(c.name.c_str(), buffer.data(), c.size)), c.shown);
    }
    // A path's control bytes likewise: a\x01b in 5 bytes is "a".
    char shown[5];
    EXPECT_EQ(std::string(DiagPath(L"a\x01" L"b", shown, sizeof shown)), "a");
}

// Libraries whose export names the near-miss scan read wrongly: the program
// beside each says what a user sees.
TEST(FuzzFindings, NearMissesOfNamesFromOutside)
{
    const struct {
        const char *finding, *fixture;
        std::vector<Finding> findings;
    } cases[] = {
        // Ten digits after the @ were read into a long, which on Windows
        // holds 32 bits: the count overflowed before it was found too long.
        {"a byte count of ten digits", "fuzz_count",
         {Starts(Direct("getB not found in dll.dll")),
          Starts(Direct("dll.dll exports getB@3709551615 (stdcall, but 3709551615 after the @ is not "
                        "a byte count), which no route tries for getB")),
          Starts(Layer("getB not found in dll.dll"))}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.finding);
        RunResult run = RunBeside(c.fixture);
        ASSERT_TRUE(Ended(run));
        EXPECT_EQ(run.status, 3u);
        ExpectFindings(run.err, c.findings);
    }
}

}  // namespace
