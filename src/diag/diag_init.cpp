// Whose initialisation (DllMain) failed a load, or raised inside it, and
// where. For an exception inside the load (error 998, 317, or the
// exception's own status): the last exception raised, which the watch of
// the load recorded (diag_watch.cpp). For error 1114: the libraries dll.dll
// needs, loaded one by one under the guard, the deepest first, until one
// fails while its own imports are loaded.
#include <string.h>

#include "diag/diag_internal.h"
#include "diag/diag_walk.h"
#include "pe/pe_image.h"
#include "pe/pe_memory.h"

// --- An exception inside the load ----------------------------------------------

static void hWhyInit(const char *route, const char *library, const char *outcome,
                     const char *exception)
{
    DiagSay(route, "%s was found, but its initialisation (DllMain), or that of a library "
                   "it imports, %s%s", library, outcome, exception);
}

// The module of the last exception names the library, unless it is one of
// the system's, which a library's DllMain may have called.
void DiagInitRaised(const char *route, const char *library)
{
    char module[3 * 260 + 1];
    const wchar_t *raised_in;
    const char *exception = DiagWatchedException(&raised_in);
    DiagPath(DiagFileName(raised_in), module, sizeof module);
    if (!exception)
        hWhyInit(route, library, "raised an exception", "");
    else if (!*module || DiagInWindowsDirectory(raised_in))
        hWhyInit(route, library, "raised ", exception);
    else if (WalkSameName(module, library, sizeof module))
        DiagSay(route, "%s was found, but its initialisation (DllMain) raised %s", library,
                exception);
    else
        DiagSay(route, "%s was found, but the initialisation (DllMain) of %s raised %s", library,
                module, exception);
}

// --- A DllMain that returned FALSE: error 1114 ------------------------------

enum { kInitLoads = 256 };   // libraries loaded alone at once

static struct {
    const char *route;
    const char *name;          // the library the step loads
    HMODULE lib;
    DWORD error;
    HMODULE loaded[kInitLoads];
    int count;
    int failed;                // a library failed alone; -1: the loader faulted
    char chain[1600];
    char shown[kDiagShownName];
} init_search;

static int hInitLoad(void)
{
    init_search.lib = LoadLibraryA(init_search.name);
    init_search.error = init_search.lib ? 0 : GetLastError();
    return 0;
}
// Its result changes nothing here.
static int hInitFree(void) { FreeLibrary(init_search.lib); return 0; }

// Where the loader finds a library, as a file: nothing is mapped by the
// loader before its turn comes to be loaded whole.
static int hFindFile(void *, const char *name, WalkLibrary *library)
{
    const wchar_t *path = NULL;
    if (DiagApiSet(name))
        return kWalkSystem;
    if (!DiagOpenLibrary(name, &library->view, &path))
        return path ? kWalkSystem : kWalkMissing;
    if (!DiagInWindowsDirectory(path))
        return kWalkTaken;
    PeClose(&library->view);
    return kWalkSystem;
}

static void hCloseFile(void *, WalkLibrary *library)
{
    if (library->take == kWalkTaken)
        PeClose(&library->view);
}

// Loads a library whose own imports are loaded already. 1 stops the
// search: it failed, the loader faulted, or there is no room to keep it.
static int hLoadAlone(void *, const char *const *chain, int links)
{
    if (init_search.count == kInitLoads)
        return 1;
    init_search.name = chain[links - 1];
    DiagName(init_search.name, init_search.shown, sizeof init_search.shown);
    DiagLoaderCall call = {"loading", NULL, "load", init_search.shown, 1};
    if (!DiagLoaderStep(init_search.route, hInitLoad, call)) {
        init_search.failed = -1;
        return 1;
    }
    if (init_search.lib) {
        init_search.loaded[init_search.count++] = init_search.lib;
        return 0;
    }
    if (init_search.error != ERROR_DLL_INIT_FAILED)
        return 0;
    DiagChain(chain, links, init_search.chain, sizeof init_search.chain);
    init_search.failed = 1;
    return 1;
}

void DiagInitFailed(const char *route, const char *library)
{
    memset(&init_search, 0, sizeof init_search);
    init_search.route = route;
    WalkResult result = {0, 0, 0, kWalkStopped};
    PeView view;
    const wchar_t *path;
    if (DiagOpenLibrary(library, &view, &path)) {
        static const WalkHost host = {NULL, kDiagMachine, hFindFile, hCloseFile, DiagClock, NULL,
                                      hLoadAlone, 0};
        result = Walk(host, library, &view);
        PeClose(&view);
    }
    // The libraries loaded for the search, released the deepest last.
    static const DiagLoaderCall kReleasing = {"releasing", NULL, "release",
                                              "the libraries that the search loaded", 1};
    while (init_search.count) {
        init_search.lib = init_search.loaded[--init_search.count];
        if (!DiagLoaderStep(route, hInitFree, kReleasing))
            break;
    }
    if (init_search.failed > 0)
        DiagSay(route, "%s was found, but the initialisation (DllMain) of %s failed; %s", library,
                init_search.shown, init_search.chain);
    else if (!init_search.failed && !result.findings && result.cut == kWalkWhole)
        DiagSay(route, "%s was found, but its initialisation (DllMain) failed", library);
    else if (!init_search.failed)
        hWhyInit(route, library, "failed", "");
}
