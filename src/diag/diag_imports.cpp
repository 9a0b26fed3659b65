// The procedures that the library imports and that the library each import
// names does not export: Windows refuses such a load with error 127; Wine
// loads it and binds each such import to a stub that raises exception
// 0x80000100 when it is called. Checked after a load that worked and after
// one that failed with 127, each descriptor read as the loader reads it,
// each procedure looked up in the library that the loader resolved it to.
#include "diag/diag_internal.h"

#include "diag/diag_walk.h"
#include "pe/pe_image.h"

// The check is bounded as the cause search is: kWalkShown lines, then a
// count; kWalkMs.

// The library that the loader resolved an import to: the one loaded under
// that name, or else the file that the loader's search finds, mapped only
// (no DllMain, none of its own imports resolved), which `*mapped` says and
// the caller releases. Null when there is none.
static HMODULE hResolved(const char *name, int *mapped)
{
    HMODULE module = GetModuleHandleA(name);
    *mapped = !module;
    return module ? module : LoadLibraryExA(name, NULL, DONT_RESOLVE_DLL_REFERENCES);
}

// Names each imported procedure that does not resolve; returns how many.
static int hCheckImports(const char *route, const char *library, const PeView *view, const PeInfo *info)
{
    DWORD started = GetTickCount();
    int missing = 0, unchecked = 0;
    const char *import;
    for (DWORD i = 0; PeImport(view, info, i, &import); i++) {
        int mapped = 0, in_time = GetTickCount() - started <= kWalkMs;
        // A damaged or missing library is error 126's cause, told by the cause search.
        HMODULE module = import && in_time ? hResolved(import, &mapped) : NULL;
        if (!module && in_time)
            continue;
        PeProcedure procedure;
        for (DWORD j = 0; PeImportProcedure(view, info, i, j, &procedure); j++) {
            if (!module || GetTickCount() - started > kWalkMs) {
                unchecked++;
                continue;
            }
            if (!procedure.by_ordinal && !procedure.name)
                continue;   // a damaged name: nothing to look up
            LPCSTR wanted = procedure.by_ordinal ? (LPCSTR)(ULONG_PTR)procedure.ordinal
                                                 : procedure.name;
            if (GetProcAddress(module, wanted) || ++missing > kWalkShown)
                continue;
            char shown[kDiagShownName], what[kDiagShownName];
            if (procedure.by_ordinal)
                DiagFormat(what, sizeof what, "ordinal %u", (unsigned)procedure.ordinal);
            else
                DiagName(procedure.name, what, sizeof what);
            DiagName(import, shown, sizeof shown);
            DiagSay(route, "%s imports %s from %s, which %s does not export", library, what, shown,
                    shown);
        }
        if (mapped)
            FreeLibrary(module);
    }
    DiagSearchEnd(route, missing > kWalkShown ? missing - kWalkShown : 0, unchecked);
    return missing;
}

// Once in a run: the next route loads the same library.
static int imports_checked;

void DiagImportsOfLoaded(const char *route, const char *library, HMODULE lib)
{
    // After a fault of the loader no call of it follows.
    if (imports_checked || DiagLoaderFaulted())
        return;
    imports_checked = 1;
    PeView view = PeFromModule(lib);
    PeInfo info;
    if (PeRead(&view, &info) && hCheckImports(route, library, &view, &info))
        DiagSay(route, "Windows refuses to load %s for a missing import (error 127); this loader "
                       "bound each one to a stub that raises exception 0x80000100 when called",
                library);
}

void DiagImportsNotFound(const char *route, const char *library)
{
    PeView view;
    PeInfo info;
    const wchar_t *path = DiagFindLibrary(library);
    if (imports_checked || !path || !PeOpenFile(DiagOpenable(path), &view))
        return;
    imports_checked = 1;
    if (PeRead(&view, &info) && !hCheckImports(route, library, &view, &info))
        DiagSay(route, "every procedure that %s imports was found; one that a library deeper "
                       "down imports is missing", library);
    PeClose(&view);
}
