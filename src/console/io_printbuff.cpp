#include "console.h"
#include "io_region.h"

#include <string.h>

// The console window as this program last saw it: column 0 to the buffer's
// last column over the window's rows; all 0 when standard output is not a
// console. The view height is the window's height at the first output.
static SMALL_RECT console_window;
static int view_height;
static int window_measured;

// The error of the first write of standard output that failed; 0: none.
static DWORD output_error;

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
static DWORD hConsoleWriteRegion(HANDLE output, const char *bytes, int count)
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

// A write that fails, or that succeeds without taking a byte, drops the rest:
// repeating it with the same remainder would never end. Returns 0 when every
// byte was taken; otherwise the write's error, ERROR_INVALID_HANDLE for a
// null or invalid handle, and ERROR_WRITE_FAULT for a write that took nothing
// without an error.
DWORD hConsoleWriteBytes(HANDLE handle, const char *bytes, int count)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return count > 0 ? ERROR_INVALID_HANDLE : 0;
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, (DWORD)count, &written, NULL))
            return GetLastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        bytes += written;
        count -= (int)written;
    }
    return 0;
}

// A console window of more than one column and more than one row means that
// standard output is a console; anything else takes the bytes as they are.
static int hConsoleOutputIsConsole(void)
{
    return console_window.Left != console_window.Right &&
           console_window.Top != console_window.Bottom;
}

void ConsolePrintBufferEx(const char *bytes, int count)
{
    HANDLE output = hConsoleGetHandle(kConsoleOutput);
    if (!window_measured) {
        window_measured = 1;
        hConsoleRememberWindow(output);
        view_height = console_window.Bottom - console_window.Top + 1;
    }
    if (count <= 0)
        return;
    DWORD error = hConsoleOutputIsConsole() ? hConsoleWriteRegion(output, bytes, count)
                                            : hConsoleWriteBytes(output, bytes, count);
    if (error && !output_error)
        output_error = error;
}

DWORD ConsoleOutputError(void)
{
    return output_error;
}

// The most UTF-8 bytes converted at once; they never give more UTF-16 units.
enum { kWidePiece = 256 };

// The first bytes of `text`, at most `limit`, that end with a whole UTF-8
// sequence where the text goes on beyond them.
static int hUtf8PieceLength(const char *text, int count, int limit)
{
    if (count <= limit)
        return count;
    int length = limit;
    while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
        length--;
    return length > 0 ? length : limit;   // no sequence start at all: cut anywhere
}

// A console takes text as UTF-16 with WriteConsoleW, whatever its code page;
// bytes through WriteFile would be read in the console's code page.
static void hConsoleWriteUtf8(HANDLE console, const char *text, int count)
{
    WCHAR wide[kWidePiece];
    while (count > 0) {
        int piece = hUtf8PieceLength(text, count, kWidePiece);
        int length = MultiByteToWideChar(CP_UTF8, 0, text, piece, wide, kWidePiece);
        DWORD written;
        if (length <= 0 || !WriteConsoleW(console, wide, (DWORD)length, &written, NULL))
            return;   // standard error that cannot be written changes nothing
        text += piece;
        count -= piece;
    }
}

// The text is UTF-8. On a console it is shown as those characters; redirected,
// the bytes go as they are. Failures are dropped: there is nowhere left to
// report them.
void ConsoleErrorLine(const char *text)
{
    HANDLE error = hConsoleGetHandle(kConsoleError);
    DWORD mode;
    if (error && GetConsoleMode(error, &mode)) {
        hConsoleWriteUtf8(error, text, (int)strlen(text));
        hConsoleWriteUtf8(error, "\r\n", 2);
    } else {
        hConsoleWriteBytes(error, text, (int)strlen(text));
        hConsoleWriteBytes(error, "\r\n", 2);
    }
}
