// The text pieces of the findings: how every finding is told, and the
// pieces of a line that come from outside (names read from a library, paths,
// the system's texts).
#pragma once
#include <windows.h>

#include <stdarg.h>
#include <stddef.h>

#include "diag/diag_escape.h"   // DiagName, and the pure half of DiagPath

// Room for a path of any length the system allows, in UTF-16.
enum { kDiagPathChars = 32768 };

// "dllcheck: <route> route: <finding>", formatted printf-style, one line on
// standard error, written as it stands. The line is UTF-8; a name from a
// library goes in through DiagName, a path with its control bytes as \xNN.
void DiagSay(const char *route, const char *format, ...);
void DiagSayV(const char *route, const char *format, va_list args);

// printf-style into `text`: at most `size` - 1 bytes, and always ended.
void DiagFormat(char *text, size_t size, const char *format, ...);

// A path as the findings show it: UTF-8, without the \\?\ that long paths
// are opened with, and with control bytes as \xNN, since folder and file
// names may hold them too. Returns `text`; "" when it cannot be converted.
const char *DiagPath(const wchar_t *path, char *text, size_t size);

// The file name at the end of `path`, after its last \ or /.
const wchar_t *DiagFileName(const wchar_t *path);

// The system's text for an error code, as UTF-8 on one line, without its
// final period and without its inserts (%1, %2, …), which are left out.
// An unknown code gives "", and so does every code after a call that did
// not come back or a damaged heap (CheckLookupsOff): the system's texts are
// resources, which Windows looks up under the loader's lock, with
// allocations of its own.
void DiagSystemMessage(DWORD error, char *text, DWORD size);
