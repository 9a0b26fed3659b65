// Where a write of standard output goes: into the console's text region
// (io_region.cpp) or as bytes (io_bytes.cpp); and the error of the first
// write that failed, which the check reports.
#include "console_internal.h"

// The error of the first write of standard output that failed; 0: none.
static DWORD output_error;

void ConsolePrintBufferEx(const char *bytes, int count)
{
    HANDLE output = hConsoleGetHandle(kConsoleOutput);
    hConsoleMeasureWindow(output);
    if (count <= 0)
        return;
    DWORD error = hConsoleOutputIsConsole() ? hConsoleWriteRegion(output, bytes, count)
                                            : hConsoleWriteBytes(output, bytes, count);
    if (error && !output_error)
        output_error = error;
}

DWORD ConsoleOutputError(void)
{
    return output_error;
}

// The output's state before a call of the library.
static struct {
    int open, console;
} before;

// Open: the system knows the handle. A closed one's value may be given to
// the next handle made, so the state is looked at right after the call.
static int hOpen(HANDLE handle)
{
    DWORD flags;
    return handle && handle != INVALID_HANDLE_VALUE && GetHandleInformation(handle, &flags);
}

static int hConsole(HANDLE handle)
{
    DWORD mode;
    return GetConsoleMode(handle, &mode);
}

void ConsoleOutputBefore(void)
{
    HANDLE output = hConsoleGetHandle(kConsoleOutput);
    before.open = hOpen(output);
    before.console = before.open && hConsole(output);
}

ConsoleTaken ConsoleOutputAfter(void)
{
    HANDLE output = hConsoleGetHandle(kConsoleOutput);
    if (!before.open)
        return kOutputKept;
    // The process has no console any more: the handle may still be open, but
    // no console stands behind it.
    if (before.console && !hConsole(output) && !GetConsoleCP())
        return kOutputConsoleFreed;
    if (hOpen(output))
        return kOutputKept;
    HANDLE now = GetStdHandle(STD_OUTPUT_HANDLE);
    return now != output && hOpen(now) ? kOutputReplaced : kOutputClosed;
}
