// Console: numbers as lines on standard output, the wait for a key on the
// console input, and the answer to the console's close notifications.
// State is process-wide, created on first use and kept until the process ends.
#pragma once
#include <windows.h>

// Defined non-zero: the key wait polls every 50 ms instead of blocking.
#ifndef DLLCHECK_POLL_WAIT
#define DLLCHECK_POLL_WAIT 0
#endif

// Operations
void PrintInt(int value);                       // "% d\r\n"
void PrintUInt(unsigned value);                 // "%u\r\n"
void PrintAddress(const void *address);         // unsigned decimal, pointer-wide
void ConsolePrintBufferEx(const char *bytes, int count);
void ConsoleErrorLine(const char *text);        // one line of UTF-8 on standard error
DWORD ConsoleOutputError(void);                 // the first failed write's error; 0: none
void ConsoleSleep(int milliseconds);            // -1: until a key has arrived
void ConsoleProcessEvents(void);
void ConsoleLoaderOff(void);                   // load no library (USER32) from now on

// Internals, shared by the console files
enum { kConsoleInput, kConsoleOutput, kConsoleError };
HANDLE hConsoleGetHandle(int which);
DWORD  hConsoleWriteBytes(HANDLE handle, const char *bytes, int count);   // 0 or an error
int    hConsoleInputBufferChanged(void);
int    hConsoleWaitInput(void);   // 1: woken by input or a key; 0: cannot block, poll
void   hConsolePostKey(int code);
BOOL WINAPI hConsoleHandlerRoutine(DWORD type);
void   hExitControlHandler(void);

// The extended code of the close-window key, Alt+F4.
enum { kConsoleCloseKey = 0x6BFF };
