// The region writer: standard output on a console, written cell by cell
// into a text region of the window's first height, which moves down with the
// window or scrolls inside itself (the arithmetic is io_region.h's).
#include "console_internal.h"
#include "io_region.h"

// The console window as this program last saw it: column 0 to the buffer's
// last column over the window's rows; all 0 when standard output is not a
// console. The view height is the window's height at the first output.
static SMALL_RECT console_window;
static int view_height;
static int window_measured;
// The most cells one call of WriteConsoleOutputA takes; a longer run is
// written in pieces.
enum { kRunCells = 128 };

// What a write starts from: the cursor, the attributes, the buffer's shape
// and the window. When the buffer cannot be read the write assumes the
// cursor at the region's top-left, an 80 x 25 buffer and attribute 7.
struct ConsoleState {
    ConsoleCell cursor;
    WORD attributes;
    ConsoleRegion region;
};

static BOOL hConsoleReadInfo(HANDLE output, CONSOLE_SCREEN_BUFFER_INFO *info)
{
    return GetConsoleScreenBufferInfo(output, info);
}

// Remembers the window as the console has it now.
static void hConsoleRememberWindow(HANDLE output)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    SMALL_RECT none = {0, 0, 0, 0};
    console_window = none;
    if (hConsoleReadInfo(output, &info)) {
        console_window.Top = info.srWindow.Top;
        console_window.Bottom = info.srWindow.Bottom;
        console_window.Right = (SHORT)(info.dwSize.X - 1);
    }
}

static ConsoleState hConsoleStartState(HANDLE output)
{
    ConsoleState state;
    CONSOLE_SCREEN_BUFFER_INFO info;
    SMALL_RECT window = console_window;
    if (hConsoleReadInfo(output, &info)) {
        window = info.srWindow;
        state.cursor.x = info.dwCursorPosition.X;
        state.cursor.y = info.dwCursorPosition.Y;
        state.attributes = info.wAttributes;
        state.region.width = info.dwSize.X;
        state.region.buffer_rows = info.dwSize.Y;
    } else {
        state.cursor.x = 0;
        state.cursor.y = window.Top;
        state.attributes = 7;
        state.region.width = 80;
        state.region.buffer_rows = 25;
    }
    state.region.top = window.Top;
    state.region.height = view_height;
    state.region.follows_window = window.Bottom - window.Top + 1 == view_height;
    return state;
}

// A failing write drops the run; the caller then leaves the cursor where it was.
// Returns 0 on success, otherwise the console's error.
static DWORD hConsolePutRun(HANDLE output, const char *bytes, int run, ConsoleCell at,
                           WORD attributes)
{
    CHAR_INFO cells[kRunCells];
    for (int i = 0; i < run; i++) {
        cells[i].Char.AsciiChar = bytes[i];
        cells[i].Attributes = attributes;
    }
    COORD size = {(SHORT)run, 1};
    COORD origin = {0, 0};
    SMALL_RECT target = {(SHORT)at.x, (SHORT)at.y, (SHORT)(at.x + run - 1), (SHORT)at.y};
    return WriteConsoleOutputA(output, cells, size, origin, &target) ? 0 : GetLastError();
}

// Rows from area_top + scroll move to area_top; the destination is never
// above the buffer's top, which the console rejects.
static void hConsoleScrollArea(HANDLE output, const ConsoleRoom &room, int width,
                               WORD attributes)
{
    SMALL_RECT source = {0, (SHORT)(room.area_top + room.scroll), (SHORT)(width - 1),
                         (SHORT)(room.area_top + room.area_rows - 1)};
    COORD destination = {0, (SHORT)room.area_top};
    CHAR_INFO fill;
    fill.Char.AsciiChar = ' ';
    fill.Attributes = attributes;
    ScrollConsoleScreenBufferA(output, &source, NULL, destination, &fill);
}

static void hConsoleBlankRow(HANDLE output, int row, int width, WORD attributes)
{
    COORD start = {0, (SHORT)row};
    DWORD done;
    FillConsoleOutputAttribute(output, attributes, (DWORD)width, start, &done);
    FillConsoleOutputCharacterA(output, ' ', (DWORD)width, start, &done);
}

static void hConsoleSetCursor(HANDLE output, ConsoleCell at)
{
    COORD position = {(SHORT)at.x, (SHORT)at.y};
    SetConsoleCursorPosition(output, position);
}

// The window follows the region; if the console refuses, the text is still
// where it belongs, so the result is dropped on purpose.
static void hConsoleSetWindow(HANDLE output, const ConsoleRegion &region)
{
    SMALL_RECT window = {0, (SHORT)region.top, (SHORT)(region.width - 1),
                         (SHORT)hRegionBottom(region)};
    SetConsoleWindowInfo(output, TRUE, &window);
}

static void hConsoleMakeRoom(HANDLE output, ConsoleState *state, int *moved)
{
    ConsoleRoom room = hRegionMakeRoom(state->region, hRegionRowsPast(state->region, state->cursor));
    if (room.kept > 0)
        hConsoleScrollArea(output, room, state->region.width, state->attributes);
    for (int row = 0; row < room.blank_rows; row++)
        hConsoleBlankRow(output, room.blank_top + row, state->region.width, state->attributes);
    if (room.move)
        *moved = 1;
    state->region = hRegionAfterRoom(state->region, room);
    state->cursor = hRegionCursorAfterRoom(state->cursor, room);
}

// Text goes to the console cell by cell at the cursor, in the current
// attributes; the region moves or scrolls once text would go below it, and
// at the end of the write, so that the cursor always stays inside it.
// Returns 0, or the error of the first run that could not be written.
DWORD hConsoleWriteRegion(HANDLE output, const char *bytes, int count)
{
    DWORD error = 0;
    ConsoleState state = hConsoleStartState(output);
    int moved = 0;
    int i = 0;
    while (i < count) {
        if (hRegionIsControl(bytes[i])) {
            state.cursor = hRegionAfterControl(state.cursor, bytes[i]);
            i++;
            continue;
        }
        hConsoleMakeRoom(output, &state, &moved);
        int run = hRegionRunLength(bytes + i, count - i, state.cursor, state.region.width,
                                   kRunCells);
        DWORD failed = hConsolePutRun(output, bytes + i, run, state.cursor, state.attributes);
        if (!failed)
            state.cursor = hRegionPastRun(state.cursor, run, state.region.width);
        else if (!error)
            error = failed;
        i += run;
    }
    hConsoleMakeRoom(output, &state, &moved);
    hConsoleSetCursor(output, state.cursor);
    if (moved)
        hConsoleSetWindow(output, state.region);
    hConsoleRememberWindow(output);
    return error;
}

// The first output measures the window: the region keeps its height.
void hConsoleMeasureWindow(HANDLE output)
{
    if (window_measured)
        return;
    window_measured = 1;
    hConsoleRememberWindow(output);
    view_height = console_window.Bottom - console_window.Top + 1;
}

// A console window of more than one column and more than one row means that
// standard output is a console; anything else takes the bytes as they are.
int hConsoleOutputIsConsole(void)
{
    return console_window.Left != console_window.Right &&
           console_window.Top != console_window.Bottom;
}
