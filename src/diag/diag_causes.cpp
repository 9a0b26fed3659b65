// Why a load failed with error 126 although the library was found (or, on
// Windows, with 193 although it is of this program's machine): the
// libraries it needs, at any depth, that the loader cannot find or does
// not take, each with the chain of imports that leads to it, and what to
// do about a missing runtime library; and what is wrong with a file that
// the loader does not take, dll.dll or one it needs. The walk is
// diag_walk.cpp's; this file asks the loader about each name and tells
// what the walk finds.
#include "diag/diag_internal.h"

#include <string.h>

#include "diag/diag_walk.h"
#include "pe/pe_image.h"

unsigned long DiagClock(void *) { return GetTickCount(); }

void DiagChain(const char *const *chain, int links, char *text, size_t size)
{
    // A longer chain keeps dll.dll's own import and the last kTail links.
    enum { kWhole = 10, kTail = 8 };
    char shown[kDiagShownName];
    size_t at = strlen(DiagName(chain[0], text, size));
    for (int i = 1; i < links; i++) {
        if (i == 2 && links > kWhole) {
            DiagFormat(text + at, size - at, ", which imports \xE2\x80\xA6 (%d more)",
                       links - 2 - kTail);
            at += strlen(text + at);
            i = links - kTail;
        }
        DiagFormat(text + at, size - at, "%s imports %s", i > 1 ? ", which" : "",
                   chain[i] ? DiagName(chain[i], shown, sizeof shown)
                            : "a library whose name is damaged (not ended inside the file)");
        at += strlen(text + at);
    }
}

// --- The loader's answer for a name ------------------------------------------

static const char *search_route;

// The loader's calls of the search, as guarded steps over this record: a
// library it maps may be damaged, and the loader fault over it.
static struct {
    const char *name;
    HMODULE module;
    DWORD error;
    wchar_t path[kDiagPathChars];
    DWORD length;
} ask;

static int hMapStep(void)
{
    ask.module = LoadLibraryExA(ask.name, NULL, DONT_RESOLVE_DLL_REFERENCES);
    ask.error = ask.module ? 0 : GetLastError();
    ask.length = ask.module ? GetModuleFileNameW(ask.module, ask.path, kDiagPathChars) : 0;
    return 0;
}
static int hUnmapStep(void) { FreeLibrary(ask.module); return 0; }   // its result changes nothing

// The name of the library the loader's call is about, for a fault over it.
static DiagLoaderCall hAskCall(const char *doing, const char *noun, const char *name)
{
    static char shown[kDiagShownName];
    DiagLoaderCall call = {doing, NULL, noun, DiagName(name, shown, sizeof shown), 0};
    return call;
}

// Mapped, not run: no DllMain, and no imports of its own resolved. The
// loader fails with 126 when no file of that name lies on its search path,
// and with the reason's error (193, 5) for a file that it does not take:
// only then is the file looked for, which costs as much as the load. An API
// set is never looked for as a file. After the loader faulted, every name
// is one of the system's: the search asks nothing more.
static int hAskTheLoader(void *, const char *name, WalkLibrary *library)
{
    ask.name = name;
    if (!DiagLoaderStep(search_route, hMapStep, hAskCall("mapping", "mapping", name)))
        return kWalkSystem;
    if (ask.module) {
        if (ask.length == 0 || ask.length >= kDiagPathChars || DiagInWindowsDirectory(ask.path)) {
            DiagLoaderStep(search_route, hUnmapStep, hAskCall("releasing", "release", name));
            return kWalkSystem;
        }
        library->view = PeFromModule(ask.module);
        library->note = ask.module;
        return kWalkTaken;
    }
    const wchar_t *file = NULL;
    if (ask.error != ERROR_MOD_NOT_FOUND && !DiagApiSet(name))
        library->unreadable = !DiagOpenLibrary(name, &library->view, &file);
    if (!file)
        return kWalkMissing;
    // Its path lives until the next search, and the finding is told before it.
    library->note = file;
    library->bytes = library->unreadable ? 0 : DiagFileBytes(&library->view);
    return kWalkRefused;
}

static void hReleaseAnswer(void *, WalkLibrary *library)
{
    if (library->take == kWalkTaken) {
        ask.module = (HMODULE)library->note;
        DiagLoaderStep(search_route, hUnmapStep,
                       hAskCall("releasing", "release", "a library that the search mapped"));
    } else if (library->take == kWalkRefused) {
        PeClose(&library->view);
    }
}

// --- What the loader does not take --------------------------------------------

// How a library for this program is made, with the compiler of its machine.
#ifdef _WIN64
#define DIAG_BUILD_IT "not a Windows one: build it with mingw-w64 (x86_64-w64-mingw32-gcc -shared)"
#else
#define DIAG_BUILD_IT "not a Windows one: build it with mingw-w64 (i686-w64-mingw32-gcc -shared)"
#endif

