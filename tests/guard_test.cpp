// The guarded call in the test process: whatever getB does, the caller's
// callee-saved registers (XMM6-XMM15 too on x86-64), stack, direction flag
// and thread state come back intact, and the result tells what happened,
// the registers getB changed among it. All cases run in one process:
// the guard keeps nothing between calls that a case could leave behind (its
// stack's guard page is armed again for every call), and a second overflow
// in the same process is one of the cases.
#include <gtest/gtest.h>

#include <signal.h>

#include "guard/guard_frame.h"

extern "C" {
int check_thunk_registers(int (*procedure)(void), GuardFrame *frame);
extern unsigned thunk_registers_lost;   // a bit per register that came back changed
int ClobbersThenFaults(void);           // changes every callee-saved register, then
                                        // writes through null
int FlipsEveryKeptRegister(void);       // inverts every bit of every callee-saved
                                        // register, and returns 7
int LeavesDirectionSet(void);           // returns 9 with the direction flag set
int FaultsUnderOwnHandler(void);        // writes through null under a handler of its own
int OverflowsUnderOwnHandler(void);     // overflows the stack under a handler of its own
int OverflowsTheStack(void) __asm__("guard_test_overflow");
EXCEPTION_DISPOSITION __cdecl OwnHandler(EXCEPTION_RECORD *, void *, CONTEXT *, void *);
}
unsigned thunk_registers_lost;

// Bits of thunk_registers_lost: esi 1, edi 2, ebx 4, ebp 8, r12-r15 0x10-0x80,
// xmm6-xmm15 0x100-0x20000, and the direction flag.
enum { kDirectionSet = 0x40000000 };

#if defined(__i386__)
// Loads marker values into the callee-saved registers, calls the thunk, and
// records which of them changed, and whether the direction flag is set.
__asm__(
    ".text\n"
    ".globl _check_thunk_registers\n"
    "_check_thunk_registers:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl $0x51515151, %esi\n"
    "    movl $0xD1D1D1D1, %edi\n"
    "    movl $0xB1B1B1B1, %ebx\n"
    "    movl $0xE1E1E1E1, %ebp\n"
    "    pushl 24(%esp)\n"               // frame
    "    pushl 24(%esp)\n"               // procedure
    "    call dllcheck_guard_thunk\n"
    "    addl $8, %esp\n"
    "    xorl %ecx, %ecx\n"
    "    cmpl $0x51515151, %esi\n"
    "    je 1f\n"
    "    orl $1, %ecx\n"
    "1:  cmpl $0xD1D1D1D1, %edi\n"
    "    je 2f\n"
    "    orl $2, %ecx\n"
    "2:  cmpl $0xB1B1B1B1, %ebx\n"
    "    je 3f\n"
    "    orl $4, %ecx\n"
    "3:  cmpl $0xE1E1E1E1, %ebp\n"
    "    je 4f\n"
    "    orl $8, %ecx\n"
    "4:  pushfl\n"
    "    popl %edx\n"
    "    testl $0x400, %edx\n"
    "    jz 5f\n"
    "    orl $0x40000000, %ecx\n"
    "    cld\n"
    "5:  movl %ecx, _thunk_registers_lost\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    ".globl _ClobbersThenFaults\n"
    "_ClobbersThenFaults:\n"
    "    xorl %ebx, %ebx\n"
    "    xorl %esi, %esi\n"
    "    xorl %edi, %edi\n"
    "    xorl %ebp, %ebp\n"
    "    movl $1, (%ebx)\n"
    "    ret\n"
    ".globl _FlipsEveryKeptRegister\n"
    "_FlipsEveryKeptRegister:\n"
    "    notl %ebx\n"
    "    notl %esi\n"
    "    notl %edi\n"
    "    notl %ebp\n"
    "    movl $7, %eax\n"
    "    ret\n"
    ".globl _LeavesDirectionSet\n"
    "_LeavesDirectionSet:\n"
    "    std\n"
    "    movl $9, %eax\n"
    "    ret\n"
    // A record of its own in fs:[0], on the stack as the system wants it;
    // the fault ends the call with the record still registered.
    ".globl _FaultsUnderOwnHandler\n"
    "_FaultsUnderOwnHandler:\n"
    "    pushl $_OwnHandler\n"
    "    pushl %fs:0\n"
    "    movl %esp, %fs:0\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%eax)\n"
    "    popl %fs:0\n"
    "    addl $4, %esp\n"
    "    ret\n"
    ".globl _OverflowsUnderOwnHandler\n"
    "_OverflowsUnderOwnHandler:\n"
    "    pushl $_OwnHandler\n"
    "    pushl %fs:0\n"
    "    movl %esp, %fs:0\n"
    "    call guard_test_overflow\n"
    "    popl %fs:0\n"
    "    addl $4, %esp\n"
    "    ret\n");
