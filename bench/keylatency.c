/* Time from a key press to the end of dllcheck.exe, on a console.

     keylatency PROGRAM RUNS RESULT-FILE

   Runs PROGRAM RUNS times on this process's console. Each time it clears the
   screen, starts the program, waits until its seven lines are on the screen
   and a little longer, so that the program sits in its key wait, writes a key
   press into the console input and measures until the program has ended.
   Writes "median min max" in milliseconds to RESULT-FILE; the screen is the
   program's. Exit status 0 when every run ended by the key with status 0. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static HANDLE out, in;

static int hCompare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

// Blank screen, cursor and window at the top: the program's first line goes
// to row 0 and its seventh line ends with the cursor on row 7.
static void hClearScreen(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    DWORD done;
    COORD origin = {0, 0};
    if (!GetConsoleScreenBufferInfo(out, &info))
        return;
    FillConsoleOutputCharacterA(out, ' ', (DWORD)info.dwSize.X * info.dwSize.Y, origin, &done);
    SMALL_RECT window = {0, 0, (SHORT)(info.srWindow.Right - info.srWindow.Left),
                         (SHORT)(info.srWindow.Bottom - info.srWindow.Top)};
    SetConsoleWindowInfo(out, TRUE, &window);
    SetConsoleCursorPosition(out, origin);
}

static int hCursorRow(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(out, &info) ? info.dwCursorPosition.Y : -1;
}

// The letter a, down and up, as a keyboard gives it.
static BOOL hPressKey(void)
{
    INPUT_RECORD keys[2];
    DWORD written = 0;
    ZeroMemory(keys, sizeof keys);
    for (int i = 0; i < 2; i++) {
        keys[i].EventType = KEY_EVENT;
        keys[i].Event.KeyEvent.bKeyDown = i == 0;
        keys[i].Event.KeyEvent.wRepeatCount = 1;
        keys[i].Event.KeyEvent.wVirtualKeyCode = 'A';
        keys[i].Event.KeyEvent.wVirtualScanCode = 0x1E;
        keys[i].Event.KeyEvent.uChar.AsciiChar = 'a';
    }
    return WriteConsoleInputA(in, keys, 2, &written) && written == 2;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: keylatency PROGRAM RUNS RESULT-FILE\n");
        return 2;
    }
    int runs = atoi(argv[2]);
    if (runs < 1 || runs > 1000)
        return 2;
    double *ms = (double *)calloc((size_t)runs, sizeof *ms);
    FILE *result = fopen(argv[3], "w");
    if (!ms || !result)
        return 2;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(in, &mode)) {
        fprintf(result, "error: no console (run on a terminal)\n");
        return 2;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);

    int bad = 0;
    for (int i = 0; i < runs; i++) {
        FlushConsoleInputBuffer(in);
        hClearScreen();
        STARTUPINFOA startup;
        PROCESS_INFORMATION process;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        char command[MAX_PATH + 3];
        _snprintf(command, sizeof command, "\"%s\"", argv[1]);
        command[sizeof command - 1] = 0;
        // No CREATE_NEW_CONSOLE: the program shares this console.
        if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
            fprintf(result, "error: cannot start %s: %lu\n", argv[1], GetLastError());
            return 2;
        }
        // The seven lines, within 10 s; the program must not have ended.
        int waited = 0;
        while (hCursorRow() < 7 && waited < 10000
               && WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT)
            waited++;
        if (WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT || hCursorRow() < 7) {
            fprintf(result, "error: run %d: the program did not print its seven lines and wait\n", i);
            return 1;
        }
        // Into the wait, at a different point of its polling period each run.
        Sleep(100 + (DWORD)(i * 17) % 50);
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        if (!hPressKey()) {
            fprintf(result, "error: WriteConsoleInputA failed: %lu\n", GetLastError());
            return 2;
        }
        DWORD waitResult = WaitForSingleObject(process.hProcess, 5000);
        QueryPerformanceCounter(&end);
        DWORD code = 1;
        if (waitResult != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);   // our own child, stuck
            WaitForSingleObject(process.hProcess, 5000);
            bad++;
        } else if (!GetExitCodeProcess(process.hProcess, &code) || code != 0) {
            bad++;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ms[i] = (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart;
    }
    qsort(ms, (size_t)runs, sizeof *ms, hCompare);
    double median = runs % 2 ? ms[runs / 2] : (ms[runs / 2 - 1] + ms[runs / 2]) / 2;
    fprintf(result, "%.1f %.1f %.1f %d\n", median, ms[0], ms[runs - 1], bad);
    fclose(result);
    return bad ? 1 : 0;
}
