// Why a load failed: where the library is, and what the loader's error
// means for it (a folder or a file that may not be read, another machine's
// library, a failed initialisation); for a missing import, the import
// search of diag_causes.cpp.
#include "diag/diag_internal.h"

#include <string.h>
#include <wchar.h>

#include "pe/pe_image.h"

const wchar_t *DiagOpenable(const wchar_t *path)
{
    static wchar_t buffer[kDiagPathChars + 4];
    size_t length = wcslen(path);
    if (length < MAX_PATH || length >= kDiagPathChars || path[0] == L'\\' || path[1] != L':')
        return path;
    memcpy(buffer, L"\\\\?\\", 4 * sizeof *path);
    memcpy(buffer + 4, path, (length + 1) * sizeof *path);
    return buffer;
}

const wchar_t *DiagFindLibrary(const char *name)
{
    static wchar_t path[kDiagPathChars];
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH))
        return NULL;
    DWORD length = SearchPathW(NULL, wide, NULL, kDiagPathChars, path, NULL);
    return length > 0 && length < kDiagPathChars ? path : NULL;
}

int DiagInWindowsDirectory(const wchar_t *path)
{
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    path = DiagPlainPath(path);
    return length > 0 && length < MAX_PATH && _wcsnicmp(path, windows, length) == 0;
}

static void hWhyNotFound(const char *route, const char *library)
{
    char shown[1600];
    const wchar_t *path = DiagFindLibrary(library);
    if (!path) {
        DiagSay(route, "%s is not in the program's directory, the working directory, "
                    "the system directories or PATH", library);
        return;
    }
    DiagSay(route, "%s was found at %s, so a library it needs is missing", library,
            DiagPath(path, shown, sizeof shown));
    DiagMissingImports(route, library, path);
}

// Access denied: a folder by the library's name, or a file that may not be read.
static void hWhyDenied(const char *route, const char *library)
{
    char shown[1600];
    const wchar_t *path = DiagFindLibrary(library);
    if (!path)
        return;
    DWORD attributes = GetFileAttributesW(DiagOpenable(path));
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
    const wchar_t *path = DiagFindLibrary(library);
    if (!path || !PeOpenFile(DiagOpenable(path), &view))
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
    {ERROR_PROC_NOT_FOUND,  ERROR_PROC_NOT_FOUND,  DiagImportsNotFound},
    {ERROR_NOACCESS,        ERROR_NOACCESS,        hWhyInitRaised},
    {ERROR_DLL_INIT_FAILED, ERROR_DLL_INIT_FAILED, hWhyInitFailed},
    {0x80000000u,           0xFFFFFFFFu,           hWhyInitRaised},   // an exception's status
};

void DiagLoadFailed(const char *route, const char *library, DWORD load_error)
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

