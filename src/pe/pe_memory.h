// The views of what the system holds, for the reader of pe_image.h: a file
// mapped as plain data, a module the loader mapped, and the rule for which
// memory may be read at all, which the findings also apply to what an
// exception record points to. Windows only (pe_memory.cpp).
#pragma once
#include <windows.h>

#include "pe/pe_image.h"

// 0 when the file cannot be opened; a file that cannot be mapped (empty,
// or over 4 GiB) gives a view of no bytes.
int  PeOpenFile(const wchar_t *path, PeView *view);
void PeClose(PeView *view);
PeView PeFromModule(HMODULE module);                  // a view of no bytes for null

// --- Which module an address lies in --------------------------------------

// The image mapped at `address`, found by the memory's own layout (no
// loader call: it serves inside the loader, after a call that did not come
// back with the loader's lock, and as the process ends); null outside every
// image.
HMODULE PeImageAt(const void *address);
// The module the loader has loaded at `address` (it takes the loader's
// lock); null: none.
HMODULE PeModuleAt(const void *address);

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
// The length of a NUL-terminated text of any length up to `most` bytes,
// found as far as the pages allow; 0 when it is unreadable or does not end
// within `most` bytes.
int PeMemoryTextLength(const void *address, size_t most, size_t *length);
