// The runtime libraries that the usual compilers make a library need and
// that a user's machine may lack, each with what to do when it is missing:
// those of the mingw-w64 GCC, and Microsoft's Visual C++ runtimes in their
// release and debug builds. Only names in the table get a hint.
#include "diag/diag_internal.h"

#include <string.h>

#include "diag/diag_walk.h"

enum { kGcc, kVisualCxx, kVisualCxxDebug };

// What to do, by kind: with the importer and dll.dll, or (kVisualCxx) with
// the redistributable's version and architecture.
static const char *const advice[] = {
    "a runtime DLL of the mingw-w64 GCC; link %s with -static-libgcc -static-libstdc++ "
    "(or -static), or put it beside %s",
    "a Visual C++ runtime; install the Microsoft Visual C++ %s Redistributable (%s)",
    "the runtime of a debug build of Visual C++, which only a machine with the development "
    "tools has; build %s in Release",
};

static const char *const redistributables[] = {"2015-2022", "2013", "2012", "2010"};
enum { k2015, k2013, k2012, k2010 };

// Names without their ".dll", in the row itself.
static const struct {
    char name[16];
    unsigned char kind;
    unsigned char version;   // kVisualCxx: its redistributable
} runtimes[] = {
    {"libgcc_s_dw2-1",  kGcc,            0},   // 32-bit, DWARF unwinding
    {"libgcc_s_seh-1",  kGcc,            0},   // 64-bit
    {"libgcc_s_sjlj-1", kGcc,            0},   // setjmp/longjmp unwinding
    {"libstdc++-6",     kGcc,            0},
    {"libwinpthread-1", kGcc,            0},
    {"libgomp-1",       kGcc,            0},   // OpenMP
    {"vcruntime140",    kVisualCxx,      k2015},
    {"vcruntime140_1",  kVisualCxx,      k2015},   // 64-bit
    {"msvcp140",        kVisualCxx,      k2015},
    {"msvcp140_1",      kVisualCxx,      k2015},
    {"msvcp140_2",      kVisualCxx,      k2015},
    {"concrt140",       kVisualCxx,      k2015},
    // Part of Windows from Windows 10 on; before, the redistributable brings it.
    {"ucrtbase",        kVisualCxx,      k2015},
    {"msvcr120",        kVisualCxx,      k2013},
    {"msvcp120",        kVisualCxx,      k2013},
    {"msvcr110",        kVisualCxx,      k2012},
    {"msvcp110",        kVisualCxx,      k2012},
    {"msvcr100",        kVisualCxx,      k2010},
    {"msvcp100",        kVisualCxx,      k2010},
    {"vcruntime140d",   kVisualCxxDebug, 0},
    {"vcruntime140_1d", kVisualCxxDebug, 0},
    {"msvcp140d",       kVisualCxxDebug, 0},
    {"msvcp140_1d",     kVisualCxxDebug, 0},
    {"msvcp140_2d",     kVisualCxxDebug, 0},
    {"concrt140d",      kVisualCxxDebug, 0},
    {"ucrtbased",       kVisualCxxDebug, 0},
    {"msvcr120d",       kVisualCxxDebug, 0},
    {"msvcp120d",       kVisualCxxDebug, 0},
    {"msvcr110d",       kVisualCxxDebug, 0},
    {"msvcp110d",       kVisualCxxDebug, 0},
    {"msvcr100d",       kVisualCxxDebug, 0},
    {"msvcp100d",       kVisualCxxDebug, 0},
};

// The redistributable of the library's own architecture, which is this
// program's: a library of another never gets as far as its imports.
#ifdef _WIN64
static const char kRedistributable[] = "x64";
#else
static const char kRedistributable[] = "x86";
#endif

int DiagRuntimeHint(const char *name, const char *importer, const char *root, char *text,
                    size_t size)
{
    char by[kDiagShownName], checked[kDiagShownName];
    text[0] = '\0';
    for (const auto &runtime : runtimes) {
        size_t length = strlen(runtime.name);
        if (!WalkSameName(name, runtime.name, length) || !WalkSameName(name + length, ".dll", 5))
            continue;
        if (runtime.kind == kVisualCxx)
            DiagFormat(text, size, advice[kVisualCxx], redistributables[runtime.version],
                       kRedistributable);
        else
            DiagFormat(text, size, advice[runtime.kind], DiagName(importer, by, sizeof by),
                       DiagName(root, checked, sizeof checked));
        return 1;
    }
    return 0;
}
