#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "console/console.h"
#include "diag/diag_say.h"
#include "diag/pe_image.h"

// Room for a path of any length the system allows, in UTF-16.
enum { kPathChars = 32768 };
// A name from a library as DiagName shows it: 200 bytes, each up to 4 wide.
enum { kShownName = 900 };

static void hSayV(const char *route, const char *format, va_list args)
{
    char line[2048];
    int start = _snprintf(line, sizeof line - 1, "dllcheck: %s route: ", route);
    _vsnprintf(line + start, sizeof line - 1 - start, format, args);
    line[sizeof line - 1] = '\0';
    ConsoleErrorLine(line);
}

// _snprintf leaves out the NUL of a text that fills the buffer.
void DiagFormat(char *text, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _vsnprintf(text, size - 1, format, args);
    va_end(args);
    text[size - 1] = '\0';
}

// Every piece from outside (names, paths, the system's texts) comes in made
// safe, so the line is written as it stands.
void DiagSay(const char *route, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    hSayV(route, format, args);
    va_end(args);
}

// Bytes that a terminal could take as a control: shown as \xNN.
static int hControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Appends `c` to `buffer` (which holds `at` bytes), as itself or as \xNN.
static size_t hPutByte(char *buffer, size_t at, size_t size, unsigned char c, int escape)
{
    if (!escape) {
        if (at + 1 < size)
            buffer[at++] = (char)c;
    } else if (at + 5 < size) {
        at += _snprintf(buffer + at, size - at, "\\x%02X", c);
    }
    buffer[at < size ? at : size - 1] = '\0';
    return at;
}

const char *DiagName(const char *name, char *buffer, size_t size)
{
    static const char kEmpty[] = "(empty name)";
    enum { kShown = 200 };
    size_t length = strlen(name), at = 0;
    buffer[0] = '\0';
    if (!length) {
        DiagFormat(buffer, size, "%s", kEmpty);
        return buffer;
    }
    // Only printable ASCII as itself: 0x9B and every other byte above 0x7E
    // may start a control sequence, or be half a character, on a terminal.
    for (size_t i = 0; i < length && i < kShown; i++) {
        unsigned char c = (unsigned char)name[i];
        at = hPutByte(buffer, at, size, c, c < 0x20 || c >= 0x7F);
    }
    if (length > kShown && at + 40 < size)
        _snprintf(buffer + at, size - at, "\xE2\x80\xA6 (%lu bytes)", (unsigned long)length);
    buffer[size - 1] = '\0';
    return buffer;
}

// `path` without the \\?\ that a long path is opened with.
static const wchar_t *hPlainPath(const wchar_t *path)
{
    return path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\' ? path + 4
                                                                                  : path;
}

const char *DiagPath(const wchar_t *path, char *text, size_t size)
{
    path = hPlainPath(path);
    static char utf8[kPathChars * 3];
    int length = WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, NULL, NULL);
    size_t at = 0;
    text[0] = '\0';
    for (int i = 0; i + 1 < length; i++) {
        unsigned char c = (unsigned char)utf8[i];
        at = hPutByte(text, at, size, c, hControlByte(c));
    }
    return text;
}

// The system's text with every insert (%1 … %99, with or without a
// printf-style !format!) given `insert`, its line breaks as spaces, without
// its final period. The text is taken without inserts, so that no insert can
// read an argument that is not there.
void DiagSystemMessage(DWORD error, const char *insert, char *text, DWORD size)
{
    wchar_t wide[1024];
    char raw[3072];
    text[0] = '\0';
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error, 0, wide, sizeof wide / sizeof *wide, NULL);
    if (!length || !WideCharToMultiByte(CP_UTF8, 0, wide, (int)length + 1, raw, sizeof raw, NULL, NULL))
        return;
    raw[sizeof raw - 1] = '\0';
    if (!insert)
        insert = "";
    size_t at = 0;
    for (const char *c = raw; *c && at + 1 < size; c++) {
        if (*c == '%' && c[1] >= '1' && c[1] <= '9') {
            for (c++; c[1] >= '0' && c[1] <= '9'; c++) {}
            if (c[1] == '!' && strchr(c + 2, '!'))
                c = strchr(c + 2, '!');
            for (const char *i = insert; *i && at + 1 < size; i++)
                text[at++] = *i;
        } else if (*c == '%' && c[1] == '0') {
            break;   // the text ends here
        } else if (*c == '%' && c[1]) {
            c++;
            text[at++] = strchr("nrt", *c) ? ' ' : *c;   // %n, %r, %t; %% and the like
        } else {
            text[at++] = *c == '\r' || *c == '\n' || *c == '\t' ? ' ' : *c;
        }
    }
    text[at] = '\0';
    while (at > 0 && strchr(" .", text[at - 1]))
        text[--at] = '\0';
}

