// The number lines, in the test process: standard output is a pipe that the
// test reads back, so the byte path writes exactly what the formats give.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "console/console.h"
#include "harness.h"

namespace {

TEST(Print, FormatsOfTheNumberLines)
{
    Pipe pipe(1 << 16);
    ASSERT_TRUE(pipe.write);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, pipe.write));   // before the first output
    const struct {
        const char *name;
        std::function<void()> print;
        std::string bytes;
    } cases[] = {
        {"zero", [] { PrintInt(0); }, " 0\r\n"},
        {"positive", [] { PrintInt(1); }, " 1\r\n"},
        {"negative", [] { PrintInt(-1); }, "-1\r\n"},
        {"largest", [] { PrintInt(INT_MAX); }, " 2147483647\r\n"},
        {"smallest", [] { PrintInt(INT_MIN); }, "-2147483648\r\n"},
        {"unsigned zero", [] { PrintUInt(0); }, "0\r\n"},
        {"unsigned largest", [] { PrintUInt(UINT_MAX); }, "4294967295\r\n"},
        {"null address", [] { PrintAddress(NULL); }, "0\r\n"},
#ifdef _WIN64
        {"highest address", [] { PrintAddress((void *)UINTPTR_MAX); }, "18446744073709551615\r\n"},
        {"address above 4 GiB", [] { PrintAddress((void *)0x180001000ull); }, "6442455040\r\n"},
#else
        {"highest address", [] { PrintAddress((void *)UINTPTR_MAX); }, "4294967295\r\n"},
#endif
        {"nothing", [] { ConsolePrintBufferEx("xyz", 0); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.print();
        // A marker behind each case shows where its bytes end.
        ConsolePrintBufferEx("|", 1);
        EXPECT_EQ(ReadThrough(pipe.read, '|'), c.bytes + "|");
    }
    EXPECT_EQ(ConsoleOutputError(), 0u) << "a write that the pipe took was counted as failed";
}

}  // namespace
