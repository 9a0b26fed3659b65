// The number lines: a signed number, an unsigned one or an address, each
// formatted as one line and handed to standard output in one write.
#include "console.h"

#include <stdio.h>

static void hPrintFormatted(const char *format, ...)
{
    // The longest line, a 20-digit 64-bit address with CR LF, takes 22 bytes.
    char line[32];
    va_list args;
    va_start(args, format);
    int count = _vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ConsolePrintBufferEx(line, count);
}

void PrintInt(int value)
{
    // The space flag fills the sign's place: 7 gives " 7", -7 gives "-7".
    hPrintFormatted("% d\r\n", value);
}

void PrintUInt(unsigned value)
{
    hPrintFormatted("%u\r\n", value);
}

void PrintAddress(const void *address)
{
#ifdef _WIN64
    hPrintFormatted("%I64u\r\n", (unsigned long long)(UINT_PTR)address);
#else
    PrintUInt((unsigned)(UINT_PTR)address);
#endif
}
