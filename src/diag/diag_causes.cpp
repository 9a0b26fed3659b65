// Why a load failed with error 126 although the library was found: the
// libraries it imports that the loader cannot find, read from the import
// descriptors as the loader reads them, bounded in lines and in time.
#include "diag/diag_internal.h"

#include <stdarg.h>
#include <string.h>

#include "pe/pe_image.h"

enum {
    kShownFindings = 16,     // lines of one cause; the rest are counted
    kSearchMs = 1500,        // the cause search stops after this
    kSeenSlots = 8192,       // names already checked, by a hash of their letters
};

struct CauseSearch {
    const char *route;
    DWORD started;
    int told, more;          // finding lines written; those past kShownFindings
    int unchecked;           // imports left when the time ran out
    int seen_count;
    unsigned long long seen[kSeenSlots];   // 0: a free slot
};

static void hFinding(CauseSearch *search, const char *format, ...)
{
    if (search->told >= kShownFindings) {
        search->more++;
        return;
    }
    search->told++;
    va_list args;
    va_start(args, format);
    DiagSayV(search->route, format, args);
    va_end(args);
}

// 1 the first time a library name comes up in the search, in any letter
// case (the loader's names are case-blind); 0 after. Once the table is full,
// every name counts as new.
static int hFirstSeen(CauseSearch *search, const char *name)
{
    unsigned long long hash = 14695981039346656037ull;
    for (const char *c = name; *c; c++)
        hash = (hash ^ (unsigned char)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c)) * 1099511628211ull;
    hash |= 1;
    if (search->seen_count >= kSeenSlots / 2)
        return 1;
    for (unsigned slot = (unsigned)hash % kSeenSlots;; slot = (slot + 1) % kSeenSlots) {
        if (search->seen[slot] == hash)
            return 0;
        if (!search->seen[slot]) {
            search->seen[slot] = hash;
            search->seen_count++;
            return 1;
        }
    }
}

// Names the imports of the library at `path` that the loader cannot find,
// and looks one level further into those it finds that are not part of
// Windows. Each descriptor is read as the loader reads it. Returns the
// number of missing libraries found.
static int hMissingImports(CauseSearch *search, const char *chain, const wchar_t *path, int depth)
{
    PeView view;
    PeInfo info;
    int missing = 0;
    // Free again once the file is open: a search one level down reuses it.
    static wchar_t found[kDiagPathChars];
    if (!PeOpenFile(DiagOpenable(path), &view))
        return 0;
    const char *import;
    int readable = PeRead(&view, &info);
    for (DWORD i = 0; readable && PeImport(&view, &info, i, &import); i++) {
        if (GetTickCount() - search->started > kSearchMs) {
            search->unchecked++;
            continue;
        }
        if (!import) {
            hFinding(search, "%s imports a library whose name is damaged (not ended inside "
                             "the file)", chain);
            missing++;
            continue;
        }
        if (!hFirstSeen(search, import))
            continue;
        char shown[kDiagShownName];
        DiagName(import, shown, sizeof shown);
        // Mapped, not run: no DllMain and no imports of its own resolved.
        HMODULE dependency = LoadLibraryExA(import, NULL, DONT_RESOLVE_DLL_REFERENCES);
        if (!dependency) {
            hFinding(search, "%s imports %s, which cannot be found", chain, shown);
            missing++;
            continue;
        }
        DWORD length = GetModuleFileNameW(dependency, found, kDiagPathChars);
        FreeLibrary(dependency);
        if (depth > 0 || length == 0 || length >= kDiagPathChars || DiagInWindowsDirectory(found))
            continue;
        char longer[kDiagShownName + 256];
        DiagFormat(longer, sizeof longer, "%s imports %s, which", chain, shown);
        missing += hMissingImports(search, longer, found, depth + 1);
    }
    PeClose(&view);
    return missing;
}

void DiagMissingImports(const char *route, const char *library, const wchar_t *path)
{
    if (diag_loader_off)
        return;   // the search loads each import
    static CauseSearch search;
    memset(&search, 0, sizeof search);
    search.route = route;
    search.started = GetTickCount();
    int missing = hMissingImports(&search, library, path, 0);
    if (search.more)
        DiagSay(route, "\xE2\x80\xA6 and %d more", search.more);
    if (search.unchecked)
        DiagSay(route, "the search stopped after %d.%d s: %d imports were not checked",
                kSearchMs / 1000, kSearchMs % 1000 / 100, search.unchecked);
    else if (!missing)
        DiagSay(route, "every library that %s imports was found; one deeper down is missing", library);
}

