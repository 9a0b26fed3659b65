// The thunk of the guarded call, one per processor. It saves the caller's
// callee-saved registers and stack pointer and the thread's stack fields,
// switches to the guard's own stack (with the thread's StackBase, StackLimit
// and DeallocationStack pointed at it, since the system checks every
// exception frame against them), calls getB under the guard's exception
// frame, and puts everything back. The guard's handler (guard.cpp) unwinds
// to the recovery entry after an exception. After a return and after a
// recovery the direction flag is cleared: the caller's string operations
// and the C runtime rely on it being clear, and a faulty getB may leave it
// set. The x87 control word is left as getB left it.
#include "diag/guard.h"

#if defined(__i386__)
// On the private stack: a copy of the last record of fs:[0] (the system
// checks, where it validates the chain, that the chain ends with its own
// final record and lies within the stack), then the guard's registration
// record {next, handler, frame}, then room for the parameters that a getB
// declared with some reads and writes as its own; the layer finds up to 252
// bytes. fs:[0] points at the guard's record during the call, so it is the
// outermost frame of getB: every handler of the library's own sees an
// exception first.
__asm__(
    ".text\n"
    ".globl dllcheck_guard_thunk\n"
    ".globl dllcheck_guard_unwind\n"
    "dllcheck_guard_thunk:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 20(%esp), %eax\n"          // procedure
    "    movl 24(%esp), %ebx\n"          // frame
    "    movl %esp, 28(%ebx)\n"          // caller_stack
    "    movl %fs:4, %ecx\n"
    "    movl %ecx, 32(%ebx)\n"          // saved_base
    "    movl %fs:8, %ecx\n"
    "    movl %ecx, 36(%ebx)\n"          // saved_limit
    "    movl %fs:0xE0C, %ecx\n"
    "    movl %ecx, 40(%ebx)\n"          // saved_deallocation
    "    movl %fs:0, %ecx\n"
    "    movl %ecx, 44(%ebx)\n"          // saved_chain
    "    movl 8(%ebx), %ecx\n"           // stack_top; null: stay on this stack
    "    testl %ecx, %ecx\n"
    "    jz 1f\n"
    "    movl %ecx, %esp\n"
    "1:\n"
    "    movl 12(%ebx), %ecx\n"
    "    movl %ecx, %fs:4\n"
    "    movl 16(%ebx), %ecx\n"
    "    movl %ecx, %fs:8\n"
    "    movl 20(%ebx), %ecx\n"
    "    movl %ecx, %fs:0xE0C\n"
    "    pushl 24(%ebx)\n"               // the last record: its handler,
    "    pushl $-1\n"                    // the end of the chain
    "    movl %esp, %ecx\n"
    "    pushl %ebx\n"                   // the guard's record: frame,
    "    pushl $dllcheck_guard_handler\n"   // handler,
    "    pushl %ecx\n"                   // next
    "    movl %esp, %fs:0\n"
    "    subl $256, %esp\n"
    "    movl %esp, (%ebx)\n"
    "    call *%eax\n"
    "    cld\n"
    "    movl %esp, %edx\n"
    "    subl (%ebx), %edx\n"
    "    movl %edx, 4(%ebx)\n"           // stack_bytes
    "2:\n"
    "    movl 44(%ebx), %ecx\n"
    "    movl %ecx, %fs:0\n"
    "    movl 32(%ebx), %ecx\n"
    "    movl %ecx, %fs:4\n"
    "    movl 36(%ebx), %ecx\n"
    "    movl %ecx, %fs:8\n"
    "    movl 40(%ebx), %ecx\n"
    "    movl %ecx, %fs:0xE0C\n"
    "    movl 28(%ebx), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    // dllcheck_guard_unwind(registration, record, frame), called by the
    // handler: unwinds every frame inside the guard's (their termination
    // handlers run) and goes on at the recovery with a result of 0. The
    // frame is kept on the stack across RtlUnwind, which returns here with
    // the stack pointer it was called with.
    "dllcheck_guard_unwind:\n"
    "    movl 12(%esp), %eax\n"
    "    pushl %eax\n"
    "    pushl $0\n"                     // return value
    "    pushl 16(%esp)\n"               // record
    "    pushl $3f\n"                    // target (not used on i386)
    "    pushl 20(%esp)\n"               // target frame: the guard's record
    "    call _RtlUnwind@16\n"
    "3:\n"
    "    popl %ebx\n"
    "    cld\n"
    "    xorl %eax, %eax\n"
    "    jmp 2b\n");
