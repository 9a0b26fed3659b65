// What a guarded call reported: an exception in getB or in the system
// loader, named with where it happened, abort(), a moved stack pointer; and
// the loader calls that a route did not make after the loader faulted.
#include "diag.h"

#include <delayimp.h>
#include <stdio.h>
#include <string.h>

#include "diag/diag_say.h"
#include "diag/pe_image.h"

// ---------------------------------------------------------------------------
// Reading what an exception record points to. The record comes from the
// library, so its pointers may lead anywhere: nothing is read that is not in
// committed, readable pages.

static int hReadable(ULONG_PTR address, size_t size)
{
    ULONG_PTR end = address + size;
    if (!address || end < address)
        return 0;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery((const void *)address, &region, sizeof region) ||
            !PeReadableRegion(region))
            return 0;
        address = (ULONG_PTR)region.BaseAddress + region.RegionSize;
    }
    return 1;
}

static int hReadBytes(ULONG_PTR address, void *value, size_t size)
{
    if (!hReadable(address, size))
        return 0;
    memcpy(value, (const void *)address, size);
    return 1;
}

// A NUL-terminated text, byte by byte as far as the pages allow; 0 when it
// is unreadable or does not end within the buffer.
static int hReadText(ULONG_PTR address, char *text, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (!hReadBytes(address + i, &text[i], 1))
            return 0;
        if (!text[i])
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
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
    if (!hReadBytes(at, &rva, sizeof rva))
        return 0;
    *target = information[3] + (ULONG_PTR)(LONG_PTR)rva;
    return 1;
}
#else
enum { kThrowParameters = 3 };
static int hThrowReference(const ULONG_PTR *, ULONG_PTR at, ULONG_PTR *target)
{
    return hReadBytes(at, target, sizeof *target);
}
#endif

static void hThrowDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    int known = 0;
    for (ULONG_PTR magic : kThrowMagic)
        known |= count >= kThrowParameters && information[0] == magic;
    enum { kTypesArray = 12, kFirstType = 4, kTypeDescriptor = 4 };
    ULONG_PTR types, type, descriptor;
    INT32 type_count;
    char name[1024], shown[256];
    if (!known || !hThrowReference(information, information[2] + kTypesArray, &types) ||
        !hReadBytes(types, &type_count, sizeof type_count) || type_count < 1 ||
        !hThrowReference(information, types + kFirstType, &type) ||
        !hThrowReference(information, type + kTypeDescriptor, &descriptor) ||
        !hReadText(descriptor + 2 * sizeof(void *), name, sizeof name))
        return;
    DiagFormat(text, size, ", thrown type %s", DiagName(name, shown, sizeof shown));
}

// A delay-loaded import that failed: the one parameter points to the delay
// helper's DelayLoadInfo, with the library's name and the procedure's name
// or ordinal. Returns the library's name made safe to show, or null.
static const char *hDelayLibrary(const ULONG_PTR *information, DWORD count, DelayLoadInfo *info,
                                 char *shown, size_t size)
{
    char library[512];
    if (count < 1 || !hReadBytes(information[0], info, sizeof *info) ||
        !hReadText((ULONG_PTR)info->szDll, library, sizeof library))
        return NULL;
    return DiagName(library, shown, size);
}

static void hDelayModuleDetail(const ULONG_PTR *information, DWORD count, char *text, size_t size)
{
    DelayLoadInfo info;
    char library[256];
    if (hDelayLibrary(information, count, &info, library, sizeof library))
        DiagFormat(text, size, ", library %s", library);
}

static void hDelayProcedureDetail(const ULONG_PTR *information, DWORD count, char *text,
                                  size_t size)
{
    DelayLoadInfo info;
    char library[256], procedure[512], shown[256];
    if (!hDelayLibrary(information, count, &info, library, sizeof library))
        return;
    if (!info.dlp.fImportByName)
        DiagFormat(text, size, ", ordinal %lu in %s", (unsigned long)info.dlp.dwOrdinal,
                   library);
    else if (hReadText((ULONG_PTR)info.dlp.szProcName, procedure, sizeof procedure))
        DiagFormat(text, size, ", procedure %s in %s",
                   DiagName(procedure, shown, sizeof shown), library);
    else
        DiagFormat(text, size, ", a procedure in %s", library);
}

