/*
 * Gives bounds-checked access to the headers, import names and export names of a PE image.
 * PeOpenFile or PeFromModule fills a PeView, PeRead parses its headers into a PeInfo, and PeImport
 * and PeExport then take both. An RVA is first turned into a view offset, and the bytes there are
 * handed out only after a check against the view's size. PeInfo and the returned names point
 * straight into the mapped bytes, so they are good only until PeClose.
 */
#include "pe_image.h"

#include <stddef.h>
#include <string.h>

// Returns 1 once the file is open, even if nothing could be mapped; the view then has size 0 and
// PeRead rejects it.
int PeOpenFile(const char *path, PeView *view)
{
    memset(view, 0, sizeof *view);
    view->file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (view->file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD high = 0;
    DWORD size = GetFileSize(view->file, &high);
    // An empty file cannot be mapped, and one of 4 GiB or more would not fit the view's DWORD
    // size.
    if (size && !high)
        view->mapping = CreateFileMappingA(view->file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (view->mapping)
        view->base = (const BYTE *)MapViewOfFile(view->mapping, FILE_MAP_READ, 0, 0, 0);
    view->size = view->base ? size : 0;
    return 1;
}

// A loader's module is not unmapped here, as the view does not own it. The final clearing makes a
// second call harmless.
void PeClose(PeView *view)
{
    if (view->base && !view->is_image)
        UnmapViewOfFile(view->base);
    if (view->mapping)
        CloseHandle(view->mapping);
    if (view->file && view->file != INVALID_HANDLE_VALUE)
        CloseHandle(view->file);
    memset(view, 0, sizeof *view);
}

// The bytes at `offset`, if `length` of them lie inside the view.
static const BYTE *hAt(const PeView *view, DWORD offset, DWORD length)
{
    // Subtracting avoids the wrap that offset + length could have: with size 100, offset 96 and
    // length 8, 8 > 4 gives null.
    if (offset > view->size || length > view->size - offset)
        return NULL;
    return view->base + offset;
}

// A module the loader mapped: its headers are the loader's own, and trusted.
PeView PeFromModule(HMODULE module)
{
    PeView view;
    memset(&view, 0, sizeof view);
    if (!module)
        return view;
    view.base = (const BYTE *)module;
    view.is_image = 1;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)module;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(view.base + dos->e_lfanew);
    view.size = nt->OptionalHeader.SizeOfImage;
    return view;
}

int PeRead(const PeView *view, PeInfo *info)
{
    // The early returns of 1 below rely on these zeros: with no directories counted, every later
    // lookup finds nothing.
    memset(info, 0, sizeof *info);
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)hAt(view, 0, sizeof *dos);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE)
        return 0;
    // A negative e_lfanew becomes a huge offset here, which hAt refuses.
    DWORD at = (DWORD)dos->e_lfanew;
    const DWORD *signature = (const DWORD *)hAt(view, at, sizeof(DWORD));
    if (!signature || *signature != IMAGE_NT_SIGNATURE)
        return 0;
    at += sizeof(DWORD);
    const IMAGE_FILE_HEADER *file = (const IMAGE_FILE_HEADER *)hAt(view, at, sizeof *file);
    if (!file)
        return 0;
    info->machine = file->Machine;
    info->characteristics = file->Characteristics;
    at += sizeof *file;

    const WORD *magic = (const WORD *)hAt(view, at, sizeof(WORD));
    if (!magic)
        return 1;   // a header without the optional part: machine only
    DWORD directories_at, count_at;
    // The magic, not the build's own bitness, picks the layout, since the directories start at
    // byte 112 in the 64-bit header and at 96 in the 32-bit one.
    if (*magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        directories_at = at + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
        count_at = at + offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
    } else if (*magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        directories_at = at + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
        count_at = at + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
    } else {
        return 1;
    }
    const DWORD *count = (const DWORD *)hAt(view, count_at, sizeof(DWORD));
    // The directories must fit in the optional header's stated size: for a 64-bit header of 240
    // bytes, (240 - 112) / 8 = 16. The file's own count can only lower this.
    DWORD usable = directories_at <= at + file->SizeOfOptionalHeader
                       ? (at + file->SizeOfOptionalHeader - directories_at) / sizeof(IMAGE_DATA_DIRECTORY)
                       : 0;
    if (count && *count < usable)
        usable = *count;
    info->directories = (const IMAGE_DATA_DIRECTORY *)hAt(
        view, directories_at, usable * (DWORD)sizeof(IMAGE_DATA_DIRECTORY));
    info->directory_count = info->directories ? usable : 0;
    // The section table follows the optional header by its stated size, not by the size of a
    // structure.
    info->sections = (const IMAGE_SECTION_HEADER *)hAt(
        view, at + file->SizeOfOptionalHeader, file->NumberOfSections * (DWORD)sizeof(IMAGE_SECTION_HEADER));
    info->section_count = info->sections ? file->NumberOfSections : 0;
    return 1;
}

