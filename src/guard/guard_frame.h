// The guard's inside, shared by guard.cpp, the two thunks (assembly) and the
// guard's test: the layout of one guarded call's frame, which the thunks
// address by offset, and the thread's fields that the guard reads and
// switches. Each offset is written once here; guard.cpp checks the C++
// layout against them when it is compiled, so a moved member breaks the
// build, not the run.
#pragma once

// One pointer-sized slot of GuardFrame.
#define GUARD_SLOT(n) ((n) * __SIZEOF_POINTER__)

#define GUARD_FRAME_STACK              GUARD_SLOT(0)
#define GUARD_FRAME_STACK_BYTES        GUARD_SLOT(1)
#define GUARD_FRAME_STACK_TOP          GUARD_SLOT(2)
#define GUARD_FRAME_STACK_BASE         GUARD_SLOT(3)
#define GUARD_FRAME_STACK_LIMIT        GUARD_SLOT(4)
#define GUARD_FRAME_DEALLOCATION       GUARD_SLOT(5)
#define GUARD_FRAME_FINAL_HANDLER      GUARD_SLOT(6)
#define GUARD_FRAME_CALLER_STACK       GUARD_SLOT(7)
#define GUARD_FRAME_SAVED_BASE         GUARD_SLOT(8)
#define GUARD_FRAME_SAVED_LIMIT        GUARD_SLOT(9)
#define GUARD_FRAME_SAVED_DEALLOCATION GUARD_SLOT(10)
#define GUARD_FRAME_SAVED_CHAIN        GUARD_SLOT(11)
// Where the thunk notes the registers a procedure must keep: two blocks
// (GuardKept), as the procedure was called with them and as it returned them.
#define GUARD_FRAME_KEPT               GUARD_SLOT(12)
// The flags register as the procedure returned it, before the thunk clears
// the direction flag.
#define GUARD_FRAME_FLAGS              GUARD_SLOT(13)

// One block: the general registers a slot each, in the order of guard.h
// (i386 EBX, ESI, EDI, EBP; x86-64 RBX, RBP, RDI, RSI, R12-R15), then on
// x86-64 XMM6-XMM15, 16 bytes each.
#define GUARD_KEPT_GENERAL(n)          GUARD_SLOT(n)
#if __SIZEOF_POINTER__ == 8
#define GUARD_KEPT_XMM(n)              (GUARD_SLOT(8) + 16 * ((n) - 6))
#define GUARD_KEPT_SIZE                GUARD_KEPT_XMM(16)
#else
#define GUARD_KEPT_SIZE                GUARD_SLOT(4)
#endif

// The thread's fields, by their offsets in the TEB: NT_TIB names the first
// three (the exception list, StackBase, StackLimit); nothing in the headers
// names DeallocationStack, the lowest address of the thread's stack.
#define TEB_EXCEPTION_LIST     GUARD_SLOT(0)
#define TEB_STACK_BASE         GUARD_SLOT(1)
#define TEB_STACK_LIMIT        GUARD_SLOT(2)
#if __SIZEOF_POINTER__ == 8
#define TEB_DEALLOCATION_STACK 0x1478
#else
#define TEB_DEALLOCATION_STACK 0xE0C
#endif

// i386: bytes kept free above getB's stack pointer on the private stack, for
// the parameters that a stdcall getB declared with some reads and writes as
// its own. The layer finds getB@N up to its largest N.
#define GUARD_PARAMETER_ROOM 256

// x86-64: where the thunk's inner frame keeps its GuardFrame pointer, from
// the frame's stack pointer (the establisher frame the system hands the
// handler); above the 32 bytes of home space of the calls it makes.
#define GUARD_INNER_FRAME_POINTER 32

#ifndef __ASSEMBLER__
#include <windows.h>

#include "guard/guard.h"

// One guarded call as the thunk sees it. The thunk reads and writes the
// members up to `flags` by the offsets above.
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
    GuardKept *kept;           // the result's two blocks; on x86-64 the thunk gives
                               // the caller its XMM6-XMM15 back from the first
    ULONG_PTR flags;           // the flags register that the procedure returned
    GuardResult *result;       // used by the handlers only
    const char *guard_low, *guard_high;   // the guard page of the private stack
    const char *stack_low;
    int loader;                // a call of the system loader (kGuardLoaderStep)
};

// A field of the thread's TEB, by its offset above (TEB_*), read through
// fs (i386) or gs (x86-64).
void *GuardTebField(ULONG_PTR offset);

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
// stack pointer come back intact. It notes the registers the procedure was
// called with and those it returned in the two blocks of frame->kept.
extern "C" int GuardThunk(int (*procedure)(void), GuardFrame *frame) __asm__("dllcheck_guard_thunk");

// The frame of the guarded call in progress, set and cleared by the thunk.
// After the call the thunk finds its frame here, as the procedure may have
// changed every register: nothing it leaves in them leads the thunk astray.
// Null between calls; the check runs on one thread.
extern "C" GuardFrame *guard_frame_now __asm__("dllcheck_guard_frame");
#endif
