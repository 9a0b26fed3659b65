#include "guard.h"

#include <string.h>

// The frame of the call in progress, shared with the exception filter. The
// thunk keeps the stack pointer of its caller here before the call.
struct GuardFrame {
    void *stack;               // the thunk's stack pointer before the call
    long stack_bytes;
    volatile LONG active;
    GuardResult *result;
};

static GuardFrame *guard_frame;
static LPTOP_LEVEL_EXCEPTION_FILTER guard_previous_filter;
static int guard_filter_installed;

extern "C" int hGuardThunk(int (*procedure)(void), GuardFrame *frame) __asm__("dllcheck_guard_thunk");
extern "C" void hGuardRecover(void) __asm__("dllcheck_guard_recover");
extern "C" GuardFrame *hGuardFrame(void) __asm__("dllcheck_guard_frame");

extern "C" GuardFrame *hGuardFrame(void) { return guard_frame; }

// The thunk saves the callee-saved registers and keeps the frame in one of
// them, leaves room below them for the parameters that a getB declared with
// some reads and writes as its own, keeps its stack pointer in the frame,
// calls, measures how far the stack pointer moved, and restores it. The
// recovery entry continues at the same point after an exception, with the
// saved stack pointer and a result of 0.
#if defined(__i386__)
__asm__(
    ".text\n"
    ".globl dllcheck_guard_thunk\n"
    ".globl dllcheck_guard_recover\n"
    "dllcheck_guard_thunk:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 20(%esp), %eax\n"          // procedure
    "    movl 24(%esp), %ebx\n"          // frame
    "    subl $256, %esp\n"              // parameters: the layer finds up to 252 bytes
    "    movl %esp, (%ebx)\n"
    "    call *%eax\n"
    "    movl %esp, %edx\n"
    "    subl (%ebx), %edx\n"
    "    movl %edx, 4(%ebx)\n"
    "    movl (%ebx), %esp\n"
    "1:\n"
    "    addl $256, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    "dllcheck_guard_recover:\n"
    "    call dllcheck_guard_frame\n"
    "    movl (%eax), %esp\n"
    "    xorl %eax, %eax\n"
    "    jmp 1b\n");
#elif defined(__x86_64__)
// With unwind data, so that the system can walk through the thunk while it
// looks for a handler of the library's own.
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
    "    movq %rsp, (%rbx)\n"
    "    call *%rcx\n"
    "    movq %rsp, %rdx\n"
    "    subq (%rbx), %rdx\n"
    "    movq %rdx, 8(%rbx)\n"
    "    movq (%rbx), %rsp\n"
    "1:\n"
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
    "dllcheck_guard_recover:\n"
    "    call dllcheck_guard_frame\n"
    "    movq (%rax), %rsp\n"
    "    xorl %eax, %eax\n"
    "    jmp 1b\n"
    ".seh_endproc\n");
#else
#error "the guarded call needs a thunk for this processor"
#endif

// Reached only for exceptions that no handler of the library took. One
// inside the guarded call resumes at the thunk's recovery entry; any other
// goes on to the filter that was there before.
static LONG WINAPI hGuardFilter(EXCEPTION_POINTERS *exception)
{
    GuardFrame *frame = guard_frame;
    if (!frame || !InterlockedExchange(&frame->active, 0)) {
        if (guard_previous_filter)
            return guard_previous_filter(exception);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    GuardResult *result = frame->result;
    result->raised = 1;
    result->code = record->ExceptionCode;
    result->flags = record->ExceptionFlags;
    result->address = record->ExceptionAddress;
    result->record_address = record->ExceptionAddress;
    result->information_count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                                    ? record->NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
    for (DWORD i = 0; i < result->information_count; i++)
        result->information[i] = record->ExceptionInformation[i];
#if defined(__i386__)
    exception->ContextRecord->Esp = (DWORD)(UINT_PTR)frame->stack;
    exception->ContextRecord->Eip = (DWORD)(UINT_PTR)hGuardRecover;
#else
    exception->ContextRecord->Rsp = (DWORD64)frame->stack;
    exception->ContextRecord->Rip = (DWORD64)hGuardRecover;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

GuardResult GuardCall(int (*procedure)(void))
{
    if (!guard_filter_installed) {
        guard_filter_installed = 1;
        guard_previous_filter = SetUnhandledExceptionFilter(hGuardFilter);
    }
    GuardResult result;
    memset(&result, 0, sizeof result);
    GuardFrame frame = {NULL, 0, 1, &result};
    guard_frame = &frame;
    int value = hGuardThunk(procedure, &frame);
    frame.active = 0;
    guard_frame = NULL;
    result.value = result.raised ? 0 : value;
    result.stack_bytes = result.raised ? 0 : frame.stack_bytes;
    return result;
}
