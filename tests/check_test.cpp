// The program end to end: run beside each fixture library with its output
// redirected, and compare the exact bytes, standard error and exit status.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// What both routes print for a library whose exports the lookups find as
// given: the direct route takes the plain names, the layer its own. A route
// that does not find setB says so on standard error, and the exports that
// come close to it are named once; the exit status stays 0.
struct Case {
    const char *fixture;
    const char *direct_setb;       // export the direct route finds for setB, or null
    const char *layer_setb;        // export the layer route finds for setB, or null
    const char *result;            // line 4 and 7
    const char *err;               // standard error
};

#define SETB_MISSED(route) "dllcheck: " route " route: setB not found in dll.dll\r\n"
#define SETB_HINT(export) "dllcheck: direct route: to export setB under its plain name, name " \
    "it in the library's .def file (setB = " export ") or link the library with -Wl,--kill-at\r\n"

const Case kCases[] = {
    {"plain",     "setB", "setB",    " 42", ""},
    {"negative",  "setB", "setB",    "-7", ""},
    {"zero",      "setB", "setB",    " 0", ""},
    {"smallest",  "setB", "setB",    "-2147483648", ""},
    {"counting",  "setB", "setB",    " 1", ""},       // reloaded: the count starts again
    {"fpu",       "setB", "setB",    " 895", ""},     // x87 control word 0x037F
    {"setb_0",    nullptr, "setB@0",  " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports setB@0 (stdcall, with 0 bytes "
     "of parameters), which only the layer route finds for setB\r\n" SETB_HINT("setB@0")},
    {"setb_8_12", nullptr, "setB@8",  " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports setB@8 (stdcall, with 8 bytes "
     "of parameters), which only the layer route finds for setB\r\n" SETB_HINT("setB@8")},
    {"setb_256",  nullptr, nullptr,   " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports setB@256 (stdcall, with 256 "
     "bytes of parameters, more than 252), which no route tries for setB\r\n" SETB_MISSED("layer")},
    {"setb_6",    nullptr, nullptr,   " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports setB@6 (stdcall, with 6 "
     "bytes of parameters, not a multiple of 4), which no route tries for setB\r\n"
     SETB_MISSED("layer")},
    {"no_setb",   nullptr, nullptr,   " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports 1 name: getB\r\n"
     SETB_MISSED("layer")},
    {"setb_underscore", nullptr, nullptr, " 42",
     SETB_MISSED("direct") "dllcheck: direct route: dll.dll exports _setB@4 (stdcall, spelt with a "
     "leading underscore, with 4 bytes of parameters), which no route tries for setB\r\n"
     SETB_MISSED("layer")},
};

TEST(Check, PrintsBothRoutesForEachLibrary)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.fixture);
        std::string expected;
        {
            LoadedLibrary lib(FixtureLibrary(c.fixture));
            ASSERT_TRUE(lib.module) << "fixture missing";
            expected = SevenLines(lib, {"getB", c.direct_setb, c.result},
                                  {"getB", c.layer_setb, c.result});
        }
        RunResult run = RunBeside(c.fixture);
        ASSERT_TRUE(Ended(run));
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Check, AddressesAreThoseOfTheLoadedLibrary)
{
    // The fixtures sit at a fixed base: a wrong or truncated address shows.
    LoadedLibrary lib(FixtureLibrary("plain"));
    UINT_PTR getb = (UINT_PTR)GetProcAddress(lib.module, "getB");
#ifdef _WIN64
    EXPECT_GE(getb, 0x180000000ull);
#else
    EXPECT_GE(getb, 0x10000000u);
#endif
    EXPECT_NE(lib.Address("getB"), lib.Address("setB"));
}

TEST(Check, CommandLineChangesNothing)
{
    RunResult plain = RunBeside("plain");
    RunOptions options;
    options.arguments = "--help -x \"two words\" /?";
    RunResult with_arguments = RunBeside("plain", options);
    ASSERT_TRUE(Ended(plain));
    ASSERT_TRUE(Ended(with_arguments));
    EXPECT_EQ(with_arguments.out, plain.out);
    EXPECT_EQ(with_arguments.status, plain.status);
    EXPECT_EQ(with_arguments.err, "");
}

TEST(Check, OutputToAFileHoldsExactlyTheLines)
{
    std::string expected = SevenLines(FixtureLibrary("negative"), 0, FoundBoth("-7"),
                                      FoundBoth("-7"));
    RunOptions options;
    options.output_to_file = true;
    RunResult run = RunBeside("negative", options);
    ASSERT_TRUE(Ended(run));
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.out, expected);
}

