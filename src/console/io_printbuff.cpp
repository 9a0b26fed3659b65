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