#elif defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl check_thunk_registers\n"
    "check_thunk_registers:\n"
    "    pushq %rbp\n"
    "    pushq %rbx\n"
    "    pushq %rsi\n"
    "    pushq %rdi\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    subq $200, %rsp\n"               // home space, its caller's XMM6-XMM15
    "    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
    "    movups %xmm\\n, 40 + 16 * (\\n - 6)(%rsp)\n"
    "    movups thunk_xmm_markers + 16 * (\\n - 6)(%rip), %xmm\\n\n"
    "    .endr\n"
    "    movabsq $0x5151515151515151, %rsi\n"
    "    movabsq $0xD1D1D1D1D1D1D1D1, %rdi\n"
    "    movabsq $0xB1B1B1B1B1B1B1B1, %rbx\n"
    "    movabsq $0xE1E1E1E1E1E1E1E1, %rbp\n"
    "    movabsq $0x1212121212121212, %r12\n"
    "    movabsq $0x1313131313131313, %r13\n"
    "    movabsq $0x1414141414141414, %r14\n"
    "    movabsq $0x1515151515151515, %r15\n"
    "    call dllcheck_guard_thunk\n"
    "    xorl %ecx, %ecx\n"
    "    movabsq $0x5151515151515151, %rdx\n"
    "    cmpq %rdx, %rsi\n"
    "    je 1f\n"
    "    orl $1, %ecx\n"
    "1:  movabsq $0xD1D1D1D1D1D1D1D1, %rdx\n"
    "    cmpq %rdx, %rdi\n"
    "    je 2f\n"
    "    orl $2, %ecx\n"
    "2:  movabsq $0xB1B1B1B1B1B1B1B1, %rdx\n"
    "    cmpq %rdx, %rbx\n"
    "    je 3f\n"
    "    orl $4, %ecx\n"
    "3:  movabsq $0xE1E1E1E1E1E1E1E1, %rdx\n"
    "    cmpq %rdx, %rbp\n"
    "    je 4f\n"
    "    orl $8, %ecx\n"
    "4:  movabsq $0x1212121212121212, %rdx\n"
    "    cmpq %rdx, %r12\n"
    "    je 5f\n"
    "    orl $0x10, %ecx\n"
    "5:  movabsq $0x1313131313131313, %rdx\n"
    "    cmpq %rdx, %r13\n"
    "    je 6f\n"
    "    orl $0x20, %ecx\n"
    "6:  movabsq $0x1414141414141414, %rdx\n"
    "    cmpq %rdx, %r14\n"
    "    je 7f\n"
    "    orl $0x40, %ecx\n"
    "7:  movabsq $0x1515151515151515, %rdx\n"
    "    cmpq %rdx, %r15\n"
    "    je 8f\n"
    "    orl $0x80, %ecx\n"
    "8:\n"
    "    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
    "    movups thunk_xmm_markers + 16 * (\\n - 6)(%rip), %xmm0\n"
    "    pcmpeqb %xmm\\n, %xmm0\n"
    "    pmovmskb %xmm0, %edx\n"
    "    cmpl $0xFFFF, %edx\n"
    "    je 10f\n"
    "    orl $0x100 << (\\n - 6), %ecx\n"
    "10:\n"
    "    movups 40 + 16 * (\\n - 6)(%rsp), %xmm\\n\n"
    "    .endr\n"
    "    pushfq\n"
    "    popq %rdx\n"
    "    testl $0x400, %edx\n"
    "    jz 9f\n"
    "    orl $0x40000000, %ecx\n"
    "    cld\n"
    "9:  movl %ecx, thunk_registers_lost(%rip)\n"
    "    addq $200, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    // Without unwind data: the system walks back from it as from a leaf.
    ".globl ClobbersThenFaults\n"
    "ClobbersThenFaults:\n"
    "    xorl %ebx, %ebx\n"
    "    xorl %esi, %esi\n"
    "    xorl %edi, %edi\n"
    "    xorl %ebp, %ebp\n"
    "    xorl %r12d, %r12d\n"
    "    xorl %r13d, %r13d\n"
    "    xorl %r14d, %r14d\n"
    "    xorl %r15d, %r15d\n"
    "    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
    "    pxor %xmm\\n, %xmm\\n\n"
    "    .endr\n"
    "    movl $1, (%rbx)\n"
    "    ret\n"
    ".globl FlipsEveryKeptRegister\n"
    "FlipsEveryKeptRegister:\n"
    "    notq %rbx\n"
    "    notq %rbp\n"
    "    notq %rdi\n"
    "    notq %rsi\n"
    "    notq %r12\n"
    "    notq %r13\n"
    "    notq %r14\n"
    "    notq %r15\n"
    "    pcmpeqb %xmm0, %xmm0\n"
    "    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
    "    pxor %xmm0, %xmm\\n\n"
    "    .endr\n"
    "    movl $7, %eax\n"
    "    ret\n"
    ".globl LeavesDirectionSet\n"
    "LeavesDirectionSet:\n"
    "    std\n"
    "    movl $9, %eax\n"
    "    ret\n"
    ".globl FaultsUnderOwnHandler\n"
    ".def FaultsUnderOwnHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc FaultsUnderOwnHandler\n"
    "FaultsUnderOwnHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler OwnHandler, @except, @unwind\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%rax)\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    ".seh_endproc\n"
    ".globl OverflowsUnderOwnHandler\n"
    ".def OverflowsUnderOwnHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc OverflowsUnderOwnHandler\n"
    "OverflowsUnderOwnHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler OwnHandler, @except, @unwind\n"
    "    call guard_test_overflow\n"
    "    nop\n"                           // the return address not in the epilogue,
                                          // where the system calls no handler
    "    addq $40, %rsp\n"
    "    ret\n"
    ".seh_endproc\n"
    // XMMn: the byte 0xnn sixteen times (XMM6: 0x66 ...; XMM15: 0xFF).
    ".section .rdata\n"
    "thunk_xmm_markers:\n"
    "    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
    "    .fill 16, 1, 0x11 * \\n\n"
    "    .endr\n"
    ".text\n");
