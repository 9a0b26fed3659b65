// The key wait. The rules of which records give a key are walked without a
// console (io_keys); the same records then go through a real console: the
// program runs sharing this test's console and key records are written into
// the console input, and the draining, the control handler, the wait and the
// flag are driven in this process, against the same console.
//
// ControlHandler.InstalledAtTheFirstCheckRemovedAtExit needs the console
// layer as a fresh process has it (no check made yet): it runs in a child
// process of its own (RunInOwnProcess).
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "console/console_internal.h"
#include "console/io_keys.h"
#include "harness.h"

namespace {

// --- Key records -----------------------------------------------------------

typedef std::vector<INPUT_RECORD> Records;

Records Down(WORD vk, WORD scan, char ch, DWORD state)
{
    return {KeyRecord(true, vk, scan, ch, state)};
}

Records Up(WORD vk, WORD scan, char ch, DWORD state)
{
    return {KeyRecord(false, vk, scan, ch, state)};
}

Records Press(WORD vk, WORD scan, char ch, DWORD state)
{
    return {KeyRecord(true, vk, scan, ch, state), KeyRecord(false, vk, scan, ch, state)};
}

Records operator+(Records a, const Records &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Records Mouse()
{
    INPUT_RECORD record = {};
    record.EventType = MOUSE_EVENT;
    record.Event.MouseEvent.dwMousePosition = COORD{3, 2};
    record.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    return {record};
}

Records Focus()
{
    INPUT_RECORD record = {};
    record.EventType = FOCUS_EVENT;
    record.Event.FocusEvent.bSetFocus = TRUE;
    return {record};
}

Records Menu()
{
    INPUT_RECORD record = {};
    record.EventType = MENU_EVENT;
    record.Event.MenuEvent.dwCommandId = 0x100;
    return {record};
}

Records BufferSize()
{
    INPUT_RECORD record = {};
    record.EventType = WINDOW_BUFFER_SIZE_EVENT;
    record.Event.WindowBufferSizeEvent.dwSize = COORD{80, 25};
    return {record};
}

const DWORD kAlt = LEFT_ALT_PRESSED;

const Records kLetter = Press('X', 0x2D, 'x', 0);
const Records kAltDown = Down(VK_MENU, 0x38, 0, kAlt);
const Records kAltUp = Up(VK_MENU, 0x38, 0, 0);

// A keypad digit typed with Num Lock on while Alt is held: no character.
Records AltKeypad(int digit)
{
    static const WORD scan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    return Press(WORD(VK_NUMPAD0 + digit), scan[digit], 0, kAlt);
}

// The keyboard layout's character, as the program looks it up.
UINT LayoutCharacter(WORD vk)
{
    return MapVirtualKeyA(vk, MAPVK_VK_TO_CHAR);
}

// Waits until nothing is left in the console input: the reader took it.
bool Drained(HANDLE input)
{
    for (int i = 0; i < 500; ++i) {
        DWORD pending = 1;
        if (!GetNumberOfConsoleInputEvents(input, &pending))
            return false;
        if (pending == 0)
            return true;
        Sleep(10);
    }
    return false;
}

// --- The whole program, sharing the console ----------------------------------

// This process gets the Ctrl+C events it generates for the program as well;
// it notes them and carries on.
HANDLE ctrl_c_seen;

BOOL WINAPI TestCtrlHandler(DWORD type)
{
    if (type != CTRL_C_EVENT)
        return FALSE;
    SetEvent(ctrl_c_seen);
    return TRUE;
}

struct Step {
    Records records;
    bool ctrl_c;       // generate a Ctrl+C event instead
    bool ends;         // the program ends after this step
};

struct ProgramCase {
    const char *name;
    bool before_start;           // the first step's records are pending before the program starts
    std::vector<Step> steps;     // the program ends after the last step at the latest
    const char *fixture = "plain";   // the library beside the program
};

// Ctrl+C's status as Windows' own handling gives it, under Wine too (whose
// own handling gives 0, a status that would read as a pass).
const DWORD kCtrlCExit = 0xC000013A;

std::vector<ProgramCase> ProgramCases()
{
    return {
        {"letter", false, {{kLetter, false, true}}},
        {"Enter", false, {{Press(VK_RETURN, 0x1C, '\r', 0), false, true}}},
        {"Esc", false, {{Press(VK_ESCAPE, 0x01, 0x1B, 0), false, true}}},
        {"F1", false, {{Press(VK_F1, 0x3B, 0, 0), false, true}}},
        {"Up arrow", false, {{Press(VK_UP, 0x48, 0, ENHANCED_KEY), false, true}}},
        {"letter pressed before the program starts", true, {{kLetter, false, true}}},
        {"Shift alone", false, {{Press(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), false, false}}},
        {"Ctrl alone", false, {{Press(VK_CONTROL, 0x1D, 0, LEFT_CTRL_PRESSED), false, false}}},
        {"Alt alone", false, {{kAltDown + kAltUp, false, false}}},
        {"key-up of a letter", false, {{Up('X', 0x2D, 'x', 0), false, false}}},
        {"key-down with repeat count 0", false,
         {{{KeyRecord(true, 'X', 0x2D, 'x', 0, 0)}, false, false}}},
        {"mouse, focus, menu and buffer size records", false,
         {{Mouse() + Focus() + Menu() + BufferSize(), false, false}}},
        {"Alt + keypad 6, 7 ends on the release of Alt", false,
         {{kAltDown + AltKeypad(6) + AltKeypad(7), false, false}, {kAltUp, false, true}}},
        {"Ctrl+C", false,
         {{Press(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), false, false}, {{}, true, true}}},
        // The library's handler lies in the released library: the program's
        // answers first.
        {"Ctrl+C with a control handler that getB left registered", false,
         {{{}, true, true}}, "console_handler_left"},
    };
}

TEST(KeyWait, WhichRecordsEndTheProgram)
{
    HANDLE input = OpenConsoleInput();
    ASSERT_NE(input, INVALID_HANDLE_VALUE) << "needs a console: run it on a terminal";
    ctrl_c_seen = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_TRUE(SetConsoleCtrlHandler(TestCtrlHandler, TRUE));

    for (const ProgramCase &c : ProgramCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FlushConsoleInputBuffer(input));
        ResetEvent(ctrl_c_seen);
        size_t first = 0;
        if (c.before_start) {
            ASSERT_TRUE(InjectInput(input, c.steps[0].records));
            first = 1;
        }

        RunOptions options;
        options.shared_console = true;
        Started started = StartBeside(c.fixture, options);
        ASSERT_TRUE(started.process);
        // The seven lines come before the wait.
        std::string out = ReadThrough(started.out_read, '\n', 7);
        EXPECT_EQ(out.substr(0, 4), " 1\r\n");

        bool ended = false;
        if (c.before_start) {
            ended = WaitForSingleObject(started.process, 5000) == WAIT_OBJECT_0;
            EXPECT_EQ(ended, c.steps[0].ends) << "records pending at the start";
        }
        for (size_t i = first; i < c.steps.size() && !ended; ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            if (step.ctrl_c) {
                ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
                EXPECT_EQ(WaitForSingleObject(ctrl_c_seen, 5000), (DWORD)WAIT_OBJECT_0)
                    << "the event did not reach the console's processes";
            } else {
                ASSERT_TRUE(InjectInput(input, step.records));
            }
            if (step.ends) {
                ended = WaitForSingleObject(started.process, 5000) == WAIT_OBJECT_0;
                EXPECT_TRUE(ended) << "still waiting";
            } else {
                // The program took the records and went on waiting.
                EXPECT_TRUE(Drained(input)) << "the program did not read the input";
                EXPECT_EQ(WaitForSingleObject(started.process, 400), (DWORD)WAIT_TIMEOUT)
                    << "ended";
            }
        }
        if (!ended) {
            // A letter still ends the wait after whatever came before.
            ASSERT_TRUE(InjectInput(input, kLetter));
            EXPECT_EQ(WaitForSingleObject(started.process, 5000), (DWORD)WAIT_OBJECT_0)
                << "a letter did not end the wait";
        }
        RunResult run = FinishProgram(started, 5000);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.out, "") << "more than the seven lines";
        if (c.steps.back().ctrl_c)
            EXPECT_EQ(run.status, kCtrlCExit);
        else
            EXPECT_EQ(run.status, 0u);
    }
    SetConsoleCtrlHandler(TestCtrlHandler, FALSE);
    CloseHandle(ctrl_c_seen);
    CloseHandle(input);
}

