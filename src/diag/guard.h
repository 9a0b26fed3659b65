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
    DWORD code;
    const void *address;
    ULONG_PTR information[2];
    DWORD information_count;
};

GuardResult GuardCall(int (*procedure)(void));
