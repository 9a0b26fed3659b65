// Why a load failed: where the library is, and what the loader's error
// means for it (a folder or a file that may not be read, a library that
// cannot be moved); for a file the loader does not take and for a missing
// import, the causes of diag_causes.cpp; for an import that does not
// resolve, diag_imports.cpp; for a failed initialisation, whose
// (diag_init.cpp).
#include "diag/diag_internal.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <winioctl.h>

#include "diag/diag_walk.h"
#include "pe/pe_image.h"

int DiagLinkTarget(const void *data, size_t size, char *text, size_t text_size)
{
    // The reparse data of a symbolic link: its tag, then (past the data's
    // length and a reserved field) the offsets and lengths in bytes of its
    // two names in the buffer of names after the flags, at byte 20.
    enum : DWORD { kSymlinkTag = 0xA000000Cu };
    enum { kNames = 20, kMostChars = 16384 };
    static wchar_t name[kMostChars + 1];
    const unsigned char *b = (const unsigned char *)data;
    if (size < kNames || PeU32At(b) != kSymlinkTag)
        return 0;
    // The name meant to be shown; the one the system follows when there is none.
    for (int which = 1; which >= 0; which--) {
        size_t offset = PeU16At(b + 8 + 4 * which), length = PeU16At(b + 10 + 4 * which);
        if (!length || length % 2 || kNames + offset + length > size)
            continue;
        memcpy(name, b + kNames + offset, length);
        name[length / 2] = L'\0';
        const wchar_t *shown = name;
        if (wcsncmp(shown, L"\\??\\", 4) == 0)
            shown += 4;   // the system's own form of a path
        DiagPath(shown, text, text_size);
        return *text != '\0';
    }
    return 0;
}

// A file of the library's name that the search passed over: on Windows, a
// symbolic link whose target does not exist. (Wine has no such links: it
// shows none that leads nowhere.)
static int hDanglingLink(const char *route, const char *library)
{
    wchar_t folders[2][MAX_PATH], wide[MAX_PATH], path[2 * MAX_PATH];
    static const char *const where[] = {"the program's directory", "the working directory"};
    DWORD lengths[2] = {GetModuleFileNameW(NULL, folders[0], MAX_PATH),
                        GetCurrentDirectoryW(MAX_PATH, folders[1])};
    if (lengths[0] > 0 && lengths[0] < MAX_PATH)
        *(wchar_t *)DiagFileName(folders[0]) = L'\0';
    if (!MultiByteToWideChar(CP_ACP, 0, library, -1, wide, MAX_PATH))
        return 0;
    for (int i = 0; i < 2; i++) {
        if (!lengths[i] || lengths[i] >= MAX_PATH)
            continue;
        _snwprintf(path, 2 * MAX_PATH - 1, L"%ls%ls%ls", folders[i],
                   folders[i][wcslen(folders[i]) - 1] == L'\\' ? L"" : L"\\", wide);
        path[2 * MAX_PATH - 1] = L'\0';
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(path, &found);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        FindClose(find);
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
            continue;   // not a link, or one whose target is there
        HANDLE link = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (link == INVALID_HANDLE_VALUE)
            continue;
        static unsigned char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
        DWORD got = 0;
        BOOL read = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, NULL, 0, data, sizeof data,
                                    &got, NULL);
        CloseHandle(link);
        char target[1600];
        if (read && DiagLinkTarget(data, got, target, sizeof target)) {
            DiagSay(route, "%s in %s is a symbolic link to %s, which does not exist", library,
                    where[i], target);
            return 1;
        }
    }
    return 0;
}