// --- Translation -------------------------------------------------------------

const DWORD kShift = SHIFT_PRESSED, kCtrl = LEFT_CTRL_PRESSED;
const DWORD kStates[] = {0, kShift, kCtrl, kAlt};
const char *const kStateNames[] = {"plain", "Shift", "Ctrl", "Alt"};

struct TranslateCase {
    const char *name;
    char ch;
    WORD scan, vk;
    DWORD extra;         // added to every modifier state, e.g. ENHANCED_KEY
    bool key[4];         // a key under: no modifier, Shift, Ctrl, Alt
};

const bool kAll[4] = {true, true, true, true};
const bool kNone[4] = {false, false, false, false};

const TranslateCase kTranslations[] = {
    // A character is a key, whatever else the record says.
    {"letter", 'a', 0x1E, 'A', 0, {1, 1, 1, 1}},
    {"Ctrl+C as a key", 3, 0x2E, 'C', 0, {1, 1, 1, 1}},
    {"character above 127", (char)0xE9, 0x1A, VK_OEM_4, 0, {1, 1, 1, 1}},
    {"keypad slash with its character", '/', 0x35, VK_DIVIDE, ENHANCED_KEY, {1, 1, 1, 1}},
    {"keypad 7 with Num Lock on", '7', 0x47, VK_NUMPAD7, 0, {1, 1, 1, 1}},
    {"Right Alt with a character", '@', 0x10, 'Q', RIGHT_ALT_PRESSED, {1, 1, 1, 1}},
    // Enhanced keys without a character: the separate cursor and editing
    // keys, keypad Enter and slash are keys under every modifier; the
    // right-hand modifiers, Num Lock, Print Screen and the Windows keys are not.
    {"keypad Enter", 0, 0x1C, VK_RETURN, ENHANCED_KEY, {1, 1, 1, 1}},
    {"keypad slash", 0, 0x35, VK_DIVIDE, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Home", 0, 0x47, VK_HOME, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Up", 0, 0x48, VK_UP, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Page Up", 0, 0x49, VK_PRIOR, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Left", 0, 0x4B, VK_LEFT, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Right", 0, 0x4D, VK_RIGHT, ENHANCED_KEY, {1, 1, 1, 1}},
    {"End", 0, 0x4F, VK_END, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Down", 0, 0x50, VK_DOWN, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Page Down", 0, 0x51, VK_NEXT, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Insert", 0, 0x52, VK_INSERT, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Delete", 0, 0x53, VK_DELETE, ENHANCED_KEY, {1, 1, 1, 1}},
    {"Right Ctrl", 0, 0x1D, VK_CONTROL, ENHANCED_KEY, {0, 0, 0, 0}},
    {"Right Alt", 0, 0x38, VK_MENU, ENHANCED_KEY, {0, 0, 0, 0}},
    {"Num Lock", 0, 0x45, VK_NUMLOCK, ENHANCED_KEY, {0, 0, 0, 0}},
    {"Print Screen", 0, 0x37, VK_SNAPSHOT, ENHANCED_KEY, {0, 0, 0, 0}},
    {"left Windows key", 0, 0x5B, VK_LWIN, ENHANCED_KEY, {0, 0, 0, 0}},
    {"right Windows key", 0, 0x5C, VK_RWIN, ENHANCED_KEY, {0, 0, 0, 0}},
    {"application key", 0, 0x5D, VK_APPS, ENHANCED_KEY, {0, 0, 0, 0}},
    {"enhanced F1 scan code", 0, 0x3B, VK_F1, ENHANCED_KEY, {0, 0, 0, 0}},
    // Keys without a character that are not enhanced: F1-F12 under every
    // modifier, and the keypad with Num Lock off alone or with Ctrl (keypad 5
    // with Alt too).
    {"F1", 0, 0x3B, VK_F1, 0, {1, 1, 1, 1}},
    {"F2", 0, 0x3C, VK_F2, 0, {1, 1, 1, 1}},
    {"F3", 0, 0x3D, VK_F3, 0, {1, 1, 1, 1}},
    {"F4", 0, 0x3E, VK_F4, 0, {1, 1, 1, 1}},
    {"F5", 0, 0x3F, VK_F5, 0, {1, 1, 1, 1}},
    {"F6", 0, 0x40, VK_F6, 0, {1, 1, 1, 1}},
    {"F7", 0, 0x41, VK_F7, 0, {1, 1, 1, 1}},
    {"F8", 0, 0x42, VK_F8, 0, {1, 1, 1, 1}},
    {"F9", 0, 0x43, VK_F9, 0, {1, 1, 1, 1}},
    {"F10", 0, 0x44, VK_F10, 0, {1, 1, 1, 1}},
    {"F11", 0, 0x57, VK_F11, 0, {1, 1, 1, 1}},
    {"F12", 0, 0x58, VK_F12, 0, {1, 1, 1, 1}},
    {"keypad 7", 0, 0x47, VK_HOME, 0, {1, 0, 1, 0}},
    {"keypad 8", 0, 0x48, VK_UP, 0, {1, 0, 1, 0}},
    {"keypad 9", 0, 0x49, VK_PRIOR, 0, {1, 0, 1, 0}},
    {"keypad 4", 0, 0x4B, VK_LEFT, 0, {1, 0, 1, 0}},
    {"keypad 6", 0, 0x4D, VK_RIGHT, 0, {1, 0, 1, 0}},
    {"keypad 1", 0, 0x4F, VK_END, 0, {1, 0, 1, 0}},
    {"keypad 2", 0, 0x50, VK_DOWN, 0, {1, 0, 1, 0}},
    {"keypad 3", 0, 0x51, VK_NEXT, 0, {1, 0, 1, 0}},
    {"keypad 0", 0, 0x52, VK_INSERT, 0, {1, 0, 1, 0}},
    {"keypad decimal point", 0, 0x53, VK_DELETE, 0, {1, 0, 1, 0}},
    {"keypad 5", 0, 0x4C, VK_CLEAR, 0, {1, 0, 1, 1}},
    // A virtual key with a character gives no key without its character.
    {"keypad 7 with Num Lock on, no character", 0, 0x47, VK_NUMPAD7, 0, {0, 0, 0, 0}},
    {"keypad 5 with Num Lock on, no character", 0, 0x4C, VK_NUMPAD5, 0, {0, 0, 0, 0}},
    {"F1 scan code, letter key", 0, 0x3B, 'A', 0, {0, 0, 0, 0}},
    // Esc as Wine's terminal input gives it: without its character.
    {"Esc without its character", 0, 0x01, VK_ESCAPE, 0, {1, 1, 1, 1}},
    // Every other key without a character is no key: the modifiers and locks
    // alone, Pause, and scan codes past F12.
    {"Shift", 0, 0x2A, VK_SHIFT, 0, {0, 0, 0, 0}},
    {"right Shift", 0, 0x36, VK_SHIFT, 0, {0, 0, 0, 0}},
    {"Ctrl", 0, 0x1D, VK_CONTROL, 0, {0, 0, 0, 0}},
    {"Alt", 0, 0x38, VK_MENU, 0, {0, 0, 0, 0}},
    {"Caps Lock", 0, 0x3A, VK_CAPITAL, 0, {0, 0, 0, 0}},
    {"Num Lock, not enhanced", 0, 0x45, VK_NUMLOCK, 0, {0, 0, 0, 0}},
    {"Scroll Lock", 0, 0x46, VK_SCROLL, 0, {0, 0, 0, 0}},
    {"Pause", 0, 0x45, VK_PAUSE, 0, {0, 0, 0, 0}},
    {"Print Screen, not enhanced", 0, 0x54, VK_SNAPSHOT, 0, {0, 0, 0, 0}},
    {"scan code 0x59", 0, 0x59, VK_OEM_CLEAR, 0, {0, 0, 0, 0}},
    {"F13", 0, 0x64, VK_F13, 0, {0, 0, 0, 0}},
    {"F24", 0, 0x76, VK_F24, 0, {0, 0, 0, 0}},
    {"no scan code, no virtual key", 0, 0, 0, 0, {0, 0, 0, 0}},
};

TEST(Translate, EachKeyUnderEachModifier)
{
    for (const TranslateCase &c : kTranslations) {
        for (int column = 0; column < 4; ++column) {
            DWORD state = kStates[column] | c.extra;
            bool key = KeyTranslate(c.ch, c.scan, c.vk, state, LayoutCharacter) != 0;
            EXPECT_EQ(key, c.key[column]) << c.name << " with " << kStateNames[column];
        }
    }
}

// Several modifiers at once: Alt counts before Ctrl, Ctrl before Shift, and
// the right-hand keys and Num Lock's state change nothing.
TEST(Translate, ModifierPrecedence)
{
    const struct {
        const char *name;
        WORD scan, vk;
        DWORD state;
        bool key;
    } cases[] = {
        {"keypad 7, Ctrl+Shift: Ctrl", 0x47, VK_HOME, kCtrl | kShift, true},
        {"keypad 7, Alt+Ctrl: Alt", 0x47, VK_HOME, kAlt | kCtrl, false},
        {"keypad 7, Alt+Shift: Alt", 0x47, VK_HOME, kAlt | kShift, false},
        {"keypad 5, Alt+Shift: Alt", 0x4C, VK_CLEAR, kAlt | kShift, true},
        {"keypad 5, Alt+Ctrl+Shift: Alt", 0x4C, VK_CLEAR, kAlt | kCtrl | kShift, true},
        {"keypad 7, right Ctrl", 0x47, VK_HOME, RIGHT_CTRL_PRESSED, true},
        {"keypad 7, right Alt", 0x47, VK_HOME, RIGHT_ALT_PRESSED, false},
        {"keypad 5, right Alt", 0x4C, VK_CLEAR, RIGHT_ALT_PRESSED, true},
        {"keypad 7, Shift, Num Lock on", 0x47, VK_HOME, kShift | NUMLOCK_ON, false},
        {"keypad 7, Caps Lock on", 0x47, VK_HOME, CAPSLOCK_ON, true},
        {"F1, every modifier", 0x3B, VK_F1, kAlt | kCtrl | kShift, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KeyTranslate(0, c.scan, c.vk, c.state, LayoutCharacter) != 0, c.key) << c.name;
}

// --- Records that give a key: without a console, then drained from one -------

// Records fed in groups; after each group, whether it recorded a key.
struct KeyCase {
    const char *name;
    std::vector<std::pair<Records, bool>> groups;   // records, then: a key recorded
};

std::vector<KeyCase> KeyCases()
{
    const Records shift_down = Down(VK_SHIFT, 0x2A, 0, kAlt | kShift);
    const DWORD right_alt = RIGHT_ALT_PRESSED;
    // Longer runs than the drain reads at once: Alt + keypad 0 nine times,
    // then 6, 5 (23 records); a letter behind 20 mouse records.
    Records long_composition = kAltDown, letter_behind_mice;
    for (int i = 0; i < 9; ++i)
        long_composition = long_composition + AltKeypad(0);
    long_composition = long_composition + AltKeypad(6) + AltKeypad(5);
    for (int i = 0; i < 20; ++i)
        letter_behind_mice = letter_behind_mice + Mouse();
    letter_behind_mice = letter_behind_mice + kLetter;
    return {
        {"letter, then nothing", {{kLetter, true}, {{}, false}}},
        {"several keys at once are one change", {{kLetter + kLetter + kLetter, true}, {{}, false}}},
        {"Alt + keypad 6, 7, then Alt up",
         {{kAltDown + AltKeypad(6), false}, {AltKeypad(7), false}, {kAltUp, true}}},
        {"Alt + keypad 0 composes nothing", {{kAltDown + AltKeypad(0), false}, {kAltUp, false}}},
        {"Alt + keypad 2, 5, 6: its low byte is 0, still a key",
         {{kAltDown + AltKeypad(2) + AltKeypad(5) + AltKeypad(6), false}, {kAltUp, true}}},
        {"right Alt + keypad 6, 5, then right Alt up",
         {{Down(VK_MENU, 0x38, 0, right_alt | ENHANCED_KEY) +
               Press(VK_NUMPAD6, 0x4D, 0, right_alt) + Press(VK_NUMPAD5, 0x4C, 0, right_alt),
           false},
          {Up(VK_MENU, 0x38, 0, ENHANCED_KEY), true}}},
        {"Alt + keypad 6, then Shift: the number is recorded",
         {{kAltDown + AltKeypad(6), false}, {shift_down, true}}},
        {"Alt + keypad 6, then a letter: the letter, and the number is gone",
         {{kAltDown + AltKeypad(6), false},
          {Press('X', 0x2D, 'x', kAlt), true},
          {kAltUp, false}}},
        {"Alt + keypad 6, then F1: F1, and the number is gone",
         {{kAltDown + AltKeypad(6), false}, {Press(VK_F1, 0x3B, 0, kAlt), true}, {kAltUp, false}}},
        {"a keypad digit with its character while composing: a key, and the number at the end",
         {{kAltDown + Press(VK_NUMPAD6, 0x4D, '6', kAlt), true}, {kAltUp, true}}},
        {"key-up of a letter while Alt is held", {{kAltDown + Up('X', 0x2D, 0, kAlt), false}}},
        {"Ctrl + keypad 6 is no composition",
         {{Press(VK_NUMPAD6, 0x4D, 0, kCtrl), false}, {Up(VK_CONTROL, 0x1D, 0, 0), false}}},
        {"Alt + Shift + keypad 6 is no composition",
         {{kAltDown + Press(VK_NUMPAD6, 0x4D, 0, kAlt | kShift), false}, {kAltUp, false}}},
        {"repeat count 0 drops the digit",
         {{kAltDown + Records{KeyRecord(true, VK_NUMPAD6, 0x4D, 0, kAlt, 0)}, false},
          {kAltUp, false}}},
        {"repeat count 0 drops a letter", {{{KeyRecord(true, 'X', 0x2D, 'x', 0, 0)}, false}}},
        {"repeat count 2 is one key",
         {{{KeyRecord(true, 'X', 0x2D, 'x', 0, 2)}, true}, {{}, false}}},
        {"other records", {{Mouse() + Focus() + Menu() + BufferSize(), false}}},
        {"Alt + keypad 0 nine times, then 6, 5, then Alt up",
         {{long_composition, false}, {kAltUp, true}}},
        {"a letter behind 20 mouse records", {{letter_behind_mice, true}, {{}, false}}},
    };
}

// The rules alone: each case from no composition, records other than key
// records left out, as the drain leaves them out.
TEST(Compose, RecordsThatGiveAKey)
{
    for (const KeyCase &c : KeyCases()) {
        SCOPED_TRACE(c.name);
        KeyComposition composition = {};
        int n = 0;
        for (const auto &group : c.groups) {
            ++n;
            bool recorded = false;
            for (const INPUT_RECORD &record : group.first) {
                int code = -1;
                if (record.EventType == KEY_EVENT &&
                    KeyFromRecord(record.Event.KeyEvent, &composition, LayoutCharacter, &code)) {
                    recorded = true;
                    EXPECT_NE(code, -1) << "a key without its code";
                }
            }
            EXPECT_EQ(recorded, group.second) << "after group " << n;
        }
    }
}

// A composed character's code is the number's low byte.
TEST(Compose, TheCodeIsTheNumbersLowByte)
{
    const struct {
        std::vector<int> digits;
        int code;
    } cases[] = {{{6, 5}, 65}, {{2, 5, 6}, 0}, {{3, 2, 1}, 65}, {{0, 0, 9}, 9}};
    for (const auto &c : cases) {
        KeyComposition composition = {};
        int code = -1;
        Records records = kAltDown;
        for (int digit : c.digits)
            records = records + AltKeypad(digit);
        for (const INPUT_RECORD &record : records)
            EXPECT_FALSE(
                KeyFromRecord(record.Event.KeyEvent, &composition, LayoutCharacter, &code));
        ASSERT_TRUE(KeyFromRecord(kAltUp[0].Event.KeyEvent, &composition, LayoutCharacter, &code));
        EXPECT_EQ(code, c.code) << "from " << c.digits.size() << " digits";
        EXPECT_EQ(composition.number, 0u) << "the composition goes on";
    }
}

// The same records through the console input, drained by one check after
// each group.
TEST(Drain, RecordsThatGiveAKey)
{
    HANDLE input = OpenConsoleInput();
    ASSERT_NE(input, INVALID_HANDLE_VALUE) << "needs a console: run it on a terminal";
    DWORD mode;
    ASSERT_TRUE(GetConsoleMode(hConsoleGetHandle(kConsoleInput), &mode))
        << "standard input is not the console";
    for (const KeyCase &c : KeyCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FlushConsoleInputBuffer(input));
        hConsoleInputBufferChanged();   // forget what the last case left
        int n = 0;
        for (const auto &group : c.groups) {
            ++n;
            if (!group.first.empty()) {
                ASSERT_TRUE(InjectInput(input, group.first));
            }
            EXPECT_EQ(hConsoleInputBufferChanged(), group.second ? 1 : 0) << "after group " << n;
            DWORD pending = 1;
            GetNumberOfConsoleInputEvents(input, &pending);
            EXPECT_EQ(pending, 0u) << "left in the input after group " << n;
        }
        // Alt is never left held for the next case.
        InjectInput(input, kAltUp);
    }
    CloseHandle(input);
}

// --- Control handler ---------------------------------------------------------

TEST(ControlHandler, CloseLogoffAndShutdownAreAKey)
{
    ASSERT_TRUE(FlushConsoleInputBuffer(hConsoleGetHandle(kConsoleInput)));
    const struct {
        DWORD type;
        BOOL handled;
    } cases[] = {
        {CTRL_CLOSE_EVENT, TRUE},   {CTRL_LOGOFF_EVENT, TRUE},   {CTRL_SHUTDOWN_EVENT, TRUE},
        {3, FALSE},                 {4, FALSE},                  {7, FALSE},
    };
    EXPECT_EQ(hConsoleInputBufferChanged(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(hConsoleHandlerRoutine(c.type), c.handled);
        EXPECT_EQ(hConsoleInputBufferChanged(), c.handled ? 1 : 0);
        EXPECT_EQ(hConsoleInputBufferChanged(), 0) << "reported twice";
    }
}

// Ctrl+C and Ctrl+Break end the process in the handler itself, with
// Windows' status, and are never passed on. (Wine cannot generate Ctrl+Break;
// the whole program's Ctrl+C is in KeyWait.WhichRecordsEndTheProgram.)
void EndsTheProcess(DWORD type)
{
    hConsoleHandlerRoutine(type);
    ADD_FAILURE() << "the handler returned";
}
TEST(ControlHandler, CtrlCEndsTheProcess)
{
    if (!RunInOwnProcess(kCtrlCExit))
        EndsTheProcess(CTRL_C_EVENT);
}
TEST(ControlHandler, CtrlBreakEndsTheProcess)
{
    if (!RunInOwnProcess(kCtrlCExit))
        EndsTheProcess(CTRL_BREAK_EVENT);
}

TEST(ControlHandler, InstalledAtTheFirstCheckRemovedAtExit)
{
    if (RunInOwnProcess())
        return;
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, FALSE)) << "installed too early";
    EXPECT_NE(GetLastError(), 0xDEADBEEFu);

    // Before the first check the exit handler has nothing to remove, and
    // leaves a handler that is not its own installation alone.
    ASSERT_TRUE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, TRUE));
    hExitControlHandler();
    EXPECT_TRUE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, FALSE));

    hConsoleInputBufferChanged();
    EXPECT_TRUE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, FALSE)) << "not installed";
    ASSERT_TRUE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, TRUE));

    // Later checks do not install it again.
    hConsoleInputBufferChanged();
    hConsoleInputBufferChanged();
    hExitControlHandler();
    EXPECT_FALSE(SetConsoleCtrlHandler(hConsoleHandlerRoutine, FALSE)) << "still installed";
}

