#include "console.h"

#include <stdlib.h>

// Set by any thread that records a key, read and cleared by the wait with one
// exchange, so a set from the control-handler thread is never lost.
static volatile LONG key_buffer_changed;
static int key_scratch_pad;          // number being typed with Alt + keypad
static int control_handler_inited;

// ---------------------------------------------------------------------------
// Key translation. A press gives its character, or an extended code: 255 in
// the low byte and the classic PC key number in the high byte. Nothing reads
// the codes back; only whether a press gives one matters to the wait.

enum { kPlain, kShift, kCtrl, kAlt, kColumns };

struct ExtendedKey {
    BYTE scan;
    BYTE number[kColumns];   // key number under each modifier; 0: no key
};

// Keys without a character that are not enhanced: the function keys and the
// keypad with Num Lock off.
static const ExtendedKey extended_keys[] = {
    {0x3B, {0x3B, 0x54, 0x5E, 0x68}},   // F1
    {0x3C, {0x3C, 0x55, 0x5F, 0x69}},   // F2
    {0x3D, {0x3D, 0x56, 0x60, 0x6A}},   // F3
    {0x3E, {0x3E, 0x57, 0x61, 0x6B}},   // F4; Alt+F4 is the close key
    {0x3F, {0x3F, 0x58, 0x62, 0x6C}},   // F5
    {0x40, {0x40, 0x59, 0x63, 0x6D}},   // F6
    {0x41, {0x41, 0x5A, 0x64, 0x6E}},   // F7
    {0x42, {0x42, 0x5B, 0x65, 0x6F}},   // F8
    {0x43, {0x43, 0x5C, 0x66, 0x70}},   // F9
    {0x44, {0x44, 0x5D, 0x67, 0x71}},   // F10
    {0x57, {0x85, 0x87, 0x89, 0x8B}},   // F11
    {0x58, {0x86, 0x88, 0x8A, 0x8C}},   // F12
    {0x47, {0x47, 0,    0x77, 0   }},   // keypad 7 / Home
    {0x48, {0x48, 0,    0x8D, 0   }},   // keypad 8 / Up
    {0x49, {0x49, 0,    0x84, 0   }},   // keypad 9 / Page Up
    {0x4B, {0x4B, 0,    0x73, 0   }},   // keypad 4 / Left
    {0x4C, {0x4C, 0,    0x8F, 0x9C}},   // keypad 5
    {0x4D, {0x4D, 0,    0x74, 0   }},   // keypad 6 / Right
    {0x4F, {0x4F, 0,    0x75, 0   }},   // keypad 1 / End
    {0x50, {0x50, 0,    0x91, 0   }},   // keypad 2 / Down
    {0x51, {0x51, 0,    0x76, 0   }},   // keypad 3 / Page Down
    {0x52, {0x52, 0,    0x92, 0   }},   // keypad 0 / Insert
    {0x53, {0x53, 0,    0x93, 0   }},   // keypad decimal point / Delete
};

// Enhanced keys without a character: a key in every modifier state.
static const ExtendedKey enhanced_keys[] = {
    {0x1C, {0x1C, 0x1C, 0x1C, 0xA6}},   // keypad Enter
    {0x35, {0x35, 0x35, 0x95, 0xA4}},   // keypad slash
    {0x47, {0x47, 0x47, 0x77, 0x97}},   // Home
    {0x48, {0x48, 0x48, 0x8D, 0x98}},   // Up
    {0x49, {0x49, 0x49, 0x84, 0x99}},   // Page Up
    {0x4B, {0x4B, 0x4B, 0x73, 0x9B}},   // Left
    {0x4D, {0x4D, 0x4D, 0x74, 0x9D}},   // Right
    {0x4F, {0x4F, 0x4F, 0x75, 0x9F}},   // End
    {0x50, {0x50, 0x50, 0x91, 0xA0}},   // Down
    {0x51, {0x51, 0x51, 0x76, 0xA1}},   // Page Down
    {0x52, {0x52, 0x52, 0x92, 0xA2}},   // Insert
    {0x53, {0x53, 0x53, 0x93, 0xA3}},   // Delete
};

static int hModifierColumn(DWORD state)
{
    if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED))   return kAlt;
    if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) return kCtrl;
    if (state & SHIFT_PRESSED)                            return kShift;
    return kPlain;
}

