// Library access: load a library by name, find a procedure in it (also under
// its stdcall-decorated names), release it. Each call fails the way the
// loader does: a null result, and the loader's error in GetLastError.
#pragma once
#include <windows.h>

#include "sys/sys_decoration.h"   // the decorations the layer tries

// Loads the library `name` with the loader's search rules. Returns NULL when
// it cannot be loaded (GetLastError tells why: 126 missing, 193 not a library
// for this process, 1114 its DllMain failed), and NULL without calling the
// loader when `name` is null.
HMODULE DylibLoad(const char *name);

// The address of procedure `name` in `lib` (NULL: in the program itself):
// the plain name first, then, unless the name holds an '@' already, the
// stdcall decorations above. Returns NULL when no
// candidate is exported (GetLastError is the loader's 127 for the last
// one tried), and NULL without a lookup when `name` is null.
void   *DylibSymbol(HMODULE lib, const char *name);

// Releases one reference to `lib`. Returns nothing: a failed release (a
// null or already released handle) leaves nothing for the caller to do.
void    DylibFree(HMODULE lib);
