// Reading a PE image, either a file mapped as plain data or a module that
// the loader mapped, over a view of its bytes. Every read is checked against
// the ranges of the view that may be read: the file is outside input and
// may be anything, and a loaded image may map a section without read
// access. Pure: no system calls, and no windows.h (the format is
// pe_format.h), so it builds for the host's fuzz targets too.
#pragma once
#include <stddef.h>

#include "pe/pe_format.h"

enum { kPeSpans = 16 };

// Offsets [start, end) of the view that may be read.
struct PeSpan {
    PeU32 start, end;
};

struct PeView {
    const PeU8 *base;
    PeU32 size;
    int is_image;              // mapped by the loader: an RVA is an offset
    void *file, *mapping;      // the HANDLEs, set when PeOpenFile mapped it
    PeSpan spans[kPeSpans];    // readable ranges, in order; a file: one, all of it
    int span_count;
};

struct PeInfo {
    PeU16 machine;
    PeU16 characteristics;
    int pe32_plus;             // the 64-bit layout: 8-byte import thunks
    PeU64 image_base;          // where it was linked to load; 0: no optional header
    PeU32 image_size;          // its size in memory
    PeU32 directory_count;
    const PeDataDirectory *directories;
    const PeSectionHeader *sections;
    PeU16 section_count;
};

// The export directory, resolved and bounds-checked once: each table holds
// as many entries as lie inside readable memory. A table may start at any
// byte: read its entries with PeU32At / PeU16At (pe_format.h), or through
// PeExportName and PeExportForward.
struct PeExports {
    PeU32 count;               // names
    const PeU32 *names;        // RVAs of the names
    const PeU16 *ordinals;
    const PeU32 *functions;
    PeU32 function_count;
    PeU32 start, size;         // the directory's own range: forwarders lie in it
};

// Plain data laid out as a file: one readable range, all of it.
PeView PeFromBytes(const void *bytes, PeU32 size);

// --- Reading a view --------------------------------------------------------
int  PeRead(const PeView *view, PeInfo *info);        // 0: not a PE image

// Import descriptor `index`, as the loader reads the list: 0 at its end (a
// descriptor without a name or without thunks, or one outside the view).
// `*name` is null when the name is not a terminated text in readable memory.
int PeImport(const PeView *view, const PeInfo *info, PeU32 index, const char **name);

// One procedure that an import descriptor names: by name, or by ordinal.
struct PeProcedure {
    const char *name;          // null: by ordinal, or a name that is not a terminated text
    int by_ordinal;
    PeU16 ordinal;
};

// Procedure `index` of import descriptor `descriptor`, read from the
// descriptor's lookup table (in a loaded image the other table holds the
// addresses the loader bound, so there an image without a lookup table
// lists nothing): 0 at the table's end (an entry of 0, or one outside the view).
int PeImportProcedure(const PeView *view, const PeInfo *info, PeU32 descriptor, PeU32 index,
                      PeProcedure *procedure);

// Delay import descriptor `index` (a library loaded only once it is called
// into): 0 at the end of the list (a descriptor without a name, or outside
// the view). `*name` is null when the name is not a terminated text in
// readable memory, or its descriptor gives an address instead of an RVA.
int PeDelayImport(const PeView *view, const PeInfo *info, PeU32 index, const char **name);

// Whether the image is a .NET assembly whose code is IL alone: its header
// says so, and it has no native code for a native program to call.
int PeIlOnly(const PeView *view, const PeInfo *info);

// 0 when there is no readable export directory.
int PeExportTable(const PeView *view, const PeInfo *info, PeExports *exports);
// The name of export `index` (below exports->count); null when it is not a
// terminated text in readable memory.
const char *PeExportName(const PeView *view, const PeInfo *info, const PeExports *exports,
                         PeU32 index);
// The forwarder text of export `index`; null when it is not forwarded (or
// the text is damaged).
const char *PeExportForward(const PeView *view, const PeInfo *info, const PeExports *exports,
                            PeU32 index);