static void hWhyNotFound(const char *route, const char *library)
{
    char shown[1600];
    PeView view;
    const wchar_t *path;
    int opened = DiagOpenLibrary(library, &view, &path);
    if (!path && hDanglingLink(route, library))
        return;
    if (!path) {
        DiagSay(route, "%s is not in the program's directory, the working directory, "
                    "the system directories or PATH", library);
        return;
    }
    DiagSay(route, "%s was found at %s, so a library it needs is missing", library,
            DiagPath(path, shown, sizeof shown));
    if (!opened || !DiagImportCauses(route, library, &view))
        DiagSay(route, "every library that %s needs was found, down to those of the system, "
                       "which the search does not enter", library);
    if (opened)
        PeClose(&view);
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

// A file that the loader refuses: of another machine, empty or no PE image;
// or of this program's machine, which on Windows is what a library of
// another machine that it needs makes of it (Wine fails that load with 126).
static void hWhyBadFormat(const char *route, const char *library)
{
    char shown[1600], reason[256];
    PeView view;
    const wchar_t *path;
    if (!DiagOpenLibrary(library, &view, &path))
        return;
    DiagPath(path, shown, sizeof shown);
    unsigned short machine = 0;
    int why = WalkWhyRefused(&view, 0, DiagFileBytes(&view), kDiagMachine, &machine);
    DiagRefusal(why, machine, 0, reason, sizeof reason);
    if (why == kWalkOtherMachine || why == kWalkElf || why == kWalkMachO)
        DiagSay(route, "%s %s", library, reason);
    else if (why != kWalkRejected || !DiagImportCauses(route, library, &view))
        DiagSay(route, "%s at %s %s", library, shown, reason);
    PeClose(&view);
}

// Invalid address: a library without relocations, whose base address is
// taken, cannot be moved elsewhere; the module (or other memory) that lies
// there is named.
static void hWhyNotMovable(const char *route, const char *library)
{
    PeView view;
    PeInfo info;
    const wchar_t *path;
    if (!DiagOpenLibrary(library, &view, &path))
        return;
    int fixed = PeRead(&view, &info) && info.image_base &&
                ((info.characteristics & kPeFileRelocsStripped) ||
                 info.directory_count <= kPeDirectoryBaseRelocation ||
                 !info.directories[kPeDirectoryBaseRelocation].VirtualAddress ||
                 !info.directories[kPeDirectoryBaseRelocation].Size);
    PeClose(&view);
    // The first part of its range that is not free, in the regions it spans.
    MEMORY_BASIC_INFORMATION region;
    const char *start = (const char *)(ULONG_PTR)info.image_base;
    const char *at = start;
    while (fixed && at - start < (ptrdiff_t)info.image_size &&
           VirtualQuery(at, &region, sizeof region) && region.State == MEM_FREE)
        at = (const char *)region.BaseAddress + region.RegionSize;
    if (!fixed || at - start >= (ptrdiff_t)info.image_size || !VirtualQuery(at, &region, sizeof region))
        return;
    wchar_t module[MAX_PATH];
    char taker[MAX_PATH * 3 + 64];
    DWORD length = region.Type == MEM_IMAGE
                       ? GetModuleFileNameW((HMODULE)region.AllocationBase, module, MAX_PATH)
                       : 0;
    if (length > 0 && length < MAX_PATH)
        DiagPath(DiagFileName(module), taker, sizeof taker);
    else
        DiagFormat(taker, sizeof taker, "other memory of this process");
    DiagSay(route, "%s has no relocations, so it loads only at 0x%p, which %s takes: link it "
                   "without --disable-reloc-section (GNU ld) or with /DYNAMICBASE (Microsoft's "
                   "link)", library, start, taker);
}

static const struct {
    DWORD first, last;         // the loader's errors that this cause explains
    void (*explain)(const char *route, const char *library);
} load_errors[] = {
    {ERROR_ACCESS_DENIED,   ERROR_ACCESS_DENIED,   hWhyDenied},
    {ERROR_MOD_NOT_FOUND,   ERROR_MOD_NOT_FOUND,   hWhyNotFound},
    {ERROR_BAD_EXE_FORMAT,  ERROR_BAD_EXE_FORMAT,  hWhyBadFormat},
    {ERROR_INVALID_ADDRESS, ERROR_INVALID_ADDRESS, hWhyNotMovable},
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

// A .NET assembly of IL alone: a load that needs its runtime, whatever the
// loader's error (Wine fails it with 126 without one), is not the point.
static int hIlOnly(const char *library)
{
    PeView view;
    PeInfo info;
    const wchar_t *path;
    if (!DiagOpenLibrary(library, &view, &path))
        return 0;
    int il_only = PeRead(&view, &info) && PeIlOnly(&view, &info);
    PeClose(&view);
    return il_only;
}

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
    if (hIlOnly(library)) {
        DiagSayIlOnly(route, library);
        return;
    }
    for (const auto &known : load_errors)
        if (load_error >= known.first && load_error <= known.last)
            known.explain(route, library);
}