#endif

// What the handler of FaultsUnderOwnHandler was called for: it declines
// the exception and sees the unwind that follows.
static int own_handler_searches, own_handler_unwinds;

EXCEPTION_DISPOSITION __cdecl OwnHandler(EXCEPTION_RECORD *record, void *, CONTEXT *, void *)
{
    if (IS_UNWINDING(record->ExceptionFlags))
        own_handler_unwinds++;
    else
        own_handler_searches++;
    return ExceptionContinueSearch;
}

namespace {

int FaultingGetB(void)
{
    static int *volatile target;
    *(volatile int *)target = 1;
    return 1;
}

int PlainGetB(void) { return -4; }

volatile int never;

int Deeper(volatile char *outer)
{
    volatile char room[512];
    room[0] = outer[0];
    if (never)
        return room[0];
    return Deeper(room) + room[1];
}

int OverflowingGetB(void)
{
    volatile char start[1] = {1};
    return Deeper(start);
}

}  // namespace

int OverflowsTheStack(void) { return OverflowingGetB(); }

namespace {

int AbortingGetB(void)
{
    abort();
}

const DWORD kRaised = 0xE0000042;

int __attribute__((noinline)) RaisingGetB(void)
{
    ULONG_PTR parameters[EXCEPTION_MAXIMUM_PARAMETERS];
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; i++)
        parameters[i] = 100 + i;
    RaiseException(kRaised, EXCEPTION_NONCONTINUABLE, EXCEPTION_MAXIMUM_PARAMETERS, parameters);
    return 1;
}

void __cdecl EarlierAbortHandler(int) {}

struct ThunkCase {
    const char *name;
    int (*procedure)(void);
    int value;
    INT_PTR stack_bytes;
    bool callers_stack;        // on the caller's stack, as without a stack of the guard's
};

#if defined(__i386__)
int __stdcall WithoutParameters(void) { return 3; }

// A stdcall procedure with parameters, called without them: it removes its
// parameters' bytes on return, and may write where it believes them to be.
int __stdcall WritesItsParameters(int a, int b)
{
    volatile int *parameters = &a;
    parameters[0] = 0x0BADF00D;
    parameters[1] = 0x0BADF00D;
    (void)b;
    return 5;
}
#else
int WithoutParameters(void) { return 3; }
#endif

