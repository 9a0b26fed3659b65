#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "console/console.h"
#include "diag/pe_image.h"

// "dllcheck: <route> route: <finding>" on standard error. Names read from a
// library are outside input: control characters are shown as '?'.
static void hSay(const char *route, const char *format, ...)
{
    char line[1024];
    int start = _snprintf(line, sizeof line - 1, "dllcheck: %s route: ", route);
    va_list args;
    va_start(args, format);
    _vsnprintf(line + start, sizeof line - 1 - start, format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    for (char *c = line; *c; c++)
        if ((unsigned char)*c < 0x20)
            *c = '?';
    ConsoleErrorLine(line);
}

// The system's text for an error code, without its line end.
static void hSystemMessage(DWORD error, char *text, DWORD size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, text, size, NULL);
    while (length > 0 && strchr("\r\n .", text[length - 1]))
        length--;
    text[length] = '\0';
}

// Where the loader's search finds a library by name, if anywhere.
static int hFindLibrary(const char *name, char *path, DWORD size)
{
    DWORD length = SearchPathA(NULL, name, NULL, size, path, NULL);
    return length > 0 && length < size;
}

static int hInWindowsDirectory(const char *path)
{
    char windows[MAX_PATH];
    UINT length = GetWindowsDirectoryA(windows, sizeof windows);
    return length > 0 && length < sizeof windows && _strnicmp(path, windows, length) == 0;
}

// ---------------------------------------------------------------------------
// Why a load failed

// Names the imports of the library at `path` that the loader cannot find,
// and looks one level further into the imports it finds that are not part of
// Windows. Returns the number of missing libraries named.
static int hMissingImports(const char *route, const char *chain, const char *path, int depth)
{
    PeView view;
    PeInfo info;
    int missing = 0;
    if (!PeOpenFile(path, &view))
        return 0;
    if (PeRead(&view, &info)) {
        const char *import;
        for (DWORD i = 0; (import = PeImport(&view, &info, i)) != NULL; i++) {
            // Mapped, not run: no DllMain and no imports of its own resolved.
            HMODULE dependency = LoadLibraryExA(import, NULL, DONT_RESOLVE_DLL_REFERENCES);
            if (!dependency) {
                hSay(route, "%s imports %s, which cannot be found", chain, import);
                missing++;
                continue;
            }
            char found[MAX_PATH], longer[512];
            DWORD length = GetModuleFileNameA(dependency, found, sizeof found);
            FreeLibrary(dependency);
            if (depth > 0 || length == 0 || length >= sizeof found || hInWindowsDirectory(found))
                continue;
            _snprintf(longer, sizeof longer - 1, "%s imports %s, which", chain, import);
            longer[sizeof longer - 1] = '\0';
            missing += hMissingImports(route, longer, found, depth + 1);
        }
    }
    PeClose(&view);
    return missing;
}

static void hWhyNotFound(const char *route, const char *library)
{
    char path[MAX_PATH];
    if (!hFindLibrary(library, path, sizeof path)) {
        hSay(route, "%s is not in the program's directory, the working directory, "
                    "the system directories or PATH", library);
        return;
    }
    hSay(route, "%s was found at %s, so a library it needs is missing", library, path);
    if (!hMissingImports(route, library, path, 0))
        hSay(route, "every library that %s imports was found; one deeper down is missing", library);
}

struct Machine {
    WORD code;
    const char *description;
    const char *program;       // the dllcheck that loads it; null: none
};

static const Machine machines[] = {
    {IMAGE_FILE_MACHINE_I386,  "32-bit (x86)",    "dllcheck.exe"},
    {IMAGE_FILE_MACHINE_AMD64, "64-bit (x86-64)", "dllcheck64.exe"},
    {0xAA64,                   "64-bit ARM (ARM64)", NULL},
    {IMAGE_FILE_MACHINE_ARMNT, "32-bit ARM",      NULL},
    {IMAGE_FILE_MACHINE_IA64,  "Itanium",         NULL},
};

#ifdef _WIN64
static const WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
static const char kOwnBits[] = "64-bit";
#else
static const WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
static const char kOwnBits[] = "32-bit";
#endif

static void hWhyBadFormat(const char *route, const char *library)
{
    char path[MAX_PATH];
    PeView view;
    PeInfo info;
    if (!hFindLibrary(library, path, sizeof path) || !PeOpenFile(path, &view))
        return;
    if (!PeRead(&view, &info)) {
        hSay(route, "%s at %s is not a PE image: not a library at all", library, path);
    } else if (info.machine == kOwnMachine) {
        hSay(route, "%s at %s is built for this program's machine, but the loader "
                    "rejects it: damaged, or not a library", library, path);
    } else {
        const Machine *machine = NULL;
        for (const Machine &m : machines)
            if (m.code == info.machine)
                machine = &m;
        if (!machine)
            hSay(route, "%s is built for an unknown machine (0x%04X); this program is %s",
                 library, info.machine, kOwnBits);
        else if (!machine->program)
            hSay(route, "%s is a %s library; this program is %s: no dllcheck loads it",
                 library, machine->description, kOwnBits);
        else
            hSay(route, "%s is a %s library; this program is %s: use %s",
                 library, machine->description, kOwnBits, machine->program);
    }
    PeClose(&view);
}

static void hWhyInitFailed(const char *route, const char *library)
{
    hSay(route, "%s was found, but its initialisation (DllMain), or that of a library "
                "it imports, failed", library);
}

static const struct {
    DWORD error;
    void (*explain)(const char *route, const char *library);
} load_errors[] = {
    {ERROR_MOD_NOT_FOUND,        hWhyNotFound},
    {ERROR_BAD_EXE_FORMAT,       hWhyBadFormat},
    {ERROR_DLL_INIT_FAILED,      hWhyInitFailed},
};

