// Whose initialisation (DllMain or a TLS callback) failed a load, or raised
// what the loader caught, and where. For an exception inside the load
// (error 998, 317, or the exception's own status), and for one that the
// loader caught and went on after (a TLS callback at the load, DllMain or a
// TLS callback at the release): the last exception raised, which a
// vectored handler records while the load or the release runs. For error
// 1114: the libraries dll.dll needs, loaded one by one under the guard, the
// deepest first, until one fails while its own imports are loaded.
#include "diag/diag.h"

#include <string.h>
#include <wchar.h>

#include "diag/diag_internal.h"
#include "diag/diag_walk.h"
#include "pe/pe_image.h"
#include "pe/pe_memory.h"

// --- An exception inside the load or the release -----------------------------

// Who ran the code that raised: the loader calls a library's TLS callbacks,
// then its entry point (DllMain, through the runtime's start-up), and catches
// what either raises.
enum { kRaisedUnknown, kRaisedTlsCallback, kRaisedDllMain };

static struct {
    void *handler;
    DWORD thread;              // the thread that makes the watched call
    int seen;                  // an exception was recorded
    char text[2048];           // it, as DiagException tells it
    wchar_t module[1024];      // the module it was raised in; empty: none
    int caught;                // the last one was the loader's to catch
    int by;                    // kRaised*: which entry of the library ran it
    wchar_t owner[1024];       // the library whose code it was; empty: none's
} load_watch;

// The places where the loader enters `module`: its TLS callbacks and its
// entry point, read from its headers as far as they may be read.
enum { kEntries = 16 };
static int hEntries(HMODULE module, const void **entries, const void **entry_point)
{
    const char *base = (const char *)module;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    *entry_point = NULL;
    if (!PeMemoryRead(base, &dos, sizeof dos) || !PeMemoryRead(base + dos.e_lfanew, &nt, sizeof nt))
        return 0;
    if (nt.OptionalHeader.AddressOfEntryPoint)
        *entry_point = base + nt.OptionalHeader.AddressOfEntryPoint;
    const IMAGE_DATA_DIRECTORY &tls = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    IMAGE_TLS_DIRECTORY directory;
    int count = 0;
    if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_TLS || !tls.VirtualAddress ||
        !PeMemoryRead(base + tls.VirtualAddress, &directory, sizeof directory))
        return 0;
    const void *const *callback = (const void *const *)directory.AddressOfCallBacks;
    while (count < kEntries && callback && PeMemoryRead(callback + count, &entries[count], sizeof *entries) &&
           entries[count])
        count++;
    return count;
}

// The image that `address` lies in, found by the memory's own layout (no
// loader call: this runs inside the loader, or as the process ends); null
// outside every image, and for the program's own.
extern "C" IMAGE_DOS_HEADER __ImageBase;
static HMODULE hImageOf(const void *address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(address, &region, sizeof region) || region.Type != MEM_IMAGE ||
        region.State != MEM_COMMIT || region.AllocationBase == (void *)&__ImageBase)
        return NULL;
    return (HMODULE)region.AllocationBase;
}

// Which of a library's entries a value on the stack (or the place of the
// raise) tells the loader called: a TLS callback or the entry point itself
// (the loader keeps the entry it calls on the stack, on i386), or on x86-64
// a place inside one of them, by its unwind data. `only`: that library's
// alone; null: any but the program's own.
static int hEntryOf(const void *value, HMODULE only, HMODULE *owner)
{
    HMODULE module = hImageOf(value);
    if (!module || (only && module != only))
        return kRaisedUnknown;
    const void *entries[kEntries], *entry_point;
    int count = hEntries(module, entries, &entry_point);
    const void *candidates[2] = {value, NULL};
#ifdef _WIN64
    DWORD64 image = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry((DWORD64)value, &image, NULL);
    if (function)
        candidates[1] = (const void *)(image + function->BeginAddress);
#endif
    for (const void *candidate : candidates) {
        int by = kRaisedUnknown;
        for (int i = 0; i < count && candidate; i++)
            if (candidate == entries[i])
                by = kRaisedTlsCallback;
        if (!by && candidate && candidate == entry_point)
            by = kRaisedDllMain;
        if (by) {
            *owner = module;
            return by;
        }
    }
    return kRaisedUnknown;
}

// The first value from `from` up to `to` on this thread's stack that tells
// an entry (hEntryOf), the innermost; `first` is looked at before them.
static int hEntryOnStack(const void *first, const void *const *from, const void *to, HMODULE only,
                         HMODULE *owner)
{
    if (int by = hEntryOf(first, only, owner))
        return by;
    for (; (const void *)from < to; from++) {
        const void *value;
        if (!PeMemoryRead(from, &value, sizeof value))
            break;
        if (int by = hEntryOf(value, only, owner))
            return by;
    }
    return kRaisedUnknown;
}

// Which of the library's entries the loader called to run the code that
// raised: the innermost procedure of the walk (x86-64), or the place of the
// raise, or a value on the stack below the first handler's frame.
static int hRaisedBy(HMODULE module, const CONTEXT *context, const GuardDispatch &dispatch,
                     HMODULE *owner)
{
    for (int i = 0; i < dispatch.count; i++)
        if (int by = hEntryOf(dispatch.procedures[i], module, owner))
            return by;
#ifdef _WIN64
    return hEntryOnStack((const void *)context->Rip, (const void *const *)context->Rsp,
                         dispatch.frame, module, owner);
#else
    return hEntryOnStack((const void *)context->Eip, (const void *const *)context->Esp,
                         dispatch.frame, module, owner);
#endif
}

