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

#include "check/check_state.h"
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

static const Route *const routes[] = {&kDirect, &kLayer};

static const DiagLoaderCall kLoading = {"loading", NULL, "load", NULL, 1};
static const DiagLoaderCall kReleasing = {"releasing", NULL, "release", NULL, 1};
static const DiagLoaderCall kCallingGetB = {"calling", kGetB, NULL, NULL, 0};

// ---------------------------------------------------------------------------
// The check as steps over one record of where it is and what the route in
// progress found, so that the rest of it can run from any step: a guarded
// call that does not come back (the library ended the process or the main
// thread, or the call had not returned within the time limit) is handed
// back by the guard from where that was noticed, and the check goes on
// from there.

static struct {
    int route, step;               // the step in progress
    int loaded, load_made;         // the route's load came back; it was made
    DiagLookup made[2];            // the lookups made, and what they found
    int made_count;
    void *getb, *setb;
    DiagLoaderCall not_made[5];    // the route's calls that were not made
    int not_made_count;
} check;
static_assert(sizeof check.made / sizeof check.made[0] <= kDiagMostLookups,
              "the findings search near misses for every lookup made");

// A call that did not come back, handed over: the step in progress runs
// again, and its guarded call gives this instead of being made.
static GuardResult lost_call;
static int lost_pending;

static GuardResult hGuardCall(int (*procedure)(void), GuardKind kind)
{
    if (!lost_pending)
        return GuardCall(procedure, kind);
    lost_pending = 0;
    return lost_call;
}

// What the guard's witness sees outside the calls: an exception that nothing
// handled, in a thread of the library or on the main thread once the check
// is over. One seen while the check runs is kept and told after the step in
// progress, in the order of the check; from the wait on it is told at once.
// The check's own status stands: an exception up to the end of the wait
// adds its bit, one at the process's exit is told and changes nothing.

enum { kChecking, kWaiting, kEnding };
static int phase;

enum { kKept = 4 };
static GuardResult unhandled[kKept];
static int unhandled_count, unhandled_more;

static const char *hRouteNow(void) { return routes[check.route < 2 ? check.route : 1]->name; }

static UINT hWitnessed(const GuardResult &exception, int main_thread)
{
    if (phase != kEnding)
        CheckStatusAdd(kGetBRaised);
    if (phase == kChecking && !main_thread) {
        if (unhandled_count < kKept)
            unhandled[unhandled_count++] = exception;
        else
            unhandled_more++;
    } else {
        DiagUnhandled(hRouteNow(), kLibrary, exception, main_thread, phase == kEnding);
    }
    return (UINT)CheckStatus();
}

// Tells what was kept, and goes on to `next`.
static void hWitnessPhase(int next)
{
    GuardWitnessHold(1);
    for (int i = 0; i < unhandled_count; i++)
        DiagUnhandled(hRouteNow(), kLibrary, unhandled[i], 0, 0);
    if (unhandled_more)
        DiagUnhandledMore(hRouteNow(), kLibrary, unhandled_more);
    unhandled_count = unhandled_more = 0;
    if (next > phase)
        phase = next;
    GuardWitnessHold(0);
}

static void hNotMade(const DiagLoaderCall &call) { check.not_made[check.not_made_count++] = call; }

// Makes one loader call under the guard, unless the loader is stopped.
// Returns whether the call was made and came back. The registers that a
// procedure must keep are put back, but not compared here: the guard calls
// a step of this program, which keeps them itself around the loader's call,
// so a change that the loader or a DllMain made would show only in those
// that the compiler happened to leave unused in the step. (Under Wine the
// 32-bit loader puts back what a DllMain changed, and the 64-bit one faults
// over it, which is told as its fault.)
static int hLoaderCall(const Route &route, int (*call_step)(void), const DiagLoaderCall &call)
{
    if (CheckLoaderStopped()) {
        hNotMade(call);
        return 0;
    }
    GuardResult result = hGuardCall(call_step, kGuardLoaderStep);
    if (!result.raised && !result.aborted && !result.lost) {
        DiagLoaderLate(route.name, kLibrary, call, result);
        return 1;
    }
    CheckStop({kStopLoader, call, result});
    if (result.raised || result.aborted) {
        CheckStatusAdd(kLoaderFaulted);
        DiagLoaderFault(route.name, kLibrary, call, result);
    }
    if (result.lost)
        DiagLoaderLost(route.name, kLibrary, call, result);
    return 0;
}

