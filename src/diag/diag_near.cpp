// A route's findings after a load: which names it did not find, and the
// exports that come close to them (near misses, classified by
// diag_spelling.h); or, when the load failed, why (diag_load.cpp).
#include "diag/diag.h"

#include <string.h>

#include "diag/diag_internal.h"
#include "diag/diag_spelling.h"
#include "pe/pe_image.h"

// How a decoration falls short of what a route tries, in words.
static const char *hSpellingText(const Spelling &s, char *text, size_t size)
{
    char shown[kDiagShownName];
    const char *convention = s.convention ? s.convention->convention : "";
    switch (s.kind) {
    case kSpellingCxx:
        return "a C++-mangled name";
    case kSpellingCase:
        return "the same name in other letter case";
    case kSpellingDecorated:
        break;
    default:
        return NULL;
    }
    if (!s.convention->byte_suffix)
        return convention;
    if (s.count == kSpellingNoCount && !*s.rest)
        DiagFormat(text, size, "%s, but without a byte count after the @", convention);
    else if (s.count == kSpellingNoCount)
        DiagFormat(text, size, "%s, but %s after the @ is not a byte count", convention,
                   DiagName(s.rest, shown, sizeof shown));
    else if (s.count == kSpellingLeadingZero || s.convention->prefix)
        DiagFormat(text, size, "%s, with %ld bytes of parameters%s", convention, s.bytes,
                   s.count == kSpellingLeadingZero ? ", spelt with a leading zero" : "");
    else if (s.bytes % kDylibParameterStep)
        DiagFormat(text, size, "%s, with %ld bytes of parameters, not a multiple of %d",
                   convention, s.bytes, (int)kDylibParameterStep);
    else
        DiagFormat(text, size, "%s, with %ld bytes of parameters, more than %d", convention,
                   s.bytes, (int)kDylibMostParameterBytes);
    return text;
}

// One pass over the export names serves every name that a route missed.
static void hNearMisses(const char *route, const char *library, HMODULE lib,
                        const DiagLookup *lookups, int count)
{
    PeView view = PeFromModule(lib);
    PeInfo info;
    PeExports exports;
    if (!PeRead(&view, &info) || !PeExportTable(&view, &info, &exports))
        return;
    // A near miss starts with the missed name's first letter (in either
    // case) or with a decoration.
    unsigned char starts[256] = {0};
    starts[(unsigned char)'_'] = starts[(unsigned char)'@'] = starts[(unsigned char)'?'] = 1;
    enum { kMostLookups = 8 };   // a route looks up getB and setB
    size_t lengths[kMostLookups];
    if (count > kMostLookups)
        count = kMostLookups;
    for (int j = 0; j < count; j++) {
        lengths[j] = strlen(lookups[j].name);
        if (!lookups[j].address)
            starts[(unsigned char)lookups[j].name[0] | 0x20] =
                starts[(unsigned char)lookups[j].name[0] & ~0x20] = 1;
    }
    DWORD damaged = 0;
    for (DWORD i = 0; i < exports.count; i++) {
        const char *export_name = PeExportName(&view, &info, &exports, i);
        if (!export_name) {
            damaged++;
            continue;
        }
        if (!starts[(unsigned char)export_name[0]])
            continue;
        for (int j = 0; j < count; j++) {
            if (lookups[j].address)
                continue;
            const char *name = lookups[j].name;
            Spelling spelling = SpellingOf(export_name, name, lengths[j]);
            if (spelling.kind == kSpellingNone || spelling.kind == kSpellingTried)
                continue;
            char text[kDiagShownName + 160], shown[kDiagShownName], target[kDiagShownName];
            const char *forward = PeExportForward(&view, &info, &exports, i);
            if (forward)
                DiagSay(route, "%s exports %s forwarded to %s, which the loader cannot resolve",
                        library, DiagName(export_name, shown, sizeof shown),
                        DiagName(forward, target, sizeof target));
            else if (spelling.kind != kSpellingExact)
                DiagSay(route, "%s exports %s (%s), which no route tries for %s", library,
                        DiagName(export_name, shown, sizeof shown),
                        hSpellingText(spelling, text, sizeof text), name);
        }
    }
    if (damaged)
        DiagSay(route, "%s has %lu damaged export name%s, not ended inside readable memory; "
                       "the search for near misses went on past them", library,
                (unsigned long)damaged, damaged == 1 ? "" : "s");
}

void DiagRoute(const char *route, const char *library, HMODULE lib, DWORD load_error,
               const DiagLookup *lookups, int count)
{
    if (!lib) {
        DiagLoadFailed(route, library, load_error);
        return;
    }
    int missing = 0;
    for (int i = 0; i < count; i++)
        if (!lookups[i].address) {
            DiagSay(route, "%s not found in %s", lookups[i].name, library);
            missing++;
        }
    // The exports are the same on the next route: their near misses are told once.
    static int near_misses_told;
    if (!missing || near_misses_told)
        return;
    near_misses_told = 1;
    hNearMisses(route, library, lib, lookups, count);
}