// The thread's exception list and stack fields, as the system keeps them.
void *ThreadField(int slot)
{
    void *value;
#if defined(__i386__)
    __asm__("movl %%fs:(%1), %0" : "=r"(value) : "r"(slot * 4));
#else
    __asm__("movq %%gs:(%1), %0" : "=r"(value) : "r"(slot * 8));
#endif
    return value;
}

TEST(Guard, ThunkRestoresStackRegistersAndDirectionOfItsCaller)
{
    const ThunkCase cases[] = {
        {"no parameters", (int (*)(void))WithoutParameters, 3, 0},
#if defined(__i386__)
        {"two parameters, written", (int (*)(void))WritesItsParameters, 5, 8},
#endif
        {"fault", FaultingGetB, 0, 0},
        {"registers changed, then a fault", ClobbersThenFaults, 0, 0},
        {"every register changed", FlipsEveryKeptRegister, 7, 0},
        {"direction flag left set", LeavesDirectionSet, 9, 0},
        {"fault on the caller's stack", FaultingGetB, 0, 0, true},
        {"registers changed, then a fault, on the caller's stack", ClobbersThenFaults, 0, 0, true},
        {"every register changed, on the caller's stack", FlipsEveryKeptRegister, 7, 0, true},
        {"direction flag left set on the caller's stack", LeavesDirectionSet, 9, 0, true},
    };
    for (const ThunkCase &c : cases) {
        SCOPED_TRACE(c.name);
        GuardResult result = {};
        GuardFrame frame;
        GuardFrameInit(&frame, &result);
        if (c.callers_stack)
            GuardFrameOnCallersStack(&frame);
        void *chain = ThreadField(0);
        thunk_registers_lost = 0xFFFFFFFF;
        int value = check_thunk_registers(c.procedure, &frame);
        EXPECT_EQ(ThreadField(0), chain) << "exception list";
        EXPECT_EQ(result.raised, c.value == 0);
        EXPECT_EQ(thunk_registers_lost, 0u) << "esi 1, edi 2, ebx 4, ebp 8, r12-r15 0x10-0x80, "
                                               "xmm6-xmm15 0x100-0x20000, direction flag 0x40000000";
        EXPECT_EQ(value, c.value);
        if (!result.raised) {
            EXPECT_EQ(frame.stack_bytes, c.stack_bytes);
        }
    }
}

// The thunk notes the registers a procedure must keep, in the order of
// kGuardKeptNames, as the procedure was called with them (the markers of
// check_thunk_registers) and as it returned them; the guard compares them
// after a return, and not after an exception.
TEST(Guard, KeptRegistersAreNotedAndCompared)
{
#ifdef _WIN64
    const ULONG_PTR markers[kGuardKeptGeneral] = {
        0xB1B1B1B1B1B1B1B1, 0xE1E1E1E1E1E1E1E1, 0xD1D1D1D1D1D1D1D1, 0x5151515151515151,
        0x1212121212121212, 0x1313131313131313, 0x1414141414141414, 0x1515151515151515};
#else
    const ULONG_PTR markers[kGuardKeptGeneral] = {0xB1B1B1B1, 0x51515151, 0xD1D1D1D1, 0xE1E1E1E1};
#endif
    GuardResult result = {};
    GuardFrame frame;
    GuardFrameInit(&frame, &result);
    EXPECT_EQ(check_thunk_registers(FlipsEveryKeptRegister, &frame), 7);
    for (int n = 0; n < kGuardKeptGeneral; n++) {
        SCOPED_TRACE(kGuardKeptNames[n]);
        EXPECT_EQ(result.kept[0].general[n], markers[n]);
        EXPECT_EQ(result.kept[1].general[n], ~markers[n]);
    }
#ifdef _WIN64
    for (int n = 0; n < kGuardKeptVector; n++) {
        SCOPED_TRACE(kGuardKeptNames[kGuardKeptGeneral + n]);
        DWORD64 marker = 0x1111111111111111ull * (6 + n);
        for (int half = 0; half < 2; half++) {
            EXPECT_EQ(result.kept[0].vector[n][half], marker);
            EXPECT_EQ(result.kept[1].vector[n][half], ~marker);
        }
    }
#endif
    GuardResult flipped = GuardCall(FlipsEveryKeptRegister);
    EXPECT_EQ(flipped.value, 7);
    EXPECT_EQ(flipped.kept_changed, (1u << kGuardKept) - 1) << "one bit for every register";
    EXPECT_EQ(GuardCall(PlainGetB).kept_changed, 0u);
    GuardResult faulted = GuardCall(ClobbersThenFaults);
    EXPECT_TRUE(faulted.raised);
    EXPECT_EQ(faulted.kept_changed, 0u) << "compared after an exception";
}