// A lookup that faulted or was not made finds nothing; one that was made
// goes into the route's findings.
static void *hLookUp(const Route &route, const char *name)
{
    step.wanted = name;
    step.found = NULL;
    if (!hLoaderCall(route, route.look_up, {"looking up", name, "lookup", NULL, 0}))
        return NULL;
    check.made[check.made_count].name = name;
    check.made[check.made_count++].address = step.found;
    return step.found;
}

static GetBProc hAsGetB(void *address) { return (GetBProc)address; }

// Calls getB where the route found it, guarded; a route that did not find
// it, or may not call it any more, prints 0 instead.
static int hRouteResult(const Route &route)
{
    GetBProc getb = hAsGetB(check.getb);
    if (!getb || CheckLost()) {
        CheckStatusAdd(route.skipped);
        if (getb)
            hNotMade(kCallingGetB);
        return 0;
    }
    ConsoleOutputBefore();
    GuardResult call = hGuardCall(getb, kGuardProcedure);
    DiagOutputTaken(route.name, kGetB, ConsoleOutputAfter());
    if (call.raised || call.aborted)
        CheckStatusAdd(kGetBRaised);
    if (GuardNotKept(call))
        CheckStatusAdd(kNotKept);
    if (call.timed_out)
        CheckStatusAdd(kNotBack);
    if (call.lost || call.damaged_heap)
        CheckStop({kStopGetB, {}, call});
    if (call.by_thread)
        DiagThreadEnded(route.name, kLibrary, kGetB, call);
    else
        DiagGuardedCall(route.name, kGetB, call);
    return call.value;
}

// Load, look up both names, print the addresses, tell the findings, call
// getB, release the library. The lookups are made also when the load
// failed, with the null handle the load gave: that is what the check
// sequence is, and the loader's answer to it is defined (the direct route's
// GetProcAddress fails; the layer looks in the program itself, which exports
// nothing), so both find nothing.
static void hLoad(const Route &route)
{
    check.made_count = check.not_made_count = 0;
    check.load_made = !CheckLoaderStopped();
    DiagLoadWatch(1);
    check.loaded = hLoaderCall(route, route.load, kLoading);
    DiagLoadWatch(0);
    if (check.loaded)
        GuardRemember(step.lib, route.name, kLibrary);
    if (check.loaded && step.lib && DiagLoaderCaught(route.name, "load"))
        CheckStatusAdd(kGetBRaised);
}
// The seven lines, each printed once: a step runs again after a thread of
// the library ended the main thread in the middle of it, and prints only
// the lines it had not printed then. Line 1 is A; then each route's three.
static int lines_printed;
static int hLineDue(int n) { return lines_printed < 2 + 3 * check.route + n; }
static void hPrintAddress(int n, const void *address)
{
    if (hLineDue(n)) {
        PrintAddress(address);
        lines_printed++;
    }
}

static void hLookUpGetB(const Route &route) { check.getb = hLookUp(route, kGetB); }
static void hLookUpSetB(const Route &route) { check.setb = hLookUp(route, kSetB); }
static void hTellAddresses(const Route &route)
{
    hPrintAddress(0, check.getb);
    hPrintAddress(1, check.setb);
    if (!check.loaded)
        return;
    // A loader call of the findings' own that faults (the search for a
    // failed DllMain loads libraries, the searches map them) stops the
    // loader as a fault of the check's own does.
    DiagRoute(route.name, kLibrary, step.lib, step.load_error, check.made, check.made_count);
}
static void hCallGetB(const Route &route)
{
    int result = hRouteResult(route);
    if (hLineDue(2)) {
        PrintInt(result);
        lines_printed++;
    }
}
// What the library raised at the release, and the loader caught, is told
// as getB's exception is: the library's code raised what nothing of its own
// handled.
static void hRelease(const Route &route)
{
    DiagLoadWatch(1);
    int released = hLoaderCall(route, route.release, kReleasing);
    DiagLoadWatch(0);
    if (!released)
        return;
    if (DiagLoaderCaught(route.name, "release"))
        CheckStatusAdd(kGetBRaised);
    // The library's DllMain ran: a heap it damaged stops the loader as one
    // that getB damaged (hRouteResult).
    GuardResult heap = {};
    heap.damaged_heap = GuardDamagedHeap();
    if (heap.damaged_heap) {
        CheckStatusAdd(kNotKept);
        CheckStop({kStopLoader, kReleasing, heap});
        DiagHeapDamaged(route.name, kLibrary, heap.damaged_heap);
    }
}
static void hTellNotMade(const Route &route)
{
    if (check.not_made_count)
        DiagNotAttempted(route.name, kLibrary, check.not_made, check.not_made_count,
                         !check.load_made, CheckStopped());
}

