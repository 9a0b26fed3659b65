// The PE format as the reader reads it: the structures and constants of the
// headers and of the import and export directories, written here instead of
// taken from windows.h, so that the reader also builds for the host (its
// fuzz targets) and says which fields it relies on. The layouts are the
// format's own; each size and each offset the reader computes is checked
// below, at build time.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The widths of the format's fields. On Windows they are the very types
// that the system's headers call BYTE, WORD and DWORD (DWORD is unsigned
// long, 32 bits wide on Windows alone), so that Windows code passes its own
// types to the reader unchanged.
typedef uint8_t  PeU8;
typedef uint16_t PeU16;
#ifdef _WIN32
typedef unsigned long PeU32;
#else
typedef uint32_t PeU32;
#endif
typedef uint64_t PeU64;
static_assert(sizeof(PeU32) == 4, "a PE field of 32 bits");

// The structures are read where they lie in the file, little-endian, at
// whatever byte a damaged file puts them: packed, so that a header at an odd
// offset is read as bytes are, not through a misaligned pointer (x86 reads
// either, but the compiler may assume the alignment of a type it is given).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PE fields are read in place");
#pragma pack(push, 1)

enum : PeU32 {
    kPeDosSignature = 0x5A4D,             // "MZ"
    kPeNtSignature = 0x00004550,          // "PE\0\0"
    kPeOptional32Magic = 0x10B,           // PE32
    kPeOptional64Magic = 0x20B,           // PE32+
    kPeDirectoryExport = 0,
    kPeDirectoryImport = 1,
    kPeDirectoryBaseRelocation = 5,
    kPeDirectoryDelayImport = 13,
    kPeDirectoryClr = 14,                 // a .NET assembly's header
    kPeClrIlOnly = 0x1,                   // its code is IL alone
    kPeFileRelocsStripped = 0x0001,       // the file header's: no base relocations
};

struct PeDosHeader {
    PeU16 e_magic;
    PeU16 e_unread[29];                   // the MS-DOS program's own header
    int32_t e_lfanew;                     // where the NT headers start
};

struct PeFileHeader {
    PeU16 Machine;
    PeU16 NumberOfSections;
    PeU32 TimeDateStamp;
    PeU32 PointerToSymbolTable;
    PeU32 NumberOfSymbols;
    PeU16 SizeOfOptionalHeader;
    PeU16 Characteristics;
};

struct PeDataDirectory {
    PeU32 VirtualAddress;
    PeU32 Size;
};

// The optional headers up to the directories, which follow them: as many
// as NumberOfRvaAndSizes says and SizeOfOptionalHeader holds.
struct PeOptionalHeader32 {
    PeU16 Magic;
    PeU8 MajorLinkerVersion, MinorLinkerVersion;
    PeU32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    PeU32 AddressOfEntryPoint, BaseOfCode, BaseOfData;
    PeU32 ImageBase, SectionAlignment, FileAlignment;
    PeU16 MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    PeU16 MajorImageVersion, MinorImageVersion;
    PeU16 MajorSubsystemVersion, MinorSubsystemVersion;
    PeU32 Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    PeU16 Subsystem, DllCharacteristics;
    PeU32 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    PeU32 LoaderFlags;
    PeU32 NumberOfRvaAndSizes;
};

struct PeOptionalHeader64 {
    PeU16 Magic;
    PeU8 MajorLinkerVersion, MinorLinkerVersion;
    PeU32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    PeU32 AddressOfEntryPoint, BaseOfCode;
    PeU64 ImageBase;
    PeU32 SectionAlignment, FileAlignment;
    PeU16 MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    PeU16 MajorImageVersion, MinorImageVersion;
    PeU16 MajorSubsystemVersion, MinorSubsystemVersion;
    PeU32 Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    PeU16 Subsystem, DllCharacteristics;
    PeU64 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    PeU32 LoaderFlags;
    PeU32 NumberOfRvaAndSizes;
};

struct PeSectionHeader {
    PeU8 Name[8];
    union {
        PeU32 PhysicalAddress;
        PeU32 VirtualSize;                // the section's size in memory
    } Misc;
    PeU32 VirtualAddress;
    PeU32 SizeOfRawData;                  // its bytes in the file
    PeU32 PointerToRawData;
    PeU32 PointerToRelocations, PointerToLinenumbers;
    PeU16 NumberOfRelocations, NumberOfLinenumbers;
    PeU32 Characteristics;
};

struct PeImportDescriptor {
    PeU32 OriginalFirstThunk;             // the names of what is imported
    PeU32 TimeDateStamp;
    PeU32 ForwarderChain;
    PeU32 Name;                           // the library's name
    PeU32 FirstThunk;                     // the addresses the loader fills in
};

struct PeDelayImportDescriptor {
    PeU32 Attributes;                     // bit 0: its addresses are RVAs, not addresses
    PeU32 DllNameRVA;                     // the library's name
    PeU32 ModuleHandleRVA;
    PeU32 ImportAddressTableRVA;
    PeU32 ImportNameTableRVA;
    PeU32 BoundImportAddressTableRVA;
    PeU32 UnloadInformationTableRVA;
    PeU32 TimeDateStamp;
};

// The first fields of a .NET assembly's header, up to its flags.
struct PeClrHeader {
    PeU32 cb;
    PeU16 MajorRuntimeVersion, MinorRuntimeVersion;
    PeDataDirectory MetaData;
    PeU32 Flags;
};

struct PeExportDirectory {
    PeU32 Characteristics;
    PeU32 TimeDateStamp;
    PeU16 MajorVersion, MinorVersion;
    PeU32 Name;
    PeU32 Base;
    PeU32 NumberOfFunctions;
    PeU32 NumberOfNames;
    PeU32 AddressOfFunctions;             // PeU32 RVAs, by ordinal - Base
    PeU32 AddressOfNames;                 // PeU32 RVAs of the names, in order
    PeU32 AddressOfNameOrdinals;          // PeU16 ordinal - Base of each name
};

#pragma pack(pop)

static_assert(sizeof(PeDosHeader) == 64 && offsetof(PeDosHeader, e_lfanew) == 60, "DOS header");
static_assert(sizeof(PeFileHeader) == 20, "file header");
static_assert(sizeof(PeDelayImportDescriptor) == 32, "delay import descriptor");
static_assert(offsetof(PeClrHeader, Flags) == 16, "CLR header");
static_assert(sizeof(PeDataDirectory) == 8, "data directory");
static_assert(sizeof(PeOptionalHeader32) == 96 &&
              offsetof(PeOptionalHeader32, NumberOfRvaAndSizes) == 92, "PE32 optional header");
static_assert(sizeof(PeOptionalHeader64) == 112 &&
              offsetof(PeOptionalHeader64, NumberOfRvaAndSizes) == 108, "PE32+ optional header");
static_assert(sizeof(PeSectionHeader) == 40 && offsetof(PeSectionHeader, PointerToRawData) == 20,
              "section header");
static_assert(sizeof(PeImportDescriptor) == 20 && offsetof(PeImportDescriptor, FirstThunk) == 16,
              "import descriptor");
static_assert(sizeof(PeExportDirectory) == 40 &&
              offsetof(PeExportDirectory, AddressOfNameOrdinals) == 36, "export directory");

// An entry of the tables that the directories point to (a name's RVA, an
// ordinal), read where it lies: those tables may start at any byte too.
static inline PeU32 PeU32At(const void *at)
{
    uint32_t value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

static inline PeU16 PeU16At(const void *at)
{
    PeU16 value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}
