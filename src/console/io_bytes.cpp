// The byte writer: standard output (or error) that is a file, a pipe or no
// console takes the bytes as they are, in as many writes as it needs.
#include "console_internal.h"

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
