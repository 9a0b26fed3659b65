// Views of what the system holds: a file mapped as plain data, a module the
// loader mapped, and the rule for which memory may be read at all, which
// the findings also apply to what an exception record points to. The thin
// Windows side of the reader in pe_image.cpp.
#include "pe/pe_memory.h"

#include <string.h>

int PeOpenFile(const wchar_t *path, PeView *view)
{
    memset(view, 0, sizeof *view);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    HANDLE mapping = NULL;
    const void *base = NULL;
    if (size && size != INVALID_FILE_SIZE && !high)
        mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping)
        base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    *view = PeFromBytes(base, size);
    view->file = file;
    view->mapping = mapping;
    return 1;
}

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

// Protections under which a committed page may be read. The low byte of a
// page's protection is exactly one of the PAGE_ access values, each a bit
// of its own, so one mask tells them apart.
static const DWORD kReadableProtection = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                         PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                         PAGE_EXECUTE_WRITECOPY;

HMODULE PeImageAt(const void *address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(address, &region, sizeof region) || region.Type != MEM_IMAGE ||
        region.State != MEM_COMMIT)
        return NULL;
    return (HMODULE)region.AllocationBase;
}

// With FROM_ADDRESS the name is read as an address, so the A form serves
// as well as the W form.
HMODULE PeModuleAt(const void *address)
{
    HMODULE module = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &module))
        return NULL;
    return module;
}

int PeReadableRegion(const MEMORY_BASIC_INFORMATION &region)
{
    return region.State == MEM_COMMIT && !(region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) &&
           (region.Protect & kReadableProtection);
}

// A module the loader mapped. Its headers are not trusted: the image's extent
// and the pages that may be read come from the memory manager, region by
// region (a section without read access is mapped without it).
PeView PeFromModule(HMODULE module)
{
    PeView view = PeFromBytes(NULL, 0);
    if (!module)
        return view;
    view.base = (const BYTE *)module;
    view.is_image = 1;
    MEMORY_BASIC_INFORMATION region;
    const BYTE *at = view.base;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region &&
           region.AllocationBase == (void *)module && (size_t)(at - view.base) < 0x80000000u) {
        DWORD start = (DWORD)(at - view.base);
        DWORD end = start + (DWORD)region.RegionSize;
        PeSpan *last = view.span_count ? &view.spans[view.span_count - 1] : NULL;
        if (PeReadableRegion(region)) {
            if (last && last->end == start)
                last->end = end;
            else if (view.span_count < kPeSpans)
                view.spans[view.span_count++] = PeSpan{start, end};
        }
        view.size = end;
        at = (const BYTE *)region.BaseAddress + region.RegionSize;
    }
    return view;
}

// Whether every page of [address, address + size) may be read now.
static int hReadable(ULONG_PTR address, size_t size)
{
    ULONG_PTR end = address + size;
    if (!address || end < address)
        return 0;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery((const void *)address, &region, sizeof region) ||
            !PeReadableRegion(region))
            return 0;
        address = (ULONG_PTR)region.BaseAddress + region.RegionSize;
    }
    return 1;
}

int PeMemoryRead(const void *address, void *value, size_t size)
{
    if (!hReadable((ULONG_PTR)address, size))
        return 0;
    memcpy(value, address, size);
    return 1;
}

int PeMemoryText(const void *address, char *text, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (!PeMemoryRead((const char *)address + i, &text[i], 1))
            return 0;
        if (!text[i])
            return 1;
    }
    return 0;
}

int PeMemoryTextLength(const void *address, size_t most, size_t *length)
{
    // Region by region, as a text may be long: a page check per byte would
    // ask the system once for every byte.
    const char *start = (const char *)address, *at = start;
    while (address && (size_t)(at - start) < most) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery(at, &region, sizeof region) || !PeReadableRegion(region))
            return 0;
        const char *end = (const char *)region.BaseAddress + region.RegionSize;
        if ((size_t)(end - start) > most)
            end = start + most;
        const char *nul = (const char *)memchr(at, 0, (size_t)(end - at));
        if (nul) {
            *length = (size_t)(nul - start);
            return 1;
        }
        at = end;
    }
    return 0;
}
