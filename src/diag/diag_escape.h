// Texts from outside made safe for standard error: a name read from a
// library, and the bytes of a path. Pure (no windows.h, no C runtime's
// printf), so that they build for the host's fuzz targets too; diag_text.h
// offers them with the rest of a finding's pieces.
#pragma once
#include <stddef.h>

// A name from a library as DiagName shows it: 200 bytes, each up to 4 wide.
enum { kDiagShownName = 900 };

// A name read from a library, made safe to show: every byte that is not
// printable ASCII as \xNN, an empty name as "(empty name)", one longer than
// 200 bytes cut with "…" and its length. Returns `buffer`.
const char *DiagName(const char *name, char *buffer, size_t size);

// The bytes of a name that DiagName shows at most; a longer one is cut there.
enum { kDiagNameShown = 200 };

// DiagName for a name of `length` bytes of which only the start is at
// `name`: at least its first kDiagNameShown bytes, or all of a shorter one.
const char *DiagNameOfLength(const char *name, size_t length, char *buffer, size_t size);

// The first `length` bytes of `bytes` (none when it is not positive) into
// `text`, with the bytes that a terminal could take as a control (below
// 0x20, and 0x7F) as \xNN: how a path's UTF-8 is shown. Returns `text`.
const char *DiagControlsShown(const char *bytes, int length, char *text, size_t size);

// `path` without the \\?\ that a long path is opened with.
const wchar_t *DiagPlainPath(const wchar_t *path);