// ---------------------------------------------------------------------------
// Paths, wide all the way: a folder may have any name and any length.

// `path` as CreateFileW takes it: with \\?\ in front once it is longer than
// MAX_PATH, which the plain form does not reach past. The result lives until
// the next call.
static const wchar_t *hOpenable(const wchar_t *path)
{
    static wchar_t buffer[kPathChars + 4];   // not initialised: it would take room in the file
    size_t length = wcslen(path);
    if (length < MAX_PATH || length >= kPathChars || path[0] == L'\\' || path[1] != L':')
        return path;
    memcpy(buffer, L"\\\\?\\", 4 * sizeof *path);
    memcpy(buffer + 4, path, (length + 1) * sizeof *path);
    return buffer;
}

// Where the loader's search finds a library by name; null: nowhere. The
// path lives until the next call.
static const wchar_t *hFindLibrary(const char *name)
{
    static wchar_t path[kPathChars];
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH))
        return NULL;
    DWORD length = SearchPathW(NULL, wide, NULL, kPathChars, path, NULL);
    return length > 0 && length < kPathChars ? path : NULL;
}

static int hInWindowsDirectory(const wchar_t *path)
{
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    path = hPlainPath(path);
    return length > 0 && length < MAX_PATH && _wcsnicmp(path, windows, length) == 0;
}

// ---------------------------------------------------------------------------
// Why a load failed: which imports the loader cannot find

enum {
    kShownFindings = 16,     // lines of one cause; the rest are counted
    kSearchMs = 1500,        // the cause search stops after this
    kSeenSlots = 8192,       // names already checked, by a hash of their letters
};

struct CauseSearch {
    const char *route;
    DWORD started;
    int told, more;          // finding lines written; those past kShownFindings
    int unchecked;           // imports left when the time ran out
    int seen_count;
    unsigned long long seen[kSeenSlots];   // 0: a free slot
};

static void hFinding(CauseSearch *search, const char *format, ...)
{
    if (search->told >= kShownFindings) {
        search->more++;
        return;
    }
    search->told++;
    va_list args;
    va_start(args, format);
    hSayV(search->route, format, args);
    va_end(args);
}

// 1 the first time a library name comes up in the search, in any letter
// case (the loader's names are case-blind); 0 after. Once the table is full,
// every name counts as new.
static int hFirstSeen(CauseSearch *search, const char *name)
{
    unsigned long long hash = 14695981039346656037ull;
    for (const char *c = name; *c; c++)
        hash = (hash ^ (unsigned char)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c)) * 1099511628211ull;
    hash |= 1;
    if (search->seen_count >= kSeenSlots / 2)
        return 1;
    for (unsigned slot = (unsigned)hash % kSeenSlots;; slot = (slot + 1) % kSeenSlots) {
        if (search->seen[slot] == hash)
            return 0;
        if (!search->seen[slot]) {
            search->seen[slot] = hash;
            search->seen_count++;
            return 1;
        }
    }
}

