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

// One descriptor's check, as a guarded loader step over this record: the
// library it names may be damaged, and the loader fault over it.
static struct {
    const char *route, *library;
    const PeView *view;
    const PeInfo *info;
    DWORD index;               // the descriptor
    const char *import;        // the name of the library it imports
    DWORD started;
    int missing, unchecked;
    int elsewhere;             // missing from a library that is not the system's
    int loaded;                // after a load that worked: the loader bound stubs
} check;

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

static int hOfTheSystem(HMODULE module)
{
    static wchar_t path[kDiagPathChars];
    DWORD length = GetModuleFileNameW(module, path, kDiagPathChars);
    return length > 0 && length < kDiagPathChars && DiagInWindowsDirectory(path);
}

// Names each procedure of the descriptor that does not resolve.
static int hCheckDescriptor(void)
{
    int mapped = 0, in_time = GetTickCount() - check.started <= kWalkMs;
    // A damaged or missing library is error 126's cause, told by the cause search.
    HMODULE module = check.import && in_time ? hResolved(check.import, &mapped) : NULL;
    if (!module && in_time)
        return 0;
    PeProcedure procedure;
    int before = check.missing;
    for (DWORD j = 0; PeImportProcedure(check.view, check.info, check.index, j, &procedure); j++) {
        if (!module || GetTickCount() - check.started > kWalkMs) {
            check.unchecked++;
            continue;
        }
        if (!procedure.by_ordinal && !procedure.name)
            continue;   // a damaged name: nothing to look up
        LPCSTR wanted = procedure.by_ordinal ? (LPCSTR)(ULONG_PTR)procedure.ordinal
                                             : procedure.name;
        if (GetProcAddress(module, wanted) || ++check.missing > kWalkShown)
            continue;
        char shown[kDiagShownName], what[kDiagShownName];
        if (procedure.by_ordinal)
            DiagFormat(what, sizeof what, "ordinal %u", (unsigned)procedure.ordinal);
        else
            DiagName(procedure.name, what, sizeof what);
        DiagName(check.import, shown, sizeof shown);
        DiagSay(check.route, "%s imports %s from %s, which %s does not export", check.library,
                what, shown, shown);
    }
    // A library of the system that lacks them is older than the one that
    // dll.dll was made for; Windows refuses dll.dll there too.
    if (check.missing > before && module && hOfTheSystem(module)) {
        char shown[kDiagShownName];
        DiagSay(check.route, "%s is a library of this system, and its version here does not "
                             "export what %s imports from it%s",
                DiagName(check.import, shown, sizeof shown), check.library,
                check.loaded ? "; this loader bound each such import to a stub that raises "
                               "exception 0x80000100 when called" : "");
    } else {
        check.elsewhere += check.missing - before;
    }
    if (mapped)
        FreeLibrary(module);
    return 0;
}

// Names each imported procedure that does not resolve; returns how many.
// After a fault of the loader over a library it names (told as such), no
// loader call follows, and the check ends there.
static int hCheckImports(const char *route, const char *library, const PeView *view, const PeInfo *info)
{
    check.route = route;
    check.library = library;
    check.view = view;
    check.info = info;
    check.started = GetTickCount();
    check.missing = check.unchecked = check.elsewhere = 0;
    for (DWORD i = 0; PeImport(view, info, i, &check.import); i++) {
        check.index = i;
        char shown[kDiagShownName];
        const char *from = check.import ? DiagName(check.import, shown, sizeof shown) : library;
        DiagLoaderCall call = {"checking the imports from", NULL, "check of the imports from",
                               from, 0};
        if (!DiagLoaderStep(route, hCheckDescriptor, call))
            return check.missing;
    }
    DiagSearchEnd(route, check.missing > kWalkShown ? check.missing - kWalkShown : 0,
                  check.unchecked);
    return check.missing;
}

// Once in a run: the next route loads the same library.
static int imports_checked;

void DiagImportsOfLoaded(const char *route, const char *library, HMODULE lib)
{
    if (imports_checked || !DiagLoaderAllowed())
        return;
    imports_checked = 1;
    check.loaded = 1;
    PeView view = PeFromModule(lib);
    PeInfo info;
    if (PeRead(&view, &info) && hCheckImports(route, library, &view, &info) && check.elsewhere)
        DiagSay(route, "Windows refuses to load %s for a missing import (error 127); this loader "
                       "bound each one to a stub that raises exception 0x80000100 when called",
                library);
}

void DiagImportsNotFound(const char *route, const char *library)
{
    PeView view;
    PeInfo info;
    const wchar_t *path;
    if (imports_checked || !DiagLoaderAllowed() || !DiagOpenLibrary(library, &view, &path))
        return;
    imports_checked = 1;
    if (PeRead(&view, &info) && !hCheckImports(route, library, &view, &info) &&
        DiagLoaderAllowed())
        DiagSay(route, "every procedure that %s imports was found; one that a library deeper "
                       "down imports is missing", library);
    PeClose(&view);
}
