// Reading a PE image, either a file mapped as plain data or a module that
// the loader mapped, and the rule for which memory may be read. Every read is checked against the ranges of the view
// that may be read: the file is outside input and may be anything, and a
// loaded image may map a section without read access.
#pragma once
#include <windows.h>

enum { kPeSpans = 16 };

// Offsets [start, end) of the view that may be read.
struct PeSpan {
    DWORD start, end;
};

struct PeView {
    const BYTE *base;
    DWORD size;
    int is_image;              // mapped by the loader: an RVA is an offset
    HANDLE file, mapping;      // set when PeOpenFile mapped it
    PeSpan spans[kPeSpans];    // readable ranges, in order; a file: one, all of it
    int span_count;
};

struct PeInfo {
    WORD machine;
    WORD characteristics;
    int pe32_plus;             // the 64-bit layout: 8-byte import thunks
    DWORD directory_count;
    const IMAGE_DATA_DIRECTORY *directories;
    const IMAGE_SECTION_HEADER *sections;
    WORD section_count;
};

// The export directory, resolved and bounds-checked once: each table holds
// as many entries as lie inside readable memory.
struct PeExports {
    DWORD count;               // names
    const DWORD *names;        // RVAs of the names
    const WORD *ordinals;
    const DWORD *functions;
    DWORD function_count;
    DWORD start, size;         // the directory's own range: forwarders lie in it
};

// --- Views (pe_memory.cpp makes those of files and modules) ---------------

// 0 when the file cannot be opened; a file that cannot be mapped (empty,
// or over 4 GiB) gives a view of no bytes.
int  PeOpenFile(const wchar_t *path, PeView *view);
void PeClose(PeView *view);
PeView PeFromModule(HMODULE module);                  // a view of no bytes for null
PeView PeFromBytes(const void *bytes, DWORD size);    // plain data laid out as a file

// --- Memory that may be read ---------------------------------------------

// Whether a region that VirtualQuery reports may be read: committed, not a
// guard page, with read access.
int PeReadableRegion(const MEMORY_BASIC_INFORMATION &region);
// Copies `size` bytes from `address` if every page of them may be read now;
// 0 when one may not.
int PeMemoryRead(const void *address, void *value, size_t size);
// A NUL-terminated text, byte by byte as far as the pages allow; 0 when it
// is unreadable or does not end within `size` bytes.
int PeMemoryText(const void *address, char *text, size_t size);

// --- Reading a view --------------------------------------------------------
int  PeRead(const PeView *view, PeInfo *info);        // 0: not a PE image

// Import descriptor `index`, as the loader reads the list: 0 at its end (a
// descriptor without a name or without thunks, or one outside the view).
// `*name` is null when the name is not a terminated text in readable memory.
int PeImport(const PeView *view, const PeInfo *info, DWORD index, const char **name);

// One procedure that an import descriptor names: by name, or by ordinal.
struct PeProcedure {
    const char *name;          // null: by ordinal, or a name that is not a terminated text
    int by_ordinal;
    WORD ordinal;
};

// Procedure `index` of import descriptor `descriptor`, read from the
// descriptor's lookup table (in a loaded image the other table holds the
// addresses the loader bound, so there an image without a lookup table
// lists nothing): 0 at the table's end (an entry of 0, or one outside the view).
int PeImportProcedure(const PeView *view, const PeInfo *info, DWORD descriptor, DWORD index,
                      PeProcedure *procedure);

// 0 when there is no readable export directory.
int PeExportTable(const PeView *view, const PeInfo *info, PeExports *exports);
// The name of export `index` (below exports->count); null when it is not a
// terminated text in readable memory.
const char *PeExportName(const PeView *view, const PeInfo *info, const PeExports *exports,
                         DWORD index);
// The forwarder text of export `index`; null when it is not forwarded (or
// the text is damaged).
const char *PeExportForward(const PeView *view, const PeInfo *info, const PeExports *exports,
                            DWORD index);
