// The library layer over the loader: load, look up (also under the stdcall
// decorations), release.
#include "sys_dylib.h"

#include <stdio.h>
#include <string.h>

HMODULE DylibLoad(const char *name)
{
    if (!name)
        return NULL;
    return LoadLibraryA(name);
}

static void *hDylibLookup(HMODULE lib, const char *name)
{
    return (void *)GetProcAddress(lib, name);
}

// A stdcall procedure is exported by most compilers as "name@N", N being the
// bytes of its parameters. When the plain name is missing, try every N that
// the decoration rule in sys_decoration.h allows, smallest first.
void *DylibSymbol(HMODULE lib, const char *name)
{
    if (!lib)
        lib = GetModuleHandleA(NULL);
    if (!name)
        return NULL;

    void *address = hDylibLookup(lib, name);
    if (address || strchr(name, '@'))
        return address;

    char candidate[1024];
    for (int bytes = 0; bytes <= kDylibMostParameterBytes; bytes += kDylibParameterStep) {
        // _snprintf leaves out the NUL when the text fills the buffer.
        _snprintf(candidate, sizeof candidate - 1, "%s@%d", name, bytes);
        candidate[sizeof candidate - 1] = '\0';
        address = hDylibLookup(lib, candidate);
        if (address)
            return address;
    }
    return NULL;
}

// The caller has no way to act on a failed release, so the result is dropped.
void DylibFree(HMODULE lib)
{
    FreeLibrary(lib);
}