static const DWORD kMicrosoftCxx = 0xE06D7363;    // 0xE0 'm' 's' 'c'
static const DWORD kGccCxx = 0x20474343;          // ' ' 'G' 'C' 'C'
static const DWORD kDelayModule = 0xC06D007E;     // facility 'm', ERROR_MOD_NOT_FOUND
static const DWORD kDelayProcedure = 0xC06D007F;  // facility 'm', ERROR_PROC_NOT_FOUND

// The codes with a name, one row each. The names are laid out as one text,
// each ended by a NUL, in the order of the codes: an address per name would
// take 4 or 8 bytes and a relocation each.
#define EXCEPTION_NAMES(X) \
    X(EXCEPTION_ACCESS_VIOLATION,         "access violation") \
    X(EXCEPTION_IN_PAGE_ERROR,            "page not readable") \
    X(EXCEPTION_INT_DIVIDE_BY_ZERO,       "integer division by zero") \
    X(EXCEPTION_INT_OVERFLOW,             "integer overflow") \
    X(EXCEPTION_ILLEGAL_INSTRUCTION,      "illegal instruction") \
    X(EXCEPTION_PRIV_INSTRUCTION,         "privileged instruction") \
    X(EXCEPTION_STACK_OVERFLOW,           "stack overflow") \
    X(EXCEPTION_GUARD_PAGE,               "guard page") \
    X(EXCEPTION_BREAKPOINT,               "breakpoint") \
    X(EXCEPTION_SINGLE_STEP,              "single step") \
    X(EXCEPTION_NONCONTINUABLE_EXCEPTION, "non-continuable exception") \
    X(EXCEPTION_INVALID_DISPOSITION,      "invalid disposition") \
    X(EXCEPTION_ARRAY_BOUNDS_EXCEEDED,    "array bounds exceeded") \
    X(EXCEPTION_DATATYPE_MISALIGNMENT,    "misaligned data") \
    X(EXCEPTION_FLT_DIVIDE_BY_ZERO,       "floating-point division by zero") \
    X(EXCEPTION_FLT_INVALID_OPERATION,    "invalid floating-point operation") \
    X(EXCEPTION_FLT_OVERFLOW,             "floating-point overflow") \
    X(EXCEPTION_FLT_UNDERFLOW,            "floating-point underflow") \
    X(EXCEPTION_FLT_INEXACT_RESULT,       "inexact floating-point result") \
    X(EXCEPTION_FLT_STACK_CHECK,          "x87 stack fault") \
    X(EXCEPTION_FLT_DENORMAL_OPERAND,     "denormal floating-point operand") \
    X(kMicrosoftCxx,                      "Microsoft C++ exception") \
    X(kGccCxx,                            "GCC C++ exception") \
    X(kDelayModule,                       "delay-load module not found") \
    X(kDelayProcedure,                    "delay-load procedure not found")

static const DWORD exception_codes[] = {
#define EXCEPTION_CODE(code, name) code,
    EXCEPTION_NAMES(EXCEPTION_CODE)
#undef EXCEPTION_CODE
};
static const char exception_names[] =
#define EXCEPTION_NAME(code, name) name "\0"
    EXCEPTION_NAMES(EXCEPTION_NAME)
#undef EXCEPTION_NAME
    ;

static const char *hExceptionName(DWORD code)
{
    const char *name = exception_names;
    for (DWORD known : exception_codes) {
        if (known == code)
            return name;
        name += strlen(name) + 1;
    }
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
};