// Names the imports of the library at `path` that the loader cannot find,
// and looks one level further into those it finds that are not part of
// Windows. Each descriptor is read as the loader reads it. Returns the
// number of missing libraries found.
static int hMissingImports(CauseSearch *search, const char *chain, const wchar_t *path, int depth)
{
    PeView view;
    PeInfo info;
    int missing = 0;
    // Free again once the file is open: a search one level down reuses it.
    static wchar_t found[kPathChars];
    if (!PeOpenFile(hOpenable(path), &view))
        return 0;
    const char *import;
    int readable = PeRead(&view, &info);
    for (DWORD i = 0; readable && PeImport(&view, &info, i, &import); i++) {
        if (GetTickCount() - search->started > kSearchMs) {
            search->unchecked++;
            continue;
        }
        if (!import) {
            hFinding(search, "%s imports a library whose name is damaged (not ended inside "
                             "the file)", chain);
            missing++;
            continue;
        }
        if (!hFirstSeen(search, import))
            continue;
        char shown[kShownName];
        DiagName(import, shown, sizeof shown);
        // Mapped, not run: no DllMain and no imports of its own resolved.
        HMODULE dependency = LoadLibraryExA(import, NULL, DONT_RESOLVE_DLL_REFERENCES);
        if (!dependency) {
            hFinding(search, "%s imports %s, which cannot be found", chain, shown);
            missing++;
            continue;
        }
        DWORD length = GetModuleFileNameW(dependency, found, kPathChars);
        FreeLibrary(dependency);
        if (depth > 0 || length == 0 || length >= kPathChars || hInWindowsDirectory(found))
            continue;
        char longer[kShownName + 256];
        DiagFormat(longer, sizeof longer, "%s imports %s, which", chain, shown);
        missing += hMissingImports(search, longer, found, depth + 1);
    }
    PeClose(&view);
    return missing;
}

static void hWhyNotFound(const char *route, const char *library)
{
    char shown[1600];
    const wchar_t *path = hFindLibrary(library);
    if (!path) {
        DiagSay(route, "%s is not in the program's directory, the working directory, "
                    "the system directories or PATH", library);
        return;
    }
    DiagSay(route, "%s was found at %s, so a library it needs is missing", library,
            DiagPath(path, shown, sizeof shown));
    static CauseSearch search;
    memset(&search, 0, sizeof search);
    search.route = route;
    search.started = GetTickCount();
    int missing = hMissingImports(&search, library, path, 0);
    if (search.more)
        DiagSay(route, "\xE2\x80\xA6 and %d more", search.more);
    if (search.unchecked)
        DiagSay(route, "the search stopped after %d.%d s: %d imports were not checked",
                kSearchMs / 1000, kSearchMs % 1000 / 100, search.unchecked);
    else if (!missing)
        DiagSay(route, "every library that %s imports was found; one deeper down is missing", library);
}

// ---------------------------------------------------------------------------
// Why a load failed: the other causes

// Access denied: a folder by the library's name, or a file that may not be read.
static void hWhyDenied(const char *route, const char *library)
{
    char shown[1600];
    const wchar_t *path = hFindLibrary(library);
    if (!path)
        return;
    DWORD attributes = GetFileAttributesW(hOpenable(path));
    int folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    DiagSay(route, folder ? "%s is a folder, not a file: %s" : "%s at %s may not be read: access denied",
            library, DiagPath(path, shown, sizeof shown));
}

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

#ifdef _WIN64
static const WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
static const char kOwnBits[] = "64-bit";
#else
static const WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
static const char kOwnBits[] = "32-bit";
#endif

static void hWhyBadFormat(const char *route, const char *library)
{
    char shown[1600];
    PeView view;
    PeInfo info;
    const wchar_t *path = hFindLibrary(library);
    if (!path || !PeOpenFile(hOpenable(path), &view))
        return;
    DiagPath(path, shown, sizeof shown);
    int readable = PeRead(&view, &info);
    if (!readable || info.machine == kOwnMachine) {
        DiagSay(route, !readable ? "%s at %s is not a PE image: not a library at all"
                                 : "%s at %s is built for this program's machine, but the loader "
                                   "rejects it: damaged, or not a library",
                library, shown);
    } else {
        const Machine *machine = NULL;
        for (const Machine &m : machines)
            if (m.code == info.machine)
                machine = &m;
        if (!machine)
            DiagSay(route, "%s is built for an unknown machine (0x%04X); this program is %s",
                 library, info.machine, kOwnBits);
        else
            DiagSay(route, "%s is a %s library; this program is %s: %s%s", library,
                    machine->description, kOwnBits, machine->program ? "use " : "no dllcheck loads it",
                    machine->program ? machine->program : "");
    }
    PeClose(&view);
}

static void hWhyInit(const char *route, const char *library, const char *outcome)
{
    DiagSay(route, "%s was found, but its initialisation (DllMain), or that of a library "
                "it imports, %s", library, outcome);
}

static void hWhyInitFailed(const char *route, const char *library)
{
    hWhyInit(route, library, "failed");
}

