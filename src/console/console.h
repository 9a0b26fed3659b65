// Console: numbers as lines on standard output, the wait for a key on the
// console input, and the answer to the console's close notifications; what
// the rest of the program calls. State is process-wide, created on first use
// and kept until the process ends.
#pragma once
#include <windows.h>

// Defined non-zero: the key wait polls every 50 ms instead of blocking.
#ifndef DLLCHECK_POLL_WAIT
#define DLLCHECK_POLL_WAIT 0
#endif

void PrintInt(int value);                       // "% d\r\n": a blank or a minus sign first
void PrintUInt(unsigned value);                 // "%u\r\n"
void PrintAddress(const void *address);         // unsigned decimal, pointer-wide

// Writes `count` bytes to standard output: on a console into the text
// region at the cursor, otherwise as they are.
void ConsolePrintBufferEx(const char *bytes, int count);

void ConsoleErrorLine(const char *text);        // one line of UTF-8 on standard error
DWORD ConsoleOutputError(void);                 // the first failed write's error; 0: none

// What a call of the library did to the handle that the lines go to:
// ConsoleOutputBefore notes its state, ConsoleOutputAfter tells what became
// of it since. A handle that was not open before is never taken.
enum ConsoleTaken {
    kOutputKept,            // still open (or it was not open before)
    kOutputClosed,          // closed
    kOutputReplaced,        // closed, and another handle set as standard output
    kOutputConsoleFreed,    // the console it wrote to was freed (FreeConsole)
};
void ConsoleOutputBefore(void);
ConsoleTaken ConsoleOutputAfter(void);

// -1: returns once a key has arrived (the only time the check passes); 0 or
// more: returns after about that many milliseconds at the latest.
void ConsoleSleep(int milliseconds);

// Drains and translates the pending console input; installs the control
// handler on its first call.
void ConsoleProcessEvents(void);

void ConsoleLoaderOff(void);                    // load no library (USER32) from now on
void ConsoleHeapOff(void);                      // allocate from no heap from now on
// A call that did not come back holds the main thread stopped, maybe inside
// a read of the console input: that read gets a record that is no key, so
// that the first key is the wait's.
void ConsoleFeedStoppedRead(void);