// Where an address lies: "dll.dll+0x14BC (100014BC)" inside a module, shown
// by its file name; the address alone outside every module.
static void hPlace(const void *address, char *text, size_t size)
{
    HMODULE module;
    WCHAR path[1024];
    char name[3 * 260 + 1];
    DWORD length = 0;
    // With FROM_ADDRESS the name is read as an address, so the A form that
    // the guard imports serves as well as the W form.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)address, &module))
        length = GetModuleFileNameW(module, path, sizeof path / sizeof *path);
    const WCHAR *file = path + length;
    while (file > path && file[-1] != L'\\' && file[-1] != L'/')
        file--;
    if (length == 0 || length >= sizeof path / sizeof *path ||
        !*DiagPath(file, name, sizeof name)) {
        DiagFormat(text, size, "%p", address);
        return;
    }
    DiagFormat(text, size, "%s+0x%lX (%p)", name,
               (unsigned long)((const char *)address - (const char *)module), address);
}

// "exception 0xC0000005 (access violation) at dll.dll+0x14B5 (100014B5),
// writing address 00000000"
static void hException(const GuardResult &call, char *text, size_t size)
{
    const char *what = hExceptionName(call.code);
    if (!what)
        what = call.code & 0x20000000 ? "a code of the library's own" : "an unnamed code";
    char place[1024], detail[600];
    detail[0] = '\0';   // a code without detail writes none
    hPlace(call.address, place, sizeof place);
    for (const auto &d : details)
        if (d.code == call.code)
            d.detail(call.information, call.information_count, detail, sizeof detail);
    DiagFormat(text, size, "exception 0x%08lX (%s) at %s%s", (unsigned long)call.code, what,
               place, detail);
}

// ---------------------------------------------------------------------------

static void hStackImbalance(const char *route, const char *name, long bytes)
{
    DiagSay(route, "%s %s %ld bytes %s; the stack was restored", name,
            bytes > 0 ? "removed" : "left", bytes > 0 ? bytes : -bytes,
            bytes > 0 ? "of parameters from the stack, as a stdcall procedure with parameters does"
                      : "on the stack");
}

void DiagGuardedCall(const char *route, const char *name, const GuardResult &call)
{
    if (call.aborted)
        DiagSay(route, "%s called abort(), for example through a C++ exception that it did "
                       "not catch; its result is printed as 0", name);
    if (call.raised) {
        char exception[2048];
        hException(call, exception, sizeof exception);
        DiagSay(route, "%s raised %s; its result is printed as 0", name, exception);
    }
    if (call.stack_bytes)
        hStackImbalance(route, name, call.stack_bytes);
}

// "loading dll.dll", "looking up getB in dll.dll", "releasing dll.dll"
static void hLoaderCall(const char *library, const DiagLoaderCall &call, char *text, size_t size)
{
    if (call.name)
        DiagFormat(text, size, "%s %s in %s", call.doing, call.name, library);
    else
        DiagFormat(text, size, "%s %s", call.doing, library);
}

void DiagLoaderFault(const char *route, const char *library, const DiagLoaderCall &call,
                     const GuardResult &result)
{
    char doing[256];
    hLoaderCall(library, call, doing, sizeof doing);
    if (result.aborted) {
        DiagSay(route, "abort() was called while %s; the library is damaged", doing);
        return;
    }
    char exception[2048];
    hException(result, exception, sizeof exception);
    DiagSay(route, "the system loader faulted while %s: %s; the library is damaged", doing,
            exception);
}

void DiagNotAttempted(const char *route, const char *library, const DiagLoaderCall *calls,
                      int count, int whole_route)
{
    char list[768];
    list[0] = '\0';
    for (int i = 0; i < count && !whole_route; i++) {
        char one[256];
        hLoaderCall(library, calls[i], one, sizeof one);
        size_t at = strlen(list);
        DiagFormat(list + at, sizeof list - at, "%s%s", i ? ", " : "", one);
    }
    DiagSay(route, "not attempted: %s%sthe system loader faulted before", list,
            whole_route ? "" : "; ");
}
