// The exports that come close to the names a route did not find (near
// misses, classified by diag_spelling.h) and, for a name that none comes
// close to, what the library exports instead, that it is a program, or
// what it is made for.
#include <string.h>

#include "diag/diag_internal.h"
#include "diag/diag_spelling.h"
#include "diag/diag_walk.h"
#include "pe/pe_image.h"

// A slip of the keyboard, by SpellingSlip.
static const char *const kSlipTexts[] = {
    "", "one character more", "one character left out", "one character changed",
    "two neighbouring characters swapped",
};

// How a spelling differs from the name, in words; a decoration with what it
// says of the parameters.
static const char *hSpellingText(const Spelling &s, char *text, size_t size)
{
    char shown[kDiagShownName];
    const char *convention = s.convention ? s.convention->convention : "";
    switch (s.kind) {
    case kSpellingCxx:
        return "a C++-mangled name";
    case kSpellingCase:
        return "the same name in other letter case";
    case kSpellingLoose:
        return "the same name but for letter case, _ and -";
    case kSpellingSlip:
        return kSlipTexts[s.slip];
    case kSpellingDecorated:
    case kSpellingTried:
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
    else if (s.count == kSpellingLeadingZero || s.convention->prefix || s.kind == kSpellingTried)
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

enum {
    kListedExports = 10,     // names of a library's exports shown when nothing comes close
    kListedBytes = 320,      // the line that shows them: four lines of a console
};

// The order in which a library's exports are listed, by kind of name.
enum { kRankC, kRankDecorated, kRankMangled, kRanks };

static int hListRank(const char *name)
{
    if (name[0] == '?' || (name[0] == '_' && name[1] == 'Z'))
        return kRankMangled;
    if (name[0] == '_' || strchr(name, '@'))
        return kRankDecorated;
    return kRankC;
}

void DiagSayIlOnly(const char *route, const char *library)
{
    DiagSay(route, "%s is a .NET assembly (managed code): it has no native exports, and no "
                   "native program can call getB in it", library);
}

int DiagWhatItIsFor(const char *route, const char *library, const PeView *view,
                    const PeInfo *info)
{
    char text[2 * kDiagShownName + 80];
    if (PeIlOnly(view, info)) {
        DiagSayIlOnly(route, library);
        return 1;
    }
    // What it imports, or delay-loads, from the program made to load it.
    const char *import;
    for (PeU32 i = 0; PeImport(view, info, i, &import); i++)
        if (DiagMadeFor(library, import, text, sizeof text)) {
            DiagSay(route, "%s", text);
            return 1;
        }
    for (PeU32 i = 0; i < kWalkNames && PeDelayImport(view, info, i, &import); i++)
        if (DiagMadeFor(library, import, text, sizeof text)) {
            DiagSay(route, "%s", text);
            return 1;
        }
    return 0;
}

// When nothing comes close to a missed name: that the library is a program,
// what it is made for, or what it exports instead, in the export table's
// order of names.
static void hWhatIsThere(const char *route, const char *library, const PeView *view,
                         const PeInfo *info, const PeExports *exports)
{
    if (!(info->characteristics & IMAGE_FILE_DLL)) {
        DiagSay(route, "%s is a program, not a library", library);
        return;
    }
    if (DiagWhatItIsFor(route, library, view, info))
        return;
    if (!exports->count) {
        DWORD unnamed = 0;   // entries of the address table: 0 is a gap between ordinals
        for (DWORD i = 0; i < exports->function_count; i++)
            unnamed += exports->functions[i] != 0;
        DiagSay(route, unnamed ? "%s exports only by ordinal: %lu export%s without names"
                               : "%s exports nothing",
                library, (unsigned long)unnamed, unnamed == 1 ? "" : "s");
        return;
    }
    // The names a program calls first: C names, then decorated ones, then
    // C++-mangled ones, each in the table's order; as many as the line has
    // room for, up to kListedExports, and always the first.
    char list[1280], shown[kDiagShownName], head[kDiagShownName + 64], tail[48];
    DiagFormat(head, sizeof head, "dllcheck: %s route: %s exports %lu names: ", route, library,
               (unsigned long)exports->count);
    DiagFormat(tail, sizeof tail, " and %lu more", (unsigned long)exports->count);
    size_t at = 0, used = strlen(head) + strlen(tail);
    size_t room = used < kListedBytes ? kListedBytes - used : 0;
    DWORD listed = 0;
    int full = 0;
    list[0] = '\0';
    for (int rank = 0; rank < kRanks && !full; rank++)
        for (DWORD i = 0; i < exports->count && !full; i++) {
            const char *name = PeExportName(view, info, exports, i);
            if (!name || hListRank(name) != rank)
                continue;
            DiagName(name, shown, sizeof shown);
            size_t adds = strlen(shown) + (listed ? 2 : 0);
            if (listed && (at + adds > room || at + adds + 1 > sizeof list)) {
                full = 1;
                break;
            }
            DiagFormat(list + at, sizeof list - at, "%s%s", listed++ ? ", " : "", shown);
            at += strlen(list + at);
            full = listed == kListedExports;
        }
    DiagFormat(shown, sizeof shown, " and %lu more", (unsigned long)(exports->count - listed));
    DiagSay(route, "%s exports %lu name%s: %s%s", library, (unsigned long)exports->count,
            exports->count == 1 ? "" : "s", list, listed < exports->count ? shown : "");
}

// A slip that spells another name looked up, or comes closer to one, is no
// near miss: setB is one character away from getB.
static int hCloserToAnother(const char *export_name, const DiagLookup *lookups,
                            const size_t *lengths, int count, int j)
{
    for (int k = 0; k < count; k++) {
        SpellingKind kind = SpellingOf(export_name, lookups[k].name, lengths[k]).kind;
        if (k != j && kind != kSpellingNone && kind != kSpellingSlip)
            return 1;
    }
    return 0;
}

// "dll.dll exports getB@256 (stdcall, ...), which no route tries for getB".
static void hSayNearMiss(const char *route, const char *library, const char *export_name,
                         const Spelling &spelling, const char *name)
{
    char text[kDiagShownName + 160], shown[kDiagShownName];
    DiagSay(route, "%s exports %s (%s), which %s for %s", library,
            DiagName(export_name, shown, sizeof shown), hSpellingText(spelling, text, sizeof text),
            spelling.kind == kSpellingTried ? "only the layer route finds" : "no route tries",
            name);
}

// What the scan of the export names found for each name looked up.
struct NearScan {
    size_t lengths[kDiagMostLookups];
    int named[kDiagMostLookups];   // a spelling of it told, or its forward
    // Per name, the decorated export that the layer finds: of those it
    // tries, the one with the fewest bytes, which it tries first.
    const char *tried[kDiagMostLookups];
    Spelling tried_spelling[kDiagMostLookups];
    DWORD damaged;                 // names not ended inside readable memory
};

// An export that spells a missed name, told as the scan meets it: its
// forward that the loader cannot resolve, or how it spells the name.
static void hTellSpelling(const char *route, const char *library, const char *export_name,
                          const char *forward, const Spelling &spelling, const char *name)
{
    char shown[kDiagShownName], target[kDiagShownName];
    if (forward)
        DiagSay(route, "%s exports %s forwarded to %s, which the loader cannot resolve",
                library, DiagName(export_name, shown, sizeof shown),
                DiagName(forward, target, sizeof target));
    else if (spelling.kind != kSpellingExact)
        hSayNearMiss(route, library, export_name, spelling, name);
}

// One pass over the export names serves every name that a route missed:
// the few names that SpellingStarts lets through are classified for each,
// and told in the export table's order, but for the decorations that the
// layer tries, which are kept for after the scan.
static void hScanExports(const char *route, const char *library, const PeView *view,
                         const PeInfo *info, const PeExports *exports, const DiagLookup *lookups,
                         int count, NearScan *scan)
{
    SpellingStarts starts = {};
    for (int j = 0; j < count; j++) {
        scan->lengths[j] = strlen(lookups[j].name);
        if (!lookups[j].address)
            SpellingStartsAdd(&starts, lookups[j].name, scan->lengths[j]);
    }
    for (DWORD i = 0; i < exports->count; i++) {
        const char *export_name = PeExportName(view, info, exports, i);
        if (!export_name) {
            scan->damaged++;
            continue;
        }
        if (!SpellingMayBe(&starts, export_name))
            continue;
        for (int j = 0; j < count; j++) {
            if (lookups[j].address)
                continue;
            Spelling spelling = SpellingOf(export_name, lookups[j].name, scan->lengths[j]);
            if (spelling.kind == kSpellingTried) {
                if (!scan->tried[j] || spelling.bytes < scan->tried_spelling[j].bytes) {
                    scan->tried[j] = export_name;
                    scan->tried_spelling[j] = spelling;
                }
                continue;
            }
            if (spelling.kind == kSpellingNone ||
                (spelling.kind == kSpellingSlip &&
                 hCloserToAnother(export_name, lookups, scan->lengths, count, j)))
                continue;
            const char *forward = PeExportForward(view, info, exports, i);
            scan->named[j] = forward || spelling.kind != kSpellingExact;
            hTellSpelling(route, library, export_name, forward, spelling, lookups[j].name);
        }
    }
}

// After the scan: the decorations that only the layer route finds, with how
// to export the plain name; the damaged names passed over; and, for a name
// that nothing told comes close to, what the library holds instead.
static void hTellAfterScan(const char *route, const char *library, const PeView *view,
                           const PeInfo *info, const PeExports *exports,
                           const DiagLookup *lookups, int count, const NearScan *scan)
{
    int hinted = 0;
    for (int j = 0; j < count; j++) {
        if (!scan->tried[j])
            continue;
        hSayNearMiss(route, library, scan->tried[j], scan->tried_spelling[j], lookups[j].name);
        // How to export the plain name, once: the first such export is the example.
        char shown[kDiagShownName];
        if (!hinted++)
            DiagSay(route, "to export %s under its plain name, name it in the library's .def "
                           "file (%s = %s) or link the library with -Wl,--kill-at",
                    lookups[j].name, lookups[j].name,
                    DiagName(scan->tried[j], shown, sizeof shown));
    }
    if (scan->damaged)
        DiagSay(route, "%s has %lu damaged export name%s, not ended inside readable memory; "
                       "the search for near misses went on past them", library,
                (unsigned long)scan->damaged, scan->damaged == 1 ? "" : "s");
    for (int j = 0; j < count; j++)
        if (!lookups[j].address && !scan->named[j] && !scan->tried[j]) {
            hWhatIsThere(route, library, view, info, exports);
            return;
        }
}

void DiagNearMisses(const char *route, const char *library, HMODULE lib,
                    const DiagLookup *lookups, int count)
{
    // The exports are the same on the next route: their near misses are told once.
    static int near_misses_told;
    if (near_misses_told)
        return;
    near_misses_told = 1;
    PeView view = PeFromModule(lib);
    PeInfo info;
    PeExports exports;
    if (!PeRead(&view, &info))
        return;
    PeExportTable(&view, &info, &exports);   // none: no exports at all
    // The scan keeps what it found per name in arrays of kDiagMostLookups,
    // and searches for no name past them; the program's one caller passes
    // at most two (main.cpp asserts at build time that they fit), so the
    // cut only keeps the arrays safe and never leaves a name unsearched.
    if (count > kDiagMostLookups)
        count = kDiagMostLookups;
    NearScan scan = {};
    hScanExports(route, library, &view, &info, &exports, lookups, count, &scan);
    hTellAfterScan(route, library, &view, &info, &exports, lookups, count, &scan);
}