// The loader catches an exception in DllMain and fails the load with 998
// (Wine, whatever the exception) or with the exception's own status.
static void hWhyInitRaised(const char *route, const char *library)
{
    hWhyInit(route, library, "raised an exception");
}

static const struct {
    DWORD first, last;         // the loader's errors that this cause explains
    void (*explain)(const char *route, const char *library);
} load_errors[] = {
    {ERROR_ACCESS_DENIED,   ERROR_ACCESS_DENIED,   hWhyDenied},
    {ERROR_MOD_NOT_FOUND,   ERROR_MOD_NOT_FOUND,   hWhyNotFound},
    {ERROR_BAD_EXE_FORMAT,  ERROR_BAD_EXE_FORMAT,  hWhyBadFormat},
    {ERROR_NOACCESS,        ERROR_NOACCESS,        hWhyInitRaised},
    {ERROR_DLL_INIT_FAILED, ERROR_DLL_INIT_FAILED, hWhyInitFailed},
    {0x80000000u,           0xFFFFFFFFu,           hWhyInitRaised},   // an exception's status
};

static void hLoadFailed(const char *route, const char *library, DWORD load_error)
{
    char reason[512];
    DiagSystemMessage(load_error, library, reason, sizeof reason);
    // Exception statuses are read in hexadecimal; the system has no text for them.
    DiagSay(route, load_error >= 0x80000000u ? "%s not loaded: error 0x%08lX%s%s"
                                              : "%s not loaded: error %lu%s%s",
            library, (unsigned long)load_error, *reason ? ": " : "", reason);

    // The cause is told once: the next route fails the same way.
    static DWORD explained;
    if (load_error == explained)
        return;
    explained = load_error;
    for (const auto &known : load_errors)
        if (load_error >= known.first && load_error <= known.last)
            known.explain(route, library);
}

// ---------------------------------------------------------------------------
// Near misses: exports that spell a name in a way that no route tries.

// The layer tries name@N for N = 0, 4, … 252, N written in plain decimal.
static int hLayerTries(long bytes) { return bytes % 4 == 0 && bytes <= 252; }

enum { kNoCount, kCount, kLeadingZero };

// What follows "@" read as a byte count: up to 9 decimal digits.
static int hByteCount(const char *text, long *bytes)
{
    size_t length = 0;
    for (*bytes = 0; text[length] >= '0' && text[length] <= '9' && length < 10; length++)
        *bytes = *bytes * 10 + (text[length] - '0');
    if (!length || length > 9 || text[length])
        return kNoCount;
    return text[0] == '0' && length > 1 ? kLeadingZero : kCount;
}

struct Spelling {
    char prefix;               // the byte before the name; 0: none
    char byte_suffix;          // "@N" follows the name
    const char *convention;
};

static const Spelling spellings[] = {
    {0,   1, "stdcall"},                            // only where the layer does not try it
    {'_', 1, "stdcall, spelt with a leading underscore"},
    {'@', 1, "fastcall"},
    {'_', 0, "cdecl, spelt with a leading underscore"},
};

// How `rest`, the text after "name@", falls short of what a route tries.
static const char *hDecoration(const Spelling &s, const char *rest, char *scratch, int size)
{
    long bytes = 0;
    int count = hByteCount(rest, &bytes);
    char shown[kShownName];
    if (count == kNoCount && !*rest)
        DiagFormat(scratch, size, "%s, but without a byte count after the @", s.convention);
    else if (count == kNoCount)
        DiagFormat(scratch, size, "%s, but %s after the @ is not a byte count", s.convention,
                   DiagName(rest, shown, sizeof shown));
    else if (count == kCount && !s.prefix && hLayerTries(bytes))
        return NULL;           // exactly a name the layer tries
    else
        DiagFormat(scratch, size, "%s, with %ld bytes of parameters%s", s.convention, bytes,
                   count == kLeadingZero ? ", spelt with a leading zero"
                   : s.prefix            ? ""
                   : bytes % 4           ? ", not a multiple of 4"
                                         : ", more than 252");
    return scratch;
}

// strncmp(text, name, length) == 0, written out: a call into msvcrt costs
// more than the compare, which ends at the first byte for most names.
static int hSame(const char *text, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] != name[i])
            return 0;
        if (!name[i])
            return 1;
    }
    return 1;
}

