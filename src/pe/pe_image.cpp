// The PE reader over a view: headers, sections, the import and export
// directories and their names, every read checked against the view's
// readable ranges. No system calls: the view says what may be read.
// Fuzzed on the host (fuzz/), with every byte of the view as outside input.
#include "pe/pe_image.h"

#include <stddef.h>
#include <string.h>

PeView PeFromBytes(const void *bytes, PeU32 size)
{
    PeView view;
    memset(&view, 0, sizeof view);
    view.base = (const PeU8 *)bytes;
    view.size = bytes ? size : 0;
    view.spans[0].end = view.size;
    view.span_count = view.size ? 1 : 0;
    return view;
}

// The end of the readable range that holds `offset`; 0 when none does.
static PeU32 hSpanEnd(const PeView *view, PeU32 offset)
{
    for (int i = 0; i < view->span_count; i++)
        if (offset >= view->spans[i].start && offset < view->spans[i].end)
            return view->spans[i].end;
    return 0;
}

// The bytes at `offset`, if `length` of them may be read.
static const PeU8 *hAt(const PeView *view, PeU32 offset, PeU32 length)
{
    PeU32 end = hSpanEnd(view, offset);
    if (!end || length > end - offset)
        return NULL;
    return view->base + offset;
}

int PeRead(const PeView *view, PeInfo *info)
{
    memset(info, 0, sizeof *info);
    const PeDosHeader *dos = (const PeDosHeader *)hAt(view, 0, sizeof *dos);
    if (!dos || dos->e_magic != kPeDosSignature)
        return 0;
    PeU32 at = (PeU32)dos->e_lfanew;
    const PeU8 *signature = hAt(view, at, 4);
    if (!signature || PeU32At(signature) != kPeNtSignature)
        return 0;
    at += 4;
    const PeFileHeader *file = (const PeFileHeader *)hAt(view, at, sizeof *file);
    if (!file)
        return 0;
    info->machine = file->Machine;
    info->characteristics = file->Characteristics;
    at += sizeof *file;

    const PeU8 *magic = hAt(view, at, 2);
    if (!magic)
        return 1;   // a header without the optional part: machine only
    PeU32 directories_at, count_at;
    info->pe32_plus = PeU16At(magic) == kPeOptional64Magic;
    if (info->pe32_plus) {
        directories_at = at + sizeof(PeOptionalHeader64);
        count_at = at + offsetof(PeOptionalHeader64, NumberOfRvaAndSizes);
        const PeOptionalHeader64 *o = (const PeOptionalHeader64 *)hAt(view, at, sizeof *o);
        info->image_base = o ? o->ImageBase : 0;
        info->image_size = o ? o->SizeOfImage : 0;
    } else if (PeU16At(magic) == kPeOptional32Magic) {
        directories_at = at + sizeof(PeOptionalHeader32);
        count_at = at + offsetof(PeOptionalHeader32, NumberOfRvaAndSizes);
        const PeOptionalHeader32 *o = (const PeOptionalHeader32 *)hAt(view, at, sizeof *o);
        info->image_base = o ? o->ImageBase : 0;
        info->image_size = o ? o->SizeOfImage : 0;
    } else {
        return 1;
    }
    const PeU8 *count = hAt(view, count_at, 4);
    PeU32 usable = directories_at <= at + file->SizeOfOptionalHeader
                       ? (at + file->SizeOfOptionalHeader - directories_at) / sizeof(PeDataDirectory)
                       : 0;
    if (count && PeU32At(count) < usable)
        usable = PeU32At(count);
    info->directories = (const PeDataDirectory *)hAt(
        view, directories_at, usable * (PeU32)sizeof(PeDataDirectory));
    info->directory_count = info->directories ? usable : 0;
    info->sections = (const PeSectionHeader *)hAt(
        view, at + file->SizeOfOptionalHeader, file->NumberOfSections * (PeU32)sizeof(PeSectionHeader));
    info->section_count = info->sections ? file->NumberOfSections : 0;
    return 1;
}

