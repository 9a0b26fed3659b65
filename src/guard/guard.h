// Calls a procedure without parameters (getB, or one step of the loader) so
// that a faulty one cannot take the program down. The procedure runs on a
// stack of the guard's own, under an exception frame of the guard's own: an
// exception that nothing in the library handles, an abort() through the
// shared C runtime or a stack overflow ends that call, the library's
// termination handlers run, and the caller goes on with its stack pointer,
// its registers and a clear direction flag.
#pragma once
#include <windows.h>

struct GuardResult {
    int value;                 // what the procedure returned; 0 after an exception
    long stack_bytes;          // bytes it took off the stack (negative: left on it)
    int raised;                // an exception ended the call
    int aborted;               // the procedure called abort(); raised is 0 then
    DWORD code;                // the exception's code, as the record gives it; a
                               // stack overflow is always 0xC00000FD
    DWORD flags;               // its flags (EXCEPTION_NONCONTINUABLE)
    const void *address;       // where it happened: for a RaiseException, the
                               // place in the caller; otherwise the record's address
    const void *record_address;   // the record's own ExceptionAddress
    DWORD information_count;
    ULONG_PTR information[EXCEPTION_MAXIMUM_PARAMETERS];
};

// Calls `procedure` once, guarded, and says how it went.
GuardResult GuardCall(int (*procedure)(void));
