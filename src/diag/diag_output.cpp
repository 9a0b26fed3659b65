// The finding for the program's own output: lines that standard output did
// not take, and the call of the library that took it away.
#include "diag/diag.h"

#include <stdio.h>

#include "console/console.h"
#include "diag/diag_text.h"

// What a call did to standard output, one row each.
static const struct {
    int how;
    const char *did;
} taken_texts[] = {
    {kOutputClosed,       "closed standard output, which the program's lines go to"},
    {kOutputReplaced,     "closed standard output, which the program's lines go to, and set "
                          "another handle in its place"},
    {kOutputConsoleFreed, "freed the console (FreeConsole) that the program's lines go to"},
};

// The first call that took the output away, and whether a write had failed
// before it.
static struct {
    const char *route, *name, *did;
    int failed_before;
} taken;

void DiagOutputTaken(const char *route, const char *name, int how)
{
    for (const auto &row : taken_texts)
        if (row.how == how && !taken.did)
            taken = {route, name, row.did, ConsoleOutputError() != 0};
}

int DiagOutputLost(DWORD error)
{
    static int told;
    if (!error)
        return 0;
    if (!told) {
        told = 1;
        char text[256], line[320];
        DiagSystemMessage(error, text, sizeof text);
        if (taken.did && !taken.failed_before) {
            DiagSay(taken.route,
                    "%s %s: the lines after its call were lost (error %lu%s%s)",
                    taken.name, taken.did, (unsigned long)error, text[0] ? ": " : "", text);
            return 1;
        }
        DiagFormat(line, sizeof line, "dllcheck: standard output: write failed: error %lu%s%s",
                   (unsigned long)error, text[0] ? ": " : "", text);
        ConsoleErrorLine(line);
    }
    return 1;
}
