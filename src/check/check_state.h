// The check's state, with one owner: the exit status, whether the system
// loader may still be called, whether a call was lost (it did not come
// back), what stopped the loader, and which loader call of the findings'
// own is in progress. Main, the findings and the guard's hand-over ask it;
// it tells the console when the loader stops.
#pragma once
#include "diag/diag.h"   // DiagStop, DiagLoaderCall

// Bits of the exit status. 0: both routes called getB without incident.
enum {
    kDirectSkipped = 1,    // the direct route did not find getB
    kLayerSkipped = 2,     // the layer route did not find getB
    kGetBRaised = 4,       // the library raised an exception that nothing of its own
                           // handled: getB, or a TLS callback or DllMain whose
                           // exception the loader caught (at the load, a TLS callback's)
    kNotKept = 8,          // getB did not keep what a procedure must keep: the stack
                           // pointer (a stdcall with parameters), a callee-saved register,
                           // the direction flag, the floating-point control, the x87
                           // stack, or the heap
    kOutputLost = 16,      // a write of the lines to standard output failed
    kLoaderFaulted = 32,   // the system loader itself faulted: the library is damaged
    kNotBack = 64,         // getB, or the library while the loader ran it, did not come
                           // back: it ended the process or the main thread, or had not
                           // returned within the time limit
};

void CheckStatusAdd(int bits);   // sets bits of the exit status
int CheckStatus(void);           // the exit status so far

// No more loader calls: the loader faulted, `why.result.lost` (a call did
// not come back; exit bit 64, and nothing more of the library runs), or
// `why.result.damaged_heap` (the loader allocates from the process heap,
// and a library's DllMain from its own). The loader's state is unknown
// then: on Windows the unwinding can leave its lock or its work queue
// taken, so that a later load waits for ever, and a call that did not come
// back may hold the lock for good. The first stop is the one that the
// findings name; the console loads no library from then on, and after a
// damaged heap allocates from none.
void CheckStop(const DiagStop &why);

int CheckLoaderStopped(void);          // no loader call may be made, by the check or the findings
int CheckLost(void);                   // a call did not come back: getB is not called
// After a call that did not come back (which may hold the loader's lock)
// or a damaged heap (the system's lookups allocate from it): nothing is
// looked up that needs either. No system text is looked up; places are
// addresses alone after a damaged heap, and found from the memory manager
// alone after a lost call (DiagPlace).
int CheckLookupsOff(void);
const DiagStop &CheckStopped(void);    // what stopped the loader first

// The loader call of the findings' own in progress (null: none), set around
// it: a call that the guard hands over as not come back during a finding is
// this one, not a call of the check's.
void CheckFindingsCall(const DiagLoaderCall *call);
const DiagLoaderCall *CheckFindingsCallInProgress(void);