// A loader call's stack overflow is taken before the procedure's own
// handler sees it (whose termination handling still runs); a call of getB
// leaves it to that handler first. Other exceptions of a loader call go the
// usual way.
TEST(Guard, LoaderCallTakesItsOverflowFirst)
{
    own_handler_searches = own_handler_unwinds = 0;
    GuardResult getb = GuardCall(OverflowsUnderOwnHandler);
    EXPECT_TRUE(getb.raised);
    EXPECT_EQ(getb.code, (DWORD)EXCEPTION_STACK_OVERFLOW);
    EXPECT_EQ(own_handler_searches, 1);
    EXPECT_EQ(own_handler_unwinds, 1);

    own_handler_searches = own_handler_unwinds = 0;
    GuardResult loader = GuardCall(OverflowsUnderOwnHandler, kGuardLoaderStep);
    EXPECT_TRUE(loader.raised);
    EXPECT_EQ(loader.code, (DWORD)EXCEPTION_STACK_OVERFLOW);
    EXPECT_EQ(own_handler_searches, 0) << "the procedure's handler saw the overflow";
    EXPECT_EQ(own_handler_unwinds, 1) << "its termination handling ran";

    own_handler_searches = own_handler_unwinds = 0;
    GuardResult fault = GuardCall(FaultsUnderOwnHandler, kGuardLoaderStep);
    EXPECT_TRUE(fault.raised);
    EXPECT_EQ(fault.code, (DWORD)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(own_handler_searches, 1);
    EXPECT_EQ(GuardCall(PlainGetB, kGuardLoaderStep).value, -4);
}

// One process: nothing of a call that went wrong stays for the later ones.
TEST(Guard, CallAfterAnExceptionIsGuardedAgain)
{
    GuardResult first = GuardCall(FaultingGetB);
    EXPECT_TRUE(first.raised);
    EXPECT_EQ(first.code, (DWORD)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(first.value, 0);
    EXPECT_EQ(first.address, first.record_address);
    ASSERT_EQ(first.information_count, 2u);
    EXPECT_EQ(first.information[0], 1u) << "writing";
    EXPECT_EQ(first.information[1], 0u);
    GuardResult plain = GuardCall(PlainGetB);
    EXPECT_FALSE(plain.raised);
    EXPECT_EQ(plain.value, -4);
    EXPECT_EQ(plain.stack_bytes, 0);
    GuardResult second = GuardCall(FaultingGetB);
    EXPECT_TRUE(second.raised);
}

TEST(Guard, OwnHandlerSeesTheExceptionAndTheUnwind)
{
    void *before[3] = {ThreadField(0), ThreadField(1), ThreadField(2)};
    own_handler_searches = own_handler_unwinds = 0;
    GuardResult call = GuardCall(FaultsUnderOwnHandler);
    EXPECT_TRUE(call.raised);
    EXPECT_EQ(call.code, (DWORD)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(own_handler_searches, 1);
    EXPECT_EQ(own_handler_unwinds, 1) << "its termination handling ran";
    EXPECT_EQ(ThreadField(0), before[0]) << "exception list";
    EXPECT_EQ(ThreadField(1), before[1]) << "stack base";
    EXPECT_EQ(ThreadField(2), before[2]) << "stack limit";
    // and a second time, with its record gone from the chain
    GuardResult again = GuardCall(FaultsUnderOwnHandler);
    EXPECT_TRUE(again.raised);
    EXPECT_EQ(own_handler_searches, 2);
}

TEST(Guard, RaisedExceptionTellsItsCallerAndEveryParameter)
{
    GuardResult call = GuardCall(RaisingGetB);
    ASSERT_TRUE(call.raised);
    EXPECT_EQ(call.code, kRaised);
    EXPECT_EQ(call.flags & EXCEPTION_NONCONTINUABLE, (DWORD)EXCEPTION_NONCONTINUABLE);
    ASSERT_EQ(call.information_count, (DWORD)EXCEPTION_MAXIMUM_PARAMETERS);
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; i++)
        EXPECT_EQ(call.information[i], 100 + i) << "parameter " << i;
    // The place is the return address of the call in RaisingGetB; the
    // record's own address lies in the system's modules.
    const char *caller = (const char *)call.address, *body = (const char *)RaisingGetB;
    EXPECT_GT(caller, body);
    EXPECT_LT(caller, body + 256);
    HMODULE module = NULL;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   (LPCSTR)call.record_address, &module));
    EXPECT_NE(module, GetModuleHandleA(NULL)) << "the record's address is in the test program";
}