// strstr(text, name) != NULL for a name of `length` bytes, written out:
// msvcrt's strstr costs about 100 ns a call under Wine, which a table of
// 60 000 exports with many C++ names turns into milliseconds.
static int hContains(const char *text, const char *name, size_t length)
{
    for (; *text; text++)
        if (*text == name[0] && hSame(text, name, length))
            return 1;
    return 0;
}

// strlen(text) == length, reading no further than the length.
static int hLength(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!text[i])
            return 0;
    return !text[length];
}

// How `export_name` spells `name`, or null when it does not. The cheap tests
// come first: most exports fail at the first byte or two.
static const char *hConvention(const char *export_name, const char *name, size_t length,
                               char *scratch, int size)
{
    for (const Spelling &s : spellings) {
        size_t prefix = s.prefix ? 1 : 0;
        if (export_name[0] != (prefix ? s.prefix : name[0]) ||
            !hSame(export_name + prefix, name, length))
            continue;
        const char *rest = export_name + prefix + length;
        if (!s.byte_suffix) {
            if (!*rest)
                return s.convention;
        } else if (*rest == '@') {
            return hDecoration(s, rest + 1, scratch, size);
        }
    }
    if (export_name[0] == '?' || (export_name[0] == '_' && export_name[1] == 'Z'))
        return hContains(export_name, name, length) ? "a C++-mangled name" : NULL;
    // The length first: msvcrt's _stricmp is slow, it goes by the locale.
    if ((export_name[0] | 0x20) == (name[0] | 0x20) && hLength(export_name, length) &&
        !hSame(export_name, name, length + 1) && _stricmp(export_name, name) == 0)
        return "the same name in other letter case";
    return NULL;
}

// One pass over the export names serves every name that a route missed.
static void hNearMisses(const char *route, const char *library, HMODULE lib,
                        const DiagLookup *lookups, int count)
{
    PeView view = PeFromModule(lib);
    PeInfo info;
    PeExports exports;
    if (!PeRead(&view, &info) || !PeExportTable(&view, &info, &exports))
        return;
    // A near miss starts with the missed name's first letter (in either
    // case) or with a decoration.
    unsigned char starts[256] = {0};
    starts[(unsigned char)'_'] = starts[(unsigned char)'@'] = starts[(unsigned char)'?'] = 1;
    enum { kMostLookups = 8 };   // a route looks up getB and setB
    size_t lengths[kMostLookups];
    if (count > kMostLookups)
        count = kMostLookups;
    for (int j = 0; j < count; j++) {
        lengths[j] = strlen(lookups[j].name);
        if (!lookups[j].address)
            starts[(unsigned char)lookups[j].name[0] | 0x20] =
                starts[(unsigned char)lookups[j].name[0] & ~0x20] = 1;
    }
    DWORD damaged = 0;
    for (DWORD i = 0; i < exports.count; i++) {
        const char *export_name = PeExportName(&view, &info, &exports, i);
        if (!export_name) {
            damaged++;
            continue;
        }
        if (!starts[(unsigned char)export_name[0]])
            continue;
        for (int j = 0; j < count; j++) {
            if (lookups[j].address)
                continue;
            char scratch[kShownName + 160], shown[kShownName], target[kShownName];
            const char *name = lookups[j].name;
            const char *convention = hConvention(export_name, name, lengths[j], scratch, sizeof scratch);
            if (!convention && !hSame(export_name, name, lengths[j] + 1))
                continue;
            const char *forward = PeExportForward(&view, &info, &exports, i);
            if (forward)
                DiagSay(route, "%s exports %s forwarded to %s, which the loader cannot resolve",
                        library, DiagName(export_name, shown, sizeof shown),
                        DiagName(forward, target, sizeof target));
            else if (convention)
                DiagSay(route, "%s exports %s (%s), which no route tries for %s",
                        library, DiagName(export_name, shown, sizeof shown), convention, name);
        }
    }
    if (damaged)
        DiagSay(route, "%s has %lu damaged export name%s, not ended inside readable memory; "
                       "the search for near misses went on past them", library,
                (unsigned long)damaged, damaged == 1 ? "" : "s");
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
    hNearMisses(route, library, lib, lookups, count);
}