struct Machine {
    WORD code;
    const char *description;
    const char *program;       // the dllcheck that loads it; null: none
};

static const Machine machines[] = {
    {IMAGE_FILE_MACHINE_I386,  "32-bit (x86)",       "dllcheck.exe"},
    {IMAGE_FILE_MACHINE_AMD64, "64-bit (x86-64)",    "dllcheck64.exe"},
    {IMAGE_FILE_MACHINE_ARM64, "64-bit ARM (ARM64)", NULL},
    {IMAGE_FILE_MACHINE_ARMNT, "32-bit ARM",         NULL},
    {IMAGE_FILE_MACHINE_IA64,  "Itanium",            NULL},
};

// The reasons other than a machine, by WalkWhy.
static const struct {
    int why;
    const char *text;
} refusals[] = {
    {kWalkEmpty,      "is empty (0 bytes): not a library at all"},
    {kWalkNotPe,      "is not a PE image: not a library at all"},
    {kWalkUnreadable, "cannot be read"},
    {kWalkRejected,   "is built for this program's machine, but the loader rejects it: "
                      "damaged, or not a library"},
    {kWalkElf,        "is a Linux shared library (ELF), " DIAG_BUILD_IT},
    {kWalkMachO,      "is a macOS library (Mach-O), " DIAG_BUILD_IT},
};

// dll.dll of another machine: which dllcheck to use instead. A library it
// needs: which dllcheck loads such libraries, and this program is not it.
void DiagRefusal(int why, unsigned short machine, int dependency, char *text, size_t size)
{
    text[0] = '\0';
    for (const auto &refusal : refusals)
        if (refusal.why == why)
            DiagFormat(text, size, "%s", refusal.text);
    if (why != kWalkOtherMachine)
        return;
    const Machine *known = NULL;
    for (const Machine &m : machines)
        if (m.code == machine)
            known = &m;
    const char *program = known && known->program ? known->program : NULL;
    if (!known)
        DiagFormat(text, size, "is built for an unknown machine (0x%04X); this program is %s",
                   machine, kDiagBits);
    else if (dependency)
        DiagFormat(text, size, "is a %s library, which %s loads; this program is %s",
                   known->description, program ? program : "no dllcheck", kDiagBits);
    else
        DiagFormat(text, size, "is a %s library; this program is %s: %s%s", known->description,
                   kDiagBits, program ? "use " : "no dllcheck loads it", program ? program : "");
}

// --- What the walk finds -------------------------------------------------------

static void hTell(void *, const WalkFinding &finding)
{
    char chain[1600], more[kDiagPathChars / 8];
    DiagChain(finding.chain, finding.links, chain, sizeof chain);
    more[0] = '\0';
    if (finding.why == kWalkNotFound) {
        DiagRuntimeHint(finding.chain, finding.links, more, sizeof more);
    } else if (finding.why != kWalkNameDamaged) {
        char path[1600], reason[256];
        DiagPath((const wchar_t *)finding.library->note, path, sizeof path);
        DiagRefusal(finding.why, finding.machine, 1, reason, sizeof reason);
        DiagFormat(more, sizeof more, ", but the loader does not take %s: it %s", path, reason);
    }
    DiagSay(search_route, "%s%s", chain, more);
}

// "1 import was", "2 imports were": the imports that a cut search left.
static const char *hUnchecked(int count, char *text, size_t size)
{
    DiagFormat(text, size, "%d import%s", count, count == 1 ? " was" : "s were");
    return text;
}

void DiagSearchEnd(const char *route, int more, int unchecked)
{
    char imports[48];
    if (more)
        DiagSay(route, "\xE2\x80\xA6 and %d more", more);
    if (unchecked)
        DiagSay(route, "the search stopped after %d.%d s: %s not checked", kWalkMs / 1000,
                kWalkMs % 1000 / 100, hUnchecked(unchecked, imports, sizeof imports));
}

int DiagImportCauses(const char *route, const char *library, const PeView *view)
{
    static const WalkHost host = {NULL, kDiagMachine, hAskTheLoader, hReleaseAnswer, DiagClock,
                                  hTell, NULL, 1};
    search_route = route;
    char imports[48];
    WalkResult result = Walk(host, library, view);
    DiagSearchEnd(route, result.more, result.cut == kWalkCutTime ? result.unchecked : 0);
    if (result.cut == kWalkCutNames)
        DiagSay(route, "the search stopped after %d libraries: %s not checked", kWalkNames,
                hUnchecked(result.unchecked, imports, sizeof imports));
    else if (result.cut == kWalkCutDepth)
        DiagSay(route, "the search went no deeper than %d libraries: %s not checked", kWalkDepth,
                hUnchecked(result.unchecked, imports, sizeof imports));
    // A fault of the loader during the search is its answer, told already.
    return result.findings || result.cut != kWalkWhole || !DiagLoaderAllowed();
}
