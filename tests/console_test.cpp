// The console output path: where the region arithmetic puts text, checked
// on plain numbers, and the program's seven lines on a real console screen
// buffer, read back cell by cell; and standard error as the user reads it.
//
// The console layer takes its standard handles and the window's height once
// per process, so each case that hands it handles of its own in this process
// runs in a child process of its own (RunInOwnProcess).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/io_region.h"
#include "harness.h"

namespace {

// --- The region arithmetic ----------------------------------------------------

TEST(Region, CursorOverControlBytesAndRuns)
{
    const struct {
        const char *name;
        ConsoleCell at;
        int width;
        const char *bytes;     // a control byte, or a run of that many cells
        ConsoleCell expected;
    } cases[] = {
        {"CR goes to column 0 of the row", {7, 3}, 40, "\r", {0, 3}},
        {"LF goes to column 0 of the next row", {7, 3}, 40, "\n", {0, 4}},
        {"CR at column 0 stays", {0, 3}, 40, "\r", {0, 3}},
        {"a run moves the cursor behind it", {5, 2}, 40, "abc", {8, 2}},
        {"a run ending before the last column", {0, 2}, 40, "0123456789", {10, 2}},
        {"a run filling the last column wraps", {37, 2}, 40, "abc", {0, 3}},
        {"a run of a whole row wraps", {0, 2}, 9, "268439552", {0, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCell got;
        if (hRegionIsControl(c.bytes[0]))
            got = hRegionAfterControl(c.at, c.bytes[0]);
        else
            got = hRegionPastRun(c.at, (int)strlen(c.bytes), c.width);
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
    }
}

TEST(Region, RunStopsAtControlBytesRowEndAndLimit)
{
    const struct {
        const char *name;
        const char *bytes;
        int x, width, limit;
        int expected;
    } cases[] = {
        {"up to CR", " 42\r\n", 0, 40, 128, 3},
        {"up to LF", "ab\ncd", 0, 40, 128, 2},
        {"a control byte first", "\r\n", 0, 40, 128, 0},
        {"up to the end of the bytes", "12345", 0, 40, 128, 5},
        {"up to the row's last column", "268439552\r\n", 36, 40, 128, 4},
        {"a row of one column", "12\r\n", 0, 1, 128, 1},
        {"up to the limit", "0123456789", 0, 40, 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCell at = {c.x, 0};
        EXPECT_EQ(hRegionRunLength(c.bytes, (int)strlen(c.bytes), at, c.width, c.limit),
                  c.expected);
    }
}

TEST(Region, RowsPastTheBottom)
{
    const struct {
        const char *name;
        ConsoleRegion region;
        int row;
        int expected;
    } cases[] = {
        {"inside", {5, 10, 80, 50, 1}, 14, 0},
        {"above", {5, 10, 80, 50, 1}, 2, 0},
        {"one past", {5, 10, 80, 50, 1}, 15, 1},
        {"two past", {5, 10, 80, 50, 1}, 16, 2},
        {"region cut at the buffer's end", {45, 10, 80, 50, 0}, 50, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hRegionRowsPast(c.region, ConsoleCell{0, c.row}), c.expected);
    }
}

TEST(Region, RoomBelowTheRegion)
{
    const struct {
        const char *name;
        ConsoleRegion region;    // top, height, width, buffer rows, follows window
        int past;
        ConsoleRoom expected;    // move, area top, area rows, scroll, kept, blank top, blank rows
        int top_after;
    } cases[] = {
        {"nothing past", {0, 25, 80, 300, 1}, 0, {0, 0, 0, 0, 0, 0, 0}, 0},
        {"rows below: the region moves", {0, 25, 80, 300, 1}, 1, {1, 0, 300, 0, 0, 0, 0}, 1},
        {"two rows past, rows below", {10, 25, 80, 300, 1}, 2, {2, 0, 300, 0, 0, 0, 0}, 12},
        {"at the buffer's end: the buffer scrolls", {275, 25, 80, 300, 1}, 1,
         {0, 0, 300, 1, 299, 0, 0}, 275},
        {"one row below, two past: move and scroll", {274, 25, 80, 300, 1}, 2,
         {1, 0, 300, 1, 299, 0, 0}, 275},
        {"window as large as the buffer", {0, 10, 40, 10, 1}, 1, {0, 0, 10, 1, 9, 0, 0}, 0},
        {"height changed: the region scrolls", {3, 6, 40, 20, 0}, 1, {0, 3, 6, 1, 5, 0, 0}, 3},
        {"height changed at the buffer's end", {16, 6, 40, 20, 0}, 1, {0, 16, 4, 1, 3, 0, 0},
         16},
        {"more rows scroll than stay: blank them", {0, 3, 40, 3, 1}, 2,
         {0, 0, 3, 2, 1, 1, 2}, 0},
        {"as many scroll as stay: the scroll fills", {0, 4, 40, 4, 1}, 2,
         {0, 0, 4, 2, 2, 0, 0}, 0},
        {"nothing stays: blank every row", {0, 2, 40, 2, 1}, 2, {0, 0, 2, 2, 0, 0, 2}, 0},
        {"more past than the area has rows", {4, 2, 40, 20, 0}, 5, {0, 4, 2, 5, 0, 4, 2}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRoom room = hRegionMakeRoom(c.region, c.past);
        EXPECT_EQ(room.move, c.expected.move);
        EXPECT_EQ(room.area_top, c.expected.area_top);
        EXPECT_EQ(room.area_rows, c.expected.area_rows);
        EXPECT_EQ(room.scroll, c.expected.scroll);
        EXPECT_EQ(room.kept, c.expected.kept);
        EXPECT_EQ(room.blank_top, c.expected.blank_top);
        EXPECT_EQ(room.blank_rows, c.expected.blank_rows);
        EXPECT_EQ(hRegionAfterRoom(c.region, room).top, c.top_after);
        // Whatever was done, the cursor ends on the region's last row.
        ConsoleCell at = {0, hRegionBottom(c.region) + c.past};
        EXPECT_EQ(hRegionCursorAfterRoom(at, room).y, hRegionBottom(hRegionAfterRoom(c.region, room)));
    }
}

// --- A real console screen buffer ---------------------------------------------

const WORD kMarkerColour = 0x07;
const WORD kTextColour = 0x1E;     // yellow on blue: set before the output

std::string Marker(int row, int width)
{
    char head[16];
    snprintf(head, sizeof head, "~m%02d", row);
    std::string text = head;
    text.resize(width, '~');
    return text.substr(0, width);
}

struct Shape {
    int width, rows;
    int window_top, window_bottom;
    int cursor_x, cursor_y;
};

// A fresh buffer of the given shape, every row marked, the text attribute set.
HANDLE MakeScreen(const Shape &shape)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "no console screen buffer (error " << GetLastError()
                      << "): run on a terminal";
        return screen;
    }
    // The window first shrinks inside the old buffer, then the buffer takes its size.
    SMALL_RECT small = {0, 0, 0, 0};
    EXPECT_TRUE(SetConsoleWindowInfo(screen, TRUE, &small)) << GetLastError();
    EXPECT_TRUE(SetConsoleScreenBufferSize(screen, COORD{(SHORT)shape.width, (SHORT)shape.rows}))
        << GetLastError();
    SMALL_RECT window = {0, (SHORT)shape.window_top, (SHORT)(shape.width - 1),
                         (SHORT)shape.window_bottom};
    EXPECT_TRUE(SetConsoleWindowInfo(screen, TRUE, &window)) << GetLastError();
    for (int row = 0; row < shape.rows; row++) {
        std::string text = Marker(row, shape.width);
        DWORD done;
        COORD start = {0, (SHORT)row};
        WriteConsoleOutputCharacterA(screen, text.data(), (DWORD)text.size(), start, &done);
        FillConsoleOutputAttribute(screen, kMarkerColour, (DWORD)shape.width, start, &done);
    }
    EXPECT_TRUE(SetConsoleCursorPosition(screen, COORD{(SHORT)shape.cursor_x, (SHORT)shape.cursor_y}));
    EXPECT_TRUE(SetConsoleTextAttribute(screen, kTextColour));
    CONSOLE_SCREEN_BUFFER_INFO info;
    EXPECT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    EXPECT_EQ(info.srWindow.Top, shape.window_top) << "the console refused the window";
    EXPECT_EQ(info.srWindow.Bottom, shape.window_bottom) << "the console refused the window";
    return screen;
}

std::vector<WORD> ReadColours(HANDLE screen, int row, int width)
{
    std::vector<WORD> colours(width);
    DWORD got = 0;
    ReadConsoleOutputAttribute(screen, colours.data(), (DWORD)width, COORD{0, (SHORT)row}, &got);
    colours.resize(got);
    return colours;
}

// One expected row: `line` (1..7, 0: none) written at `column` over the
// marker of the buffer's original row `marker` (-1: over blanks in the text
// attribute, as a scroll leaves them).
struct ExpectedRow {
    int marker, line, column;
};

// "m3": the marker of row 3; "l2/m5": line 2 over the marker of row 5;
// "l1/m2@5": the same at column 5; "l4": line 4 over blanks; "_": blanks.
std::vector<ExpectedRow> ParseRows(const char *layout)
{
    std::vector<ExpectedRow> rows;
    const char *p = layout;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        ExpectedRow row = {-1, 0, 0};
        if (*p == '_') {
            p++;
        } else {
            if (*p == 'l') {
                row.line = (int)strtol(p + 1, (char **)&p, 10);
                if (*p == '/')
                    p++;
            }
            if (*p == 'm')
                row.marker = (int)strtol(p + 1, (char **)&p, 10);
            if (*p == '@')
                row.column = (int)strtol(p + 1, (char **)&p, 10);
        }
        rows.push_back(row);
    }
    return rows;
}

// The screen after the program wrote `lines`, compared row by row and cell by
// cell: the characters, and the attribute of every cell.
void ExpectScreen(HANDLE screen, int width, const std::vector<std::string> &lines,
                  const char *layout)
{
    std::vector<ExpectedRow> rows = ParseRows(layout);
    for (size_t y = 0; y < rows.size(); y++) {
        const ExpectedRow &row = rows[y];
        std::string text = row.marker >= 0 ? Marker(row.marker, width) : std::string(width, ' ');
        std::vector<WORD> colours(width, row.marker >= 0 ? kMarkerColour : kTextColour);
        if (row.line) {
            const std::string &line = lines[row.line - 1];
            text.replace(row.column, line.size(), line);
            for (size_t x = 0; x < line.size(); x++)
                colours[row.column + x] = kTextColour;
        }
        EXPECT_EQ(ReadRow(screen, (int)y, width), text) << "row " << y;
        std::vector<WORD> got = ReadColours(screen, (int)y, width);
        for (int x = 0; x < width && x < (int)got.size(); x++) {
            if (got[x] != colours[x]) {
                ADD_FAILURE() << "row " << y << " column " << x << ": attribute " << std::hex
                              << got[x] << ", expected " << colours[x];
                break;
            }
        }
    }
}

// A key press waiting in the shared console input ends the program's wait at
// its first check.
void PressKeyAhead()
{
    HANDLE input = OpenConsoleInput();
    ASSERT_NE(input, INVALID_HANDLE_VALUE);
    FlushConsoleInputBuffer(input);
    EXPECT_TRUE(InjectInput(input, {KeyRecord(true, 'A', 0x1E, 'a', 0),
                                    KeyRecord(false, 'A', 0x1E, 'a', 0)}));
    CloseHandle(input);
}

// The seven lines the program prints beside the fixture library.
std::vector<std::string> LinesFor(const char *fixture, const char *result)
{
    LoadedLibrary lib(FixtureLibrary(fixture));
    EXPECT_TRUE(lib.module) << "fixture " << fixture << " missing";
    return SplitLines(BothFound(lib, result, result));
}

// Runs the program beside the fixture with the screen as its standard output
// and the test's console input; it ends on the key pressed ahead.
void RunOnScreen(HANDLE screen, const char *fixture)
{
    PressKeyAhead();
    RunOptions options;
    options.output = screen;
    options.shared_console = true;
    RunResult run = RunBeside(fixture, options);
    EXPECT_TRUE(run.ended) << "the program did not end on the key";
    EXPECT_EQ(run.status, 0u);
}

// A width of as many columns as the fixture's addresses have digits.
const int kAddressWidth = -1;

struct Placement {
    int cursor_x, cursor_y;
    int window_top, window_bottom;
};

Placement ReadPlacement(HANDLE screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    return {info.dwCursorPosition.X, info.dwCursorPosition.Y, info.srWindow.Top,
            info.srWindow.Bottom};
}

const struct RunCase {
    const char *name;
    const char *fixture;
    Shape shape;
    const char *layout;        // every row of the buffer after the run
    Placement after;           // cursor and window after the run
} kRunCases[] = {
    {"lines start at the cursor, in the current attributes", "plain",
     {40, 12, 0, 11, 5, 2},
     "m0 m1 l1/m2@5 l2/m3 l3/m4 l4/m5 l5/m6 l6/m7 l7/m8 m9 m10 m11",
     {0, 9, 0, 11}},
    {"the window moves down with the text", "plain",
     {40, 20, 0, 4, 0, 2},
     "m0 m1 l1/m2 l2/m3 l3/m4 l4/m5 l5/m6 l6/m7 l7/m8 m9 "
     "m10 m11 m12 m13 m14 m15 m16 m17 m18 m19",
     {0, 9, 5, 9}},
    {"at the buffer's end the buffer scrolls up", "plain",
     {40, 10, 5, 9, 0, 7},
     "m5 m6 l1/m7 l2/m8 l3/m9 l4 l5 l6 l7 _",
     {0, 9, 5, 9}},
    {"the window moves to the buffer's end, then the buffer scrolls", "plain",
     {40, 10, 0, 4, 0, 3},
     "m1 m2 l1/m3 l2/m4 l3/m5 l4/m6 l5/m7 l6/m8 l7/m9 _",
     {0, 9, 5, 9}},
    // getB makes the window three rows high after line 3: the later lines
    // scroll inside the six rows measured at the first output, the window stays.
    {"after a change of the window's height the region's rows scroll", "console_shrink",
     {40, 20, 0, 5, 0, 2},
     "l3/m4 l4/m5 l5 l6 l7 _ m6 m7 m8 m9 m10 m11 m12 m13 m14 m15 m16 m17 m18 m19",
     {0, 5, 0, 2}},
    // An address fills a row as wide as it has digits and wraps, and its
    // line end takes a second row: two rows scroll where one stays.
    {"when more rows scroll than stay, the freed rows are blanked", "plain",
     {kAddressWidth, 3, 0, 2, 0, 0},
     "_ l4 _",
     {0, 2, 0, 2}},
};

TEST(ConsoleOutput, WholeRunsOnAScreenBuffer)
{
    for (const RunCase &c : kRunCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = LinesFor(c.fixture, " 42");
        Shape shape = c.shape;
        if (shape.width == kAddressWidth)
            shape.width = (int)lines[1].size();
        HANDLE screen = MakeScreen(shape);
        ASSERT_NE(screen, INVALID_HANDLE_VALUE);
        RunOnScreen(screen, c.fixture);
        ExpectScreen(screen, shape.width, lines, c.layout);
        Placement after = ReadPlacement(screen);
        EXPECT_EQ(after.cursor_x, c.after.cursor_x);
        EXPECT_EQ(after.cursor_y, c.after.cursor_y);
        EXPECT_EQ(after.window_top, c.after.window_top);
        EXPECT_EQ(after.window_bottom, c.after.window_bottom);
        CloseHandle(screen);
    }
}

// A line as long as the row fills it and wraps, and its line end then goes on
// to the row after; a longer line goes on in the next row.
std::vector<std::string> RowsOf(const std::string &line, size_t width)
{
    std::vector<std::string> rows;
    for (size_t at = 0; at < line.size(); at += width)
        rows.push_back(line.substr(at, width));
    if (line.size() % width == 0)
        rows.push_back("");      // wrapped at the last column; CR LF takes the next row
    return rows;
}

TEST(ConsoleOutput, LinesWrapAtTheLastColumn)
{
    std::vector<std::string> lines = LinesFor("plain", " 42");
    const size_t digits = lines[1].size();
    ASSERT_EQ(lines[2].size(), digits) << "the fixture's addresses have as many digits";
    // Five columns: an address takes two rows (or one more if it fills both).
    // As many columns as an address has digits: it fills its row exactly.
    for (size_t width : {(size_t)5, digits}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<std::string> expected_rows;
        for (const std::string &line : lines)
            for (const std::string &row : RowsOf(line, width))
                expected_rows.push_back(row);
        const int rows = (int)expected_rows.size() + 3;
        HANDLE screen = MakeScreen({(int)width, rows, 0, rows - 1, 0, 0});
        ASSERT_NE(screen, INVALID_HANDLE_VALUE);
        RunOnScreen(screen, "plain");
        for (int y = 0; y < rows; y++) {
            // The text from column 0; the marker goes on where nothing was written.
            std::string expected = y < (int)expected_rows.size() ? expected_rows[y] : "";
            expected += Marker(y, (int)width).substr(expected.size());
            EXPECT_EQ(ReadRow(screen, y, (int)width), expected) << "row " << y;
        }
        Placement after = ReadPlacement(screen);
        EXPECT_EQ(after.cursor_x, 0);
        EXPECT_EQ(after.cursor_y, (int)expected_rows.size());
        CloseHandle(screen);
    }
}

// --- In this process: bytes the program's own lines never hold -----------------

// In a process of its own: the console layer's first output is this case's.
TEST(ConsoleOutputInProcess, BytesGoToTheCursorInTheAttributesOfTheirWrite)
{
    if (RunInOwnProcess())
        return;
    HANDLE buffer = MakeScreen({40, 10, 0, 9, 0, 1});
    ASSERT_NE(buffer, INVALID_HANDLE_VALUE);
    // The console layer keeps this handle; `buffer` stays for reading back.
    HANDLE screen = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), buffer, GetCurrentProcess(), &screen, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, screen));

    ConsolePrintBufferEx("", 0);                        // writes nothing
    Placement before = ReadPlacement(screen);
    EXPECT_EQ(before.cursor_x, 0);
    EXPECT_EQ(before.cursor_y, 1);
    EXPECT_EQ(ReadRow(screen, 1, 40), Marker(1, 40));

    ConsolePrintBufferEx("12345\r9", 7);                // CR: back to column 0 of the row
    Placement after_cr = ReadPlacement(screen);
    EXPECT_EQ(after_cr.cursor_x, 1);
    EXPECT_EQ(after_cr.cursor_y, 1);
    EXPECT_EQ(ReadRow(screen, 1, 40), "92345" + Marker(1, 40).substr(5));

    SetConsoleTextAttribute(screen, 0x4F);   // marker colour is 7, text 0x1E: neither
    PrintInt(-7);                                       // goes on behind the 9
    EXPECT_EQ(ReadRow(screen, 1, 40), "9-745" + Marker(1, 40).substr(5));
    std::vector<WORD> colours = ReadColours(screen, 1, 40);
    ASSERT_EQ(colours.size(), 40u);
    EXPECT_EQ(colours[0], kTextColour);
    EXPECT_EQ(colours[1], 0x4F);
    EXPECT_EQ(colours[2], 0x4F);
    EXPECT_EQ(colours[3], kTextColour);
    EXPECT_EQ(colours[5], kMarkerColour);
    Placement after_line = ReadPlacement(screen);
    EXPECT_EQ(after_line.cursor_x, 0);
    EXPECT_EQ(after_line.cursor_y, 2);

    ConsolePrintBufferEx("\n\n", 2);                    // LF alone: next row, column 0
    Placement after_lf = ReadPlacement(screen);
    EXPECT_EQ(after_lf.cursor_x, 0);
    EXPECT_EQ(after_lf.cursor_y, 4);
    EXPECT_EQ(ReadRow(screen, 2, 40), Marker(2, 40));
    EXPECT_EQ(ReadRow(screen, 3, 40), Marker(3, 40));

    // The same handle value, now without read access: the buffer's state
    // cannot be read, so the write goes to the region's top-left corner in
    // attribute 7, whatever the cursor and the current attributes are.
    ASSERT_TRUE(CloseHandle(screen));
    HANDLE write_only = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), buffer, GetCurrentProcess(), &write_only,
                                GENERIC_WRITE, FALSE, 0));
    ASSERT_EQ(write_only, screen) << "the handle value was not reused";
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_FALSE(GetConsoleScreenBufferInfo(write_only, &info)) << "a write-only handle reads";
    ConsolePrintBufferEx("ab\r\n", 4);
    EXPECT_EQ(ReadRow(buffer, 0, 40), "ab" + Marker(0, 40).substr(2));
    colours = ReadColours(buffer, 0, 40);
    ASSERT_EQ(colours.size(), 40u);
    EXPECT_EQ(colours[0], 7);
    EXPECT_EQ(colours[1], 7);
    EXPECT_EQ(ReadRow(buffer, 4, 40), Marker(4, 40));
    CloseHandle(write_only);
    CloseHandle(buffer);
}

