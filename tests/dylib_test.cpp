// The library layer against real libraries: which names it tries, in which
// order, and what it returns. A spy in this program's import table records
// the loader calls and passes each on to the real loader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sys/sys_dylib.h"

namespace {

typedef FARPROC(WINAPI *LookupFn)(HMODULE, LPCSTR);
typedef HMODULE(WINAPI *LoadFn)(LPCSTR);
LookupFn real_lookup;
LoadFn real_load;
std::vector<std::string> lookups;   // names given to GetProcAddress, in order
std::vector<std::string> loads;     // names given to LoadLibraryA

FARPROC WINAPI SpyGetProcAddress(HMODULE module, LPCSTR name)
{
    lookups.push_back(name ? name : "<null>");
    return real_lookup(module, name);
}

HMODULE WINAPI SpyLoadLibraryA(LPCSTR name)
{
    loads.push_back(name ? name : "<null>");
    return real_load(name);
}

// Points this program's imports of `name` at `target`; returns the old one.
void *PatchImport(const char *name, void *target)
{
    BYTE *base = (BYTE *)GetModuleHandleA(NULL);
    auto *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    void *old = nullptr;
    for (auto *desc = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); desc->Name; desc++) {
        auto *names = (IMAGE_THUNK_DATA *)(base + desc->OriginalFirstThunk);
        auto *slots = (IMAGE_THUNK_DATA *)(base + desc->FirstThunk);
        for (; names->u1.AddressOfData; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto *import = (IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (strcmp((const char *)import->Name, name) != 0)
                continue;
            DWORD protect;
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &protect);
            old = (void *)slots->u1.Function;
            slots->u1.Function = (UINT_PTR)target;
            VirtualProtect(&slots->u1.Function, sizeof(void *), protect, &protect);
        }
    }
    return old;
}

class Dylib : public testing::Test {
protected:
    void SetUp() override
    {
        real_lookup = (LookupFn)PatchImport("GetProcAddress", (void *)SpyGetProcAddress);
        real_load = (LoadFn)PatchImport("LoadLibraryA", (void *)SpyLoadLibraryA);
        ASSERT_TRUE(real_lookup && real_load) << "no import of the loader calls to watch";
        lookups.clear();
        loads.clear();
    }
    void TearDown() override
    {
        PatchImport("GetProcAddress", (void *)real_lookup);
        PatchImport("LoadLibraryA", (void *)real_load);
    }
};

// The plain name, then the decorated candidates up to `last` bytes.
std::vector<std::string> Tried(const std::string &name, int last)
{
    std::vector<std::string> names = {name};
    for (int bytes = 0; bytes <= last; bytes += 4)
        names.push_back(name + "@" + std::to_string(bytes));
    return names;
}

TEST_F(Dylib, FindsPlainThenDecoratedNamesSmallestFirst)
{
    const struct {
        const char *fixture, *name;
        const char *found;   // export the lookup must return; null: none
        int last_tried;      // bytes of the last candidate tried; -1: only the plain name
    } cases[] = {
        {"plain",     "getB",   "getB",   -1},
        {"setb_0",    "setB",   "setB@0",  0},
        {"setb_8_12", "setB",   "setB@8",  8},
        {"setb_256",  "setB",   nullptr,   252},   // 256 is never tried
        {"setb_6",    "setB",   nullptr,   252},   // not a multiple of 4
        {"no_setb",   "setB",   nullptr,   252},
        {"setb_8_12", "setB@4", nullptr,   -1},    // decorated already: no candidates
        {"setb_8_12", "setB@8", "setB@8",  -1},
        {"plain",     "",       nullptr,   252},   // empty is a name like any other
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " \"" + c.name + "\"");
        HMODULE lib = DylibLoad(FixtureLibrary(c.fixture).c_str());
        ASSERT_TRUE(lib);
        lookups.clear();
        void *address = DylibSymbol(lib, c.name);
        std::vector<std::string> tried = lookups;

        void *expected = c.found ? (void *)real_lookup(lib, c.found) : nullptr;
        if (c.found)
            EXPECT_NE(expected, nullptr) << "fixture lacks " << c.found;
        EXPECT_EQ(address, expected);
        EXPECT_EQ(tried, Tried(c.name, c.last_tried));
        DylibFree(lib);
    }
}

TEST_F(Dylib, DistinctAddressesForTheTwoDecorations)
{
    // Guards the case above: setB@8 and setB@12 must not share an address.
    LoadedLibrary lib(FixtureLibrary("setb_8_12"));
    EXPECT_NE(lib.Address("setB@8"), lib.Address("setB@12"));
}

TEST_F(Dylib, NullHandleSearchesTheProgramItself)
{
    // This program exports nothing, so every name misses, after all candidates.
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(DylibSymbol(NULL, "getB"), nullptr);
    EXPECT_EQ(lookups, Tried("getB", 252));
    // A miss leaves the loader's own error code in place.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
}

TEST_F(Dylib, MissingNameCallsNoLoader)
{
    EXPECT_EQ(DylibLoad(nullptr), nullptr);
    EXPECT_EQ(DylibSymbol(GetModuleHandleA("kernel32.dll"), nullptr), nullptr);
    EXPECT_TRUE(loads.empty());
    EXPECT_TRUE(lookups.empty());
}

TEST_F(Dylib, LoadPassesTheNameOnUnchanged)
{
    // The loader's own rules apply: here its default extension.
    std::string path = FixtureDir("plain") + "\\dll";
    HMODULE lib = DylibLoad(path.c_str());
    EXPECT_NE(lib, nullptr);
    EXPECT_EQ(loads, std::vector<std::string>{path});
    DylibFree(lib);

    loads.clear();
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(DylibLoad(""), nullptr);
    EXPECT_EQ(loads, std::vector<std::string>{""});
    EXPECT_NE(GetLastError(), 0xDEADBEEFu) << "the loader's error is kept";
}

TEST_F(Dylib, FreeReleasesOneReference)
{
    std::string path = FixtureLibrary("counting");
    HMODULE first = DylibLoad(path.c_str());
    HMODULE second = DylibLoad(path.c_str());
    ASSERT_TRUE(first && first == second);
    DylibFree(second);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), first) << "still held by the first load";
    DylibFree(first);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "unloaded after the last release";
    DylibFree(NULL);   // passed on to the loader, which refuses it
}

}  // namespace
