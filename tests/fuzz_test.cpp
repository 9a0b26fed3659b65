// What the fuzz targets found, as cases of the suite: the libraries and
// names that made a target fail, read and shown here the way the program
// reads and shows them, with what they must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "pe/pe_image.h"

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

}  // namespace
