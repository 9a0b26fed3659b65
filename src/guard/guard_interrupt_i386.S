// Where the watchdog sends the main thread on i386 when a procedure has not
// returned within the time limit (guard_watch.cpp): the interrupted place is
// pushed as if it had called here, and the guard's interruption is raised,
// non-continuable. The system dispatches it through the records of fs:[0]
// (the library's, then the guard's), and the guard's unwinding runs the
// library's termination handlers as after any exception.
#include "guard/guard_watch.h"

    .text
    .globl dllcheck_guard_interrupted
dllcheck_guard_interrupted:
    pushl dllcheck_guard_interrupted_at   // the return address of a call from there
    cld                                   // as every call expects it
    pushl $0                              // no parameters
    pushl $0
    pushl $1                              // EXCEPTION_NONCONTINUABLE
    pushl $GUARD_INTERRUPT_CODE
    call _RaiseException@16               // does not return
