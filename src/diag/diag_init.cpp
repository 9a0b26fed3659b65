// Whose initialisation (DllMain) failed a load, and where. For an exception
// inside the load (error 998, or the exception's own status): the last
// exception the load raised, which a vectored handler records while the
// load runs. For error 1114: the libraries dll.dll needs, loaded one by one
// under the guard, the deepest first, until one fails while its own
// imports are loaded.
#include "diag/diag.h"

#include <string.h>
#include <wchar.h>

#include "diag/diag_internal.h"
#include "diag/diag_walk.h"
#include "pe/pe_image.h"

// --- An exception inside the load -------------------------------------------

static struct {
    void *handler;
    int seen;                  // an exception was recorded
    char text[2048];           // it, as DiagException tells it
    wchar_t module[1024];      // the module it was raised in; empty: none
} load_watch;

// Records, and never handles: the loader's own handling of an exception in
// DllMain must stay as it is (Wine's takes it and fails the load with 998).
// Formatted at once: the module it names is unloaded when the load fails.
static LONG CALLBACK hWatch(EXCEPTION_POINTERS *pointers)
{
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    // Informational codes (0x4…) are notes to a debugger, such as
    // OutputDebugString's or a thread's name: nothing failed.
    if ((record->ExceptionCode & 0xC0000000u) == 0x40000000u)
        return EXCEPTION_CONTINUE_SEARCH;
    GuardResult exception = GuardSeen(record, NULL);   // the record's own place
    const wchar_t *module = DiagException(exception, load_watch.text, sizeof load_watch.text);
    size_t length = module ? wcslen(module) : 0;
    if (length >= sizeof load_watch.module / sizeof *load_watch.module)
        length = 0;
    if (length)
        memcpy(load_watch.module, module, length * sizeof *module);
    load_watch.module[length] = L'\0';
    load_watch.seen = 1;
    return EXCEPTION_CONTINUE_SEARCH;
}

void DiagLoadWatch(int on)
{
    if (on) {
        load_watch.seen = 0;
        load_watch.handler = AddVectoredExceptionHandler(1, hWatch);
    } else if (load_watch.handler) {
        RemoveVectoredExceptionHandler(load_watch.handler);
        load_watch.handler = NULL;
    }
}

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
    DiagPath(DiagFileName(load_watch.module), module, sizeof module);
    if (!load_watch.seen)
        hWhyInit(route, library, "raised an exception", "");
    else if (!*module || DiagInWindowsDirectory(load_watch.module))
        hWhyInit(route, library, "raised ", load_watch.text);
    else if (WalkSameName(module, library, sizeof module))
        DiagSay(route, "%s was found, but its initialisation (DllMain) raised %s", library,
                load_watch.text);
    else
        DiagSay(route, "%s was found, but the initialisation (DllMain) of %s raised %s", library,
                module, load_watch.text);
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
    const wchar_t *path = DiagApiSet(name) ? NULL : DiagFindLibrary(name);
    if (!path)
        return DiagApiSet(name) ? kWalkSystem : kWalkMissing;
    if (DiagInWindowsDirectory(path) || !PeOpenFile(DiagOpenable(path), &library->view))
        return kWalkSystem;
    return kWalkTaken;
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
    const wchar_t *path = DiagFindLibrary(library);
    if (path && PeOpenFile(DiagOpenable(path), &view)) {
        static const WalkHost host = {NULL, kDiagMachine, hFindFile, hCloseFile, DiagClock, NULL,
                                      hLoadAlone};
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
