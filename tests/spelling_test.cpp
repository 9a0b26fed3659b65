// The near-miss classifier on plain names, row by row: how an export's name
// spells a name that a route looked up, and that the scan's filter in front
// of it lets every such name through (diag_spelling.h). No library and no
// system call: the rules are text in, a classification out.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>

#include "diag/diag_spelling.h"

namespace {

struct Row {
    const char *export_name;
    const char *name;            // the name looked up
    SpellingKind kind;
    const char *convention;      // kSpellingDecorated and kSpellingTried; null: none
    SpellingCount count;
    long bytes;
    const char *rest;            // the text after the "@"; null: none
    SpellingSlip slip;           // kSpellingSlip
};

Row R(const char *export_name, const char *name, SpellingKind kind)
{
    return {export_name, name, kind, nullptr, kSpellingNoCount, 0, nullptr, kSpellingNoSlip};
}

Row Decorated(const char *export_name, const char *convention, SpellingCount count, long bytes,
              const char *rest, SpellingKind kind = kSpellingDecorated)
{
    return {export_name, "getB", kind, convention, count, bytes, rest, kSpellingNoSlip};
}

Row Slip(const char *export_name, const char *name, SpellingSlip slip)
{
    return {export_name, name, kSpellingSlip, nullptr, kSpellingNoCount, 0, nullptr, slip};
}

const char kStdcall[] = "stdcall";
const char kUnderscore[] = "stdcall, spelt with a leading underscore";
const char kFastcall[] = "fastcall";
const char kCdecl[] = "cdecl, spelt with a leading underscore";

TEST(Spelling, EachRuleRowByRow)
{
    const Row rows[] = {
        R("getB", "getB", kSpellingExact),
        R("setB", "setB", kSpellingExact),
        // The layer's own decorations: N in plain decimal, a multiple of 4 up to 252.
        Decorated("getB@0", kStdcall, kSpellingCount, 0, "0", kSpellingTried),
        Decorated("getB@4", kStdcall, kSpellingCount, 4, "4", kSpellingTried),
        Decorated("getB@252", kStdcall, kSpellingCount, 252, "252", kSpellingTried),
        // Decorations that no route tries.
        Decorated("getB@256", kStdcall, kSpellingCount, 256, "256"),
        Decorated("getB@6", kStdcall, kSpellingCount, 6, "6"),
        Decorated("getB@04", kStdcall, kSpellingLeadingZero, 4, "04"),
        Decorated("getB@00", kStdcall, kSpellingLeadingZero, 0, "00"),
        Decorated("getB@", kStdcall, kSpellingNoCount, 0, ""),
        Decorated("getB@+4", kStdcall, kSpellingNoCount, 0, "+4"),
        Decorated("getB@0x", kStdcall, kSpellingNoCount, 0, "0x"),
        Decorated("getB@1234567890", kStdcall, kSpellingNoCount, 0, "1234567890"),
        Decorated("_getB@0", kUnderscore, kSpellingCount, 0, "0"),
        Decorated("_getB@8", kUnderscore, kSpellingCount, 8, "8"),
        Decorated("@getB@0", kFastcall, kSpellingCount, 0, "0"),
        Decorated("_getB", kCdecl, kSpellingNoCount, 0, nullptr),
        // C++ names that hold the name, and one that does not.
        R("_Z4getBv", "getB", kSpellingCxx),
        R("?getB@@YAHXZ", "getB", kSpellingCxx),
        R("_ZN3foo3barEv", "getB", kSpellingNone),
        R("?get@@YAHXZ", "getB", kSpellingNone),
        // Letter case.
        R("GETB", "getB", kSpellingCase),
        R("getb", "getB", kSpellingCase),
        R("GetB", "getB", kSpellingCase),
        R("SETB", "setB", kSpellingCase),
        // Letter case, _ and - left aside.
        R("get_b", "getB", kSpellingLoose),
        R("set_b", "setB", kSpellingLoose),
        R("get_B", "getB", kSpellingLoose),
        R("GET-B", "getB", kSpellingLoose),
        R("get-b", "getB", kSpellingLoose),
        R("getB_", "getB", kSpellingLoose),
        R("-getB", "getB", kSpellingLoose),
        R("__get_b", "getB", kSpellingLoose),
        R("_get_b", "getB", kSpellingLoose),
        R("g_e-t_B", "getB", kSpellingLoose),
        R("get__b__", "getB", kSpellingLoose),
        // A separator of the name itself, in the same place, is no difference
        // (fuzz_name found a name with its own separators told loose).
        R("GET_B", "get_B", kSpellingCase),
        R("get__B", "get_B", kSpellingLoose),
        // One slip: a byte more, one left out, one changed, two neighbours swapped.
        Slip("getBB", "getB", kSpellingMore),
        Slip("getBs", "getB", kSpellingMore),
        Slip("agetB", "getB", kSpellingMore),
        Slip("gettB", "getB", kSpellingMore),
        Slip("get", "getB", kSpellingLess),
        Slip("geB", "getB", kSpellingLess),
        Slip("etB", "getB", kSpellingLess),
        Slip("gtB", "getB", kSpellingLess),
        Slip("getA", "getB", kSpellingChanged),
        Slip("gotB", "getB", kSpellingChanged),
        Slip("xetB", "getB", kSpellingChanged),
        R("getb2", "getB", kSpellingNone),     // a slip counts in the name's own letter case
        Slip("gteB", "getB", kSpellingSwapped),
        Slip("egtB", "getB", kSpellingSwapped),
        Slip("geBt", "getB", kSpellingSwapped),
        // The other looked-up name is one byte away: the classifier says so,
        // and the scan leaves out every name that a route looks up.
        Slip("setB", "getB", kSpellingChanged),
        Slip("getB", "setB", kSpellingChanged),
        // Not close enough.
        R("", "getB", kSpellingNone),
        R("g", "getB", kSpellingNone),
        R("ge", "getB", kSpellingNone),
        R("getBody", "getB", kSpellingNone),
        R("getA2", "getB", kSpellingNone),
        R("tegB", "getB", kSpellingNone),
        R("gtB_x", "getB", kSpellingNone),
        R("GETBB", "getB", kSpellingNone),     // a slip counts in the name's own letter case
        R("get_bb", "getB", kSpellingNone),
        R("get_item_1", "getB", kSpellingNone),
        R("Item1", "getB", kSpellingNone),
        Slip("\x9B" "etB", "getB", kSpellingChanged),
        // Names that start with a separator, and names of one byte or none.
        R("X", "_x", kSpellingLoose),
        R("x", "__x", kSpellingLoose),
        Slip("x", "g", kSpellingChanged),
        Slip("", "g", kSpellingLess),
        Slip("x", "", kSpellingMore),
    };
    for (const Row &want : rows) {
        SCOPED_TRACE(std::string(want.export_name) + " for " + want.name);
        Spelling s = SpellingOf(want.export_name, want.name, strlen(want.name));
        EXPECT_EQ(s.kind, want.kind);
        // What SpellingOf calls a spelling, the scan's filter in front of it lets through.
        SpellingStarts starts = {};
        SpellingStartsAdd(&starts, want.name, strlen(want.name));
        if (want.kind != kSpellingNone)
            EXPECT_TRUE(SpellingMayBe(&starts, want.export_name));
        if (want.kind == kSpellingDecorated || want.kind == kSpellingTried) {
            ASSERT_NE(s.convention, nullptr);
            EXPECT_STREQ(s.convention->convention, want.convention);
            EXPECT_EQ(s.count, want.count);
            if (want.count != kSpellingNoCount)
                EXPECT_EQ(s.bytes, want.bytes);
            if (want.rest)
                EXPECT_STREQ(s.rest, want.rest);
            else
                EXPECT_EQ(s.rest, nullptr);
        }
        if (want.kind == kSpellingSlip)
            EXPECT_EQ(s.slip, want.slip);
        else
            EXPECT_EQ(s.slip, kSpellingNoSlip);
    }
}

// The classifier reads no byte past the end of either name, however the two
// differ: each name ends right in front of a page that may not be read, so
// that a read past its NUL faults.
struct AtPageEnd {
    char *pages;
    const char *text;
    explicit AtPageEnd(const char *name)
    {
        pages = (char *)VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old);
        size_t size = strlen(name) + 1;
        text = (const char *)memcpy(pages + 0x1000 - size, name, size);
    }
    ~AtPageEnd() { VirtualFree(pages, 0, MEM_RELEASE); }
};

