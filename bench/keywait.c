/* The least a wait for a key costs: seven lines on standard output, as
   dllcheck prints them (keylatency waits for them), then a blocking wait on
   the console input, one record read at a time, and the end at the first key
   press. bench/run measures the time from the key to the end of this program
   beside that of dllcheck.exe. */
#include <windows.h>

int main(void)
{
    static const char lines[] = "1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), lines, sizeof lines - 1, &written, NULL);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        INPUT_RECORD record;
        DWORD count;
        if (WaitForSingleObject(input, INFINITE) != WAIT_OBJECT_0 ||
            !ReadConsoleInputA(input, &record, 1, &count))
            return 1;
        if (count == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return 0;
    }
}
