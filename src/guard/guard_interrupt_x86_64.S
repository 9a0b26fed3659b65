// Where the watchdog sends the main thread on x86-64 when a procedure has
// not returned within the time limit (guard_watch.cpp). The system finds
// handlers only by walking back through unwind data, so this stub describes
// the interrupted place as a machine frame, the frame the processor pushes
// for an interrupt: its instruction and stack pointer, from which the walk
// goes on into the procedure's own frames as from a fault there. The stack
// pointer may be anything at the interruption: the frame is built below it,
// aligned, as the processor builds one. The interrupted volatile registers
// are not kept (nothing resumes there); the non-volatile ones are untouched,
// so that the unwinding restores the library's frames from them. Then the
// guard's interruption is raised, non-continuable.
#include "guard/guard_watch.h"

    .text
    .globl dllcheck_guard_interrupted
    .def dllcheck_guard_interrupted; .scl 2; .type 32; .endef
    .seh_proc dllcheck_guard_interrupted
dllcheck_guard_interrupted:
    movq %rsp, %rax
    andq $-16, %rsp
    pushq $0                            // SS
    pushq %rax                          // RSP
    pushfq                              // RFLAGS
    pushq $0                            // CS
    pushq dllcheck_guard_interrupted_at(%rip)   // RIP
    .seh_pushframe
    subq $40, %rsp                      // home space for the call, and 16-byte alignment
    .seh_stackalloc 40
    .seh_endprologue
    cld                                 // as every call expects it
    movl $GUARD_INTERRUPT_CODE, %ecx
    movl $1, %edx                       // EXCEPTION_NONCONTINUABLE
    xorl %r8d, %r8d                     // no parameters
    xorl %r9d, %r9d
    call RaiseException                 // does not return
    int3
    .seh_endproc
