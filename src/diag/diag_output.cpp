// The finding for the program's own output: lines that standard output did
// not take.
#include "diag/diag.h"

#include <stdio.h>

#include "console/console.h"
#include "diag/diag_text.h"

int DiagOutputLost(DWORD error)
{
    static int told;
    if (!error)
        return 0;
    if (!told) {
        told = 1;
        char text[256], line[320];
        DiagSystemMessage(error, text, sizeof text);
        DiagFormat(line, sizeof line, "dllcheck: standard output: write failed: error %lu%s%s",
                   (unsigned long)error, text[0] ? ": " : "", text);
        ConsoleErrorLine(line);
    }
    return 1;
}