void DiagRouteSkipped(const char *route, const char *library, HMODULE lib, DWORD load_error)
{
    if (lib) {
        hSay(route, "getB not found in %s", library);
        return;
    }
    char reason[256];
    hSystemMessage(load_error, reason, sizeof reason);
    hSay(route, "%s not loaded: error %lu: %s", library, (unsigned long)load_error, reason);

    // The cause is told once: the next route fails the same way.
    static DWORD explained;
    if (load_error == explained)
        return;
    explained = load_error;
    for (const auto &known : load_errors)
        if (known.error == load_error)
            known.explain(route, library);
}

// ---------------------------------------------------------------------------
// Near misses: exports that spell a name in a way that no route tries.

// "<digits>" making up all of `text`, as a number; -1 if not.
static long hByteCount(const char *text)
{
    if (!*text || strlen(text) > 6)
        return -1;
    long bytes = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return -1;
        bytes = bytes * 10 + (*text - '0');
    }
    return bytes;
}

static int hLayerTries(long bytes) { return bytes % 4 == 0 && bytes <= 252; }

struct Spelling {
    const char *prefix;
    int byte_suffix;           // "@N" follows the name
    const char *convention;
};

static const Spelling spellings[] = {
    {"",  1, "stdcall"},                            // only where N is not tried
    {"_", 1, "stdcall, spelt with a leading underscore"},
    {"@", 1, "fastcall"},
    {"_", 0, "cdecl, spelt with a leading underscore"},
};

// How `export_name` spells `name`, or null when it does not.
static const char *hConvention(const char *export_name, const char *name, char *scratch, int size)
{
    size_t length = strlen(name);
    for (const Spelling &s : spellings) {
        size_t prefix = strlen(s.prefix);
        if (strncmp(export_name, s.prefix, prefix) != 0 ||
            strncmp(export_name + prefix, name, length) != 0)
            continue;
        const char *rest = export_name + prefix + length;
        if (!s.byte_suffix) {
            if (!*rest)
                return s.convention;
            continue;
        }
        if (*rest != '@')
            continue;
        long bytes = hByteCount(rest + 1);
        if (bytes < 0 || (!prefix && hLayerTries(bytes)))
            continue;
        const char *why = prefix ? "" : bytes % 4 ? ", not a multiple of 4" : ", more than 252";
        _snprintf(scratch, size - 1, "%s, with %ld bytes of parameters%s", s.convention, bytes, why);
        scratch[size - 1] = '\0';
        return scratch;
    }
    if (strcmp(export_name, name) != 0 && _stricmp(export_name, name) == 0)
        return "the same name in other letter case";
    if (strstr(export_name, name) && (export_name[0] == '?' || strncmp(export_name, "_Z", 2) == 0))
        return "a C++-mangled name";
    return NULL;
}

void DiagNearMisses(const char *route, const char *library, HMODULE lib, const char *name)
{
    PeView view = PeFromModule(lib);
    PeInfo info;
    if (!lib || !PeRead(&view, &info))
        return;
    const char *export_name, *forward;
    for (DWORD i = 0; PeExport(&view, &info, i, &export_name, &forward); i++) {
        char scratch[160];
        const char *convention = hConvention(export_name, name, scratch, sizeof scratch);
        if (forward && (convention || strcmp(export_name, name) == 0))
            hSay(route, "%s exports %s forwarded to %s, which the loader cannot resolve",
                 library, export_name, forward);
        else if (convention)
            hSay(route, "%s exports %s (%s), which no route tries for %s",
                 library, export_name, convention, name);
    }
}

// ---------------------------------------------------------------------------
// A guarded call of getB

static const struct {
    DWORD code;
    const char *name;
} exceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION,       "access violation"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO,     "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW,           "integer overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION,    "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION,       "privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW,         "stack overflow"},
    {EXCEPTION_BREAKPOINT,             "breakpoint"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED,  "array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT,  "misaligned data"},
    {EXCEPTION_IN_PAGE_ERROR,          "page not readable"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO,     "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION,  "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW,           "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW,          "floating-point underflow"},
    {EXCEPTION_FLT_INEXACT_RESULT,     "inexact floating-point result"},
    {EXCEPTION_FLT_STACK_CHECK,        "x87 stack fault"},
    {EXCEPTION_FLT_DENORMAL_OPERAND,   "denormal floating-point operand"},
};

void DiagException(const char *route, const char *name, DWORD code, const void *address,
                   const ULONG_PTR *information, DWORD information_count)
{
    const char *what = "an exception";
    for (const auto &e : exceptions)
        if (e.code == code)
            what = e.name;
    char detail[96] = "";
    if (code == EXCEPTION_ACCESS_VIOLATION && information_count >= 2) {
        const char *access = information[0] == 1 ? "writing" : information[0] == 8 ? "executing" : "reading";
        _snprintf(detail, sizeof detail - 1, ", %s address %p", access, (void *)information[1]);
    }
    hSay(route, "%s raised exception 0x%08lX (%s) at %p%s; its result is printed as 0",
         name, (unsigned long)code, what, address, detail);
}

void DiagStackImbalance(const char *route, const char *name, long bytes)
{
    if (bytes > 0)
        hSay(route, "%s removed %ld bytes of parameters from the stack, as a stdcall "
                    "procedure with parameters does; the stack was restored", name, bytes);
    else
        hSay(route, "%s left %ld bytes on the stack; the stack was restored", name, -bytes);
}
