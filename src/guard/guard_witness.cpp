// The witness of what the library does where the check does not call it:
// the ranges of its instances, remembered past their release, and the
// exceptions that nothing handles outside the guarded calls, in threads of
// the library or in callbacks it left behind.
#include "guard/guard.h"

#include <string.h>

#include "guard/guard_frame.h"
#include "pe/pe_memory.h"

enum { kInstances = 8 };   // two routes' loads, with room to spare

static struct {
    GuardInstance instances[kInstances];
    int count;
    UINT (*raised)(const GuardResult &exception, int main_thread);
    DWORD main_id;
    volatile LONG held;        // the lock
} witness;

void GuardRemember(HMODULE module, const char *route, const char *library)
{
    if (!module || witness.count == kInstances)
        return;
    PeView view = PeFromModule(module);
    witness.instances[witness.count++] = {(const char *)module, view.size, route, library};
}

int GuardInstanceAt(const void *address, int *released)
{
    const char *at = (const char *)address;
    for (int n = witness.count; n > 0; n--) {
        const GuardInstance &instance = witness.instances[n - 1];
        if (at < instance.base || at >= instance.base + instance.size)
            continue;
        // Unmapped, or mapped again as something else.
        MEMORY_BASIC_INFORMATION region;
        *released = !VirtualQuery(address, &region, sizeof region) ||
                    region.State != MEM_COMMIT || region.Type != MEM_IMAGE ||
                    region.AllocationBase != (void *)instance.base;
        return n;
    }
    *released = 0;
    return 0;
}

const GuardInstance &GuardInstanceOf(int seen_in) { return witness.instances[seen_in - 1]; }

// Not a critical section: a thread that ends the process ends the others
// wherever they are, and one that held the lock would hold it for good. A
// holder that has not let go within kHoldMs is taken to be gone.
enum { kHoldMs = 1000 };

void GuardWitnessHold(int on)
{
    if (!on) {
        InterlockedExchange(&witness.held, 0);
        return;
    }
    for (int waited = 0; InterlockedCompareExchange(&witness.held, 1, 0) && waited < kHoldMs;
         waited++)
        Sleep(1);
}

// The last resort of every thread: the system calls the filter once no
// handler of the thread's own took the exception. The main thread's guarded
// calls have the guard's frame for that; one that gets here all the same
// goes on to the system's handling, as before the witness.
static LONG WINAPI hUnhandled(EXCEPTION_POINTERS *exception)
{
    int main_thread = GetCurrentThreadId() == witness.main_id;
    if (main_thread && guard_frame_now)
        return EXCEPTION_CONTINUE_SEARCH;
    GuardResult seen;
    GuardDescribeThread(exception, &seen);
    GuardWitnessHold(1);
    UINT status = witness.raised(seen, main_thread);
    GuardWitnessHold(0);
    if (main_thread)
        TerminateProcess(GetCurrentProcess(), status);
    ExitThread(seen.code);
}

// First of all handlers, on every exception: the witness's filter goes back
// in place before the dispatch can reach the filter, whatever the library
// set there meanwhile (a filter of its own may end the process, or lie in
// its released range). It handles nothing.
static LONG CALLBACK hKeepFilter(EXCEPTION_POINTERS *exception)
{
    (void)exception;
    SetUnhandledExceptionFilter(hUnhandled);
    return EXCEPTION_CONTINUE_SEARCH;
}

void GuardWitness(UINT (*raised)(const GuardResult &exception, int main_thread))
{
    witness.main_id = GetCurrentThreadId();
    witness.raised = raised;
    SetUnhandledExceptionFilter(hUnhandled);
    AddVectoredExceptionHandler(1, hKeepFilter);
}
