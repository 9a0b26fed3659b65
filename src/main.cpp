// dllcheck: loads "dll.dll" twice, once with the loader's own calls and once
// through the library layer, which also finds stdcall-decorated names, and
// prints what each route found and what getB returned; then waits for a key.
#include <windows.h>

#include <float.h>
#include <stdlib.h>

#include "console/console.h"
#include "diag/diag.h"
#include "diag/guard.h"
#include "sys/sys_dylib.h"

int A = 1;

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
    kStackImbalance = 8,   // getB moved the stack pointer (a stdcall with parameters)
    kOutputLost = 16,      // a write of the lines to standard output failed
};

static int status;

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
    if (call.stack_bytes)
        status |= kStackImbalance;
    DiagGuardedCall(route, kGetB, call);
    return call.value;
}

static void hRouteFindings(const char *route, HMODULE lib, DWORD load_error, GetBProc getb,
                           SetBProc setb)
{
    DiagLookup found[] = {{kGetB, (const void *)getb}, {kSetB, (const void *)setb}};
    DiagRoute(route, kLibrary, lib, load_error, found, 2);
}

static GetBProc hAsGetB(void *address) { return (GetBProc)address; }
static SetBProc hAsSetB(void *address) { return (SetBProc)address; }

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    hSetFloatingPointState();

    PrintInt(A);

    // The direct route: the loader's calls, names exactly as written.
    HMODULE HINSTDLL = LoadLibraryA(kLibrary);
    DWORD load_error = HINSTDLL ? 0 : GetLastError();
    GetBProc GETB = hAsGetB((void *)GetProcAddress(HINSTDLL, kGetB));
    SetBProc SETB = hAsSetB((void *)GetProcAddress(HINSTDLL, kSetB));
    PrintAddress((void *)GETB);
    PrintAddress((void *)SETB);
    hRouteFindings("direct", HINSTDLL, load_error, GETB, SETB);
    PrintInt(hRouteResult("direct", GETB, kDirectSkipped));
    FreeLibrary(HINSTDLL);   // its result changes nothing here

    // The layer route: a fresh load, decorated names found as well.
    HMODULE HLIB = DylibLoad(kLibrary);
    load_error = HLIB ? 0 : GetLastError();
    GETB = hAsGetB(DylibSymbol(HLIB, kGetB));
    SETB = hAsSetB(DylibSymbol(HLIB, kSetB));
    PrintAddress((void *)GETB);
    PrintAddress((void *)SETB);
    hRouteFindings("layer", HLIB, load_error, GETB, SETB);
    PrintInt(hRouteResult("layer", GETB, kLayerSkipped));
    DylibFree(HLIB);

    if (DiagOutputLost(ConsoleOutputError()))
        status |= kOutputLost;
    ConsoleSleep(-1);
    exit(status);
}
