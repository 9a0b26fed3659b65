// The import walk: depth-first over the import descriptors of each library
// the loader takes, on a stack of open libraries of its own rather than by
// recursion, each library name once by a hash of its letters in one case.
// Includes no system header: what it reads comes through pe_image.h.
#include "diag/diag_walk.h"

#include <string.h>

struct WalkFrame {
    WalkLibrary library;
    PeInfo info;
    int readable;            // PeRead found a PE image
    unsigned long next;      // the next descriptor to read
    int claimed;             // nearest_first: its imports' names are claimed
};

enum { kWalkSeenSlots = 2 * kWalkNames };   // never more than half full

static struct {
    WalkFrame frames[kWalkDepth];
    const char *chain[kWalkDepth + 1];
    unsigned long long seen[kWalkSeenSlots];   // 0: a free slot
    // nearest_first: the depth of the library that claimed the name and
    // resolves it in its turn; 0: resolved, or never claimed.
    unsigned short owner[kWalkSeenSlots];
    int seen_count;
} walk_state;

static unsigned char hWalkLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int WalkSameName(const char *a, const char *b, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (hWalkLower((unsigned char)a[i]) != hWalkLower((unsigned char)b[i]))
            return 0;
        if (!a[i])
            break;
    }
    return 1;
}

// 1 the first time a name comes up in the search, in any letter case (the
// loader's names are case-blind); 0 after; -1 when the table is full.
// `*at` is its slot (not for -1).
static int hWalkFirstSeen(const char *name, unsigned *at)
{
    unsigned long long hash = 14695981039346656037ull;
    for (const char *c = name; *c; c++)
        hash = (hash ^ hWalkLower((unsigned char)*c)) * 1099511628211ull;
    hash |= 1;
    for (unsigned slot = (unsigned)(hash % kWalkSeenSlots);; slot = (slot + 1) % kWalkSeenSlots) {
        *at = slot;
        if (walk_state.seen[slot] == hash)
            return 0;
        if (!walk_state.seen[slot]) {
            if (walk_state.seen_count >= kWalkNames)
                return -1;
            walk_state.seen[slot] = hash;
            walk_state.seen_count++;
            return 1;
        }
    }
}

// nearest_first: before a library's imports are entered, each name it
// imports that is new is claimed for it, so that a library deeper down
// that imports it too leaves it to this one, which is nearer to dll.dll.
static void hWalkClaim(WalkFrame *frame, int depth, WalkResult *result)
{
    frame->claimed = 1;
    const char *import;
    for (unsigned long i = 0; result->cut == kWalkWhole &&
                              PeImport(&frame->library.view, &frame->info, i, &import); i++) {
        unsigned slot;
        int first = import ? hWalkFirstSeen(import, &slot) : 0;
        if (first < 0)
            result->cut = kWalkCutNames;   // its imports are counted as not checked
        else if (first)
            walk_state.owner[slot] = (unsigned short)depth;
    }
}

