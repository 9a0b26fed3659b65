// The thunk of the guarded call, in the test process: whatever getB does to
// the stack, the caller's callee-saved registers and stack come back intact.
#include <gtest/gtest.h>

#include "diag/guard.h"

extern "C" {
int check_thunk_registers(int (*procedure)(void), void *frame);
extern unsigned thunk_registers_lost;   // a bit per register that came back changed
}
unsigned thunk_registers_lost;

#if defined(__i386__)
// Loads marker values into the callee-saved registers, calls the thunk, and
// records which of them changed.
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
    "4:  movl %ecx, _thunk_registers_lost\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

namespace {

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

struct ThunkCase {
    const char *name;
    int (*procedure)(void);
    int value;
    long stack_bytes;
};

TEST(Guard, ThunkRestoresStackAndRegistersOfItsCaller)
{
    const ThunkCase cases[] = {
        {"no parameters", (int (*)(void))WithoutParameters, 3, 0},
        {"two parameters, written", (int (*)(void))WritesItsParameters, 5, 8},
    };
    for (const ThunkCase &c : cases) {
        SCOPED_TRACE(c.name);
        GuardResult result = {};
        GuardFrame frame;
        GuardFrameInit(&frame, &result);
        thunk_registers_lost = 0xFFFFFFFF;
        int value = check_thunk_registers(c.procedure, &frame);
        EXPECT_EQ(thunk_registers_lost, 0u) << "esi 1, edi 2, ebx 4, ebp 8";
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(frame.stack_bytes, c.stack_bytes);
    }
}

}  // namespace
#endif

namespace {

int FaultingGetB(void)
{
    static int *volatile target;
    *(volatile int *)target = 1;
    return 1;
}

int PlainGetB(void) { return -4; }

// One process: the filter installed by the first call serves the later ones.
TEST(Guard, CallAfterAnExceptionIsGuardedAgain)
{
    GuardResult first = GuardCall(FaultingGetB);
    EXPECT_TRUE(first.raised);
    EXPECT_EQ(first.code, (DWORD)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(first.value, 0);
    GuardResult plain = GuardCall(PlainGetB);
    EXPECT_FALSE(plain.raised);
    EXPECT_EQ(plain.value, -4);
    EXPECT_EQ(plain.stack_bytes, 0);
    GuardResult second = GuardCall(FaultingGetB);
    EXPECT_TRUE(second.raised);
}

}  // namespace
