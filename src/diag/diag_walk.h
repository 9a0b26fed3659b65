// The import walk of the cause search: the libraries a library needs, at
// every depth, in the order the loader reads its import descriptors, and
// which of them the loader cannot have. Pure code over PE views: it reads
// images through pe/pe_image.h only, asks its caller how the loader
// resolves a name and what time it is, and tells what it finds through the
// caller's procedures, so that it also builds and is fuzzed off Windows.
// The rules of the search are its own: each name once in any letter case,
// depth-first, and the bounds in lines, time, names and depth.
#pragma once
#include <stddef.h>

#include "pe/pe_image.h"

enum {
    kWalkShown = 16,         // findings told; the rest are counted
    kWalkMs = 1500,          // the search stops after this
    kWalkNames = 4096,       // different library names it takes in
    kWalkDepth = 256,        // libraries open at once, dll.dll included
};

// How the loader resolves a name, as the caller finds out.
enum WalkTake {
    kWalkMissing,            // it finds no library by that name
    kWalkTaken,              // it takes one: `view` is its image, walked in turn
    kWalkSystem,             // it takes one of the system's own: not walked
    kWalkRefused,            // a file of that name lies on its search path, but it
                             // does not take it: `view` is the file's
};

struct WalkLibrary {
    int take;                // WalkTake
    PeView view;             // kWalkTaken, kWalkRefused
    int unreadable;          // kWalkRefused: the file could not be opened
    unsigned long long bytes;   // kWalkRefused: the file's size
    const void *note;        // the caller's own: what releases it, or names the file
};

// Why a library cannot be had.
enum WalkWhy {
    kWalkNotFound,           // the loader finds none by that name
    kWalkNameDamaged,        // the import's name does not end inside the image
    kWalkOtherMachine,       // refused: built for another machine
    kWalkEmpty,              // refused: the file is empty
    kWalkNotPe,              // refused: not a PE image
    kWalkUnreadable,         // refused: the file cannot be read
    kWalkRejected,           // refused, though built for this machine
    kWalkElf,                // refused: not a PE image, but a library of Linux (ELF)
    kWalkMachO,              // refused: not a PE image, but a library of macOS (Mach-O)
};

struct WalkFinding {
    int why;                 // WalkWhy
    const char *const *chain;   // dll.dll, then each import down to the one concerned
    int links;               // entries of chain, 2 or more; the last is null
                             // when its name is damaged
    unsigned short machine;  // kWalkOtherMachine: the file's
    const WalkLibrary *library;   // refused: what the caller gave
};

// How the search was cut short; kWalkWhole: it was not.
enum WalkCut { kWalkWhole, kWalkCutTime, kWalkCutNames, kWalkCutDepth, kWalkStopped };

struct WalkHost {
    void *context;
    unsigned short machine;  // the machine whose libraries the loader takes
    int (*resolve)(void *context, const char *name, WalkLibrary *library);
    void (*release)(void *context, WalkLibrary *library);
    unsigned long (*now_ms)(void *context);
    // Each of the first kWalkShown findings, as it is made; null: none told.
    void (*found)(void *context, const WalkFinding &finding);
    // Each library taken and walked, once everything it imports has been
    // and its own view is released: the deepest first. 1 stops the search
    // (kWalkStopped). Null: nothing to do.
    int (*walked)(void *context, const char *const *chain, int links);
    // 1: a name is told with the shortest chain that the walk meets: a
    // library's own imports are resolved before a library it imports can
    // take one of them in, deeper down. 0: each name where it first comes
    // up, depth-first, so that `walked` comes after every import below.
    int nearest_first;
};

struct WalkResult {
    int findings;            // made, told or not
    int more;                // made past the first kWalkShown
    int unchecked;           // imports not checked, or libraries not entered, after a cut
    int cut;                 // WalkCut
};

// Walks what `root` (the library called `name`) imports, depth-first.
WalkResult Walk(const WalkHost &host, const char *name, const PeView *root);

// Why the loader does not take a file: empty, not a PE image (or a library
// of another system, by its first bytes), built for
// another machine than `machine` (then `*found` is the file's), or refused
// for a reason of its own although built for this machine.
int WalkWhyRefused(const PeView *view, int unreadable, unsigned long long bytes,
                   unsigned short machine, unsigned short *found);

// Whether the first `count` bytes of two names are the same in any letter
// case, as the loader compares library names; a shorter name ends there.
int WalkSameName(const char *a, const char *b, size_t count);
