// Shared by the console's own files (and its tests): the handles, the byte
// writer, the key flag and the control handler. The rest of the program
// calls console.h only.
#pragma once
#include "console.h"

// hConsoleGetHandle's selectors.
enum { kConsoleInput, kConsoleOutput, kConsoleError };

// The standard handle `which`; all three are fetched on the first call and
// kept, and the input gets ENABLE_PROCESSED_INPUT then.
HANDLE hConsoleGetHandle(int which);

// Writes every byte with WriteFile. Returns 0, or the error of the write
// that failed (ERROR_INVALID_HANDLE for a null or invalid handle,
// ERROR_WRITE_FAULT for a write that took nothing without an error).
DWORD hConsoleWriteBytes(HANDLE handle, const char *bytes, int count);

// The region writer (io_region.cpp). The first output measures the window,
// whose height the text region keeps; a window of more than one column and
// row means standard output is a console, written with hConsoleWriteRegion
// (0, or the error of the first run that could not be written).
void  hConsoleMeasureWindow(HANDLE output);
int   hConsoleOutputIsConsole(void);
DWORD hConsoleWriteRegion(HANDLE output, const char *bytes, int count);

// Drains the input (ConsoleProcessEvents), then reads and clears the flag
// that a key was recorded.
int hConsoleInputBufferChanged(void);

// Blocks until the console input holds a record or a key was recorded on
// another thread. Returns 1 when woken so; 0 when it cannot block (input that
// is not a console, a failed wait), and the caller polls.
int hConsoleWaitInput(void);

// Records a key: sets the flag and wakes the wait. The code (a character, or
// 255 and a key number in the high byte) is handed over as the key rules make
// it, though nothing in the program reads it back.
void hConsolePostKey(int code);

BOOL WINAPI hConsoleHandlerRoutine(DWORD type);   // given to SetConsoleCtrlHandler
void hExitControlHandler(void);                   // registered with atexit: removes it

// The extended code of the close-window key, Alt+F4.
enum { kConsoleCloseKey = 0x6BFF };

// The exit status after Ctrl+C or Ctrl+Break (STATUS_CONTROL_C_EXIT).
static const DWORD kConsoleControlCExit = 0xC000013A;
