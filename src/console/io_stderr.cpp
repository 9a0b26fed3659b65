// The standard-error writer: the findings' lines, UTF-8, shown as their
// characters on a console and written as bytes elsewhere.
#include "console_internal.h"

#include <string.h>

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
