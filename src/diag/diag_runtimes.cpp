// The runtime libraries that the usual compilers make a library need and
// that a user's machine may lack, each with what to do when it is missing:
// those of the mingw-w64 GCC, and Microsoft's Visual C++ runtimes in their
// release and debug builds; the programs whose own libraries (addons,
// extension modules) import from them; and libraries of Windows that this
// system may lack. Only names in the table get a hint.
#include "diag/diag_internal.h"

#include <string.h>

#include "diag/diag_walk.h"

enum { kGcc, kGccStatic, kVisualCxx, kVisualCxxDebug, kNode, kPython, kWindows };

// What to do, by kind, after ", which cannot be found: ": with the library
// to build (the importer, or below it the first that is no runtime of the
// table) and dll.dll; kVisualCxx with the redistributable's version and
// architecture; kPython with the missing name. kWindows is said after
// ", which this system lacks: ", with the Windows versions and dll.dll.
static const char *const advice[] = {
    "a runtime DLL of the mingw-w64 GCC; link %s with -static-libgcc -static-libstdc++ "
    "(or -static), or put it beside %s",
    // Only -static takes these in: -static-libgcc -static-libstdc++ leave them imported.
    "a runtime DLL of the mingw-w64 GCC; link %s with -static, or put it beside %s",
    "a Visual C++ runtime; install the Microsoft Visual C++ %s Redistributable (%s)",
    "the runtime of a debug build of Visual C++, which only a machine with the development "
    "tools has; build %s in Release",
    "%s is an addon of Node.js, which loads only inside node.exe",
    "%s is a Python extension module, which loads only inside the Python that brings %s",
    "it is part of Windows (%s), not something to ship beside %s",
};

static const char *const redistributables[] = {"2015-2022", "2013", "2012", "2010"};
enum { k2015, k2013, k2012, k2010 };
static const char *const windows_versions[] = {"8 and later"};
enum { kWindows8 };

// Whole names, in any letter case; a # stands for one or more digits.
static const struct {
    char name[24];
    unsigned char kind;
    unsigned char version;   // kVisualCxx: its redistributable; kWindows: its versions
} runtimes[] = {
    {"libgcc_s_dw2-1.dll",   kGcc,            0},   // 32-bit, DWARF unwinding
    {"libgcc_s_seh-1.dll",   kGcc,            0},   // 64-bit
    {"libgcc_s_sjlj-1.dll",  kGcc,            0},   // setjmp/longjmp unwinding
    {"libstdc++-6.dll",      kGcc,            0},
    {"libwinpthread-1.dll",  kGccStatic,      0},   // threads, under libgcc and libstdc++ too
    {"libgomp-1.dll",        kGccStatic,      0},   // OpenMP
    {"libquadmath-0.dll",    kGccStatic,      0},   // __float128
    {"libgfortran-5.dll",    kGccStatic,      0},   // Fortran
    {"libgnat-12.dll",       kGccStatic,      0},   // Ada
    {"libgnarl-12.dll",      kGccStatic,      0},   // Ada tasking
    {"libssp-0.dll",         kGccStatic,      0},   // -fstack-protector
    {"libatomic-1.dll",      kGccStatic,      0},
    {"libobjc-4.dll",        kGccStatic,      0},   // Objective-C
    {"vcruntime140.dll",     kVisualCxx,      k2015},
    {"vcruntime140_1.dll",   kVisualCxx,      k2015},   // 64-bit
    {"msvcp140.dll",         kVisualCxx,      k2015},
    {"msvcp140_1.dll",       kVisualCxx,      k2015},
    {"msvcp140_2.dll",       kVisualCxx,      k2015},
    {"concrt140.dll",        kVisualCxx,      k2015},
    // Part of Windows from Windows 10 on; before, the redistributable brings it.
    {"ucrtbase.dll",         kVisualCxx,      k2015},
    {"msvcr120.dll",         kVisualCxx,      k2013},
    {"msvcp120.dll",         kVisualCxx,      k2013},
    {"msvcr110.dll",         kVisualCxx,      k2012},
    {"msvcp110.dll",         kVisualCxx,      k2012},
    {"msvcr100.dll",         kVisualCxx,      k2010},
    {"msvcp100.dll",         kVisualCxx,      k2010},
    {"vcruntime140d.dll",    kVisualCxxDebug, 0},
    {"vcruntime140_1d.dll",  kVisualCxxDebug, 0},
    {"msvcp140d.dll",        kVisualCxxDebug, 0},
    {"msvcp140_1d.dll",      kVisualCxxDebug, 0},
    {"msvcp140_2d.dll",      kVisualCxxDebug, 0},
    {"concrt140d.dll",       kVisualCxxDebug, 0},
    {"ucrtbased.dll",        kVisualCxxDebug, 0},
    {"msvcr120d.dll",        kVisualCxxDebug, 0},
    {"msvcp120d.dll",        kVisualCxxDebug, 0},
    {"msvcr110d.dll",        kVisualCxxDebug, 0},
    {"msvcp110d.dll",        kVisualCxxDebug, 0},
    {"msvcr100d.dll",        kVisualCxxDebug, 0},
    {"msvcp100d.dll",        kVisualCxxDebug, 0},
    // The programs that load a library made for them, which imports from them.
    {"node.exe",             kNode,           0},
    {"python3#.dll",         kPython,         0},
    // Of Windows itself, which this Wine lacks: Rust's standard library imports it.
    {"bcryptprimitives.dll", kWindows,        kWindows8},
};

