// The thunk of the guarded call on i386. It saves the caller's callee-saved
// registers and stack pointer and the thread's stack fields, switches to the
// guard's own stack (with the thread's StackBase, StackLimit and
// DeallocationStack pointed at it, since the system checks every exception
// frame against them), calls the procedure under the guard's exception
// record, and puts everything back. The guard's handler (guard.cpp) unwinds
// to the recovery after an exception. After a return and after a recovery
// the direction flag is cleared: the caller's string operations and the C
// runtime rely on it being clear, and a faulty getB may leave it set. The
// floating-point control is the guard's (guard.cpp), taken around the thunk.
//
// The procedure is called with the caller's EBX, ESI, EDI and EBP, which the
// thunk notes in the frame before the call and again after a return, for the
// guard to compare. Nothing of the thunk's own lives in them across the call:
// a procedure that changes them (or an export address that lands inside an
// instruction whose stray bytes do) must not lead the thunk astray. After the
// call it finds its frame in guard_frame_now, and the caller's registers on
// the caller's stack, whose pointer the frame holds.
//
// On the private stack: a copy of the last record of fs:[0] (the system
// checks, where it validates the chain, that the chain ends with its own
// final record and lies within the stack), then the guard's registration
// record {next, handler, frame}, then room for the parameters of a stdcall
// getB. fs:[0] points at the guard's record during the call, so it is the
// outermost frame of getB: every handler of the library's own sees an
// exception first.
#include "guard/guard_frame.h"

// The thread's field at TEB offset `field` to and from the frame's `slot`,
// through %ecx, which holds neither the procedure nor its result. The frame
// is in %edx.
.macro teb_to_frame field, slot
    movl %fs:\field, %ecx
    movl %ecx, \slot(%edx)
.endm
.macro frame_to_teb slot, field
    movl \slot(%edx), %ecx
    movl %ecx, %fs:\field
.endm

// The registers a procedure must keep into block `block` of the frame's
// `kept` (0: at the call, 1: at the return), through %ecx.
.macro kept_to_frame block
    movl GUARD_FRAME_KEPT(%edx), %ecx
    movl %ebx, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(0)(%ecx)
    movl %esi, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(1)(%ecx)
    movl %edi, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(2)(%ecx)
    movl %ebp, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(3)(%ecx)
.endm

    .text
    .globl dllcheck_guard_thunk
    .globl dllcheck_guard_unwind
    .globl dllcheck_guard_resume

// int dllcheck_guard_thunk(int (*procedure)(void), GuardFrame *frame)
dllcheck_guard_thunk:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax                 // procedure
    movl 24(%esp), %edx                 // frame
    movl %edx, dllcheck_guard_frame
    movl %esp, GUARD_FRAME_CALLER_STACK(%edx)
    teb_to_frame TEB_STACK_BASE, GUARD_FRAME_SAVED_BASE
    teb_to_frame TEB_STACK_LIMIT, GUARD_FRAME_SAVED_LIMIT
    teb_to_frame TEB_DEALLOCATION_STACK, GUARD_FRAME_SAVED_DEALLOCATION
    teb_to_frame TEB_EXCEPTION_LIST, GUARD_FRAME_SAVED_CHAIN
    kept_to_frame 0
    movl GUARD_FRAME_STACK_TOP(%edx), %ecx   // null: stay on this stack
    testl %ecx, %ecx
    jz 1f
    movl %ecx, %esp
1:
    frame_to_teb GUARD_FRAME_STACK_BASE, TEB_STACK_BASE
    frame_to_teb GUARD_FRAME_STACK_LIMIT, TEB_STACK_LIMIT
    frame_to_teb GUARD_FRAME_DEALLOCATION, TEB_DEALLOCATION_STACK
    pushl GUARD_FRAME_FINAL_HANDLER(%edx)   // the last record: its handler,
    pushl $-1                           // the end of the chain
    movl %esp, %ecx
    pushl %edx                          // the guard's record: frame,
    pushl $dllcheck_guard_handler       // handler,
    pushl %ecx                          // next
    movl %esp, %fs:TEB_EXCEPTION_LIST
    subl $GUARD_PARAMETER_ROOM, %esp
    movl %esp, GUARD_FRAME_STACK(%edx)
    call *%eax
    // The flags as the procedure returned them, for the guard to tell a
    // direction flag left set; then the flag clear again.
    pushfl
    cld
    movl dllcheck_guard_frame, %edx
    popl GUARD_FRAME_FLAGS(%edx)
    kept_to_frame 1
    movl %esp, %ecx
    subl GUARD_FRAME_STACK(%edx), %ecx
    movl %ecx, GUARD_FRAME_STACK_BYTES(%edx)
2:
    frame_to_teb GUARD_FRAME_SAVED_CHAIN, TEB_EXCEPTION_LIST
    frame_to_teb GUARD_FRAME_SAVED_BASE, TEB_STACK_BASE
    frame_to_teb GUARD_FRAME_SAVED_LIMIT, TEB_STACK_LIMIT
    frame_to_teb GUARD_FRAME_SAVED_DEALLOCATION, TEB_DEALLOCATION_STACK
    movl GUARD_FRAME_CALLER_STACK(%edx), %esp
    movl $0, dllcheck_guard_frame
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

// void dllcheck_guard_unwind(void *registration, EXCEPTION_RECORD *record),
// called by the handlers: unwinds every frame inside the guard's (their
// termination handlers run) and goes on at the recovery with a result of 0.
// RtlUnwind returns here with the stack pointer it was called with and
// with the registers as the unwinding left them.
dllcheck_guard_unwind:
    pushl $0                            // return value
    pushl 12(%esp)                      // record
    pushl $dllcheck_guard_resume        // target (not used on i386)
    pushl 16(%esp)                      // target frame: the guard's record
    call _RtlUnwind@16
// A vectored handler of the guard's ends a call here without an unwind
// (guard.cpp): the frame from guard_frame_now, nothing from the stack.
dllcheck_guard_resume:
    movl dllcheck_guard_frame, %edx
    cld
    xorl %eax, %eax
    jmp 2b