// The view offset of an RVA: itself in a loaded image, through the section
// table in a file.
static int hOffset(const PeView *view, const PeInfo *info, DWORD rva, DWORD *offset)
{
    // The RVA is not checked here; hAt and hText compare the offset with the view's size.
    if (view->is_image) {
        *offset = rva;
        return 1;
    }
    for (WORD i = 0; i < info->section_count; i++) {
        const IMAGE_SECTION_HEADER *s = &info->sections[i];
        DWORD span = s->Misc.VirtualSize > s->SizeOfRawData ? s->Misc.VirtualSize : s->SizeOfRawData;
        // With VirtualAddress 0x1000, VirtualSize 0x300, SizeOfRawData 0x200 and PointerToRawData
        // 0x400, RVA 0x1180 gives offset 0x580, while 0x1250 has no bytes in the file.
        if (rva >= s->VirtualAddress && rva - s->VirtualAddress < span) {
            if (rva - s->VirtualAddress >= s->SizeOfRawData)
                return 0;   // in the section's zero-filled tail, not in the file
            *offset = s->PointerToRawData + (rva - s->VirtualAddress);
            return 1;
        }
    }
    return 0;
}

static const void *hRva(const PeView *view, const PeInfo *info, DWORD rva, DWORD length)
{
    DWORD offset;
    return hOffset(view, info, rva, &offset) ? hAt(view, offset, length) : NULL;
}

// A NUL-terminated text at an RVA, wholly inside the view.
static const char *hText(const PeView *view, const PeInfo *info, DWORD rva)
{
    DWORD offset;
    if (!hOffset(view, info, rva, &offset) || offset >= view->size)
        return NULL;
    const char *text = (const char *)view->base + offset;
    return memchr(text, '\0', view->size - offset) ? text : NULL;
}

static const IMAGE_DATA_DIRECTORY *hDirectory(const PeInfo *info, DWORD which)
{
    if (which >= info->directory_count || !info->directories[which].VirtualAddress)
        return NULL;
    return &info->directories[which];
}

const char *PeImport(const PeView *view, const PeInfo *info, DWORD index)
{
    const IMAGE_DATA_DIRECTORY *dir = hDirectory(info, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (!dir || index > 0xFFFF)
        return NULL;
    const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)hRva(
        view, info, dir->VirtualAddress + index * (DWORD)sizeof *d, sizeof *d);
    // A descriptor without a name ends the list.
    if (!d || !d->Name)
        return NULL;
    return hText(view, info, d->Name);
}

int PeExport(const PeView *view, const PeInfo *info, DWORD index,
             const char **name, const char **forward)
{
    const IMAGE_DATA_DIRECTORY *dir = hDirectory(info, IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (!dir)
        return 0;
    const IMAGE_EXPORT_DIRECTORY *e = (const IMAGE_EXPORT_DIRECTORY *)hRva(
        view, info, dir->VirtualAddress, sizeof *e);
    // The cap on index keeps the products below far from overflowing a DWORD.
    if (!e || index >= e->NumberOfNames || index > 0xFFFFF)
        return 0;
    const DWORD *name_rva = (const DWORD *)hRva(view, info, e->AddressOfNames + index * 4, 4);
    const WORD *ordinal = (const WORD *)hRva(view, info, e->AddressOfNameOrdinals + index * 2, 2);
    if (!name_rva || !ordinal)
        return 0;
    *name = hText(view, info, *name_rva);
    *forward = NULL;
    // The ordinal is a zero-based index into the function table. If it is out of range, the name
    // is still returned, without a forwarder.
    const DWORD *function = NULL;
    if (*ordinal < e->NumberOfFunctions)
        function = (const DWORD *)hRva(view, info, e->AddressOfFunctions + *ordinal * 4u, 4);
    // An address inside the export directory is the text of a forwarder.
    if (function && *function >= dir->VirtualAddress && *function - dir->VirtualAddress < dir->Size)
        *forward = hText(view, info, *function);
    return *name != NULL;
}
