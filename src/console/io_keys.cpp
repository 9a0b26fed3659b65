// Which key records give a key, as tables: one row per key and modifier,
// and the characters typed as Alt + keypad digits.
#include "io_keys.h"

#include <stddef.h>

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

// The highest scan code of a key in the tables; above it only a character
// gives a key.
enum { kLastTableScan = 0x58 };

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

int KeyTranslate(char ch, WORD scan, WORD vk, DWORD state, KeyCharacterProc character)
{
    if (ch)
        return (BYTE)ch;
    for (const auto &key : unsent_characters)
        if (key.vk == vk)
            return key.ch;
    if (state & ENHANCED_KEY)
        return hExtendedCode(enhanced_keys, scan, state);
    // A virtual key that has a character gives its key only with the
    // character: a record without it (keypad digits while Alt composes)
    // is no key.
    if (scan > kLastTableScan || character(vk))
        return 0;
    return hExtendedCode(extended_keys, scan, state);
}

static int hKeypadDigit(WORD vk)
{
    return vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9 ? vk - VK_NUMPAD0 : -1;
}

// The composed number, if any, as a key; the composition starts afresh.
static int hFinishComposition(KeyComposition *composition, int *code)
{
    unsigned number = composition->number;
    composition->number = 0;
    if (!number)
        return 0;
    *code = (int)(number & 0xFF);
    return 1;
}

// The release of Alt (any key-up without Alt held alone) ends a composition;
// a keypad digit with Alt alone adds a digit; any other press that gives a
// key drops the number, and one that gives none ends the composition unless
// Alt is still held alone.
int KeyFromRecord(const KEY_EVENT_RECORD &key, KeyComposition *composition,
                  KeyCharacterProc character, int *code)
{
    DWORD state = key.dwControlKeyState;
    if (!key.bKeyDown)
        return hAltAlone(state) ? 0 : hFinishComposition(composition, code);
    if (key.wRepeatCount == 0)
        return 0;

    int translated = KeyTranslate(key.uChar.AsciiChar, key.wVirtualScanCode,
                                  key.wVirtualKeyCode, state, character);
    int digit = hKeypadDigit(key.wVirtualKeyCode);
    if (digit >= 0 && hAltAlone(state)) {
        composition->number = composition->number * 10 + (unsigned)digit;
    } else if (translated) {
        composition->number = 0;
    } else {
        return hAltAlone(state) ? 0 : hFinishComposition(composition, code);
    }
    if (!translated)
        return 0;
    *code = translated;
    return 1;
}