// Where an RVA lies in the view, and the end of what may be read from there:
// in a loaded image the RVA itself, up to the end of its readable range; in
// a file, through the section table, up to the end of the section's bytes.
static int hRange(const PeView *view, const PeInfo *info, PeU32 rva, PeU32 *offset, PeU32 *end)
{
    if (view->is_image) {
        *offset = rva;
        *end = hSpanEnd(view, rva);
        return *end != 0;
    }
    for (PeU16 i = 0; i < info->section_count; i++) {
        const PeSectionHeader *s = &info->sections[i];
        PeU32 span = s->Misc.VirtualSize > s->SizeOfRawData ? s->Misc.VirtualSize : s->SizeOfRawData;
        if (rva < s->VirtualAddress || rva - s->VirtualAddress >= span)
            continue;
        if (rva - s->VirtualAddress >= s->SizeOfRawData)
            return 0;   // in the section's zero-filled tail, not in the file
        *offset = s->PointerToRawData + (rva - s->VirtualAddress);
        PeU32 file_end = hSpanEnd(view, *offset);
        PeU32 raw_end = s->PointerToRawData + s->SizeOfRawData;
        *end = raw_end < s->PointerToRawData || raw_end > file_end ? file_end : raw_end;
        return *end != 0;
    }
    return 0;
}

static const void *hRva(const PeView *view, const PeInfo *info, PeU32 rva, PeU32 length)
{
    PeU32 offset, end;
    if (!hRange(view, info, rva, &offset, &end) || length > end - offset)
        return NULL;
    return view->base + offset;
}

// As many entries of `size` bytes at an RVA as may be read, up to `wanted`.
static const void *hTable(const PeView *view, const PeInfo *info, PeU32 rva, PeU32 size,
                          PeU32 wanted, PeU32 *count)
{
    PeU32 offset, end;
    *count = 0;
    if (!hRange(view, info, rva, &offset, &end))
        return NULL;
    PeU32 fits = (end - offset) / size;
    *count = wanted < fits ? wanted : fits;
    return view->base + offset;
}