// --- The wait, in this process ------------------------------------------------

// Set once the wait of WaitReturns has returned.
volatile LONG wait_returned;

// Runs the wait with no limit on this thread. If it has not returned after a
// generous bound, a helper records a key to free it and the case fails.
bool WaitReturns(const std::function<void()> &meanwhile)
{
    InterlockedExchange(&wait_returned, 0);
    HANDLE done = CreateEventA(NULL, TRUE, FALSE, NULL);
    volatile LONG freed = 0;
    std::thread helper([&] {
        meanwhile();
        if (WaitForSingleObject(done, 10000) != WAIT_OBJECT_0) {
            InterlockedExchange(&freed, 1);
            hConsolePostKey('x');
        }
    });
    ConsoleSleep(-1);
    InterlockedExchange(&wait_returned, 1);
    SetEvent(done);
    helper.join();
    CloseHandle(done);
    return !freed;
}

TEST(Wait, EndsWithAKeyOrACloseNotification)
{
    HANDLE input = OpenConsoleInput();
    ASSERT_NE(input, INVALID_HANDLE_VALUE) << "needs a console: run it on a terminal";
    const Records shift = Press(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED);
    const struct {
        const char *name;
        Records pending;                  // in the input before the wait starts
        std::function<void()> meanwhile;  // on another thread, during the wait
    } cases[] = {
        {"a letter pending", kLetter, [] {}},
        {"a letter behind records that are no key", shift + Mouse() + kLetter, [] {}},
        {"a letter typed during the wait", shift,
         [&] {
             Drained(input);   // the wait has begun: it read the Shift
             InjectInput(input, kLetter);
         }},
        // The wait wakes for every record and reads it; records that give no
        // key leave it waiting.
        {"a letter after records that are no key, during the wait", shift,
         [&] {
             Drained(input);
             for (const Records &records : {Mouse(), Focus(), Menu(), shift}) {
                 InjectInput(input, records);
                 EXPECT_TRUE(Drained(input)) << "the wait did not read the records";
                 EXPECT_EQ(wait_returned, 0) << "the wait ended without a key";
             }
             InjectInput(input, kLetter);
         }},
        {"the console closes", shift,
         [&] {
             Drained(input);
             hConsoleHandlerRoutine(CTRL_CLOSE_EVENT);
         }},
        {"logoff", shift,
         [&] {
             Drained(input);
             hConsoleHandlerRoutine(CTRL_LOGOFF_EVENT);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FlushConsoleInputBuffer(input));
        while (hConsoleInputBufferChanged()) {
        }
        ASSERT_TRUE(InjectInput(input, c.pending));
        EXPECT_TRUE(WaitReturns(c.meanwhile)) << "the wait went on";
        DWORD pending = 1;
        GetNumberOfConsoleInputEvents(input, &pending);
        EXPECT_EQ(pending, 0u) << "records left in the input";
    }
    CloseHandle(input);
}

// --- The flag between two threads ---------------------------------------------

// A second thread records a key, as the control handler does, and waits until
// the main thread's checks have seen it. Every set must be seen, and seen once.
TEST(Flag, SetOnAnotherThreadIsSeenOnceAndNeverLost)
{
    const int kRounds = 10000;
    HANDLE seen = CreateEventA(NULL, FALSE, FALSE, NULL);
    volatile LONG posted = 0;
    volatile LONG stop = 0;
    std::thread poster([&] {
        for (int i = 0; i < kRounds && !stop; ++i) {
            // Alternate the handler's own way and a plain key.
            InterlockedIncrement(&posted);
            if (i & 1)
                hConsoleHandlerRoutine(CTRL_CLOSE_EVENT);
            else
                hConsolePostKey('x');
            WaitForSingleObject(seen, INFINITE);
        }
    });
    int lost_round = -1, twice_round = -1;
    for (int round = 0; round < kRounds; ++round) {
        // Poll until this round's set shows; give up after a bound that a
        // correct flag never comes near.
        bool found = false;
        DWORD start = GetTickCount();
        while (!found && GetTickCount() - start < 5000)
            found = hConsoleInputBufferChanged() != 0;
        if (!found) {
            lost_round = round;
            break;
        }
        if (posted != round + 1 || hConsoleInputBufferChanged() != 0) {
            twice_round = round;
            break;
        }
        SetEvent(seen);
    }
    stop = 1;
    SetEvent(seen);
    poster.join();
    CloseHandle(seen);
    EXPECT_EQ(lost_round, -1) << "a set was lost";
    EXPECT_EQ(twice_round, -1) << "a set was seen without a post, or twice";
}

}  // namespace
