// Draining the input: console records translated into keys (the rules are
// io_keys.cpp's), a pipe or file read for its first byte or its end, the
// blocking wait on the input, and the control handler.
#include "console_internal.h"
#include "io_keys.h"

#include <stdlib.h>
#include <string.h>

// Set by any thread that records a key, read and cleared by the wait with one
// exchange, so a set from the control-handler thread is never lost.
static volatile LONG key_buffer_changed;
static KeyComposition key_composition;   // a number being typed with Alt + keypad
static int control_handler_inited;

// Set, after the flag, whenever a key is recorded; it only wakes the blocking
// wait, which then reads the flag. Auto-reset: a set that the wait did not
// need wakes it once more for nothing.
static HANDLE volatile key_recorded;

// The wait polls from now on: the console input could not be read to its
// end (a wait on it would return at once for ever), or a wait failed.
static int wait_polls;

// The keyboard layout's character of a virtual key. MapVirtualKeyA is
// USER32's, and under Wine loading USER32 takes longer than the whole check
// without it, so it is loaded only on the first key record that needs it.
// USER32 is one of the system's known DLLs, always taken from the system
// directory.
typedef UINT(WINAPI *MapVirtualKeyProc)(UINT code, UINT type);
static MapVirtualKeyProc map_virtual_key;
static int key_layout_looked_up;

// After the system loader faulted no library is loaded any more: keys are
// then told without the layout's characters, by the key tables alone.
void ConsoleLoaderOff(void)
{
    key_layout_looked_up = 1;
}

// A heap of the process is damaged: the wait takes nothing from a heap. The
// system keeps a control handler's record on the process heap, msvcrt an
// exit handler on its own: neither is set, Ctrl+C and the console's close
// end the process by the system's default, and the process ends without
// exit.
static int heap_off;
void ConsoleHeapOff(void)
{
    heap_off = 1;
}

static UINT hKeyCharacter(WORD vk)
{
    if (!key_layout_looked_up) {
        key_layout_looked_up = 1;
        HMODULE user32 = LoadLibraryA("user32.dll");
        if (user32)
            map_virtual_key = (MapVirtualKeyProc)(void *)GetProcAddress(user32, "MapVirtualKeyA");
    }
    return map_virtual_key ? map_virtual_key(vk, MAPVK_VK_TO_CHAR) : 0;
}

// A read of the console input that the library's call left blocked on the
// stopped main thread would take the next records, the wait's key among
// them. The guard cancels it; Wine 8's console does not cancel a read that
// it holds (CancelSynchronousIo and CancelIoEx succeed, and the read takes
// the next record all the same). So it gets one record that gives no key, a
// focus record, and its thread, stopped, reads no more. Where the read was
// cancelled, or there was none, the record stays, and the wait drops it as
// it drops every record that is not a key. A read of a line (ReadConsoleA)
// is not ended by it.
void ConsoleFeedStoppedRead(void)
{
    HANDLE input = hConsoleGetHandle(kConsoleInput);
    INPUT_RECORD record;
    memset(&record, 0, sizeof record);
    record.EventType = FOCUS_EVENT;
    DWORD written;
    WriteConsoleInputA(input, &record, 1, &written);   // fails on input that is not a console
}

// ---------------------------------------------------------------------------
// Recording keys

void hConsolePostKey(int code)
{
    (void)code;
    InterlockedExchange(&key_buffer_changed, 1);
    if (key_recorded)
        SetEvent(key_recorded);
}

// ---------------------------------------------------------------------------
// Standard input that is not a console. A file, a device, or no input at all
// ends the wait at once, so scripts never hang. A pipe ends it with its first
// byte, which is consumed, or with its end.

enum { kInputUnknown, kInputConsole, kInputPipe, kInputEnded };
static int input_kind;

static int hConsoleInputKind(HANDLE input)
{
    DWORD mode;
    if (!input || input == INVALID_HANDLE_VALUE)
        return kInputEnded;
    if (GetConsoleMode(input, &mode))
        return kInputConsole;
    return GetFileType(input) == FILE_TYPE_PIPE ? kInputPipe : kInputEnded;
}

// No more input will come: the wait ends now and at every later check.
static void hInputEnds(void)
{
    input_kind = kInputEnded;
    hConsolePostKey(kConsoleCloseKey);
}

