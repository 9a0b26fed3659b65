// dllcheck: loads "dll.dll" twice, once with the loader's own calls and once
// through the library layer, which also finds stdcall-decorated names, and
// prints what each route found and what getB returned; then waits for a key.

// On x86-64 an exception reaches the guard's frame only through unwind data
// of every frame between: the loader steps below sit between the guard and a
// faulting loader, so this file keeps its unwind data (.pdata/.xdata), which
// the program's other files leave out. Clang has no such pragma; there the
// system walks back through these steps as through procedures without
// unwind data, a stack slot at a time, which reaches the guard's frame too.
#if defined(__x86_64__) && !defined(__clang__)
#pragma GCC optimize("asynchronous-unwind-tables")
#endif
#include <windows.h>

#include <float.h>
#include <stdlib.h>

#include "console/console.h"
#include "diag/diag.h"
#include "guard/guard.h"
#include "sys/sys_dylib.h"

// Printed first, as a sign that the program started; never written.
const int A = 1;

static const char kLibrary[] = "dll.dll";
static const char kGetB[] = "getB";
static const char kSetB[] = "setB";

typedef int (*GetBProc)(void);    // fits a cdecl or stdcall getB without parameters
typedef void (*SetBProc)(void);

// Bits of the exit status. 0: both routes called getB without incident.
enum {
    kDirectSkipped = 1,    // the direct route did not find getB
    kLayerSkipped = 2,     // the layer route did not find getB
    kGetBRaised = 4,       // getB raised an exception that nothing handled
    kNotKept = 8,          // getB did not keep what a procedure must keep: the stack
                           // pointer (a stdcall with parameters) or a callee-saved register
    kOutputLost = 16,      // a write of the lines to standard output failed
    kLoaderFaulted = 32,   // the system loader itself faulted: the library is damaged
};

static int status;

// Set when the system loader faulted. Its state is unknown then: on Windows
// the unwinding can leave its lock or its work queue taken, so that a later
// load waits for ever. No loader call of the check follows.
static int loader_faulted;

// 64-bit precision and rounding to nearest, on top of the start-up's reset
// that masked every x87 exception: the control word is 0x037F for getB.
static void hSetFloatingPointState(void)
{
#ifdef _WIN64
    _controlfp(0, _MCW_RC);       // x64 has no precision control
#else
    _controlfp(0, _MCW_PC | _MCW_RC);
#endif
}

// ---------------------------------------------------------------------------
// The loader calls of both routes, as steps without parameters over the one
// record below, so that each runs under the guard as getB does: a damaged
// library can make the loader itself fault.

static struct {
    HMODULE lib;               // the library of the route in progress
    DWORD load_error;          // the loader's error, taken right after the load
    const char *wanted;        // the name a lookup looks for
    void *found;               // what it found
} step;

static int hDirectLoad(void)
{
    step.lib = LoadLibraryA(kLibrary);
    step.load_error = step.lib ? 0 : GetLastError();
    return 0;
}
static int hDirectLookUp(void) { step.found = (void *)GetProcAddress(step.lib, step.wanted); return 0; }
static int hDirectFree(void) { FreeLibrary(step.lib); return 0; }   // its result changes nothing here

static int hLayerLoad(void)
{
    step.lib = DylibLoad(kLibrary);
    step.load_error = step.lib ? 0 : GetLastError();
    return 0;
}
static int hLayerLookUp(void) { step.found = DylibSymbol(step.lib, step.wanted); return 0; }
static int hLayerFree(void) { DylibFree(step.lib); return 0; }

struct Route {
    const char *name;
    int (*load)(void), (*look_up)(void), (*release)(void);
    int skipped;                   // its bit when it did not find getB
};

// The direct route: the loader's calls, names exactly as written.
static const Route kDirect = {"direct", hDirectLoad, hDirectLookUp, hDirectFree, kDirectSkipped};
// The layer route: a fresh load, decorated names found as well.
static const Route kLayer = {"layer", hLayerLoad, hLayerLookUp, hLayerFree, kLayerSkipped};