static int hAltAlone(DWORD state)
{
    return (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) &&
           !(state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED | SHIFT_PRESSED));
}

template <size_t N>
static int hExtendedCode(const ExtendedKey (&table)[N], WORD scan, DWORD state)
{
    for (const ExtendedKey &key : table)
        if (key.scan == scan) {
            int number = key.number[hModifierColumn(state)];
            return number ? 0xFF | number << 8 : 0;
        }
    return 0;
}

// Keys whose character a console may leave out of the record: Wine's
// terminal input gives Esc without its 0x1B. Windows always sends it.
static const struct {
    WORD vk;
    BYTE ch;
} unsent_characters[] = {
    {VK_ESCAPE, 0x1B},
};

// MapVirtualKeyA is USER32's, and under Wine loading USER32 costs a run more
// than the whole check: it is loaded on the first key that needs it. USER32
// is one of the system's known DLLs, always taken from the system directory.
typedef UINT(WINAPI *MapVirtualKeyProc)(UINT code, UINT type);

static UINT hKeyCharacter(WORD vk)
{
    static MapVirtualKeyProc map_virtual_key;
    static int looked_up;
    if (!looked_up) {
        looked_up = 1;
        HMODULE user32 = LoadLibraryA("user32.dll");
        if (user32)
            map_virtual_key = (MapVirtualKeyProc)(void *)GetProcAddress(user32, "MapVirtualKeyA");
    }
    return map_virtual_key ? map_virtual_key(vk, MAPVK_VK_TO_CHAR) : 0;
}

int hConsoleTranslateKey(char ch, WORD scan, WORD vk, DWORD state)
{
    if (ch)
        return (BYTE)ch;
    for (const auto &key : unsent_characters)
        if (key.vk == vk)
            return key.ch;
    if (state & ENHANCED_KEY)
        return hExtendedCode(enhanced_keys, scan, state);
    if (scan > 0x58 || hKeyCharacter(vk))
        return 0;
    return hExtendedCode(extended_keys, scan, state);
}

// ---------------------------------------------------------------------------
// Recording keys

void hConsolePostKey(int code)
{
    (void)code;
    InterlockedExchange(&key_buffer_changed, 1);
}

static void hFlushScratchPad(void)
{
    if (key_scratch_pad) {
        hConsolePostKey(key_scratch_pad & 0xFF);
        key_scratch_pad = 0;
    }
}

static void hConsoleKeyRecord(const KEY_EVENT_RECORD &key)
{
    if (!key.bKeyDown) {
        if (!hAltAlone(key.dwControlKeyState))
            hFlushScratchPad();
        return;
    }
    if (key.wRepeatCount == 0)
        return;

    int code = hConsoleTranslateKey(key.uChar.AsciiChar, key.wVirtualScanCode,
                                    key.wVirtualKeyCode, key.dwControlKeyState);
    if (key.wVirtualKeyCode >= VK_NUMPAD0 && key.wVirtualKeyCode <= VK_NUMPAD9 &&
        hAltAlone(key.dwControlKeyState)) {
        key_scratch_pad = key_scratch_pad * 10 + (key.wVirtualKeyCode - VK_NUMPAD0);
        if (code)
            hConsolePostKey(code);
    } else if (code) {
        key_scratch_pad = 0;
        hConsolePostKey(code);
    } else if (!hAltAlone(key.dwControlKeyState)) {
        hFlushScratchPad();
    }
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
        atexit(hExitControlHandler);
        SetConsoleCtrlHandler(hConsoleHandlerRoutine, TRUE);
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

    INPUT_RECORD record;
    DWORD count;
    while (PeekConsoleInputA(input, &record, 1, &count) && count == 1) {
        if (!ReadConsoleInputA(input, &record, 1, &count) || count != 1)
            return;
        if (record.EventType == KEY_EVENT)
            hConsoleKeyRecord(record.Event.KeyEvent);
    }
}

int hConsoleInputBufferChanged(void)
{
    ConsoleProcessEvents();
    return InterlockedExchange(&key_buffer_changed, 0);
}

// Closing the console window, logging off or shutting down ends the wait as
// if Alt+F4 had been pressed. Ctrl+C and Ctrl+Break are left to the system,
// which ends the process.
BOOL WINAPI hConsoleHandlerRoutine(DWORD type)
{
    switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        hConsolePostKey(kConsoleCloseKey);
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
