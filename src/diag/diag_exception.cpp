// Naming an exception for a finding: its code's name, where it happened
// (module and offset), and what the parameters of some codes tell (the
// address an access touched, a C++ exception's thrown type, the library and
// procedure of a failed delay-load). The record comes from the library, so
// its pointers may lead anywhere: nothing is read that is not in committed,
// readable pages.
#include "diag/diag_internal.h"

#include <delayimp.h>
#include <psapi.h>
#include <string.h>

#include "check/check_state.h"
#include "pe/pe_image.h"

// What an exception's parameters tell, after its place.

typedef void (*Detail)(const ULONG_PTR *information, DWORD count, char *text, size_t size);

static const struct {
    ULONG_PTR kind;
    const char *doing;
} accesses[] = {
    {EXCEPTION_READ_FAULT,    "reading"},
    {EXCEPTION_WRITE_FAULT,   "writing"},
    {EXCEPTION_EXECUTE_FAULT, "executing"},
};

// An access violation or a page that could not be read in: what the
// instruction did, and at which address.
static void hAccessDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    if (count < 2)
        return;
    const char *doing = "accessing";
    for (const auto &access : accesses)
        if (access.kind == information[0])
            doing = access.doing;
    DiagFormat(text, size, ", %s address %p", doing, (void *)information[1]);
}

// A Microsoft C++ exception: the parameters are a magic number, the thrown
// object, its throw information and (x86-64) the image base that the
// information's references are relative to. The type's decorated name is in
// the first catchable type: throw information -> catchable type array ->
// catchable type -> type descriptor, whose name follows two pointers.
static const ULONG_PTR kThrowMagic[] = {0x19930520, 0x19930521, 0x19930522};

#ifdef _WIN64
enum { kThrowParameters = 4 };
static int hThrowReference(const ULONG_PTR *information, ULONG_PTR at, ULONG_PTR *target)
{
    INT32 rva;
    if (!PeMemoryRead((const void *)at, &rva, sizeof rva))
        return 0;
    *target = information[3] + (ULONG_PTR)(LONG_PTR)rva;
    return 1;
}
#else
enum { kThrowParameters = 3 };
static int hThrowReference(const ULONG_PTR *, ULONG_PTR at, ULONG_PTR *target)
{
    return PeMemoryRead((const void *)at, target, sizeof *target);
}
#endif

static void hThrowDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    int known = 0;
    for (ULONG_PTR magic : kThrowMagic)
        known |= count >= kThrowParameters && information[0] == magic;
    enum { kTypesArray = 12, kFirstType = 4, kTypeDescriptor = 4 };
    // A type's decorated name has no bound of its own (a deep template's
    // runs to thousands of bytes); one that does not end within this many
    // is no name.
    enum { kLongestName = 1 << 20 };
    ULONG_PTR types, type, descriptor;
    INT32 type_count;
    size_t length;
    char name[kDiagNameShown + 1], shown[256];
    if (!known || !hThrowReference(information, information[2] + kTypesArray, &types) ||
        !PeMemoryRead((const void *)types, &type_count, sizeof type_count) || type_count < 1 ||
        !hThrowReference(information, types + kFirstType, &type) ||
        !hThrowReference(information, type + kTypeDescriptor, &descriptor))
        return;
    const char *at = (const char *)(descriptor + 2 * sizeof(void *));
    if (!PeMemoryTextLength(at, kLongestName, &length) ||
        !PeMemoryRead(at, name, length < sizeof name ? length + 1 : sizeof name))
        return;
    DiagFormat(text, size, ", thrown type %s", DiagNameOfLength(name, length, shown, sizeof shown));
}

// What an import that failed was for: "procedure Frobnicate", "ordinal 17",
// or "a procedure" when its name cannot be read.
static const char *hProcedure(int by_name, const void *name, ULONG_PTR ordinal, char *text,
                              size_t size)
{
    char procedure[512], shown[256];
    if (!by_name)
        DiagFormat(text, size, "ordinal %lu", (unsigned long)ordinal);
    else if (PeMemoryText(name, procedure, sizeof procedure))
        DiagFormat(text, size, "procedure %s", DiagName(procedure, shown, sizeof shown));
    else
        DiagFormat(text, size, "a procedure");
    return text;
}

