#include "console.h"

#include <string.h>

// The console window as this program last saw it: column 0 to the buffer's
// last column over the window's rows; all 0 when standard output is not a
// console. The view height is the window's height at the first output.
static SMALL_RECT console_window;
static int view_height;
static int window_taken;

static void hConsoleTakeWindow(HANDLE output)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    SMALL_RECT none = {0, 0, 0, 0};
    console_window = none;
    if (GetConsoleScreenBufferInfo(output, &info)) {
        console_window.Top = info.srWindow.Top;
        console_window.Bottom = info.srWindow.Bottom;
        console_window.Right = (SHORT)(info.dwSize.X - 1);
    }
}

// A write that fails, or that succeeds without taking a byte, drops the rest:
// repeating it with the same remainder would never end.
void hConsoleWriteBytes(HANDLE handle, const char *bytes, int count)
{
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, (DWORD)count, &written, NULL) || written == 0)
            return;
        bytes += written;
        count -= (int)written;
    }
}

void ConsolePrintBufferEx(const char *bytes, int count)
{
    HANDLE output = hConsoleGetHandle(kConsoleOutput);
    if (!window_taken) {
        window_taken = 1;
        hConsoleTakeWindow(output);
        view_height = console_window.Bottom - console_window.Top + 1;
    }
    if (count <= 0)
        return;
    hConsoleWriteBytes(output, bytes, count);
}

void ConsoleErrorLine(const char *text)
{
    HANDLE error = hConsoleGetHandle(kConsoleError);
    hConsoleWriteBytes(error, text, (int)strlen(text));
    hConsoleWriteBytes(error, "\r\n", 2);
}
