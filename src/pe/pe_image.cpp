// The PE reader over a view: headers, sections, the import and export
// directories and their names, every read checked against the view's
// readable ranges. No system calls: the view says what may be read.
#include "pe/pe_image.h"

#include <stddef.h>
#include <string.h>

PeView PeFromBytes(const void *bytes, DWORD size)
{
    PeView view;
    memset(&view, 0, sizeof view);
    view.base = (const BYTE *)bytes;
    view.size = bytes ? size : 0;
    view.spans[0].end = view.size;
    view.span_count = view.size ? 1 : 0;
    return view;
}

// The end of the readable range that holds `offset`; 0 when none does.
static DWORD hSpanEnd(const PeView *view, DWORD offset)
{
    for (int i = 0; i < view->span_count; i++)
        if (offset >= view->spans[i].start && offset < view->spans[i].end)
            return view->spans[i].end;
    return 0;
}

// The bytes at `offset`, if `length` of them may be read.
static const BYTE *hAt(const PeView *view, DWORD offset, DWORD length)
{
    DWORD end = hSpanEnd(view, offset);
    if (!end || length > end - offset)
        return NULL;
    return view->base + offset;
}

int PeRead(const PeView *view, PeInfo *info)
{
    memset(info, 0, sizeof *info);
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)hAt(view, 0, sizeof *dos);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE)
        return 0;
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
    info->pe32_plus = *magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    if (info->pe32_plus) {
        directories_at = at + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
        count_at = at + offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
    } else if (*magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        directories_at = at + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
        count_at = at + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
    } else {
        return 1;
    }
    const DWORD *count = (const DWORD *)hAt(view, count_at, sizeof(DWORD));
    DWORD usable = directories_at <= at + file->SizeOfOptionalHeader
                       ? (at + file->SizeOfOptionalHeader - directories_at) / sizeof(IMAGE_DATA_DIRECTORY)
                       : 0;
    if (count && *count < usable)
        usable = *count;
    info->directories = (const IMAGE_DATA_DIRECTORY *)hAt(
        view, directories_at, usable * (DWORD)sizeof(IMAGE_DATA_DIRECTORY));
    info->directory_count = info->directories ? usable : 0;
    info->sections = (const IMAGE_SECTION_HEADER *)hAt(
        view, at + file->SizeOfOptionalHeader, file->NumberOfSections * (DWORD)sizeof(IMAGE_SECTION_HEADER));
    info->section_count = info->sections ? file->NumberOfSections : 0;
    return 1;
}

// Where an RVA lies in the view, and the end of what may be read from there:
// in a loaded image the RVA itself, up to the end of its readable range; in
// a file, through the section table, up to the end of the section's bytes.
static int hRange(const PeView *view, const PeInfo *info, DWORD rva, DWORD *offset, DWORD *end)
{
    if (view->is_image) {
        *offset = rva;
        *end = hSpanEnd(view, rva);
        return *end != 0;
    }
    for (WORD i = 0; i < info->section_count; i++) {
        const IMAGE_SECTION_HEADER *s = &info->sections[i];
        DWORD span = s->Misc.VirtualSize > s->SizeOfRawData ? s->Misc.VirtualSize : s->SizeOfRawData;
        if (rva < s->VirtualAddress || rva - s->VirtualAddress >= span)
            continue;
        if (rva - s->VirtualAddress >= s->SizeOfRawData)
            return 0;   // in the section's zero-filled tail, not in the file
        *offset = s->PointerToRawData + (rva - s->VirtualAddress);
        DWORD file_end = hSpanEnd(view, *offset);
        DWORD raw_end = s->PointerToRawData + s->SizeOfRawData;
        *end = raw_end < s->PointerToRawData || raw_end > file_end ? file_end : raw_end;
        return *end != 0;
    }
    return 0;
}

static const void *hRva(const PeView *view, const PeInfo *info, DWORD rva, DWORD length)
{
    DWORD offset, end;
    if (!hRange(view, info, rva, &offset, &end) || length > end - offset)
        return NULL;
    return view->base + offset;
}

// As many entries of `size` bytes at an RVA as may be read, up to `wanted`.
static const void *hTable(const PeView *view, const PeInfo *info, DWORD rva, DWORD size,
                          DWORD wanted, DWORD *count)
{
    DWORD offset, end;
    *count = 0;
    if (!hRange(view, info, rva, &offset, &end))
        return NULL;
    DWORD fits = (end - offset) / size;
    *count = wanted < fits ? wanted : fits;
    return view->base + offset;
}

