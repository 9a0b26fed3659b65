// The process start-up, in place of the compiler's: the executable's TLS
// directory, the x87 unit reset, the command line split for main, the static
// constructors, and the end through the runtime's exit, which runs the
// handlers registered with atexit. Nothing else of a C runtime's start-up is
// needed here: the program has no thread-local data and no data imported
// from a DLL (the link refuses any).
#include <windows.h>

#include <stdlib.h>

#include "guard/guard.h"

int main(int argc, char **argv);

extern "C" {
int __getmainargs(int *argc, char ***argv, char ***env, int expand_wildcards, int *startup_info);
void __set_app_type(int type);
void mainCRTStartup(void);
void __main(void);
extern void (*__CTOR_LIST__[])(void);
}

enum { kConsoleApp = 1 };   // the runtime reports its own errors on standard error

// msvcrt's atexit, called through its import slot. Its exit runs what this
// registers, in reverse order.
#ifdef _WIN64
extern "C" int (*msvcrt_atexit)(void (*)(void)) __asm__("__imp_atexit");
#else
extern "C" int (*msvcrt_atexit)(void (*)(void)) __asm__("__imp__atexit");
#endif

extern "C" int atexit(void (*handler)(void)) { return msvcrt_atexit(handler); }

// g++ for Windows makes main call __main first, to run the static
// constructors. The one in mingw's runtime (gccmain.o) also brings the
// destructor list's walker and, on 32-bit, unwind tables of its own; this
// one only runs the constructors, as the program's destructors are
// registered with atexit by the constructors themselves. The linker script
// lays the list out as -1, the constructors, then a null entry, and they run
// from the last to the first, as mingw's own __main runs them.
void __main(void)
{
    void (**last)(void) = __CTOR_LIST__ + 1;
    while (*last)
        last++;
    while (--last > __CTOR_LIST__)
        (*last)();
}

// The executable's TLS directory, which the linkers look for by this name
// (the compiler's start-up would bring one of its own, which this program
// does without): no data, and one callback. At the process's attach it
// starts the guard's watchdog, whose start then costs the check no wait; at
// a thread's attach it has the thread's end watched; at its detach (Windows
// calls an executable's TLS callbacks then, Wine does not) a guarded call,
// or a thread of the library, may be what ended the process (guard.h).
static void NTAPI hTlsCallback(void *module, DWORD reason, void *reserved)
{
    (void)module;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        GuardWatchStart();
    if (reason == DLL_THREAD_ATTACH)
        GuardThreadAttach();
    if (reason == DLL_PROCESS_DETACH)
        GuardProcessDetach();
}
static ULONG tls_index;
static const PIMAGE_TLS_CALLBACK tls_callbacks[] = {hTlsCallback, NULL};
extern "C" const IMAGE_TLS_DIRECTORY _tls_used = {
    0, 0, (ULONG_PTR)&tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

void mainCRTStartup(void)
{
    int argc = 0, startup_info = 0;
    char **argv = NULL, **env = NULL;
    __set_app_type(kConsoleApp);
    __asm__ volatile("fninit");     // x87: every exception masked, control word 0x037F
    __getmainargs(&argc, &argv, &env, 0, &startup_info);
    exit(main(argc, argv));
}
