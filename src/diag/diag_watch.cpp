// The watch of a load or a release: the exceptions raised on its thread
// while it runs, recorded by a vectored handler that never handles them,
// with whose code raised them and which of a library's entries (a TLS
// callback, DllMain) the loader called on the way there; and what of them
// the loader caught and went on after.
#include "diag/diag.h"

#include <string.h>
#include <wchar.h>

#include "diag/diag_internal.h"
#include "pe/pe_memory.h"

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
    HMODULE image = PeImageAt(address);
    return image == (HMODULE)&__ImageBase ? NULL : image;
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
    *module = PeModuleAt(address);
    return *module != NULL;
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

const char *DiagWatchedException(const wchar_t **module)
{
    *module = load_watch.module;
    return load_watch.seen ? load_watch.text : NULL;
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
