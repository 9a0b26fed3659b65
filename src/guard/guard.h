// Calls a procedure without parameters (getB, or one step of the loader) so
// that a faulty one cannot take the program down. The procedure runs on a
// stack of the guard's own, under an exception frame of the guard's own: an
// exception that nothing in the library handles, an abort() through the
// shared C runtime or a stack overflow ends that call, the library's
// termination handlers run, and the caller goes on with its stack pointer,
// its registers and a clear direction flag. What the procedure did not keep
// of what a procedure must keep is told too.
#pragma once
#include <windows.h>

// The registers that a procedure must keep besides the stack pointer, in the
// order of kGuardKeptNames: on i386 EBX, ESI, EDI, EBP; on x86-64, by
// Microsoft's convention, RBX, RBP, RDI, RSI, R12-R15, then XMM6-XMM15.
#ifdef _WIN64
enum { kGuardKeptGeneral = 8, kGuardKeptVector = 10 };
#else
enum { kGuardKeptGeneral = 4, kGuardKeptVector = 0 };
#endif
enum { kGuardKept = kGuardKeptGeneral + kGuardKeptVector };
extern const char kGuardKeptNames[kGuardKept][6];

// Their values at one moment.
struct GuardKept {
    ULONG_PTR general[kGuardKeptGeneral];
#ifdef _WIN64
    DWORD64 vector[kGuardKeptVector][2];   // the low quadword, then the high one
#endif
};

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
    unsigned kept_changed;     // a bit per register of kGuardKeptNames that the
                               // procedure returned changed (the caller got its
                               // own back); 0 after an exception, which is not a return
    GuardKept kept[2];         // their values at the call and at the return
};

// Calls `procedure` once, guarded, and says how it went.
GuardResult GuardCall(int (*procedure)(void));

// The same for a call of the system loader, with one difference: a stack
// overflow is taken at once, before any handler of the loader or of the
// library sees it, and ends the call as an exception that nothing handled.
GuardResult GuardLoaderCall(int (*procedure)(void));
