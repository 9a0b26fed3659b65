// A route's findings: when the load failed, why (diag_load.cpp); after a
// load, the imports that do not resolve (diag_imports.cpp), the names the
// route did not find, and the exports that come close to them
// (diag_near.cpp).
#include "diag/diag.h"

#include "diag/diag_internal.h"

void DiagRoute(const char *route, const char *library, HMODULE lib, DWORD load_error,
               const DiagLookup *lookups, int count)
{
    if (!lib) {
        DiagLoadFailed(route, library, load_error);
        return;
    }
    DiagImportsOfLoaded(route, library, lib);
    int missing = 0;
    for (int i = 0; i < count; i++)
        if (!lookups[i].address) {
            DiagSay(route, "%s not found in %s", lookups[i].name, library);
            missing++;
        }
    if (missing)
        DiagNearMisses(route, library, lib, lookups, count);
}