// The steps, in order. When a guarded call does not come back, the check
// resumes from the step in progress by running it again from its start:
// its guarded call then gives what was handed over instead of being made.
// So a step must allow being run again up to its guarded call: what it
// does before that call is done twice (a record reset, a watch turned on
// over one that is on already), and nothing before it may depend on the
// first run having ended. A loader call of the findings' own that did not
// come back is the exception: the check goes on after that step, which is
// not run again.
static void (*const steps[])(const Route &route) = {
    hLoad, hLookUpGetB, hLookUpSetB, hTellAddresses, hCallGetB, hRelease, hTellNotMade,
};

// Runs the check from the step in progress to its end.
static void hRunCheck(void)
{
    for (; check.route < 2; check.route++, check.step = 0)
        for (; check.step < (int)(sizeof steps / sizeof *steps); check.step++) {
            steps[check.step](*routes[check.route]);
            hWitnessPhase(kChecking);
        }
}

// The one way out, also of a check finished from where a call that did not
// come back was noticed: the output's finding, the wait for a key, the end.
// After the loader stopped, exit would run the loader's shutdown (each
// library's DLL_PROCESS_DETACH) over a half-loaded library, or over one
// whose call did not come back, or end a process that is ending already:
// the process ends at once instead, with the program's status, whatever a
// library asked for. Its lines are written already; nothing of them is
// buffered in the process.
static void hEnd(void)
{
    if (DiagOutputLost(ConsoleOutputError()))
        CheckStatusAdd(kOutputLost);
    hWitnessPhase(kWaiting);
    GuardWatchDone();
    ConsoleSleep(-1);
    hWitnessPhase(kEnding);
    if (CheckLoaderStopped())
        TerminateProcess(GetCurrentProcess(), (UINT)CheckStatus());
    exit(CheckStatus());
}

// The guard hands over a call that will not come back, from the main
// thread as it ends or from the watchdog with the main thread stopped.
static void hCallLost(const GuardResult &call)
{
    if (!call.ended)
        ConsoleFeedStoppedRead();   // the main thread is stopped where the call was
    // A loader call of the findings' own, inside the step in progress (the
    // route's findings): told as the check's own, and the check goes on
    // after that step.
    const DiagLoaderCall *finding = CheckFindingsCallInProgress();
    // After the wait, as the process ends: it ends now, with the check's
    // status, and no second wait.
    if (call.by_thread && phase == kEnding) {
        DiagThreadEnded(hRouteNow(), kLibrary, NULL, call);
        TerminateProcess(GetCurrentProcess(), (UINT)CheckStatus());
    }
    if (call.by_thread && !call.in_call) {
        // Between calls, or in the wait: the check goes on from the step in
        // progress, without the library.
        DiagThreadEnded(hRouteNow(), kLibrary, NULL, call);
        CheckStop({kStopLoader, {}, call});
    } else if (finding) {
        DiagLoaderLost(routes[check.route]->name, kLibrary, *finding, call);
        CheckStop({kStopLoader, *finding, call});
        check.step++;
    } else {
        lost_call = call;
        lost_pending = 1;
    }
    hRunCheck();
    hEnd();
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    hSetFloatingPointState();

    GuardWatch(hCallLost);
    GuardWitness(hWitnessed);

    PrintInt(A);
    lines_printed = 1;
    hRunCheck();
    hEnd();
}
