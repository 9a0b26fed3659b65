// What a guarded call reported: an exception in getB or in the system
// loader, abort(), a moved stack pointer; and the loader calls that a route
// did not make after the loader faulted.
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
