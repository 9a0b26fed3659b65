// Library access: load a library by name, find a procedure in it (also under
// its stdcall-decorated names), release it. Failures are null results.
#pragma once
#include <windows.h>

HMODULE DylibLoad(const char *name);
void   *DylibSymbol(HMODULE lib, const char *name);
void    DylibFree(HMODULE lib);