// A delay-loaded import that failed: the one parameter points to the delay
// helper's DelayLoadInfo, with the library's name and the procedure's name
// or ordinal, which either code names: "library missing.dll, for procedure
// Frobnicate" when the library was not found, "procedure Frobnicate in
// other.dll" when the procedure was not.
static void hDelayDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size,
                         int procedure_missing)
{
    DelayLoadInfo info;
    char library[512], shown[256], target[300];
    if (count < 1 || !PeMemoryRead((const void *)information[0], &info, sizeof info) ||
        !PeMemoryText(info.szDll, library, sizeof library))
        return;
    DiagName(library, shown, sizeof shown);
    hProcedure(info.dlp.fImportByName, info.dlp.szProcName, info.dlp.dwOrdinal, target,
               sizeof target);
    if (procedure_missing)
        DiagFormat(text, size, ", %s in %s", target, shown);
    else
        DiagFormat(text, size, ", library %s, for %s", shown, target);
}

static void hDelayModuleDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    hDelayDetail(information, count, text, size, 0);
}

static void hDelayProcedureDetail(const ULONG_PTR *information, DWORD count, char *text,
                                  size_t size)
{
    hDelayDetail(information, count, text, size, 1);
}

// Wine's stub for an import that did not resolve: the parameters are the
// library's name and the procedure's name, or its ordinal as a small number.
static void hStubDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    char library[512], shown[256], target[300];
    if (count >= 2 && PeMemoryText((const void *)information[0], library, sizeof library))
        DiagFormat(text, size, ", %s in %s",
                   hProcedure(information[1] > 0xFFFF, (const void *)information[1],
                              information[1], target, sizeof target),
                   DiagName(library, shown, sizeof shown));
}

static const DWORD kMicrosoftCxx = 0xE06D7363;    // 0xE0 'm' 's' 'c'
static const DWORD kGccCxx = 0x20474343;          // ' ' 'G' 'C' 'C'
static const DWORD kDelayModule = 0xC06D007E;     // facility 'm', ERROR_MOD_NOT_FOUND
static const DWORD kDelayProcedure = 0xC06D007F;  // facility 'm', ERROR_PROC_NOT_FOUND
static const DWORD kWineStub = 0x80000100;        // Wine's EXCEPTION_WINE_STUB

// The codes with a name, one row each.
static const struct {
    DWORD code;
    const char *name;
} exception_names[] = {
    {EXCEPTION_ACCESS_VIOLATION,         "access violation"},
    {EXCEPTION_IN_PAGE_ERROR,            "page not readable"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO,       "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW,             "integer overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION,      "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION,         "privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW,           "stack overflow"},
    {EXCEPTION_GUARD_PAGE,               "guard page"},
    {EXCEPTION_BREAKPOINT,               "breakpoint"},
    {EXCEPTION_SINGLE_STEP,              "single step"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "non-continuable exception"},
    {EXCEPTION_INVALID_DISPOSITION,      "invalid disposition"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED,    "array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT,    "misaligned data"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO,       "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION,    "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW,             "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW,            "floating-point underflow"},
    {EXCEPTION_FLT_INEXACT_RESULT,       "inexact floating-point result"},
    {EXCEPTION_FLT_STACK_CHECK,          "x87 stack fault"},
    {EXCEPTION_FLT_DENORMAL_OPERAND,     "denormal floating-point operand"},
    {kMicrosoftCxx,                      "Microsoft C++ exception"},
    {kGccCxx,                            "GCC C++ exception"},
    {kDelayModule,                       "delay-load module not found"},
    {kDelayProcedure,                    "delay-load procedure not found"},
    {kWineStub,                          "Wine's stub for an import that did not resolve"},
};

static const char *hExceptionName(DWORD code)
{
    for (const auto &known : exception_names)
        if (known.code == code)
            return known.name;
    return NULL;
}

