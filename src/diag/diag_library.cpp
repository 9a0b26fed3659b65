// Where the findings find a library and open its file: the loader's search
// by name, the long paths that need \\?\ to be opened, the libraries of the
// system by where they lie, and the names of API sets, which are no files.
// Every finding that reads a library's file opens it here.
#include "diag/diag_internal.h"

#include <string.h>
#include <wchar.h>

#include "diag/diag_walk.h"

const wchar_t *DiagOpenable(const wchar_t *path)
{
    static wchar_t buffer[kDiagPathChars + 4];
    size_t length = wcslen(path);
    if (length < MAX_PATH || length >= kDiagPathChars || path[0] == L'\\' || path[1] != L':')
        return path;
    memcpy(buffer, L"\\\\?\\", 4 * sizeof *path);
    memcpy(buffer + 4, path, (length + 1) * sizeof *path);
    return buffer;
}

const wchar_t *DiagFindLibrary(const char *name)
{
    static wchar_t path[kDiagPathChars];
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH))
        return NULL;
    DWORD length = SearchPathW(NULL, wide, NULL, kDiagPathChars, path, NULL);
    return length > 0 && length < kDiagPathChars ? path : NULL;
}

int DiagOpenLibrary(const char *name, PeView *view, const wchar_t **path)
{
    *path = DiagFindLibrary(name);
    return *path && PeOpenFile(DiagOpenable(*path), view);
}

int DiagInWindowsDirectory(const wchar_t *path)
{
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    path = DiagPlainPath(path);
    return length > 0 && length < MAX_PATH && _wcsnicmp(path, windows, length) == 0;
}

unsigned long long DiagFileBytes(const PeView *view)
{
    DWORD high = 0;
    DWORD low = GetFileSize(view->file, &high);
    return (unsigned long long)high << 32 | low;
}

int DiagApiSet(const char *name)
{
    return WalkSameName(name, "api-", 4) || WalkSameName(name, "ext-", 4);
}
