// Calls a getB without parameters so that a faulty one cannot take the
// program down: the stack pointer is restored after the call, and an
// exception that nothing in the library handles ends the call instead of
// the process.
#pragma once
#include <windows.h>

struct GuardResult {
    int value;                 // what the procedure returned; 0 after an exception
    long stack_bytes;          // bytes it took off the stack (negative: left on it)
    int raised;                // an exception ended the call
    int aborted;               // the procedure called abort(); raised is 0 then
    DWORD code;                // the exception's code, as the record gives it
    DWORD flags;               // its flags (EXCEPTION_NONCONTINUABLE)
    const void *address;       // where it happened: for a RaiseException, the
                               // place in the caller; otherwise the record's address
    const void *record_address;   // the record's own ExceptionAddress
    DWORD information_count;
    ULONG_PTR information[EXCEPTION_MAXIMUM_PARAMETERS];
};

GuardResult GuardCall(int (*procedure)(void));