// What the parameters of some codes add after the place.
static const struct {
    DWORD code;
    Detail detail;
} details[] = {
    {EXCEPTION_ACCESS_VIOLATION, hAccessDetail},
    {EXCEPTION_IN_PAGE_ERROR,    hAccessDetail},
    {kMicrosoftCxx,              hThrowDetail},
    {kDelayModule,               hDelayModuleDetail},
    {kDelayProcedure,            hDelayProcedureDetail},
    {kWineStub,                  hStubDetail},
};

// The module that `address` lies in, and the file it is mapped from, asked
// of the memory manager alone: the loader's calls take the loader's lock,
// which a call that did not come back may hold (CheckLookupsOff). The path is
// the system's own form ("\Device\HarddiskVolume2\...", Wine's
// "\??\C:\..."), good for its file name only.
static DWORD hMappedModule(const void *address, HMODULE *module, WCHAR *path, DWORD size)
{
    *module = PeImageAt(address);
    return *module ? K32GetMappedFileNameW(GetCurrentProcess(), *module, path, size) : 0;
}

// Where an address lies: "dll.dll+0x14BC (100014BC)" inside a module, shown
// by its file name; the address alone outside every module, and after a
// damaged heap (CheckLookupsOff without a lost call): the system's lookups
// allocate from it. After a call that did not come back, which may hold the
// loader's lock, the module is found from the memory manager alone. Returns
// the module's path, or null; null too after a lost call.
const wchar_t *DiagPlace(const void *address, char *text, size_t size)
{
    HMODULE module;
    static WCHAR path[1024];
    const DWORD most = sizeof path / sizeof *path;
    char name[3 * 260 + 1];
    DWORD length = 0;
    // A lost call stops everything of the library: no heap is checked
    // after it, so the lookups are off for it alone.
    if (CheckLookupsOff()) {
        if (CheckLost())
            length = hMappedModule(address, &module, path, most);
    } else if ((module = PeModuleAt(address)) != NULL) {
        length = GetModuleFileNameW(module, path, most);
    }
    if (length == 0 || length >= most || !*DiagPath(DiagFileName(path), name, sizeof name)) {
        DiagFormat(text, size, "%p", address);
        return NULL;
    }
    DiagFormat(text, size, "%s+0x%lX (%p)", name,
               (unsigned long)((const char *)address - (const char *)module), address);
    return CheckLookupsOff() ? NULL : path;
}

// A place in a remembered instance of the library, as it was when the
// exception was seen: "dll.dll+0x14BC (100014BC)", and once released
// "dll.dll+0x14BC (100014BC), in dll.dll's range after its release". It
// needs no loader: the instance may be gone, or the loader's lock taken.
static void hInstancePlace(const GuardResult &call, char *text, size_t size)
{
    const GuardInstance &instance = GuardInstanceOf(call.seen_in);
    DiagFormat(text, size, "%s+0x%lX (%p)%s%s%s", instance.library,
               (unsigned long)((const char *)call.address - instance.base), call.address,
               call.seen_released ? ", in " : "", call.seen_released ? instance.library : "",
               call.seen_released ? "'s range after its release" : "");
}

const wchar_t *DiagException(const GuardResult &call, char *text, size_t size)
{
    const char *what = hExceptionName(call.code);
    if (!what)
        what = call.code & 0x20000000 ? "a code of the library's own" : "an unnamed code";
    char place[1024], detail[600];
    detail[0] = '\0';   // a code without detail writes none
    const wchar_t *module = NULL;
    if (!call.seen_released)
        module = DiagPlace(call.address, place, sizeof place);
    if (!module && call.seen_in)
        hInstancePlace(call, place, sizeof place);
    for (const auto &d : details)
        if (d.code == call.code)
            d.detail(call.information, call.information_count, detail, sizeof detail);
    DiagFormat(text, size, "exception 0x%08lX (%s) at %s%s", (unsigned long)call.code, what,
               place, detail);
    return module;
}