// The calls of the route in progress that were not made: at most its load,
// two lookups and its release.
static DiagLoaderCall not_made[4];
static int not_made_count;

// Makes one loader call under the guard, unless the loader faulted before.
// Returns whether the call was made and came back. The registers that a
// procedure must keep are put back, but not compared here: the guard calls
// a step of this program, which keeps them itself around the loader's call,
// so a change that the loader or a DllMain made would show only in those
// that the compiler happened to leave unused in the step. (Under Wine the
// 32-bit loader puts back what a DllMain changed, and the 64-bit one faults
// over it, which is told as its fault.)
static int hLoaderCall(const Route &route, int (*call_step)(void), const char *doing,
                       const char *name)
{
    DiagLoaderCall call = {doing, name};
    if (loader_faulted) {
        not_made[not_made_count++] = call;
        return 0;
    }
    GuardResult result = GuardLoaderCall(call_step);
    if (!result.raised && !result.aborted)
        return 1;
    loader_faulted = 1;
    status |= kLoaderFaulted;
    ConsoleLoaderOff();
    DiagLoaderFault(route.name, kLibrary, call, result);
    return 0;
}

// A lookup that faulted or was not made finds nothing; one that was made
// goes into the route's findings.
static void *hLookUp(const Route &route, const char *name, DiagLookup *made, int *count)
{
    step.wanted = name;
    step.found = NULL;
    if (!hLoaderCall(route, route.look_up, "looking up", name))
        return NULL;
    made[*count].name = name;
    made[(*count)++].address = step.found;
    return step.found;
}

static GetBProc hAsGetB(void *address) { return (GetBProc)address; }
static SetBProc hAsSetB(void *address) { return (SetBProc)address; }

// ---------------------------------------------------------------------------

// Calls getB where the route found it, guarded; a route that did not find
// it prints 0 instead of calling the null address.
static int hRouteResult(const char *route, GetBProc getb, int skipped)
{
    if (!getb) {
        status |= skipped;
        return 0;
    }
    GuardResult call = GuardCall(getb);
    if (call.raised || call.aborted)
        status |= kGetBRaised;
    if (call.stack_bytes || call.kept_changed)
        status |= kNotKept;
    DiagGuardedCall(route, kGetB, call);
    return call.value;
}

// Load, look up both names, print the addresses, tell the findings, call
// getB, release the library. The lookups are made also when the load
// failed, with the null handle the load gave: that is what the check
// sequence is, and the loader's answer to it is defined (the direct route's
// GetProcAddress fails; the layer looks in the program itself, which exports
// nothing), so both find nothing.
static void hRoute(const Route &route)
{
    DiagLookup made[2];
    int made_count = 0;
    not_made_count = 0;
    int load_made = !loader_faulted;
    DiagLoadWatch(1);
    int loaded = hLoaderCall(route, route.load, "loading", NULL);
    DiagLoadWatch(0);
    GetBProc getb = hAsGetB(hLookUp(route, kGetB, made, &made_count));
    SetBProc setb = hAsSetB(hLookUp(route, kSetB, made, &made_count));
    PrintAddress((void *)getb);
    PrintAddress((void *)setb);
    if (loaded)
        DiagRoute(route.name, kLibrary, step.lib, step.load_error, made, made_count);
    PrintInt(hRouteResult(route.name, getb, route.skipped));
    hLoaderCall(route, route.release, "releasing", NULL);
    if (not_made_count)
        DiagNotAttempted(route.name, kLibrary, not_made, not_made_count, !load_made);
}

// The one way out. After a loader fault, exit would run the loader's
// shutdown (each library's DLL_PROCESS_DETACH) over the half-loaded library:
// the process ends at once instead. Its lines are written already; nothing
// of them is buffered in the process.
static void hEnd(void)
{
    if (loader_faulted)
        TerminateProcess(GetCurrentProcess(), (UINT)status);
    exit(status);
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    hSetFloatingPointState();

    PrintInt(A);
    hRoute(kDirect);
    hRoute(kLayer);

    if (DiagOutputLost(ConsoleOutputError()))
        status |= kOutputLost;
    ConsoleSleep(-1);
    hEnd();
}
