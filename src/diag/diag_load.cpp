// Why a load failed: where the library is, and what the loader's error
// means for it (a folder or a file that may not be read, another machine's
// library, an empty file or no library at all); for a missing import, the
// import search of diag_causes.cpp; for a failed initialisation, whose
// (diag_init.cpp).
#include "diag/diag_internal.h"

#include <string.h>
#include <wchar.h>

#include "diag/diag_walk.h"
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
    if (!DiagImportCauses(route, library, path))
        DiagSay(route, "every library that %s needs was found, down to those of the system, "
                       "which the search does not enter", library);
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

unsigned long long DiagFileBytes(const PeView *view)
{
    DWORD high = 0;
    DWORD low = GetFileSize(view->file, &high);
    return (unsigned long long)high << 32 | low;
}

int DiagApiSet(const char *name)
{
    return WalkSameName(name, "api-", 4) || WalkSameName(name, "ext-", 4);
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

// A file that the loader refuses: of another machine, empty or no PE image;
// or of this program's machine, which on Windows is what a library of
// another machine that it needs makes of it (Wine fails that load with 126).
static void hWhyBadFormat(const char *route, const char *library)
{
    char shown[1600], reason[256];
    PeView view;
    const wchar_t *path = DiagFindLibrary(library);
    if (!path || !PeOpenFile(DiagOpenable(path), &view))
        return;
    DiagPath(path, shown, sizeof shown);
    unsigned short machine = 0;
    int why = WalkWhyRefused(&view, 0, DiagFileBytes(&view), kDiagMachine, &machine);
    PeClose(&view);
    DiagRefusal(why, machine, 0, reason, sizeof reason);
    if (why == kWalkOtherMachine) {
        DiagSay(route, "%s %s", library, reason);
        return;
    }
    if (why != kWalkRejected || !DiagImportCauses(route, library, path))
        DiagSay(route, "%s at %s %s", library, shown, reason);
}

static const struct {
    DWORD first, last;         // the loader's errors that this cause explains
    void (*explain)(const char *route, const char *library);
} load_errors[] = {
    {ERROR_ACCESS_DENIED,   ERROR_ACCESS_DENIED,   hWhyDenied},
    {ERROR_MOD_NOT_FOUND,   ERROR_MOD_NOT_FOUND,   hWhyNotFound},
    {ERROR_BAD_EXE_FORMAT,  ERROR_BAD_EXE_FORMAT,  hWhyBadFormat},
    {ERROR_PROC_NOT_FOUND,  ERROR_PROC_NOT_FOUND,  DiagImportsNotFound},
    // The loader catches an exception in DllMain and fails the load with the
    // exception's status, as the error it maps to: 998 for an access
    // violation, 317 (the error of a status that maps to none) for most
    // others, such as a delay-load failure; or as the status itself.
    {ERROR_NOACCESS,        ERROR_NOACCESS,        DiagInitRaised},
    {ERROR_MR_MID_NOT_FOUND, ERROR_MR_MID_NOT_FOUND, DiagInitRaised},
    {ERROR_DLL_INIT_FAILED, ERROR_DLL_INIT_FAILED, DiagInitFailed},
    {0x80000000u,           0xFFFFFFFFu,           DiagInitRaised},   // an exception's status
};

void DiagLoadFailed(const char *route, const char *library, DWORD load_error)
{
    char reason[512];
    DiagSystemMessage(load_error, reason, sizeof reason);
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