// The redistributable of the library's own architecture, which is this
// program's: a library of another never gets as far as its imports.
#ifdef _WIN64
static const char kRedistributable[] = "x64";
#else
static const char kRedistributable[] = "x86";
#endif

static int hDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `name` is the row's name, in any letter case.
static int hRuntimeNamed(const char *name, const char *row)
{
    for (; *row; row++) {
        if (*row != '#') {
            if (!*name || !WalkSameName(name, row, 1))
                return 0;
            name++;
            continue;
        }
        if (!hDigit(*name))
            return 0;
        while (hDigit(*name))
            name++;
    }
    return !*name;
}

static int hRuntimeRow(const char *name)
{
    for (size_t i = 0; i < sizeof runtimes / sizeof *runtimes; i++)
        if (hRuntimeNamed(name, runtimes[i].name))
            return (int)i;
    return -1;
}

int DiagMadeFor(const char *library, const char *import, char *text, size_t size)
{
    char shown[kDiagShownName], name[kDiagShownName];
    int row = import ? hRuntimeRow(import) : -1;
    int kind = row < 0 ? -1 : runtimes[row].kind;
    text[0] = '\0';
    if (kind != kNode && kind != kPython)
        return 0;
    DiagFormat(text, size, advice[kind], DiagName(library, shown, sizeof shown),
               DiagName(import, name, sizeof name));
    return 1;
}

int DiagRuntimeHint(const char *const *chain, int links, char *text, size_t size)
{
    char by[kDiagShownName], checked[kDiagShownName], hint[640];
    const char *name = chain[links - 1];
    int row = name ? hRuntimeRow(name) : -1;
    DiagFormat(text, size, ", which cannot be found");
    if (row < 0)
        return 0;
    // The library to build: never a runtime of the table, which its maker builds.
    int importer = links - 2;
    while (importer > 0 && chain[importer] && hRuntimeRow(chain[importer]) >= 0)
        importer--;
    DiagName(chain[importer], by, sizeof by);
    DiagName(chain[0], checked, sizeof checked);
    const auto &runtime = runtimes[row];
    if (runtime.kind == kVisualCxx)
        DiagFormat(hint, sizeof hint, advice[kVisualCxx], redistributables[runtime.version],
                   kRedistributable);
    else if (runtime.kind == kWindows)
        DiagFormat(hint, sizeof hint, advice[kWindows], windows_versions[runtime.version], checked);
    else if (runtime.kind == kNode || runtime.kind == kPython)
        DiagMadeFor(chain[importer], name, hint, sizeof hint);
    else
        DiagFormat(hint, sizeof hint, advice[runtime.kind], by, checked);
    DiagFormat(text, size, runtime.kind == kWindows ? ", which this system lacks: %s"
                                                    : ", which cannot be found: %s", hint);
    return 1;
}