#elif defined(__x86_64__)
// The outer part saves and switches and calls the inner part with the
// stack pointer at the top of the private stack, so that unwinding the
// inner part ends exactly at the thread's StackBase, where the system stops
// looking for handlers. The inner part's unwind data names the guard's
// handler; the system reaches it by walking back through getB's own frames.
// The inner frame keeps the GuardFrame at its 32(%rsp), where the handler
// and the recovery find it. The TEB's exception list is emptied for the
// call: Wine still calls the handlers of its own frames listed there (those
// of the thread's start among them, which end the process) once the walk
// passes their addresses, and the private stack may lie above them.
__asm__(
    ".text\n"
    ".globl dllcheck_guard_thunk\n"
    ".globl dllcheck_guard_recover\n"
    ".def dllcheck_guard_thunk; .scl 2; .type 32; .endef\n"
    ".seh_proc dllcheck_guard_thunk\n"
    "dllcheck_guard_thunk:\n"
    "    pushq %rbp\n"
    "    .seh_pushreg %rbp\n"
    "    pushq %rbx\n"
    "    .seh_pushreg %rbx\n"
    "    pushq %rsi\n"
    "    .seh_pushreg %rsi\n"
    "    pushq %rdi\n"
    "    .seh_pushreg %rdi\n"
    "    pushq %r12\n"
    "    .seh_pushreg %r12\n"
    "    pushq %r13\n"
    "    .seh_pushreg %r13\n"
    "    pushq %r14\n"
    "    .seh_pushreg %r14\n"
    "    pushq %r15\n"
    "    .seh_pushreg %r15\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    movq %rdx, %rbx\n"              // frame
    "    movq %rsp, 56(%rbx)\n"          // caller_stack
    "    movq %gs:8, %rax\n"
    "    movq %rax, 64(%rbx)\n"          // saved_base
    "    movq %gs:16, %rax\n"
    "    movq %rax, 72(%rbx)\n"          // saved_limit
    "    movq %gs:0x1478, %rax\n"
    "    movq %rax, 80(%rbx)\n"          // saved_deallocation
    "    movq %gs:0, %rax\n"
    "    movq %rax, 88(%rbx)\n"          // saved_chain
    "    movq $-1, %gs:0\n"
    "    movq 24(%rbx), %rax\n"
    "    movq %rax, %gs:8\n"
    "    movq 32(%rbx), %rax\n"
    "    movq %rax, %gs:16\n"
    "    movq 40(%rbx), %rax\n"
    "    movq %rax, %gs:0x1478\n"
    "    movq 16(%rbx), %rax\n"          // stack_top; null: stay on this stack
    "    testq %rax, %rax\n"
    "    jz 1f\n"
    "    movq %rax, %rsp\n"
    "1:\n"
    "    call dllcheck_guard_inner\n"
    "    cld\n"
    "    movq 64(%rbx), %rcx\n"
    "    movq %rcx, %gs:8\n"
    "    movq 72(%rbx), %rcx\n"
    "    movq %rcx, %gs:16\n"
    "    movq 80(%rbx), %rcx\n"
    "    movq %rcx, %gs:0x1478\n"
    "    movq 88(%rbx), %rcx\n"
    "    movq %rcx, %gs:0\n"
    "    movq 56(%rbx), %rsp\n"
    "    addq $40, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    ".seh_endproc\n"
    "\n"
    ".def dllcheck_guard_inner; .scl 3; .type 32; .endef\n"
    ".seh_proc dllcheck_guard_inner\n"
    "dllcheck_guard_inner:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler dllcheck_guard_handler, @except\n"
    "    movq %rbx, 32(%rsp)\n"
    "    movq %rsp, (%rbx)\n"
    "    call *%rcx\n"
    "    cld\n"
    "    movq %rsp, %rdx\n"
    "    subq (%rbx), %rdx\n"
    "    movq %rdx, 8(%rbx)\n"           // stack_bytes
    "    movq (%rbx), %rsp\n"
    "2:\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    // RtlUnwindEx goes on here with the inner frame's stack pointer.
    "dllcheck_guard_recover:\n"
    "    cld\n"
    "    movq 32(%rsp), %rbx\n"
    "    xorl %eax, %eax\n"
    "    jmp 2b\n"
    "    nop\n"
    ".seh_endproc\n");
#else
#error "the guarded call needs a thunk for this processor"
#endif
