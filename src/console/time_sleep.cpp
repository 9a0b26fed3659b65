// The wait for a key, or for a time: checks and waits on the console input
// until a key was recorded or the time is up.
#include "console_internal.h"

// Checks the console input at once. A negative time has no limit: between
// checks the wait blocks until the input holds a record or a key was recorded
// (hConsoleWaitInput), and polls every 50 ms where it cannot block. A time of
// 0 or more polls every 50 ms and gives up after about that many
// milliseconds. The count is unsigned: a signed count would overflow after
// about 25 days.
void ConsoleSleep(int milliseconds)
{
    for (unsigned waited = 0;; waited += 50) {
        if (hConsoleInputBufferChanged())
            return;
        if (milliseconds >= 0) {
            if (waited >= (unsigned)milliseconds)
                return;
            Sleep(50);
        } else if (!hConsoleWaitInput()) {
            Sleep(50);
        }
    }
}
