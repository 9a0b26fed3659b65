// The text pieces of every finding: the line itself, printf-style pieces
// that always end, paths, and the system's texts for its error codes. The
// escaping of names and paths is pure, in diag_escape.cpp; this file holds
// the calls into Windows and msvcrt.
#include "diag/diag_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "check/check_state.h"
#include "console/console.h"

void DiagSayV(const char *route, const char *format, va_list args)
{
    char line[2048];
    int start = _snprintf(line, sizeof line - 1, "dllcheck: %s route: ", route);
    _vsnprintf(line + start, sizeof line - 1 - start, format, args);
    line[sizeof line - 1] = '\0';
    ConsoleErrorLine(line);
}

// _snprintf leaves out the NUL of a text that fills the buffer.
void DiagFormat(char *text, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _vsnprintf(text, size - 1, format, args);
    va_end(args);
    text[size - 1] = '\0';
}

// Every piece from outside (names, paths, the system's texts) comes in made
// safe, so the line is written as it stands.
void DiagSay(const char *route, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    DiagSayV(route, format, args);
    va_end(args);
}

const wchar_t *DiagFileName(const wchar_t *path)
{
    const wchar_t *file = path + wcslen(path);
    while (file > path && file[-1] != L'\\' && file[-1] != L'/')
        file--;
    return file;
}

const char *DiagPath(const wchar_t *path, char *text, size_t size)
{
    path = DiagPlainPath(path);
    static char utf8[kDiagPathChars * 3];
    int length = WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, NULL, NULL);
    return DiagControlsShown(utf8, length - 1, text, size);   // without the NUL
}

// The system's text without its inserts (%1 … %99, with or without a
// printf-style !format!), which the findings have nothing to fill with: an
// error code says nothing of the names or numbers that a text's inserts
// stand for, and a guess reads wrong (error 317's "message 0x%1 in the
// message file for %2" with the library's name in both). Its line breaks
// and every run of blanks as one blank, without its final period. The text
// is taken without inserts, so that no insert can read an argument that is
// not there.
void DiagSystemMessage(DWORD error, char *text, DWORD size)
{
    wchar_t wide[1024];
    char raw[3072];
    text[0] = '\0';
    if (CheckLookupsOff())
        return;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, wide, sizeof wide / sizeof *wide, NULL);
    if (!length || !WideCharToMultiByte(CP_UTF8, 0, wide, (int)length + 1, raw, sizeof raw, NULL, NULL))
        return;
    raw[sizeof raw - 1] = '\0';
    size_t at = 0;
    for (const char *c = raw; *c && at + 1 < size; c++) {
        char put;
        if (*c == '%' && c[1] >= '1' && c[1] <= '9') {
            for (c++; c[1] >= '0' && c[1] <= '9'; c++) {}
            if (c[1] == '!' && strchr(c + 2, '!'))
                c = strchr(c + 2, '!');
            continue;
        } else if (*c == '%' && c[1] == '0') {
            break;   // the text ends here
        } else if (*c == '%' && c[1]) {
            c++;
            put = strchr("nrt", *c) ? ' ' : *c;   // %n, %r, %t; %% and the like
        } else {
            put = *c == '\r' || *c == '\n' || *c == '\t' ? ' ' : *c;
        }
        if (put != ' ' || (at > 0 && text[at - 1] != ' '))
            text[at++] = put;
    }
    text[at] = '\0';
    while (at > 0 && strchr(" .", text[at - 1]))
        text[--at] = '\0';
}

