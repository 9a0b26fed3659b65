// What a guarded call reported: an exception in getB or in the system
// loader, abort(), a moved stack pointer, registers that a procedure must
// keep changed; and the loader calls that a route did not make after the
// loader faulted.
#include "diag/diag.h"

#include <string.h>

#include "diag/diag_internal.h"

static void hStackImbalance(const char *route, const char *name, long bytes)
{
    DiagSay(route, "%s %s %ld bytes %s; the stack was restored", name,
            bytes > 0 ? "removed" : "left", bytes > 0 ? bytes : -bytes,
            bytes > 0 ? "of parameters from the stack, as a stdcall procedure with parameters does"
                      : "on the stack");
    // What to do about it, once in a run.
    static int hinted;
    if (bytes > 0 && !hinted++)
        DiagSay(route, "%s is called with no parameters: declare it int %s(void)", name, name);
}

// "0x12345678": a register's value as the guard saw it; XMM registers as
// their 128 bits, the high quadword first.
static void hKeptValue(const GuardKept &kept, int n, char *text, size_t size)
{
#ifdef _WIN64
    if (n >= kGuardKeptGeneral) {
        const DWORD64 *vector = kept.vector[n - kGuardKeptGeneral];
        DiagFormat(text, size, "0x%p%p", (void *)vector[1], (void *)vector[0]);
        return;
    }
#endif
    DiagFormat(text, size, "0x%p", (void *)kept.general[n]);
}

// "getB changed EBX (was 0x0060FE48, now 0x12345678), which a procedure
// must keep; it was restored": every changed register in one line, the
// last after "and".
static void hKeptChanged(const char *route, const char *name, const GuardResult &call)
{
    unsigned changed = call.kept_changed;
    char list[1600];
    list[0] = '\0';
    for (int n = 0; n < kGuardKept; n++) {
        if (!(changed >> n & 1))
            continue;
        char was[40], now[40];
        hKeptValue(call.kept[0], n, was, sizeof was);
        hKeptValue(call.kept[1], n, now, sizeof now);
        size_t at = strlen(list);
        DiagFormat(list + at, sizeof list - at, "%s%s (was %s, now %s)",
                   !at ? "" : changed >> n >> 1 ? ", " : " and ", kGuardKeptNames[n], was, now);
    }
    DiagSay(route, "%s changed %s, which a procedure must keep; %s restored", name, list,
            changed & (changed - 1) ? "they were" : "it was");
}

void DiagGuardedCall(const char *route, const char *name, const GuardResult &call)
{
    if (call.aborted)
        DiagSay(route, "%s called abort(), for example through a C++ exception that it did "
                       "not catch; its result is printed as 0", name);
    if (call.raised) {
        char exception[2048];
        DiagException(call, exception, sizeof exception);
        DiagSay(route, "%s raised %s; its result is printed as 0", name, exception);
    }
    if (call.stack_bytes)
        hStackImbalance(route, name, call.stack_bytes);
    if (call.kept_changed)
        hKeptChanged(route, name, call);
}

// "loading dll.dll", "looking up getB in dll.dll", "releasing dll.dll"
static void hLoaderCall(const char *library, const DiagLoaderCall &call, char *text, size_t size)
{
    if (call.name)
        DiagFormat(text, size, "%s %s in %s", call.doing, call.name, library);
    else
        DiagFormat(text, size, "%s %s", call.doing, library);
}

static int loader_faulted;

int DiagLoaderFaulted(void) { return loader_faulted; }

void DiagLoaderFault(const char *route, const char *library, const DiagLoaderCall &call,
                     const GuardResult &result)
{
    loader_faulted = 1;
    char doing[256];
    hLoaderCall(library, call, doing, sizeof doing);
    if (result.aborted) {
        DiagSay(route, "abort() was called while %s; the library is damaged", doing);
        return;
    }
    char exception[2048];
    DiagException(result, exception, sizeof exception);
    DiagSay(route, "the system loader faulted while %s: %s; the library is damaged", doing,
            exception);
}

void DiagNotAttempted(const char *route, const char *library, const DiagLoaderCall *calls,
                      int count, int whole_route)
{
    char list[768];
    list[0] = '\0';
    for (int i = 0; i < count && !whole_route; i++) {
        char one[256];
        hLoaderCall(library, calls[i], one, sizeof one);
        size_t at = strlen(list);
        DiagFormat(list + at, sizeof list - at, "%s%s", i ? ", " : "", one);
    }
    DiagSay(route, "not attempted: %s%sthe system loader faulted before", list,
            whole_route ? "" : "; ");
}
