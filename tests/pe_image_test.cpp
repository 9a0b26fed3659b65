// The PE reader over files that are outside input: a real fixture library,
// then cut short at every length and with its offsets bent out of range.
// Whatever it is given, every text it hands back lies inside the file.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "pe/pe_memory.h"
#include "harness.h"

namespace {

// The whole file, read on the host side of the test (not the Win32 ReadFile).
std::vector<char> FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Inside(const PeView &view, const char *text)
{
    const BYTE *at = (const BYTE *)text;
    return at >= view.base && at < view.base + view.size &&
           memchr(at, '\0', view.base + view.size - at) != nullptr;
}

// What a name that is not a terminated text in readable memory reads as.
const char kDamaged[] = "(damaged)";

struct Reading {
    bool pe = false;
    WORD machine = 0;
    WORD sections = 0;
    std::vector<std::string> imports, exports;
    std::vector<std::string> procedures;   // "library!name", "library!#ordinal"
    std::vector<std::string> forwarders;   // "name -> target"
};

// The bytes end right at a page that may not be read, so that reading one
// byte past them faults.
struct GuardedBytes {
    BYTE *pages = nullptr;
    const BYTE *data = nullptr;
    explicit GuardedBytes(const std::vector<char> &bytes)
    {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        DWORD page = system.dwPageSize;
        DWORD span = (DWORD)(bytes.size() + page - 1) / page * page + page;
        pages = (BYTE *)VirtualAlloc(nullptr, span, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(pages + span - page, page, PAGE_NOACCESS, &old);
        BYTE *at = pages + span - page - bytes.size();
        memcpy(at, bytes.data(), bytes.size());
        data = at;
    }
    ~GuardedBytes() { VirtualFree(pages, 0, MEM_RELEASE); }
};

// Reads the bytes as the program reads a file, checking each text on the way.
Reading ReadView(PeView &view)
{
    Reading reading;
    PeInfo info;
    if (PeRead(&view, &info)) {
        reading.pe = true;
        reading.machine = info.machine;
        reading.sections = info.section_count;
        const char *import;
        for (DWORD i = 0; i < 1000 && PeImport(&view, &info, i, &import); i++) {
            if (import)
                EXPECT_TRUE(Inside(view, import));
            reading.imports.push_back(import ? import : kDamaged);
            PeProcedure procedure;
            for (DWORD j = 0; j < 100000 && PeImportProcedure(&view, &info, i, j, &procedure); j++) {
                if (procedure.name)
                    EXPECT_TRUE(Inside(view, procedure.name));
                reading.procedures.push_back(reading.imports.back() + "!" +
                    (procedure.by_ordinal ? "#" + std::to_string(procedure.ordinal)
                                          : procedure.name ? procedure.name : kDamaged));
            }
        }
        PeExports exports;
        if (PeExportTable(&view, &info, &exports))
            for (DWORD i = 0; i < exports.count && i < 100000; i++) {
                const char *name = PeExportName(&view, &info, &exports, i);
                const char *forward = PeExportForward(&view, &info, &exports, i);
                if (name)
                    EXPECT_TRUE(Inside(view, name));
                if (forward)
                    EXPECT_TRUE(Inside(view, forward));
                reading.exports.push_back(name ? name : kDamaged);
                if (forward)
                    reading.forwarders.push_back(reading.exports.back() + " -> " + forward);
            }
    }
    return reading;
}

Reading Read(const std::vector<char> &bytes)
{
    GuardedBytes guarded(bytes);
    PeView view = PeFromBytes(guarded.data, (DWORD)bytes.size());
    return ReadView(view);
}

Reading Read(const std::string &path)
{
    PeView view;
    std::wstring wide(path.begin(), path.end());   // the build tree's path is ASCII
    EXPECT_TRUE(PeOpenFile(wide.c_str(), &view));
    Reading reading = ReadView(view);
    PeClose(&view);
    return reading;
}

#ifdef _WIN64
const WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
const WORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

TEST(PeImage, ReadsTheImportsAndExportsOfALibrary)
{
    Reading whole = Read(FixtureLibrary("dep_missing"));
    EXPECT_TRUE(whole.pe);
    EXPECT_EQ(whole.machine, kMachine);
    EXPECT_NE(std::find(whole.imports.begin(), whole.imports.end(), "depdll.dll"), whole.imports.end());
    EXPECT_NE(std::find(whole.exports.begin(), whole.exports.end(), "getB"), whole.exports.end());
    EXPECT_NE(std::find(whole.procedures.begin(), whole.procedures.end(), "depdll.dll!depB"),
              whole.procedures.end());

    Reading forwarded = Read(FixtureLibrary("getb_forwarded"));
    EXPECT_NE(std::find(forwarded.exports.begin(), forwarded.exports.end(), "getB"), forwarded.exports.end());
}

// Damaged copies of fixture libraries that the reader reads as it reads
// their originals: it read its fields through pointers that a header or a
// table at an odd offset misaligns.
TEST(PeImage, DamagedCopiesReadAsTheirOriginals)
{
    const struct {
        const char *name, *fixture, *original, *forwarder;
    } cases[] = {
        {"headers and export tables at odd offsets", "pe_image_odd", "getb_forwarded",
         "getB -> missing_target.getB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reading copy = Read(FixtureLibrary(c.fixture));
        Reading original = Read(FixtureLibrary(c.original));
        EXPECT_TRUE(copy.pe);
        EXPECT_EQ(copy.machine, original.machine);
        EXPECT_EQ(copy.sections, original.sections);
        EXPECT_EQ(copy.imports, original.imports);
        EXPECT_EQ(copy.exports, original.exports);
        EXPECT_EQ(copy.procedures, original.procedures);
        EXPECT_EQ(copy.forwarders, original.forwarders);
        EXPECT_NE(std::find(copy.forwarders.begin(), copy.forwarders.end(), c.forwarder),
                  copy.forwarders.end());
    }
}

TEST(PeImage, FileCutShortAtAnyLength)
{
    std::vector<char> bytes = FileBytes(FixtureLibrary("dep_missing"));
    ASSERT_GT(bytes.size(), 1024u);
    for (size_t length = 0; length < bytes.size(); length += length < 2048 ? 1 : 7) {
        SCOPED_TRACE(length);
        Reading cut = Read(std::vector<char>(bytes.begin(), bytes.begin() + length));
        if (length < sizeof(IMAGE_DOS_HEADER))
            EXPECT_FALSE(cut.pe);
        if (HasFailure())
            return;
    }
}

TEST(PeImage, OffsetsOutOfRange)
{
    const std::vector<char> bytes = FileBytes(FixtureLibrary("dep_missing"));
    ASSERT_GT(bytes.size(), 1024u);
    const DWORD nt = *(const DWORD *)&bytes[offsetof(IMAGE_DOS_HEADER, e_lfanew)];
    const DWORD file_header = nt + 4, optional = nt + 4 + sizeof(IMAGE_FILE_HEADER);
#ifdef _WIN64
    const DWORD directories = optional + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
#else
    const DWORD directories = optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
#endif
    const DWORD imports = directories + IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY);
    const DWORD exports = directories + IMAGE_DIRECTORY_ENTRY_EXPORT * sizeof(IMAGE_DATA_DIRECTORY);
    const struct {
        const char *name;
        DWORD offset;
        DWORD value;
        bool pe;
    } cases[] = {
        {"NT headers far beyond the file", offsetof(IMAGE_DOS_HEADER, e_lfanew), 0x7FFFFFF0, false},
        {"NT headers at the file's last bytes", offsetof(IMAGE_DOS_HEADER, e_lfanew), (DWORD)bytes.size() - 2, false},
        {"no signature", nt, 0x12345678, false},
        {"optional header claimed huge", file_header + (DWORD)offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader), 0xFFFF, true},
        {"sections beyond the file", file_header + (DWORD)offsetof(IMAGE_FILE_HEADER, NumberOfSections), 0xFFFF, true},
        {"directory count huge", directories - 4, 0xFFFFFFFF, true},
        {"import directory at the top of memory", imports, 0xFFFFFFF0, true},
        {"import directory between sections", imports, 0x00000800, true},
        {"export directory at the top of memory", exports, 0xFFFFFFFC, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bent = bytes;
        ASSERT_LE(c.offset + 4, bent.size());
        if (c.offset == file_header + (DWORD)offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) ||
            c.offset == file_header + (DWORD)offsetof(IMAGE_FILE_HEADER, NumberOfSections))
            *(WORD *)&bent[c.offset] = (WORD)c.value;
        else
            *(DWORD *)&bent[c.offset] = c.value;
        Reading reading = Read(bent);
        EXPECT_EQ(reading.pe, c.pe);
    }
}

// The bytes end inside an export name, right in front of a page that may not
// be read: that name is damaged, the others are read as before.
TEST(PeImage, NameCutOffAtAPageThatMayNotBeRead)
{
    std::vector<char> bytes = FileBytes(FixtureLibrary("getb_case"));
    Reading whole = Read(bytes);
    ASSERT_FALSE(whole.exports.empty());
    // The text of the name that lies last in the file.
    const std::string file(bytes.begin(), bytes.end());
    size_t last = 0;
    std::string last_name;
    for (const std::string &name : whole.exports) {
        size_t at = file.rfind(name + '\0');
        if (at != std::string::npos && at > last) {
            last = at;
            last_name = name;
        }
    }
    ASSERT_GT(last, 0u);
    Reading cut = Read(std::vector<char>(bytes.begin(), bytes.begin() + last + last_name.size()));
    ASSERT_EQ(cut.exports.size(), whole.exports.size());
    for (size_t i = 0; i < whole.exports.size(); i++)
        EXPECT_EQ(cut.exports[i], whole.exports[i] == last_name ? kDamaged : whole.exports[i]);
}

// A loaded library whose export name getB@04 lost its NUL at the end of a
// section, in front of a section without any access: the reader keeps to
// the pages that may be read.
TEST(PeImage, LoadedImageKeepsToReadablePages)
{
    LoadedLibrary lib(FixtureLibrary("diag_unterminated"));
    ASSERT_TRUE(lib.module);
    PeView view = PeFromModule(lib.module);
    Reading reading = ReadView(view);
    EXPECT_EQ(reading.exports, (std::vector<std::string>{"_getB@0", kDamaged, "setB"}));
    // The closed section is not among the readable ranges.
    MEMORY_BASIC_INFORMATION region;
    const BYTE *closed = nullptr;
    for (const BYTE *at = view.base; VirtualQuery(at, &region, sizeof region) &&
                                     region.AllocationBase == (void *)lib.module;
         at = (const BYTE *)region.BaseAddress + region.RegionSize)
        if (region.Protect == PAGE_NOACCESS)
            closed = (const BYTE *)region.BaseAddress;
    ASSERT_NE(closed, nullptr) << "the fixture has no section without access";
    DWORD offset = (DWORD)(closed - view.base);
    for (int i = 0; i < view.span_count; i++)
        EXPECT_FALSE(offset >= view.spans[i].start && offset < view.spans[i].end);
}

}  // namespace
