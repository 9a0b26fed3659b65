// Findings for the user, on standard error, one line each: why a library did
// not load, which names a route did not find and the exports that come close
// to them, and what went wrong in a guarded call of getB. Each rule of what
// is told once in a run lives here.
#pragma once
#include <windows.h>

#include "guard/guard.h"

// One name that a route looked up, and the address it found; null: not found.
struct DiagLookup {
    const char *name;
    const void *address;
};

// The most lookups that DiagRoute searches near misses for: the near-miss
// scan keeps what it found for each name in arrays of this size, and a
// route looks up two names, getB and setB.
enum { kDiagMostLookups = 8 };

// What a route's lookups came to. Silent when every name was found.
// Otherwise: the load failed (with the loader's error, taken right after the
// load, and its cause, once in a run), or a name is not in the library, with
// the exports that spell it in a way no route tries (once in a run).
// `count`: at most kDiagMostLookups.
void DiagRoute(const char *route, const char *library, HMODULE lib, DWORD load_error,
               const DiagLookup *lookups, int count);

// Watches a load or a release (on: 1, before it; 0, after it): the
// exceptions raised on this thread inside it are recorded, never handled,
// so that a load that fails with an exception in a DllMain can be told whose
// and where, and one that the loader caught and went on after can be told
// at all.
void DiagLoadWatch(int on);

// After a watched load or release that came back (`when`: "load",
// "release"): the last exception raised inside it, if the loader caught it
// (a TLS callback at the load; DllMain or a TLS callback at the release)
// and a library's code raised it or called what raised it, told with whose
// entry ran it and where. Returns 1 when one was told.
int DiagLoaderCaught(const char *route, const char *when);

// What a guarded call of `name` reported: an exception, abort(), bytes
// taken off the stack, registers that a procedure must keep changed, the
// time limit passed, the process or the main thread ended. Silent when the
// call went without incident.
void DiagGuardedCall(const char *route, const char *name, const GuardResult &call);

// A call of `name` took standard output away (`how`, console.h's
// ConsoleTaken; kOutputKept: it did not): the first one is noted, and told
// by DiagOutputLost in place of the failed write when the writes after it
// failed and none had before.
void DiagOutputTaken(const char *route, const char *name, int how);

// An exception that nothing handled outside the check's calls, which the
// guard's witness saw: in a thread of `library` (`main_thread` 0), or on the
// main thread, at the process's exit (`at_exit`) or outside a call. Told on
// the route whose instance of the library its place lies in, else on
// `route`; a place in a released instance says what was left behind.
void DiagUnhandled(const char *route, const char *library, const GuardResult &exception,
                   int main_thread, int at_exit);
// The threads of `library` whose exceptions were seen past those that are
// kept to be told: how many.
void DiagUnhandledMore(const char *route, const char *library, int count);

// A thread of `library` ended the process (GuardResult::by_thread) while
// `name` ran (its result is then 0), or between the calls (`name` null).
void DiagThreadEnded(const char *route, const char *library, const char *name,
                     const GuardResult &call);

// The release of `library` left `heap` broken (GuardDamagedHeap): what
// getB or the library's DllMain did, found after the release.
void DiagHeapDamaged(const char *route, const char *library, HANDLE heap);

// A write of the lines to standard output failed with `error` (0: none, and
// silent): one line on standard error, once in a run. Returns 1 when the
// output was lost, 0 otherwise.
int DiagOutputLost(DWORD error);

// A call of the system loader that a route makes, as the findings name it:
// "loading dll.dll" (name null), "looking up getB in dll.dll", and as a
// thing: "the load of dll.dll", "the lookup of getB in dll.dll". The call of
// getB itself, when it is not made: "calling getB in dll.dll".
struct DiagLoaderCall {
    const char *doing;         // "loading", "looking up", "releasing", "calling"
    const char *name;          // the name looked up; null: the call is about the library
    const char *noun;          // "load", "lookup", "release"
    const char *library;       // the library it is about; null: the check's (dll.dll)
    int runs_library;          // it runs the library's DllMain (a load, a release)
};

// The system loader faulted (or the library called abort()) during `call`:
// the exception and where it happened, and that the library is damaged.
void DiagLoaderFault(const char *route, const char *library, const DiagLoaderCall &call,
                     const GuardResult &result);

// The loader's `call` did not come back (GuardResult::lost): the library
// ended the process or the main thread during it, or it had not returned
// within the time limit.
void DiagLoaderLost(const char *route, const char *library, const DiagLoaderCall &call,
                    const GuardResult &result);

// The loader's `call` came back, but after more than a procedure's time
// limit (kGuardTimeLimit): how long it took. Silent for one within it.
void DiagLoaderLate(const char *route, const char *library, const DiagLoaderCall &call,
                    const GuardResult &result);

// What stopped the route's calls: the loader's fault during `call`, a call
// that did not come back (`result.lost`): getB's (`by` kStopGetB) or the
// loader's `call`, or a heap found damaged (`result.damaged_heap`) after
// getB or after the release.
enum { kStopLoader, kStopGetB };
struct DiagStop {
    int by;                    // kStopLoader or kStopGetB
    DiagLoaderCall call;
    GuardResult result;
};

// The calls that a route did not make because of `stop`: one line, naming
// them, or only that the whole route was not attempted.
void DiagNotAttempted(const char *route, const char *library, const DiagLoaderCall *calls,
                      int count, int whole_route, const DiagStop &stop);