// A NUL-terminated text at an RVA; null when it runs to the end of what may
// be read without its NUL: damaged, and not read any further.
static const char *hText(const PeView *view, const PeInfo *info, PeU32 rva)
{
    PeU32 offset, end;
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

static const PeDataDirectory *hDirectory(const PeInfo *info, PeU32 which)
{
    if (which >= info->directory_count || !info->directories[which].VirtualAddress)
        return NULL;
    return &info->directories[which];
}

// Import descriptor `index`, or null at the end of the list as the loader reads it.
static const PeImportDescriptor *hImportDescriptor(const PeView *view, const PeInfo *info,
                                                   PeU32 index)
{
    const PeDataDirectory *dir = hDirectory(info, kPeDirectoryImport);
    if (!dir || index > 0xFFFFF)
        return NULL;
    const PeImportDescriptor *d = (const PeImportDescriptor *)hRva(
        view, info, dir->VirtualAddress + index * (PeU32)sizeof *d, sizeof *d);
    // The loader's own rule for the end of the list.
    return d && d->Name && d->FirstThunk ? d : NULL;
}

int PeImport(const PeView *view, const PeInfo *info, PeU32 index, const char **name)
{
    const PeImportDescriptor *d = hImportDescriptor(view, info, index);
    *name = d ? hText(view, info, d->Name) : NULL;
    return d != NULL;
}

int PeDelayImport(const PeView *view, const PeInfo *info, PeU32 index, const char **name)
{
    const PeDataDirectory *dir = hDirectory(info, kPeDirectoryDelayImport);
    const PeDelayImportDescriptor *d = NULL;
    *name = NULL;
    if (dir && index <= 0xFFFFF)
        d = (const PeDelayImportDescriptor *)hRva(
            view, info, dir->VirtualAddress + index * (PeU32)sizeof *d, sizeof *d);
    if (!d || !d->DllNameRVA)
        return 0;
    // An address (the oldest form) is no RVA, and is not guessed at.
    if (d->Attributes & 1)
        *name = hText(view, info, d->DllNameRVA);
    return 1;
}

int PeIlOnly(const PeView *view, const PeInfo *info)
{
    const PeDataDirectory *dir = hDirectory(info, kPeDirectoryClr);
    const PeClrHeader *clr =
        dir ? (const PeClrHeader *)hRva(view, info, dir->VirtualAddress, sizeof *clr) : NULL;
    return clr && (clr->Flags & kPeClrIlOnly);
}

int PeImportProcedure(const PeView *view, const PeInfo *info, PeU32 descriptor, PeU32 index,
                      PeProcedure *procedure)
{
    memset(procedure, 0, sizeof *procedure);
    const PeImportDescriptor *d = hImportDescriptor(view, info, descriptor);
    PeU32 table = d ? d->OriginalFirstThunk : 0;
    if (d && !table && !view->is_image)
        table = d->FirstThunk;   // a file's bound table holds what the lookup table would
    PeU32 size = info->pe32_plus ? 8 : 4;
    if (!table || index > (0xFFFFFFFFu - table) / size)
        return 0;
    const PeU8 *entry = (const PeU8 *)hRva(view, info, table + index * size, size);
    if (!entry)
        return 0;
    // The ordinal flag is the top bit of the entry, whatever its width.
    PeU32 low = PeU32At(entry), high = size == 8 ? PeU32At(entry + 4) : 0;
    if (!low && !high)
        return 0;
    if ((size == 8 ? high : low) & 0x80000000u) {
        procedure->by_ordinal = 1;
        procedure->ordinal = (PeU16)low;
    } else if (!high && low <= 0xFFFFFFFFu - 2) {
        procedure->name = hText(view, info, low + 2);   // past the hint
    }
    return 1;
}

int PeExportTable(const PeView *view, const PeInfo *info, PeExports *exports)
{
    memset(exports, 0, sizeof *exports);
    const PeDataDirectory *dir = hDirectory(info, kPeDirectoryExport);
    if (!dir)
        return 0;
    const PeExportDirectory *e = (const PeExportDirectory *)hRva(
        view, info, dir->VirtualAddress, sizeof *e);
    if (!e)
        return 0;
    PeU32 names, ordinals;
    exports->names = (const PeU32 *)hTable(view, info, e->AddressOfNames, 4, e->NumberOfNames, &names);
    exports->ordinals = (const PeU16 *)hTable(view, info, e->AddressOfNameOrdinals, 2,
                                             e->NumberOfNames, &ordinals);
    exports->count = names < ordinals ? names : ordinals;
    exports->functions = (const PeU32 *)hTable(view, info, e->AddressOfFunctions, 4,
                                               e->NumberOfFunctions, &exports->function_count);
    exports->start = dir->VirtualAddress;
    exports->size = dir->Size;
    return 1;
}

const char *PeExportName(const PeView *view, const PeInfo *info, const PeExports *exports,
                         PeU32 index)
{
    return index < exports->count ? hText(view, info, PeU32At(&exports->names[index])) : NULL;
}

const char *PeExportForward(const PeView *view, const PeInfo *info, const PeExports *exports,
                            PeU32 index)
{
    if (index >= exports->count)
        return NULL;
    PeU16 ordinal = PeU16At(&exports->ordinals[index]);
    if (ordinal >= exports->function_count)
        return NULL;
    PeU32 function = PeU32At(&exports->functions[ordinal]);
    // An address inside the export directory is the text of a forwarder.
    if (function < exports->start || function - exports->start >= exports->size)
        return NULL;
    return hText(view, info, function);
}
