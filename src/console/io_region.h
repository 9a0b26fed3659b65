// Where console output goes: the text region, the cursor inside it, and how
// far the region moves or its rows scroll when text runs past its bottom.
// Plain numbers in, plain numbers out; io_region.cpp carries the answers
// out with the console calls.
#pragma once

// The rows the text is written to: the full buffer width, as many rows as the
// window had at the first output, from the window's current top row.
struct ConsoleRegion {
    int top;               // first row, in buffer rows
    int height;            // rows; the window's height at the first output
    int width;             // columns: the buffer's width
    int buffer_rows;       // the buffer's height
    int follows_window;    // the window still has the height of the first output
};

struct ConsoleCell {
    int x, y;              // column and row in the buffer
};

// What to do before text goes to a row below the region. First the region
// (and the window with it) moves down by `move` rows; then the contents of the
// scrolled area move up by `scroll` rows, which `kept` rows survive; then
// `blank_rows` rows from `blank_top` are blanked one by one, where the scroll
// cannot leave them blank itself (nothing survives, or more rows scroll than
// stay, so the freed rows reach beyond the rows the scroll moved from).
struct ConsoleRoom {
    int move;
    int area_top, area_rows;    // the scrolled area
    int scroll;                 // rows the area's contents go up
    int kept;                   // rows of the area that survive the scroll; 0: no scroll call
    int blank_top, blank_rows;  // rows blanked row by row
};

// The region's last row; never past the buffer's end.
static inline int hRegionBottom(const ConsoleRegion &region)
{
    int bottom = region.top + region.height - 1;
    return bottom < region.buffer_rows - 1 ? bottom : region.buffer_rows - 1;
}

// Rows the cursor has gone past the region's bottom.
static inline int hRegionRowsPast(const ConsoleRegion &region, ConsoleCell at)
{
    int past = at.y - hRegionBottom(region);
    return past > 0 ? past : 0;
}

// CR goes to column 0 of the row, LF to column 0 of the next row.
static inline int hRegionIsControl(char byte)
{
    return byte == '\r' || byte == '\n';
}

// The cursor after a control byte.
static inline ConsoleCell hRegionAfterControl(ConsoleCell at, char byte)
{
    ConsoleCell next = {0, byte == '\n' ? at.y + 1 : at.y};
    return next;
}

// The bytes from `bytes` that go onto the cursor's row in one run: up to a
// control byte, the row's last column, or `limit` cells.
static inline int hRegionRunLength(const char *bytes, int count, ConsoleCell at, int width,
                                   int limit)
{
    int room = width - at.x;
    if (room > limit)
        room = limit;
    if (room < 1)
        room = 1;    // a cursor beyond the last column still takes its byte
    int run = 0;
    while (run < count && run < room && !hRegionIsControl(bytes[run]))
        run++;
    return run;
}

// The cursor behind a run of `run` cells; a run that fills the last column
// wraps to the next row.
static inline ConsoleCell hRegionPastRun(ConsoleCell at, int run, int width)
{
    ConsoleCell next = {at.x + run, at.y};
    if (next.x >= width) {
        next.x = 0;
        next.y++;
    }
    return next;
}

// Room for `past` rows below the region. While the window keeps its first
// height the region moves down with it as far as the buffer has rows, and
// the whole buffer scrolls for the rest; after a change of the window's
// height only the region's rows scroll.
static inline ConsoleRoom hRegionMakeRoom(const ConsoleRegion &region, int past)
{
    ConsoleRoom room = {0, 0, 0, 0, 0, 0, 0};
    if (past <= 0)
        return room;
    int bottom = hRegionBottom(region);
    if (region.follows_window) {
        int below = region.buffer_rows - 1 - bottom;
        room.move = past < below ? past : below;
        room.area_top = 0;
        room.area_rows = region.buffer_rows;
    } else {
        room.area_top = region.top;
        room.area_rows = bottom - region.top + 1;
    }
    room.scroll = past - room.move;
    if (room.scroll == 0)
        return room;
    int freed = room.scroll < room.area_rows ? room.scroll : room.area_rows;
    room.kept = room.area_rows - freed;
    if (freed > room.kept) {
        room.blank_top = room.area_top + room.area_rows - freed;
        room.blank_rows = freed;
    }
    return room;
}

// The region and the cursor once the room is made: the cursor's row moves up
// with the scrolled contents, the region down with the window.
static inline ConsoleRegion hRegionAfterRoom(ConsoleRegion region, const ConsoleRoom &room)
{
    region.top += room.move;
    return region;
}

static inline ConsoleCell hRegionCursorAfterRoom(ConsoleCell at, const ConsoleRoom &room)
{
    at.y -= room.scroll;
    return at;
}
