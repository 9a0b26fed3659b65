// dllcheck: loads "dll.dll" twice, once with the loader's own calls and once
// through the library layer, which also finds stdcall-decorated names, and
// prints what each route found and what getB returned; then waits for a key.
#include <windows.h>

#include <float.h>
#include <stdio.h>
#include <stdlib.h>

#include "console/console.h"
#include "sys/sys_dylib.h"

int A = 1;

static const char kLibrary[] = "dll.dll";
static const char kGetB[] = "getB";
static const char kSetB[] = "setB";

typedef int (*GetBProc)(void);    // fits a cdecl or stdcall getB without parameters
typedef void (*SetBProc)(void);

// Bits of the exit status: the route that could not call getB.
enum { kDirectSkipped = 1, kLayerSkipped = 2 };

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

// The system's text for an error code, without its line end.
static void hSystemMessage(DWORD error, char *text, DWORD size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, text, size, NULL);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' '))
        length--;
    text[length] = '\0';
}

// One line on standard error: why this route did not call getB.
static void hReportSkippedRoute(const char *route, HMODULE lib, DWORD load_error)
{
    char line[512];
    if (!lib) {
        char reason[256];
        hSystemMessage(load_error, reason, sizeof reason);
        _snprintf(line, sizeof line - 1, "dllcheck: %s route: %s not loaded: error %lu: %s",
                  route, kLibrary, (unsigned long)load_error, reason);
    } else {
        _snprintf(line, sizeof line - 1, "dllcheck: %s route: %s not found in %s",
                  route, kGetB, kLibrary);
    }
    line[sizeof line - 1] = '\0';
    ConsoleErrorLine(line);
}

// Calls getB where the route found it. A route that did not find it prints 0
// instead of calling the null address, and says why on standard error.
static int hRouteResult(GetBProc getb, const char *route, HMODULE lib, DWORD load_error)
{
    if (getb)
        return getb();
    hReportSkippedRoute(route, lib, load_error);
    return 0;
}

static GetBProc hAsGetB(void *address) { return (GetBProc)address; }
static SetBProc hAsSetB(void *address) { return (SetBProc)address; }

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    hSetFloatingPointState();
    int status = 0;

    PrintInt(A);

    // The direct route: the loader's calls, names exactly as written.
    HMODULE HINSTDLL = LoadLibraryA(kLibrary);
    DWORD load_error = HINSTDLL ? 0 : GetLastError();
    GetBProc GETB = hAsGetB((void *)GetProcAddress(HINSTDLL, kGetB));
    SetBProc SETB = hAsSetB((void *)GetProcAddress(HINSTDLL, kSetB));
    PrintAddress((void *)GETB);
    PrintAddress((void *)SETB);
    if (!GETB)
        status |= kDirectSkipped;
    PrintInt(hRouteResult(GETB, "direct", HINSTDLL, load_error));
    FreeLibrary(HINSTDLL);   // its result changes nothing here

    // The layer route: a fresh load, decorated names found as well.
    HMODULE HLIB = DylibLoad(kLibrary);
    load_error = HLIB ? 0 : GetLastError();
    GETB = hAsGetB(DylibSymbol(HLIB, kGetB));
    SETB = hAsSetB(DylibSymbol(HLIB, kSetB));
    PrintAddress((void *)GETB);
    PrintAddress((void *)SETB);
    if (!GETB)
        status |= kLayerSkipped;
    PrintInt(hRouteResult(GETB, "layer", HLIB, load_error));
    DylibFree(HLIB);

    ConsoleSleep(-1);
    exit(status);
}
