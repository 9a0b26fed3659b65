// The standard handles, fetched once, with the console input set to turn
// Ctrl+C into a control notification.
#include "console_internal.h"

static HANDLE handles[3];
static int handles_fetched;

// With processed input the system turns Ctrl+C into a control notification
// instead of a key record. The previous mode is left as it is at exit.
static void hConsoleEnableProcessedInput(HANDLE input)
{
    DWORD mode;
    if (input && GetConsoleMode(input, &mode))
        SetConsoleMode(input, mode | ENABLE_PROCESSED_INPUT);
}

HANDLE hConsoleGetHandle(int which)
{
    if (!handles_fetched) {
        handles_fetched = 1;
        handles[kConsoleInput] = GetStdHandle(STD_INPUT_HANDLE);
        handles[kConsoleOutput] = GetStdHandle(STD_OUTPUT_HANDLE);
        handles[kConsoleError] = GetStdHandle(STD_ERROR_HANDLE);
        hConsoleEnableProcessedInput(handles[kConsoleInput]);
    }
    return handles[which];
}
