// Shared by the findings' own files: where a library is found, the causes
// of a failed load, and the naming of an exception. main.cpp calls diag.h.
#pragma once
#include <windows.h>

#include <stddef.h>

#include "diag/diag_text.h"
#include "guard/guard.h"

// --- Paths, wide all the way: a folder may have any name and any length ----

// `path` as CreateFileW takes it: with \\?\ in front once it is longer than
// MAX_PATH, which the plain form does not reach past. The result lives until
// the next call.
const wchar_t *DiagOpenable(const wchar_t *path);

// Where the loader's search finds a library by name; null: nowhere. The
// path lives until the next call.
const wchar_t *DiagFindLibrary(const char *name);

// Whether `path` lies in the Windows directory: part of the system.
int DiagInWindowsDirectory(const wchar_t *path);

// --- Why a load failed ------------------------------------------------------

// The load's error with the system's text, then its cause, once in a run.
void DiagLoadFailed(const char *route, const char *library, DWORD load_error);

// Error 126 with the library found: which of the libraries it imports the
// loader cannot find (diag_causes.cpp).
void DiagMissingImports(const char *route, const char *library, const wchar_t *path);

// --- Exceptions ---------------------------------------------------------------

// "exception 0xC0000005 (access violation) at dll.dll+0x14B5 (100014B5),
// writing address 00000000": the code, its name, the place, and what the
// parameters of some codes tell.
void DiagException(const GuardResult &call, char *text, size_t size);
