// The thunk of the guarded call on x86-64. It saves the caller's
// callee-saved registers and stack pointer and the thread's stack fields,
// switches to the guard's own stack (with the thread's StackBase, StackLimit
// and DeallocationStack pointed at it, since the system checks every
// exception frame against them), calls the procedure under the guard's
// exception handler, and puts everything back. The guard's handler
// (guard.cpp) unwinds to the recovery after an exception. After a return and
// after a recovery the direction flag is cleared: the caller's string
// operations and the C runtime rely on it being clear, and a faulty getB may
// leave it set. The floating-point control is the guard's (guard.cpp),
// taken around the thunk.
//
// The outer part saves and switches and calls the inner part with the stack
// pointer at the top of the private stack, so that unwinding the inner part
// ends exactly at the thread's StackBase, where the system stops looking for
// handlers. The inner part's unwind data names the guard's handler; the
// system reaches it by walking back through getB's own frames. The inner
// frame keeps the GuardFrame at GUARD_INNER_FRAME_POINTER(%rsp), where the
// handler and the recovery find it. The TEB's exception list is emptied for
// the call: Wine still calls the handlers of its own frames listed there
// (those of the thread's start among them, which end the process) once the
// walk passes their addresses, and the private stack may lie above them.
//
// The procedure is called with the caller's RBX, RBP, RDI, RSI, R12-R15 and
// XMM6-XMM15, which the thunk notes in the frame before the call and again
// after a return, for the guard to compare. Nothing of the thunk's own lives
// in them across the call: the frame is in %r10 up to the call, and after
// it the thunk finds it in guard_frame_now. The general registers come back
// from the caller's stack, XMM6-XMM15 from the frame: also after an
// exception, when they hold what the unwinding made of them (the
// procedure's unwind data may name none, or be wrong).
#include "guard/guard_frame.h"

// The thread's field at TEB offset `field` to and from the frame's `slot`,
// through %r11, which holds neither the procedure nor its result. The frame
// is in %r10.
.macro teb_to_frame field, slot
    movq %gs:\field, %r11
    movq %r11, \slot(%r10)
.endm
.macro frame_to_teb slot, field
    movq \slot(%r10), %r11
    movq %r11, %gs:\field
.endm

// The registers a procedure must keep into block `block` of the frame's
// `kept` (0: at the call, 1: at the return), through %r11; and XMM6-XMM15
// back from block 0.
.macro kept_to_frame block
    movq GUARD_FRAME_KEPT(%r10), %r11
    movq %rbx, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(0)(%r11)
    movq %rbp, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(1)(%r11)
    movq %rdi, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(2)(%r11)
    movq %rsi, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(3)(%r11)
    movq %r12, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(4)(%r11)
    movq %r13, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(5)(%r11)
    movq %r14, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(6)(%r11)
    movq %r15, \block * GUARD_KEPT_SIZE + GUARD_KEPT_GENERAL(7)(%r11)
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, \block * GUARD_KEPT_SIZE + GUARD_KEPT_XMM(\n)(%r11)
    .endr
.endm
.macro xmm_from_frame
    movq GUARD_FRAME_KEPT(%r10), %r11
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups GUARD_KEPT_XMM(\n)(%r11), %xmm\n
    .endr
.endm

    .text
    .globl dllcheck_guard_thunk
    .globl dllcheck_guard_recover
    .globl dllcheck_guard_returned
    .globl dllcheck_guard_resume

// int dllcheck_guard_thunk(int (*procedure)(void), GuardFrame *frame)
    .def dllcheck_guard_thunk; .scl 2; .type 32; .endef
    .seh_proc dllcheck_guard_thunk
dllcheck_guard_thunk:
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rdx, %r10                     // frame
    movq %r10, dllcheck_guard_frame(%rip)
    movq %rsp, GUARD_FRAME_CALLER_STACK(%r10)
    teb_to_frame TEB_STACK_BASE, GUARD_FRAME_SAVED_BASE
    teb_to_frame TEB_STACK_LIMIT, GUARD_FRAME_SAVED_LIMIT
    teb_to_frame TEB_DEALLOCATION_STACK, GUARD_FRAME_SAVED_DEALLOCATION
    teb_to_frame TEB_EXCEPTION_LIST, GUARD_FRAME_SAVED_CHAIN
    kept_to_frame 0
    movq $-1, %gs:TEB_EXCEPTION_LIST
    frame_to_teb GUARD_FRAME_STACK_BASE, TEB_STACK_BASE
    frame_to_teb GUARD_FRAME_STACK_LIMIT, TEB_STACK_LIMIT
    frame_to_teb GUARD_FRAME_DEALLOCATION, TEB_DEALLOCATION_STACK
    movq GUARD_FRAME_STACK_TOP(%r10), %rax   // null: stay on this stack
    testq %rax, %rax
    jz 1f
    movq %rax, %rsp
1:
    call dllcheck_guard_inner
3:
    cld
    xmm_from_frame
    frame_to_teb GUARD_FRAME_SAVED_BASE, TEB_STACK_BASE
    frame_to_teb GUARD_FRAME_SAVED_LIMIT, TEB_STACK_LIMIT
    frame_to_teb GUARD_FRAME_SAVED_DEALLOCATION, TEB_DEALLOCATION_STACK
    frame_to_teb GUARD_FRAME_SAVED_CHAIN, TEB_EXCEPTION_LIST
    movq GUARD_FRAME_CALLER_STACK(%r10), %rsp
    movq $0, dllcheck_guard_frame(%rip)
    addq $40, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    ret
// The guard's vectored handler goes on here after an exception from which
// the system could not walk back to the inner frame (getB overran its
// stack, over its return address): the inner frame may be overwritten too,
// so this takes nothing from the private stack. The frame comes from
// guard_frame_now, and the stack pointer back from the frame.
dllcheck_guard_resume:
    movq dllcheck_guard_frame(%rip), %r10
    xorl %eax, %eax
    jmp 3b
    .seh_endproc

// Called with the frame in %r10, returns with it there.
    .def dllcheck_guard_inner; .scl 3; .type 32; .endef
    .seh_proc dllcheck_guard_inner
dllcheck_guard_inner:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler dllcheck_guard_handler, @except
    movq %r10, GUARD_INNER_FRAME_POINTER(%rsp)
    movq %rsp, GUARD_FRAME_STACK(%r10)
    call *%rcx
dllcheck_guard_returned:                 // where the procedure returns to
    // The flags as the procedure returned them, for the guard to tell a
    // direction flag left set; then the flag clear again.
    pushfq
    cld
    movq dllcheck_guard_frame(%rip), %r10
    popq GUARD_FRAME_FLAGS(%r10)
    kept_to_frame 1
    movq %rsp, %rdx
    subq GUARD_FRAME_STACK(%r10), %rdx
    movq %rdx, GUARD_FRAME_STACK_BYTES(%r10)
    movq GUARD_FRAME_STACK(%r10), %rsp
2:
    addq $40, %rsp
    ret
// RtlUnwindEx goes on here with the inner frame's stack pointer.
dllcheck_guard_recover:
    cld
    movq GUARD_INNER_FRAME_POINTER(%rsp), %r10
    xorl %eax, %eax
    jmp 2b
    nop
    .seh_endproc