TEST(Guard, StackOverflowTwiceInAProcess)
{
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        GuardResult call = GuardCall(OverflowingGetB);
        EXPECT_TRUE(call.raised);
        EXPECT_EQ(call.code, (DWORD)EXCEPTION_STACK_OVERFLOW);
        EXPECT_EQ(call.value, 0);
        GuardResult plain = GuardCall(PlainGetB);
        EXPECT_FALSE(plain.raised);
        EXPECT_EQ(plain.value, -4);
    }
}

TEST(Guard, AbortEndsTheCallAndTheEarlierHandlerIsBack)
{
    signal(SIGABRT, EarlierAbortHandler);
    GuardResult call = GuardCall(AbortingGetB);
    EXPECT_TRUE(call.aborted);
    EXPECT_FALSE(call.raised);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(signal(SIGABRT, SIG_DFL), EarlierAbortHandler);
}

// The floating-point state as the test sees it: the x87 control word,
// MXCSR whole, and the registers of the x87 stack in use (32-bit).
struct FloatNow {
    WORD x87;
    DWORD mxcsr;
    int used;
};

FloatNow TakeFloat(void)
{
    FloatNow now = {};
    __asm__ volatile("fnstcw %0" : "=m"(now.x87));
    __asm__ volatile("stmxcsr %0" : "=m"(now.mxcsr));
#ifndef _WIN64
    WORD environment[14];
    __asm__ volatile("fnstenv %0\n\tfldcw %1" : "=m"(environment) : "m"(now.x87));
    for (int i = 0; i < 8; i++)
        now.used += (environment[4] >> (2 * i) & 3) != 3;
#endif
    return now;
}

void LoadX87(WORD word) { __asm__ volatile("fldcw %0" : : "m"(word)); }

int SetsPrecision(void)
{
    LoadX87(0x027F);
    return 2;
}

int UnmasksThenFaults(void)
{
    LoadX87(0x0360);
    DWORD mxcsr = 0x7FBF;   // toward zero, the status flags set
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#ifndef _WIN64
    __asm__ volatile("fld1\n\tfldz");
#endif
    return FaultingGetB();
}

// What a procedure changed of the floating-point control is told after a
// return and put back after an exception too; MXCSR's status flags stay as
// it left them. A loader step's is left alone.
TEST(Guard, FloatingPointStateComesBack)
{
    const FloatNow before = TakeFloat();
    GuardResult returned = GuardCall(SetsPrecision);
    EXPECT_EQ(returned.value, 2);
    EXPECT_EQ(returned.float_changed, (unsigned)kGuardX87Control);
    EXPECT_EQ(returned.float_state[0].x87_control, before.x87);
    EXPECT_EQ(returned.float_state[1].x87_control, 0x027F);
    EXPECT_EQ(TakeFloat().x87, before.x87);

    GuardResult faulted = GuardCall(UnmasksThenFaults);
    EXPECT_TRUE(faulted.raised);
    EXPECT_EQ(faulted.float_changed, 0u) << "not told after an exception";
    EXPECT_EQ(faulted.x87_left, 0);
    const FloatNow after = TakeFloat();
    EXPECT_EQ(after.x87, before.x87);
    EXPECT_EQ(after.mxcsr & ~0x3Fu, before.mxcsr & ~0x3Fu);
    EXPECT_EQ(after.mxcsr & 0x3Fu, 0x3Fu) << "the status flags as the procedure left them";
    EXPECT_EQ(after.used, 0);

    GuardResult step = GuardCall(SetsPrecision, kGuardLoaderStep);
    EXPECT_EQ(step.float_changed, 0u);
    EXPECT_EQ(TakeFloat().x87, 0x027F);
    LoadX87(before.x87);
    DWORD mxcsr = before.mxcsr;
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

}  // namespace