// The first bytes of a library of another system: ELF ("\x7F" "ELF"), and
// Mach-O in either byte order and width, or universal (0xCAFEBABE and a
// count of architectures, which a Java class, of the same first bytes,
// follows with a version of 45 or more).
static int hWalkOtherSystem(const PeView *view)
{
    static const PeU32 kMachO[] = {0xFEEDFACEu, 0xFEEDFACFu, 0xCEFAEDFEu, 0xCFFAEDFEu};
    enum { kMostArchitectures = 20 };
    if (!view->span_count || view->spans[0].start != 0 || view->spans[0].end < 8)
        return kWalkNotPe;
    const PeU8 *b = view->base;
    PeU32 magic = PeU32At(b);
    if (b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F')
        return kWalkElf;
    for (PeU32 m : kMachO)
        if (magic == m)
            return kWalkMachO;
    PeU32 count = (PeU32)b[4] << 24 | (PeU32)b[5] << 16 | (PeU32)b[6] << 8 | b[7];
    if (b[0] == 0xCA && b[1] == 0xFE && b[2] == 0xBA && b[3] == 0xBE && count > 0 &&
        count <= kMostArchitectures)
        return kWalkMachO;
    return kWalkNotPe;
}

int WalkWhyRefused(const PeView *view, int unreadable, unsigned long long bytes,
                   unsigned short machine, unsigned short *found)
{
    PeInfo info;
    if (unreadable)
        return kWalkUnreadable;
    if (!bytes)
        return kWalkEmpty;
    if (!PeRead(view, &info))
        return hWalkOtherSystem(view);
    *found = info.machine;
    return info.machine == machine ? kWalkRejected : kWalkOtherMachine;
}

// A finding about the library at chain[links - 1]: told while fewer than
// kWalkShown were, counted after.
static void hWalkFound(const WalkHost &host, WalkResult *result, int why, int links,
                   unsigned short machine, const WalkLibrary *library)
{
    if (result->findings++ >= kWalkShown) {
        result->more++;
        return;
    }
    WalkFinding finding = {why, walk_state.chain, links, machine, library};
    if (host.found)
        host.found(host.context, finding);
}

WalkResult Walk(const WalkHost &host, const char *name, const PeView *root)
{
    WalkResult result = {0, 0, 0, kWalkWhole};
    memset(&walk_state, 0, sizeof walk_state);
    WalkFrame *frames = walk_state.frames;
    const char **chain = walk_state.chain;
    unsigned slot;
    hWalkFirstSeen(name, &slot);   // a library that imports dll.dll comes back to where it started
    chain[0] = name;
    frames[0].library.view = *root;
    frames[0].readable = PeRead(root, &frames[0].info);
    int depth = 1;
    unsigned long started = host.now_ms(host.context);
    while (depth > 0) {
        WalkFrame *frame = &frames[depth - 1];
        const char *import;
        if (host.nearest_first && !frame->claimed && frame->readable)
            hWalkClaim(frame, depth, &result);
        if (result.cut == kWalkStopped || !frame->readable ||
            !PeImport(&frame->library.view, &frame->info, frame->next, &import)) {
            // Everything it imports is done, so it is too; dll.dll stays the caller's.
            if (--depth == 0)
                break;
            host.release(host.context, &frame->library);
            if (host.walked && result.cut != kWalkStopped &&
                host.walked(host.context, chain, depth + 1))
                result.cut = kWalkStopped;
            continue;
        }
        frame->next++;
        if (result.cut == kWalkWhole && host.now_ms(host.context) - started > kWalkMs)
            result.cut = kWalkCutTime;
        if (result.cut != kWalkWhole) {
            result.unchecked++;
            continue;
        }
        chain[depth] = import;
        if (!import) {
            hWalkFound(host, &result, kWalkNameDamaged, depth + 1, 0, NULL);
            continue;
        }
        int first = hWalkFirstSeen(import, &slot);
        if (host.nearest_first) {
            // Claimed by this library, or left to the one that claimed it.
            if (first < 0 || walk_state.owner[slot] != depth)
                continue;
            walk_state.owner[slot] = 0;
        } else if (first <= 0) {
            if (first < 0) {
                result.cut = kWalkCutNames;
                result.unchecked++;
            }
            continue;
        }
        WalkLibrary library;
        memset(&library, 0, sizeof library);
        library.take = host.resolve(host.context, import, &library);
        if (library.take == kWalkMissing) {
            hWalkFound(host, &result, kWalkNotFound, depth + 1, 0, NULL);
        } else if (library.take == kWalkTaken && depth < kWalkDepth) {
            WalkFrame *next = &frames[depth++];
            next->library = library;
            next->readable = PeRead(&next->library.view, &next->info);
            next->next = 0;
            next->claimed = 0;
            continue;
        } else if (library.take == kWalkTaken) {
            result.cut = kWalkCutDepth;
            result.unchecked++;
        } else if (library.take == kWalkRefused) {
            unsigned short machine = 0;
            int why = WalkWhyRefused(&library.view, library.unreadable, library.bytes,
                                     host.machine, &machine);
            hWalkFound(host, &result, why, depth + 1, machine, &library);
        }
        host.release(host.context, &library);
    }
    return result;
}
