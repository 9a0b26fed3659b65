#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "console/console.h"
#include "diag/diag_say.h"
#include "diag/pe_image.h"

// "dllcheck: <route> route: <finding>" on standard error. Names read from a
// library are outside input: control characters are shown as '?'.
void DiagSay(const char *route, const char *format, ...)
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

void DiagSystemMessage(DWORD error, const char *insert, char *text, DWORD size)
{
    DWORD_PTR inserts[] = {(DWORD_PTR)(insert ? insert : "")};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  NULL, error, 0, text, size, (va_list *)inserts);
    while (length > 0 && strchr("\r\n .", text[length - 1]))
        length--;
    text[length] = '\0';
}

const char *DiagName(const char *name, char *buffer, size_t size)
{
    static const char kEmpty[] = "(empty name)";
    enum { kShown = 200 };
    size_t length = strlen(name), at = 0;
    if (!length) {
        _snprintf(buffer, size - 1, "%s", kEmpty);
        buffer[size - 1] = '\0';
        return buffer;
    }
    for (size_t i = 0; i < length && i < kShown && at + 5 < size; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 0x20 && c < 0x7F)
            buffer[at++] = (char)c;
        else
            at += _snprintf(buffer + at, size - at, "\\x%02X", c);
    }
    buffer[at] = '\0';
    if (length > kShown && at + 40 < size)
        _snprintf(buffer + at, size - at, "\xE2\x80\xA6 (%lu bytes)", (unsigned long)length);
    buffer[size - 1] = '\0';
    return buffer;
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
                DiagSay(route, "%s imports %s, which cannot be found", chain, import);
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
        DiagSay(route, "%s is not in the program's directory, the working directory, "
                    "the system directories or PATH", library);
        return;
    }
    DiagSay(route, "%s was found at %s, so a library it needs is missing", library, path);
    if (!hMissingImports(route, library, path, 0))
        DiagSay(route, "every library that %s imports was found; one deeper down is missing", library);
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
        DiagSay(route, "%s at %s is not a PE image: not a library at all", library, path);
    } else if (info.machine == kOwnMachine) {
        DiagSay(route, "%s at %s is built for this program's machine, but the loader "
                    "rejects it: damaged, or not a library", library, path);
    } else {
        const Machine *machine = NULL;
        for (const Machine &m : machines)
            if (m.code == info.machine)
                machine = &m;
        if (!machine)
            DiagSay(route, "%s is built for an unknown machine (0x%04X); this program is %s",
                 library, info.machine, kOwnBits);
        else if (!machine->program)
            DiagSay(route, "%s is a %s library; this program is %s: no dllcheck loads it",
                 library, machine->description, kOwnBits);
        else
            DiagSay(route, "%s is a %s library; this program is %s: use %s",
                 library, machine->description, kOwnBits, machine->program);
    }
    PeClose(&view);
}

static void hWhyInitFailed(const char *route, const char *library)
{
    DiagSay(route, "%s was found, but its initialisation (DllMain), or that of a library "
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

static void hLoadFailed(const char *route, const char *library, DWORD load_error)
{
    char reason[256];
    DiagSystemMessage(load_error, library, reason, sizeof reason);
    DiagSay(route, "%s not loaded: error %lu: %s", library, (unsigned long)load_error, reason);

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

static void hNearMisses(const char *route, const char *library, HMODULE lib, const char *name)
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
            DiagSay(route, "%s exports %s forwarded to %s, which the loader cannot resolve",
                 library, export_name, forward);
        else if (convention)
            DiagSay(route, "%s exports %s (%s), which no route tries for %s",
                 library, export_name, convention, name);
    }
}

// ---------------------------------------------------------------------------

void DiagRoute(const char *route, const char *library, HMODULE lib, DWORD load_error,
               const DiagLookup *lookups, int count)
{
    if (!lib) {
        hLoadFailed(route, library, load_error);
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
    for (int i = 0; i < count; i++)
        if (!lookups[i].address)
            hNearMisses(route, library, lib, lookups[i].name);
}
