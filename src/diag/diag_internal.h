// Shared by the findings' own files: where a library is found, the causes
// of a failed load, and the naming of an exception. main.cpp calls diag.h.
#pragma once
#include <windows.h>

#include <stddef.h>

#include "diag/diag.h"
#include "diag/diag_text.h"
#include "guard/guard.h"
#include "pe/pe_memory.h"

// --- Libraries and their files (diag_library.cpp); paths are wide all the
// way: a folder may have any name and any length ---------------------------

// `path` as CreateFileW takes it: with \\?\ in front once it is longer than
// MAX_PATH, which the plain form does not reach past. The result lives until
// the next call.
const wchar_t *DiagOpenable(const wchar_t *path);

// Where the loader's search finds a library by name; null: nowhere. The
// path lives until the next call.
const wchar_t *DiagFindLibrary(const char *name);

// Finds `name` as DiagFindLibrary does and opens its file in `view`: 1 when
// it is open (PeClose it). `path`: where it was found, null for nowhere; it
// lives until the next call.
int DiagOpenLibrary(const char *name, PeView *view, const wchar_t **path);

// Whether `path` lies in the Windows directory: part of the system.
int DiagInWindowsDirectory(const wchar_t *path);

// The size of the file that PeOpenFile opened for `view`.
unsigned long long DiagFileBytes(const PeView *view);

// Whether a library name is an API set (api-ms-win-…, ext-ms-win-…): a name
// the loader maps itself, never a file to look for.
int DiagApiSet(const char *name);

// --- The machine this program loads libraries of ----------------------------

#ifdef _WIN64
static const unsigned short kDiagMachine = IMAGE_FILE_MACHINE_AMD64;
static const char kDiagBits[] = "64-bit";
#else
static const unsigned short kDiagMachine = IMAGE_FILE_MACHINE_I386;
static const char kDiagBits[] = "32-bit";
#endif

// What is wrong with a file that the loader does not take, for a WalkWhy
// other than kWalkNotFound and kWalkNameDamaged, said after the file's name:
// "is empty (0 bytes): not a library at all". `dependency`: the file is a
// library that dll.dll needs, not dll.dll itself (diag_causes.cpp).
void DiagRefusal(int why, unsigned short machine, int dependency, char *text, size_t size);

// --- Why a load failed ------------------------------------------------------

// The target of a symbolic link, from the `size` bytes of reparse data that
// the system gives for it (FSCTL_GET_REPARSE_POINT), as a path is shown.
// Returns 0 for data of another kind of reparse point, or cut short.
int DiagLinkTarget(const void *data, size_t size, char *text, size_t text_size);

// The load's error with the system's text, then its cause, once in a run.
void DiagLoadFailed(const char *route, const char *library, DWORD load_error);

// Error 126 with the library found (and, on Windows, 193 with a library of
// this program's machine): the libraries it needs, at any depth, that the
// loader cannot find or does not take, each told with the chain of imports
// that leads to it (diag_causes.cpp), from the view of its file. Returns 0
// when it found none and was not cut short.
int DiagImportCauses(const char *route, const char *library, const PeView *view);

// The end of a search's findings, bounded as the cause search's are
// (kWalkShown lines, kWalkMs): "… and N more" for the lines past the shown
// ones, and, when `unchecked` is not 0, that the time ran out with that
// many imports not checked.
void DiagSearchEnd(const char *route, int more, int unchecked);

// "dll.dll imports a.dll, which imports b.dll": the chain of imports that
// leads to a library, its last name null when the name is damaged. One too
// long for a line keeps its first import and as many of the last as fit.
void DiagChain(const char *const *chain, int links, char *text, size_t size);

// The walk's clock: milliseconds, from any start.
unsigned long DiagClock(void *context);

// What follows the chain of a library that cannot be found (the last of
// `chain`, which has `links` names, dll.dll first): ", which cannot be
// found", with what to do when it is a runtime library of the table
// (diag_runtimes.cpp), or ", which this system lacks: ..." for one of
// Windows itself. Returns 0 for a name not in the table.
int DiagRuntimeHint(const char *const *chain, int links, char *text, size_t size);

// "dll.dll is an addon of Node.js, which loads only inside node.exe": what
// `library` is when it imports `import` from the program made to load it
// (diag_runtimes.cpp). Returns 0, with "" in `text`, for any other import.
int DiagMadeFor(const char *library, const char *import, char *text, size_t size);

// The exports that come close to the names of `lookups` that a route did
// not find, and what follows from them, once in a run (diag_near.cpp).
void DiagNearMisses(const char *route, const char *library, HMODULE lib,
                    const DiagLookup *lookups, int count);

// What a library is that no native program can use, or that only one
// program loads (a .NET assembly of IL alone, an addon of Node.js, a
// Python extension module), said in one line (diag_near.cpp). Returns 0,
// silent, for any other library.
int DiagWhatItIsFor(const char *route, const char *library, const PeView *view,
                    const PeInfo *info);

// That `library` is a .NET assembly of IL alone, whose load failed or
// which exports nothing (diag_near.cpp).
void DiagSayIlOnly(const char *route, const char *library);

// Error 1114 and an exception inside the load: whose initialisation
// (DllMain) failed or raised, and where (diag_init.cpp).
void DiagInitFailed(const char *route, const char *library);
void DiagInitRaised(const char *route, const char *library);

// The last exception that the watch of a load recorded (DiagLoadWatch), as
// DiagException tells it; null when none was. `module`: the path of the
// module it was raised in, "" for none (diag_watch.cpp).
const char *DiagWatchedException(const wchar_t **module);

// On the thread of a watched load or release, while it runs: whether the
// loader is in a TLS callback of a library, "a TLS callback of dll.dll",
// from the values on the stack (no loader call). Returns 0 when it is not
// seen (in DllMain, or nothing seen), or on another thread (diag_watch.cpp).
int DiagTlsCallbackRunning(char *text, size_t size);

// The procedures that `library` imports and that the library each import
// names does not export (diag_imports.cpp), once in a run: after a load
// that worked, read from the loaded image `lib`, with what Windows does
// instead; after one that failed with error 127, read from the file.
void DiagImportsOfLoaded(const char *route, const char *library, HMODULE lib);
void DiagImportsNotFound(const char *route, const char *library);

// Makes a loader call of the findings' own: `step` under the guard as a
// loader step (never interrupted, as it holds the loader's lock). Returns 1
// when it came back. Returns 0 when the loader faulted, which is told as the
// check's own faults are, on `route`, and after which no loader call
// follows; and 0 without a call once the loader may not be called (a fault
// before, or a call that did not come back: CheckLoaderStopped).
int DiagLoaderStep(const char *route, int (*step)(void), const DiagLoaderCall &call);

// Whether the findings may still call the loader: it has not faulted, and
// no call is out that may hold its lock (CheckLoaderStopped).
int DiagLoaderAllowed(void);

// --- Exceptions ---------------------------------------------------------------

// Where an address lies: "dll.dll+0x14BC (100014BC)" inside a module, the
// address alone outside every module, and after a damaged heap
// (CheckLookupsOff without a lost call). Returns the path of the module, or
// null (also after a call that did not come back, when the module is found
// from the memory manager alone); it lives until the next call.
const wchar_t *DiagPlace(const void *address, char *text, size_t size);

// "exception 0xC0000005 (access violation) at dll.dll+0x14B5 (100014B5),
// writing address 00000000": the code, its name, the place, and what the
// parameters of some codes tell. Returns the path of the module the place
// lies in (null: none), which lives until the next call.
const wchar_t *DiagException(const GuardResult &call, char *text, size_t size);