// --- Standard error: UTF-8 text as its characters on a console, as bytes elsewhere

// "Ärger/日本" and a line long enough to be converted in several pieces, with
// characters of two and three bytes across every piece's end.
const char kUtf8Word[] = "\xC3\x84rger/\xE6\x97\xA5\xE6\x9C\xAC";
const wchar_t kWideWord[] = L"\x00C4rger/\x65E5\x672C";

const int kLongRepeats = 50;   // 900 bytes, 600 characters

std::string LongUtf8Line()
{
    std::string line = "dllcheck: ";
    for (int i = 0; i < kLongRepeats; i++)
        line += kUtf8Word + std::string(" \xC3\xA9");
    return line;
}

std::wstring LongWideLine()
{
    std::wstring line = L"dllcheck: ";
    for (int i = 0; i < kLongRepeats; i++)
        line += kWideWord + std::wstring(L" \x00E9");
    return line;
}

// Hands standard error to the console layer before its first use.
void UseAsStandardError(HANDLE handle)
{
    HANDLE mine = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &mine, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, mine));
}

std::wstring ReadWide(HANDLE screen, COORD from, DWORD count)
{
    std::wstring text(count, L'\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadConsoleOutputCharacterW(screen, &text[0], count, from, &got));
    text.resize(got);
    return text;
}

// In a process of its own: the console layer's standard error is this screen.
TEST(ErrorLine, OnAConsoleAsItsCharacters)
{
    if (RunInOwnProcess())
        return;
    const int width = 40;
    HANDLE screen = MakeScreen({width, 40, 0, 39, 0, 0});
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    UseAsStandardError(screen);

    ConsoleErrorLine(kUtf8Word);
    std::wstring word = kWideWord;
    EXPECT_EQ(ReadWide(screen, COORD{0, 0}, (DWORD)word.size()), word);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    EXPECT_EQ(info.dwCursorPosition.X, 0) << "no line end";
    EXPECT_EQ(info.dwCursorPosition.Y, 1) << "no line end";

    // The long line wraps over the rows below; read back as one run of cells.
    ConsoleErrorLine(LongUtf8Line().c_str());
    std::wstring line = LongWideLine();
    EXPECT_EQ(ReadWide(screen, COORD{0, 1}, (DWORD)line.size()), line);
    CloseHandle(screen);
}

// In a process of its own: the console layer's standard error is this pipe.
TEST(ErrorLine, RedirectedAsUtf8Bytes)
{
    if (RunInOwnProcess())
        return;
    Pipe pipe(1 << 16);
    ASSERT_TRUE(pipe.read);
    UseAsStandardError(pipe.write);
    pipe.CloseWrite();
    ConsoleErrorLine(kUtf8Word);
    ConsoleErrorLine(LongUtf8Line().c_str());
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));   // the layer's copy: the reader sees the end
    EXPECT_EQ(ReadAll(pipe.read), std::string(kUtf8Word) + "\r\n" + LongUtf8Line() + "\r\n");
}

}  // namespace
