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

#include "diag/pe_image.h"
#include "harness.h"

namespace {

std::vector<char> ReadFile(const std::string &path)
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

struct Reading {
    bool pe = false;
    WORD machine = 0;
    std::vector<std::string> imports, exports;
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
        const char *import;
        for (DWORD i = 0; i < 1000 && (import = PeImport(&view, &info, i)) != nullptr; i++) {
            EXPECT_TRUE(Inside(view, import));
            reading.imports.push_back(import);
        }
        const char *name, *forward;
        for (DWORD i = 0; i < 1000 && PeExport(&view, &info, i, &name, &forward); i++) {
            EXPECT_TRUE(Inside(view, name));
            if (forward)
                EXPECT_TRUE(Inside(view, forward));
            reading.exports.push_back(name);
        }
    }
    return reading;
}

Reading Read(const std::vector<char> &bytes)
{
    GuardedBytes guarded(bytes);
    PeView view = {};
    view.base = guarded.data;
    view.size = (DWORD)bytes.size();
    return ReadView(view);
}

Reading Read(const std::string &path)
{
    PeView view;
    EXPECT_TRUE(PeOpenFile(path.c_str(), &view));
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

    Reading forwarded = Read(FixtureLibrary("getb_forwarded"));
    EXPECT_NE(std::find(forwarded.exports.begin(), forwarded.exports.end(), "getB"), forwarded.exports.end());
}

TEST(PeImage, FileCutShortAtAnyLength)
{
    std::vector<char> bytes = ReadFile(FixtureLibrary("dep_missing"));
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
    const std::vector<char> bytes = ReadFile(FixtureLibrary("dep_missing"));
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

}  // namespace