// A blocking read of one byte: ends with a byte or with the pipe's end.
static void hReadPipeByte(HANDLE input)
{
    BYTE byte;
    DWORD got = 0;
    if (ReadFile(input, &byte, 1, &got, NULL) && got == 1) {
        input_kind = kInputEnded;
        hConsolePostKey(byte);
    } else {
        hInputEnds();
    }
}

static void hConsoleProcessPipe(HANDLE input)
{
    DWORD available = 0;
    if (PeekNamedPipe(input, NULL, 0, NULL, &available, NULL)) {
        if (available)
            hReadPipeByte(input);
        return;
    }
    // Wine cannot peek into a pipe of the host (ERROR_NOT_SUPPORTED); there
    // the read itself has to wait.
    if (GetLastError() == ERROR_NOT_SUPPORTED)
        hReadPipeByte(input);
    else
        hInputEnds();
}

// ---------------------------------------------------------------------------

void ConsoleProcessEvents(void)
{
    if (!control_handler_inited) {
        control_handler_inited = 1;
        key_recorded = CreateEventA(NULL, FALSE, FALSE, NULL);   // before the handler sets it
        if (!heap_off) {
            atexit(hExitControlHandler);
            SetConsoleCtrlHandler(hConsoleHandlerRoutine, TRUE);
        }
    }

    HANDLE input = hConsoleGetHandle(kConsoleInput);
    if (input_kind == kInputUnknown)
        input_kind = hConsoleInputKind(input);
    if (input_kind == kInputEnded) {
        hInputEnds();
        return;
    }
    if (input_kind == kInputPipe) {
        hConsoleProcessPipe(input);
        return;
    }

    // Every record is read, whatever its kind: the blocking wait wakes for
    // any record in the input, and one left there would wake it at once again.
    // The input is signalled while it holds a record, so a wait of 0 tells
    // whether a read would block; the read takes all there are, up to 16.
    // Under Wine each console call is a round trip through the console's own
    // process, about a quarter of a millisecond; the wait asks the server alone.
    INPUT_RECORD records[16];
    DWORD count;
    for (;;) {
        DWORD pending = WaitForSingleObject(input, 0);
        if (pending == WAIT_TIMEOUT)
            return;
        if (pending != WAIT_OBJECT_0 || !ReadConsoleInputA(input, records, 16, &count) || !count) {
            wait_polls = 1;
            return;
        }
        for (DWORD i = 0; i < count; i++) {
            int code;
            if (records[i].EventType == KEY_EVENT &&
                KeyFromRecord(records[i].Event.KeyEvent, &key_composition, hKeyCharacter, &code))
                hConsolePostKey(code);
        }
    }
}

// The wait blocks until the console input holds a record or a key was
// recorded on another thread (the control handler's). Where it cannot (input
// that is not a console, no event, input that could not be read, a failed
// wait) it returns 0 and the caller polls; DLLCHECK_POLL_WAIT builds the
// program with the poll alone.
int hConsoleWaitInput(void)
{
#if DLLCHECK_POLL_WAIT
    return 0;
#else
    if (input_kind != kInputConsole || !key_recorded || wait_polls)
        return 0;
    HANDLE objects[2] = {hConsoleGetHandle(kConsoleInput), key_recorded};
    DWORD woken = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1)
        return 1;
    wait_polls = 1;
    return 0;
#endif
}

int hConsoleInputBufferChanged(void)
{
    ConsoleProcessEvents();
    return InterlockedExchange(&key_buffer_changed, 0);
}

// Closing the console window, logging off or shutting down ends the wait as
// if Alt+F4 had been pressed; recording the key also wakes a blocked wait.
// Ctrl+C and Ctrl+Break end the process at once, with the status that
// Windows' own handling gives them. The system calls the handlers
// last-registered first, down to its own, as long as each returns FALSE:
// this one is installed at the wait, after the library's last release, so
// it is the first, and a handler that the library registered and left
// behind lies in its released range, where a call faults. So it answers
// them itself instead of passing them on; TerminateProcess runs none of
// the callbacks that a released library may have left either.
BOOL WINAPI hConsoleHandlerRoutine(DWORD type)
{
    switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        hConsolePostKey(kConsoleCloseKey);
        return TRUE;
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        TerminateProcess(GetCurrentProcess(), kConsoleControlCExit);
        return TRUE;
    default:
        return FALSE;
    }
}

void hExitControlHandler(void)
{
    if (control_handler_inited)
        SetConsoleCtrlHandler(hConsoleHandlerRoutine, FALSE);
}