// Whether `module` is one of the system's, by where its file lies.
static int hSystemModule(HMODULE module, wchar_t *path, DWORD size)
{
    DWORD length = GetModuleFileNameW(module, path, size);
    return !length || length >= size || DiagInWindowsDirectory(path);
}

static int hInModule(const void *address, HMODULE *module)
{
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              (LPCSTR)address, module);
}

// Records, and never handles: the loader's own handling of an exception in
// DllMain or a TLS callback must stay as it is (Wine's takes it and fails
// the load with 998, or goes on). Formatted at once: the module it names is
// unloaded when the load fails. An exception is the loader's to catch when
// the first handler that the system will call for it lies in ntdll, where
// the loader is: no handler of the library's own, nor of a library it
// called, comes first.
static LONG CALLBACK hWatch(EXCEPTION_POINTERS *pointers)
{
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    // Informational codes (0x4…) are notes to a debugger, such as
    // OutputDebugString's or a thread's name: nothing failed.
    if ((record->ExceptionCode & 0xC0000000u) == 0x40000000u ||
        GetCurrentThreadId() != load_watch.thread)
        return EXCEPTION_CONTINUE_SEARCH;
    GuardResult exception;
    GuardDescribe(pointers, &exception);
    const wchar_t *module = DiagException(exception, load_watch.text, sizeof load_watch.text);
    size_t length = module ? wcslen(module) : 0;
    if (length >= sizeof load_watch.module / sizeof *load_watch.module)
        length = 0;
    if (length)
        memcpy(load_watch.module, module, length * sizeof *module);
    load_watch.module[length] = L'\0';
    load_watch.seen = 1;

    GuardDispatch dispatch;
    GuardFirstHandler(pointers->ContextRecord, &dispatch);
    HMODULE handler_module = NULL, raised_in = NULL, owner = NULL;
    load_watch.caught = dispatch.handler && hInModule(dispatch.handler, &handler_module) &&
                        handler_module == GetModuleHandleA("ntdll.dll");
    // Whose code: the library whose code raised it, or, for a place in the
    // system's code (msvcrt's strlen over a null pointer), the library whose
    // entry the loader called on the way there. Neither: the loader's own
    // exception, or the system's, which it may catch itself, and which is
    // not the library's to be told.
    load_watch.by = kRaisedUnknown;
    load_watch.owner[0] = L'\0';
    wchar_t *path = load_watch.owner;
    DWORD size = sizeof load_watch.owner / sizeof *load_watch.owner;
    if (hInModule(exception.address, &raised_in) && !hSystemModule(raised_in, path, size)) {
        load_watch.by = hRaisedBy(raised_in, pointers->ContextRecord, dispatch, &owner);
    } else {
        load_watch.by = hRaisedBy(NULL, pointers->ContextRecord, dispatch, &owner);
        if (!load_watch.by || hSystemModule(owner, path, size))
            load_watch.owner[0] = L'\0';
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void DiagLoadWatch(int on)
{
    // The check resumes a load that did not come back by running its step
    // again (the load itself is not made again): the first handler is still
    // in place, and serves on.
    if (on) {
        load_watch.seen = load_watch.caught = 0;
        load_watch.thread = GetCurrentThreadId();
        if (!load_watch.handler)
            load_watch.handler = AddVectoredExceptionHandler(1, hWatch);
    } else if (load_watch.handler) {
        RemoveVectoredExceptionHandler(load_watch.handler);
        load_watch.handler = NULL;
    }
}

int DiagTlsCallbackRunning(char *text, size_t size)
{
    if (GetCurrentThreadId() != load_watch.thread)
        return 0;
    // The stack above here: the committed pages that hold this frame, up to
    // the stack's top; the innermost entry found is the one running.
    const void *here = &here;
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(here, &region, sizeof region))
        return 0;
    HMODULE owner = NULL;
    int by = hEntryOnStack(NULL, (const void *const *)&here,
                           (const char *)region.BaseAddress + region.RegionSize, NULL, &owner);
    if (by != kRaisedTlsCallback)
        return 0;
    // The library's own name, from its export directory: its file name is
    // the loader's to look up, and the loader is ending the process.
    char name[kDiagShownName] = "";
    const char *base = (const char *)owner;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    IMAGE_EXPORT_DIRECTORY exports;
    char raw[260];
    if (PeMemoryRead(base, &dos, sizeof dos) && PeMemoryRead(base + dos.e_lfanew, &nt, sizeof nt) &&
        nt.OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) {
        DWORD rva = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
        if (rva && PeMemoryRead(base + rva, &exports, sizeof exports) && exports.Name &&
            PeMemoryText(base + exports.Name, raw, sizeof raw))
            DiagName(raw, name, sizeof name);
    }
    if (*name)
        DiagFormat(text, size, "a TLS callback of %s", name);
    else
        DiagFormat(text, size, "a TLS callback of a library without a name of its own");
    return 1;
}

int DiagLoaderCaught(const char *route, const char *when)
{
    char module[3 * 260 + 1];
    if (!load_watch.seen || !load_watch.caught ||
        !*DiagPath(DiagFileName(load_watch.owner), module, sizeof module))
        return 0;
    DiagSay(route, "%s%s raised %s, at the %s; the system loader caught it",
            load_watch.by == kRaisedTlsCallback ? "a TLS callback of "
            : load_watch.by == kRaisedDllMain   ? "DllMain of "
                                                : "the initialisation (DllMain or a TLS callback) of ",
            module, load_watch.text, when);
    return 1;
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