// A NUL-terminated text at an RVA; null when it runs to the end of what may
// be read without its NUL: damaged, and not read any further.
static const char *hText(const PeView *view, const PeInfo *info, DWORD rva)
{
    DWORD offset, end;
    if (!hRange(view, info, rva, &offset, &end))
        return NULL;
    // The NUL sought in a loop of its own: the near-miss scan asks for every
    // export name, and a call into msvcrt costs more than the short search.
    const char *text = (const char *)view->base + offset;
    for (const char *at = text, *limit = text + (end - offset); at < limit; at++)
        if (!*at)
            return text;
    return NULL;
}

static const IMAGE_DATA_DIRECTORY *hDirectory(const PeInfo *info, DWORD which)
{
    if (which >= info->directory_count || !info->directories[which].VirtualAddress)
        return NULL;
    return &info->directories[which];
}

// Import descriptor `index`, or null at the end of the list as the loader reads it.
static const IMAGE_IMPORT_DESCRIPTOR *hImportDescriptor(const PeView *view, const PeInfo *info,
                                                        DWORD index)
{
    const IMAGE_DATA_DIRECTORY *dir = hDirectory(info, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (!dir || index > 0xFFFFF)
        return NULL;
    const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)hRva(
        view, info, dir->VirtualAddress + index * (DWORD)sizeof *d, sizeof *d);
    // The loader's own rule for the end of the list.
    return d && d->Name && d->FirstThunk ? d : NULL;
}

int PeImport(const PeView *view, const PeInfo *info, DWORD index, const char **name)
{
    const IMAGE_IMPORT_DESCRIPTOR *d = hImportDescriptor(view, info, index);
    *name = d ? hText(view, info, d->Name) : NULL;
    return d != NULL;
}

int PeImportProcedure(const PeView *view, const PeInfo *info, DWORD descriptor, DWORD index,
                      PeProcedure *procedure)
{
    memset(procedure, 0, sizeof *procedure);
    const IMAGE_IMPORT_DESCRIPTOR *d = hImportDescriptor(view, info, descriptor);
    DWORD table = d ? d->OriginalFirstThunk : 0;
    if (d && !table && !view->is_image)
        table = d->FirstThunk;   // a file's bound table holds what the lookup table would
    DWORD size = info->pe32_plus ? 8 : 4;
    if (!table || index > (0xFFFFFFFFu - table) / size)
        return 0;
    const BYTE *entry = (const BYTE *)hRva(view, info, table + index * size, size);
    if (!entry)
        return 0;
    // The ordinal flag is the top bit of the entry, whatever its width.
    DWORD low, high = 0;
    memcpy(&low, entry, 4);
    if (size == 8)
        memcpy(&high, entry + 4, 4);
    if (!low && !high)
        return 0;
    if ((size == 8 ? high : low) & 0x80000000u) {
        procedure->by_ordinal = 1;
        procedure->ordinal = (WORD)low;
    } else if (!high && low <= 0xFFFFFFFFu - 2) {
        procedure->name = hText(view, info, low + 2);   // past the hint
    }
    return 1;
}

int PeExportTable(const PeView *view, const PeInfo *info, PeExports *exports)
{
    memset(exports, 0, sizeof *exports);
    const IMAGE_DATA_DIRECTORY *dir = hDirectory(info, IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (!dir)
        return 0;
    const IMAGE_EXPORT_DIRECTORY *e = (const IMAGE_EXPORT_DIRECTORY *)hRva(
        view, info, dir->VirtualAddress, sizeof *e);
    if (!e)
        return 0;
    DWORD names, ordinals;
    exports->names = (const DWORD *)hTable(view, info, e->AddressOfNames, 4, e->NumberOfNames, &names);
    exports->ordinals = (const WORD *)hTable(view, info, e->AddressOfNameOrdinals, 2,
                                             e->NumberOfNames, &ordinals);
    exports->count = names < ordinals ? names : ordinals;
    exports->functions = (const DWORD *)hTable(view, info, e->AddressOfFunctions, 4,
                                               e->NumberOfFunctions, &exports->function_count);
    exports->start = dir->VirtualAddress;
    exports->size = dir->Size;
    return 1;
}

const char *PeExportName(const PeView *view, const PeInfo *info, const PeExports *exports,
                         DWORD index)
{
    return index < exports->count ? hText(view, info, exports->names[index]) : NULL;
}

const char *PeExportForward(const PeView *view, const PeInfo *info, const PeExports *exports,
                            DWORD index)
{
    if (index >= exports->count || exports->ordinals[index] >= exports->function_count)
        return NULL;
    DWORD function = exports->functions[exports->ordinals[index]];
    // An address inside the export directory is the text of a forwarder.
    if (function < exports->start || function - exports->start >= exports->size)
        return NULL;
    return hText(view, info, function);
}
