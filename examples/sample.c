/* A sample library for dllcheck: getB returns the value that setB stored
   last, 7 until setB is called. */
#include <windows.h>

static int b = 7;

__declspec(dllexport) int getB(void) { return b; }
__declspec(dllexport) void setB(int value) { b = value; }
