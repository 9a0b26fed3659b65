// Fuzz target: bytes cut into several images that import one another by
// name (fuzz_images.h says how), walked by the import walk of the cause
// search (diag/diag_walk.h) to any depth, as the program walks a library
// that does not load. The resolver finds a name among the images as the
// loader would among files: one that reads as a PE image of the root's
// machine is taken and walked, any other is refused (or cannot be read, as
// its flag says); KERNEL32.dll and the like are the system's; every other
// name is missing. An image may stop the search once it is walked. The clock moves as
// the input says at each look, so that long walks reach the time bound and
// deep ones (through an image named "*") the depth bound.
// Checked: each name is resolved once in any letter case (the cycle rule),
// no chain is deeper than the bound, every library taken is released once,
// each finding says what the images make true, and the counts add up.
//
//   build/fuzz/fuzz_walk [CORPUS_DIR...]   fuzzes; build/fuzz/fuzz_walk FILE replays FILE
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>

#include "diag/diag_walk.h"
#include "fuzz_images.h"
#include "fuzz_views.h"

namespace {

struct Host {
    const FuzzImages *images;
    const char *root;
    std::set<std::string> resolved;   // in lower case
    int taken = 0, released = 0, told = 0;
    bool stopped = false;
    unsigned long clock = 0;
};

std::string Lower(const char *name)
{
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c + 32);
    return lower;
}

bool System(const char *name)
{
    static const char *const kSystem[] = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll"};
    for (const char *system : kSystem)
        if (Lower(name) == system)
            return true;
    return false;
}

unsigned short MachineOf(const PeView *view)
{
    PeInfo info;
    return PeRead(view, &info) ? info.machine : 0;
}

int Resolve(void *context, const char *name, WalkLibrary *library)
{
    Host *host = (Host *)context;
    // The cycle rule: a name (dll.dll's own included) is never asked twice.
    FUZZ_CHECK(host->resolved.insert(Lower(name)).second);
    FUZZ_CHECK(Lower(name) != Lower(host->root));
    if (System(name))
        return kWalkSystem;
    const PeView *view = FuzzImagesResolve(host->images, name);
    // The walk's own compare of names is the loader's, as the resolver's is.
    for (int i = 0; i < host->images->count; i++) {
        const std::string &image = host->images->names[i];
        FUZZ_CHECK(!WalkSameName(image.c_str(), name, image.size() + 1) ==
                   (Lower(image.c_str()) != Lower(name)));
    }
    if (!view)
        return kWalkMissing;
    int flags = host->images->flags[view - host->images->views];
    library->view = *view;
    library->bytes = view->size;
    PeInfo info;
    if (PeRead(view, &info) && info.machine == MachineOf(&host->images->views[0])) {
        host->taken++;
        return kWalkTaken;
    }
    library->unreadable = (flags & kFuzzUnreadable) != 0;
    return kWalkRefused;
}

void Release(void *context, WalkLibrary *library)
{
    Host *host = (Host *)context;
    if (library->take == kWalkTaken)
        host->released++;
}

unsigned long Now(void *context)
{
    Host *host = (Host *)context;
    return host->clock += host->images->clock_step;
}

// A chain from dll.dll down: each link a name, the last one null only
// where the finding is a damaged name.
void CheckChain(const Host *host, const char *const *chain, int links, bool last_may_be_null)
{
    FUZZ_CHECK(links >= 2 && links <= kWalkDepth + 1);
    FUZZ_CHECK(chain[0] == host->root);
    for (int i = 1; i < links; i++)
        FUZZ_CHECK(chain[i] || (last_may_be_null && i == links - 1));
}

void Found(void *context, const WalkFinding &finding)
{
    Host *host = (Host *)context;
    host->told++;
    CheckChain(host, finding.chain, finding.links, finding.why == kWalkNameDamaged);
    const char *name = finding.chain[finding.links - 1];
    switch (finding.why) {
    case kWalkNameDamaged:
        FUZZ_CHECK(!name);
        break;
    case kWalkNotFound:
        FUZZ_CHECK(!System(name) && !FuzzImagesResolve(host->images, name));
        break;
    default:
        // Refused: the image of that name, and why.
        FUZZ_CHECK(finding.library && FuzzImagesResolve(host->images, name));
        FUZZ_CHECK(finding.why == kWalkUnreadable || finding.why == kWalkEmpty ||
                   finding.why == kWalkNotPe || finding.why == kWalkOtherMachine ||
                   finding.why == kWalkElf || finding.why == kWalkMachO);
        FUZZ_CHECK((finding.why == kWalkUnreadable) == (finding.library->unreadable != 0));
        if (finding.why != kWalkUnreadable)
            FUZZ_CHECK((finding.why == kWalkEmpty) == (finding.library->view.size == 0));
        break;
    }
}

int Walked(void *context, const char *const *chain, int links)
{
    Host *host = (Host *)context;
    CheckChain(host, chain, links, false);
    const PeView *view = FuzzImagesResolve(host->images, chain[links - 1]);
    FUZZ_CHECK(view != nullptr);
    host->stopped = (host->images->flags[view - host->images->views] & kFuzzStops) != 0;
    return host->stopped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzImages images;
    if (!FuzzImagesSplit(data, size, &images))
        return 0;
    Host host;
    host.images = &images;
    host.root = "dll.dll";
    WalkHost walk = {&host, MachineOf(&images.views[0]), Resolve, Release, Now, Found, Walked,
                     // Both orders of the walk, by an input's size: its bytes stay as they were.
                     (int)(size & 1)};
    WalkResult result = Walk(walk, host.root, &images.views[0]);
    FUZZ_CHECK(host.released == host.taken);
    FUZZ_CHECK(result.findings >= 0 && result.more == (result.findings > kWalkShown
                                                           ? result.findings - kWalkShown : 0));
    FUZZ_CHECK(host.told == result.findings - result.more);
    FUZZ_CHECK(result.cut >= kWalkWhole && result.cut <= kWalkStopped);
    FUZZ_CHECK((result.cut == kWalkStopped) == host.stopped);
    if (result.cut != kWalkStopped)
        FUZZ_CHECK((result.cut == kWalkWhole) == (result.unchecked == 0));
    return 0;
}