TEST(Spelling, ReadsNothingPastTheNames)
{
    const char *exports[] = {"", "g", "ge", "get", "getB", "getBB", "gteB", "get_b", "_getB@",
                             "_getB@4", "@getB@", "?getB", "_Z", "_Z4getB", "GETB", "getB@04x",
                             "-", "_", "setB", "getB_long_name"};
    const char *wanted[] = {"getB", "setB", "g", "getB_long_name"};
    for (const char *export_name : exports)
        for (const char *name : wanted) {
            SCOPED_TRACE(std::string(export_name) + " for " + name);
            AtPageEnd at_end(export_name), name_at_end(name);
            Spelling s = SpellingOf(at_end.text, name_at_end.text, strlen(name));
            EXPECT_EQ(s.kind == kSpellingExact, strcmp(export_name, name) == 0);
            SpellingStarts starts = {};
            SpellingStartsAdd(&starts, name_at_end.text, strlen(name));
            if (s.kind != kSpellingNone)
                EXPECT_TRUE(SpellingMayBe(&starts, at_end.text));
        }
}

// The filter in front of the classifier drops the names that start far from
// every name looked up, so that the scan classifies only the few others.
TEST(Spelling, FilterDropsNamesFarFromEveryName)
{
    SpellingStarts starts = {};
    SpellingStartsAdd(&starts, "getB", 4);
    SpellingStartsAdd(&starts, "setB", 4);
    for (const char *export_name : {"", "x", "Item1", "DllMain", "Init", "tTB"}) {
        SCOPED_TRACE(export_name);
        EXPECT_FALSE(SpellingMayBe(&starts, export_name));
    }
}

}  // namespace
