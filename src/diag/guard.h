// Calls a getB without parameters so that a faulty one cannot take the
// program down. getB runs on a stack of the guard's own, under an exception
// frame of the guard's own: an exception that nothing in the library
// handles, an abort() through the shared C runtime or a stack overflow ends
// that call, the library's termination handlers run, and the caller goes on
// with its stack pointer, its registers and a clear direction flag.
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

GuardResult GuardCall(int (*procedure)(void));

// One guarded call as the thunk sees it. The thunk reads and writes the
// first twelve members by their offsets (pointer-sized slots), so their order
// is fixed.
struct GuardFrame {
    void *stack;               // the stack pointer getB is called with
    INT_PTR stack_bytes;       // how far getB moved it
    void *stack_top;           // the stack getB runs on; null: the caller's
    void *stack_base;          // the thread's StackBase, StackLimit and
    void *stack_limit;         // DeallocationStack while getB runs
    void *deallocation;
    void *final_handler;       // i386: the handler of the last record of fs:[0]
    void *caller_stack;        // the caller's stack pointer and the thread's
    void *saved_base;          // fields as they were before the call
    void *saved_limit;
    void *saved_deallocation;
    void *saved_chain;         // the TEB's exception list (fs:[0] on i386)
    GuardResult *result;       // used by the handler only
    const char *guard_low, *guard_high;   // the guard page of the private stack
    const char *stack_low;
};

// Makes `frame` ready for one call that reports into `result`: the private
// stack (made on the first call, its guard page armed again each time), the
// thread's stack fields for it, and the end of the fs:[0] chain.
void GuardFrameInit(GuardFrame *frame, GuardResult *result);

// Makes a frame from GuardFrameInit call getB on the caller's own stack, as
// GuardFrameInit does when it cannot have a stack of its own: an overflow
// may then end the process, everything else is guarded as before.
void GuardFrameOnCallersStack(GuardFrame *frame);

// The thunk: calls `procedure` as GuardFrameInit prepared it and returns its
// value, or 0 after an exception; the caller's callee-saved registers and
// stack pointer come back intact.
extern "C" int GuardThunk(int (*procedure)(void), GuardFrame *frame) __asm__("dllcheck_guard_thunk");
