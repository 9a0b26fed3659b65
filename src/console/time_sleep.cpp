#include "console.h"

// Polls the console input at once and then every 50 ms. A negative time has
// no limit; otherwise the wait gives up after about that many milliseconds.
void ConsoleSleep(int milliseconds)
{
    for (int waited = 0;; waited += 50) {
        if (hConsoleInputBufferChanged())
            return;
        if (milliseconds >= 0 && waited >= milliseconds)
            return;
        Sleep(50);
    }
}
