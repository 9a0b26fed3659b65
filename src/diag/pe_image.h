// Reading a PE image, either a file mapped as plain data or a module that
// the loader mapped. Every offset is checked against the view: the file is
// outside input and may be anything.
#pragma once
#include <windows.h>

struct PeView {
    const BYTE *base;
    DWORD size;
    int is_image;              // mapped by the loader: an RVA is an offset
    HANDLE file, mapping;      // set when PeOpenFile mapped it
};

struct PeInfo {
    WORD machine;
    WORD characteristics;
    DWORD directory_count;
    const IMAGE_DATA_DIRECTORY *directories;
    const IMAGE_SECTION_HEADER *sections;
    WORD section_count;
};

int  PeOpenFile(const char *path, PeView *view);     // 0 when the file cannot be read
void PeClose(PeView *view);
PeView PeFromModule(HMODULE module);
int  PeRead(const PeView *view, PeInfo *info);        // 0: not a PE image

// The imported DLL names, and the exports: index from 0 until 0 is returned.
const char *PeImport(const PeView *view, const PeInfo *info, DWORD index);
int PeExport(const PeView *view, const PeInfo *info, DWORD index,
             const char **name, const char **forward);
