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
};

static int status;
static int near_misses_told;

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

// Calls getB where the route found it, guarded. A route that did not find it
// prints 0 instead of calling the null address, and says why on standard
// error, with the exports that come close, once in a run.
static int hRouteResult(const char *route, GetBProc getb, SetBProc setb, HMODULE lib,
                        DWORD load_error, int skipped)
{
    if (!getb) {
        status |= skipped;
        DiagRouteSkipped(route, kLibrary, lib, load_error);
        if (lib && !near_misses_told) {
            near_misses_told = 1;
            DiagNearMisses(route, kLibrary, lib, kGetB);
            if (!setb)
                DiagNearMisses(route, kLibrary, lib, kSetB);
        }
        return 0;
    }
    GuardResult call = GuardCall(getb);
    if (call.raised) {
        status |= kGetBRaised;
        DiagException(route, kGetB, call.code, call.address, call.information,
                      call.information_count);
    }
    if (call.stack_bytes) {
        status |= kStackImbalance;
        DiagStackImbalance(route, kGetB, call.stack_bytes);
    }
    return call.value;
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
    PrintInt(hRouteResult("direct", GETB, SETB, HINSTDLL, load_error, kDirectSkipped));
    FreeLibrary(HINSTDLL);   // its result changes nothing here

    // The layer route: a fresh load, decorated names found as well.
    HMODULE HLIB = DylibLoad(kLibrary);
    load_error = HLIB ? 0 : GetLastError();
    GETB = hAsGetB(DylibSymbol(HLIB, kGetB));
    SETB = hAsSetB(DylibSymbol(HLIB, kSetB));
    PrintAddress((void *)GETB);
    PrintAddress((void *)SETB);
    PrintInt(hRouteResult("layer", GETB, SETB, HLIB, load_error, kLayerSkipped));
    DylibFree(HLIB);

    ConsoleSleep(-1);
    exit(status);
}