// A route that does not resolve getB prints 0 for its result instead of
// calling the null address, says why on standard error and sets its bit in
// the exit status.
TEST(Check, GetBOnlyDecoratedIsSkippedByTheDirectRoute)
{
    std::string expected = SevenLines(FixtureLibrary("getb_0"), 0, {nullptr, "setB", " 0"},
                                      {"getB@0", "setB", " 42"});
    RunResult run = RunBeside("getb_0");
    ASSERT_TRUE(Ended(run));
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, 1u);
    EXPECT_EQ(run.err, "dllcheck: direct route: getB not found in dll.dll\r\n"
                       "dllcheck: direct route: dll.dll exports getB@0 (stdcall, with 0 bytes of "
                       "parameters), which only the layer route finds for getB\r\n"
                       "dllcheck: direct route: to export getB under its plain name, name it in "
                       "the library's .def file (getB = getB@0) or link the library with "
                       "-Wl,--kill-at\r\n");
}

// --- Standard input that is not a console ----------------------------------

TEST(Input, FileDeviceOrNoneEndsTheWaitAtOnce)
{
    std::string file = TempDirectory("input") + "\\input.txt";
    WriteTextFile(file, "");
    const struct {
        const char *name;
        const char *path;   // null: no standard input at all
    } cases[] = {
        {"NUL device", "NUL"},
        {"empty disk file", file.c_str()},
        {"null handle", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        HANDLE input = NULL;
        if (c.path) {
            input = CreateFileA(c.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
            ASSERT_NE(input, INVALID_HANDLE_VALUE);
            options.input = input;
        } else {
            options.no_input = true;
        }
        RunResult run = RunBeside("plain", options);
        if (input)
            CloseHandle(input);
        EXPECT_TRUE(Ended(run));
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out.substr(0, 4), " 1\r\n");
    }
}

TEST(Input, PipeWaitsForAByteOrItsEnd)
{
    for (bool send_byte : {true, false}) {
        SCOPED_TRACE(send_byte ? "a byte arrives" : "the writer closes");
        Pipe input;
        Started started = StartWithInputPipe("plain", input);
        ASSERT_TRUE(started.process);

        // An open pipe without data keeps the program waiting.
        EXPECT_EQ(WaitForSingleObject(started.process, 500), (DWORD)WAIT_TIMEOUT);
        DWORD done;
        if (send_byte)
            WriteFile(input.write, "xy", 2, &done, NULL);
        else
            input.CloseWrite();
        RunResult run = FinishProgram(started, 5000);
        EXPECT_TRUE(Ended(run));
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out.substr(0, 4), " 1\r\n");
        if (send_byte) {
            // The program took one byte and left the rest.
            char rest[4] = {};
            EXPECT_TRUE(ReadFile(input.read, rest, sizeof rest, &done, NULL));
            EXPECT_EQ(std::string(rest, done), "y");
        }
    }
}

// --- The harness itself ---------------------------------------------------

TEST(Harness, ProgramThatDoesNotStartIsToldAsSuch)
{
    RunOptions options;
    options.program = TempDirectory("absent") + "\\absent.exe";
    RunResult run = RunProgram(options);
    EXPECT_EQ(run.start_error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(run.ended);
    testing::AssertionResult ended = Ended(run);
    EXPECT_FALSE(ended);
    EXPECT_NE(std::string(ended.message()).find("did not start"), std::string::npos)
        << ended.message();
}

TEST(Harness, AProgramLeftRunningIsEndedWithItsStarted)
{
    // Standard input an open, silent pipe: the program waits for it.
    Pipe input;
    HANDLE process = NULL;
    {
        Started started = StartWithInputPipe("plain", input);
        ASSERT_TRUE(started.process);
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), started.process, GetCurrentProcess(),
                                    &process, SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, 0));
        EXPECT_EQ(WaitForSingleObject(process, 300), (DWORD)WAIT_TIMEOUT) << "it did not wait";
        Started moved = std::move(started);   // still one owner, still running
        EXPECT_FALSE(started.process);
        EXPECT_EQ(WaitForSingleObject(process, 0), (DWORD)WAIT_TIMEOUT);
    }
    EXPECT_EQ(WaitForSingleObject(process, 0), (DWORD)WAIT_OBJECT_0) << "still running";
    CloseHandle(process);
}

}  // namespace
