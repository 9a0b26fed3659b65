// Which key records give a key: the translation of one press, and characters
// typed as Alt + keypad digits. Records in, "a key was recorded" out; no
// console calls. The one lookup of the system's keyboard layout (the
// character of a virtual key) comes in as a function, so that the rules can
// be walked without a console.
#pragma once
#include <windows.h>

// The character the keyboard layout gives a virtual key; 0: none.
typedef UINT (*KeyCharacterProc)(WORD vk);

// A press gives its character, or an extended code: 255 in the low byte and
// the classic PC key number in the high byte. Returns 0 when the press gives
// no key. Nothing reads the codes back; only whether a press gives one
// matters to the wait.
int KeyTranslate(char ch, WORD scan, WORD vk, DWORD state, KeyCharacterProc character);

// The number being typed with Alt + keypad digits; 0: none. Kept by the
// caller from one record to the next.
struct KeyComposition {
    unsigned number;    // unsigned: a long run of digits wraps instead of overflowing
};

// What one key record comes to. Returns 1 when it records a key, with the
// key's code in *code (a composed character gives the number's low byte,
// which may be 0); returns 0 when it records none.
int KeyFromRecord(const KEY_EVENT_RECORD &key, KeyComposition *composition,
                  KeyCharacterProc character, int *code);
