#include "console.h"

// Polls the console input at once and then every 50 ms. A negative time has
// no limit; otherwise the wait gives up after about that many milliseconds.
// The count is unsigned: without a limit it goes on growing, and a signed
// count would overflow after about 25 days.
void ConsoleSleep(int milliseconds)
{
    for (unsigned waited = 0;; waited += 50) {
        if (hConsoleInputBufferChanged())
            return;
        if (milliseconds >= 0 && waited >= (unsigned)milliseconds)
            return;
        Sleep(50);
    }
}
