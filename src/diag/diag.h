// Findings for the user, on standard error, one line each: why a library did
// not load, which exports come close to a name that was not found, and what
// went wrong in a call of getB.
#pragma once
#include <windows.h>

// Why the route will not call getB: the library did not load (with the
// loader's error, taken right after the load), or getB is not in it.
void DiagRouteSkipped(const char *route, const char *library, HMODULE lib, DWORD load_error);

// Exports of a loaded library that spell `name` in a way no route tries.
void DiagNearMisses(const char *route, const char *library, HMODULE lib, const char *name);

// What a guarded call reported: an exception, or bytes taken off the stack.
void DiagException(const char *route, const char *name, DWORD code, const void *address,
                   const ULONG_PTR *information, DWORD information_count);
void DiagStackImbalance(const char *route, const char *name, long bytes);
