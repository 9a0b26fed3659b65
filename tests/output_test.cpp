// Standard output that does not take the seven lines. The whole program runs
// beside a fixture with standard output that fails: a pipe whose reader has
// gone, or a pipe, file or console screen buffer that getB closes. Each run
// ends, sets bit 16 of the exit status and says why in one line on standard
// error. The console layer's first failed write is also checked in this
// process, with standard output handed to it before its first use: those
// cases each run in a child process of their own (RunInOwnProcess).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "harness.h"

namespace {

const DWORD kOutputLost = 16;

// The system's text for `error`.
std::string SystemText(DWORD error)
{
    char text[256] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, sizeof text, NULL);
    while (length > 0 && strchr("\r\n .", text[length - 1]))
        length--;
    EXPECT_GT(length, 0u) << "the system has no text for error " << error;
    return std::string(text, length);
}

// The line the program writes for a lost output, with the system's text.
std::string LostLine(DWORD error)
{
    return "dllcheck: standard output: write failed: error " + std::to_string(error) + ": " +
           SystemText(error) + "\r\n";
}

// The line for an output that getB took away (`what` it did) on the direct route.
std::string TakenLine(const std::string &what, DWORD error)
{
    return "dllcheck: direct route: getB " + what + ": the lines after its call were lost (error " +
           std::to_string(error) + ": " + SystemText(error) + ")\r\n";
}

const char kClosed[] = "closed standard output, which the program's lines go to";

// The lines of the direct route up to the call of getB.
std::string LinesBeforeGetB(const char *fixture)
{
    LoadedLibrary lib(FixtureLibrary(fixture));
    EXPECT_TRUE(lib.module) << "fixture " << fixture << " missing";
    return Lines({" 1", lib.Address("getB"), lib.Address("setB")});
}

enum Output { kPipe, kFile, kPipeWithoutReader, kScreen };

TEST(OutputLost, WholeRuns)
{
    const struct {
        const char *name;
        const char *fixture;
        Output output;
        DWORD error;             // 0: nothing lost
        const char *taken;       // what getB did to it; null: nothing
    } cases[] = {
        {"a pipe, nothing lost", "plain", kPipe, 0, nullptr},
        {"a pipe whose reader has gone", "plain", kPipeWithoutReader, ERROR_NO_DATA, nullptr},
        {"a pipe that getB closes", "closes_output", kPipe, ERROR_INVALID_HANDLE, kClosed},
        {"a file that getB closes", "closes_output", kFile, ERROR_INVALID_HANDLE, kClosed},
        {"a console screen buffer that getB closes", "closes_output", kScreen,
         ERROR_INVALID_HANDLE, kClosed},
        {"a pipe that getB closes and replaces", "replaces_output", kPipe, ERROR_INVALID_HANDLE,
         "closed standard output, which the program's lines go to, and set another handle in "
         "its place"},
        // A screen buffer handed in from outside still takes the lines after
        // the process freed its console (Wine), and a pipe is no console:
        // nothing is lost, and nothing is told. (The console's own handles,
        // which the process got at its start, are closed with it.)
        {"a console screen buffer, and getB frees the console", "frees_console", kScreen, 0,
         nullptr},
        {"a pipe, and getB frees the console", "frees_console", kPipe, 0, nullptr},
        // The reader had gone before getB's call: the first failure is told.
        {"a pipe without a reader that getB closes", "closes_output", kPipeWithoutReader,
         ERROR_NO_DATA, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        HANDLE keep = NULL;   // the test's own screen buffer that the program writes to
        Pipe without_reader;
        if (c.output == kFile) {
            options.output_to_file = true;
        } else if (c.output == kPipeWithoutReader) {
            ASSERT_TRUE(without_reader.write);
            without_reader.CloseRead();
            options.output = without_reader.write;
        } else if (c.output == kScreen) {
            keep = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                             CONSOLE_TEXTMODE_BUFFER, NULL);
            ASSERT_NE(keep, INVALID_HANDLE_VALUE) << "needs a console: run it on a terminal";
            options.output = keep;
        }
        RunResult run = RunBeside(c.fixture, options);
        ASSERT_TRUE(Ended(run));
        EXPECT_EQ(run.status, c.error ? kOutputLost : 0u);
        EXPECT_EQ(run.err, c.taken ? TakenLine(c.taken, c.error) : c.error ? LostLine(c.error) : "");
        if (c.output == kPipe || c.output == kFile) {
            std::string before = LinesBeforeGetB(c.fixture);
            if (c.error)
                EXPECT_EQ(run.out, before) << "the lines before getB closed it";
            else
                EXPECT_EQ(run.out.substr(0, before.size()), before);
        }
        if (c.output == kScreen) {
            // The lines written before getB closed the program's handle; or,
            // with nothing lost, getB's result after them.
            std::string before = LinesBeforeGetB(c.fixture);
            if (!c.error)
                before += " 42\r\n";
            std::string shown;
            for (int row = 0; row < 4; row++) {
                std::string line = ReadRow(keep, row, 40);
                line.erase(line.find_last_not_of(' ') + 1);
                if (!line.empty())
                    shown += line + "\r\n";
            }
            EXPECT_EQ(shown, before);
        }
        if (keep)
            CloseHandle(keep);
    }
}

// --- The console layer's first failed write, in processes of their own ---------

// In a process of its own: the console layer's standard output is null.
TEST(OutputError, ANullHandleIsAnInvalidHandle)
{
    if (RunInOwnProcess())
        return;
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, NULL));
    EXPECT_EQ(ConsoleOutputError(), 0u);
    PrintInt(1);
    EXPECT_EQ(ConsoleOutputError(), (DWORD)ERROR_INVALID_HANDLE);
}

// In a process of its own: the console layer's standard output is this pipe.
TEST(OutputError, TheFirstFailuresError)
{
    if (RunInOwnProcess())
        return;
    Pipe pipe(1 << 16);
    ASSERT_TRUE(pipe.write);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, pipe.write));
    PrintInt(1);
    PrintAddress(&pipe);
    EXPECT_EQ(ConsoleOutputError(), 0u) << "the pipe took the lines";

    // The reader goes: the same write from here tells the error to expect.
    pipe.CloseRead();
    DWORD written;
    ASSERT_FALSE(WriteFile(pipe.write, "x", 1, &written, NULL));
    DWORD expected = GetLastError();
    PrintInt(2);
    EXPECT_EQ(ConsoleOutputError(), expected);
    PrintInt(3);
    ConsolePrintBufferEx("", 0);
    EXPECT_EQ(ConsoleOutputError(), expected) << "a later write changed it";
}

}  // namespace
