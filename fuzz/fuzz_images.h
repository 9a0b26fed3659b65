// The input of the walk target: several images that import one another by
// name, cut from one run of bytes, and the resolver that the walk of the
// cause search is given to find an imported library among them.
//
// The bytes:
//   1 byte         the number of images: 1 + its low 3 bits; and in its high
//                  5 bits how far the walk's clock moves at each look, in
//                  milliseconds (0: it stands still)
//   per image      its name: 1 byte of length in its low 5 bits (with two
//                  flags above them: kFuzzUnreadable, kFuzzStops), then that
//                  many bytes; an image named "*" is found by every name that
//                  no other image has, so that a few images reach any depth
//   count - 1      the sizes of all images but the last, 3 bytes each,
//                  little-endian; the last image takes the bytes left
//   the images     one after the other
// Image 0 is the library the program checks. A name may repeat, be empty,
// or hold any byte; a size past the end takes what is left. fuzz_seed
// writes this form from library files (FuzzImagesWrite).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pe/pe_image.h"

enum { kFuzzMostImages = 8, kFuzzNameBytes = 32, kFuzzMostClockStep = 31 };

// What an image's name byte says of it besides the name's length.
enum {
    kFuzzUnreadable = 0x20,   // its file cannot be read (when the loader refuses it)
    kFuzzStops = 0x40,        // the search stops once the walk has walked it
};

struct FuzzImages {
    int count;
    int clock_step;   // milliseconds
    std::string names[kFuzzMostImages];
    int flags[kFuzzMostImages];   // kFuzzUnreadable, kFuzzStops
    // Each image's bytes in a block of its own, so that the sanitizer sees
    // a read past one image's end (a fresh vector holds just its bytes),
    // and the view of them as a file.
    std::vector<unsigned char> bytes[kFuzzMostImages];
    PeView views[kFuzzMostImages];
};

// Cuts `data` into images; 0 when it is too short to say how many.
int FuzzImagesSplit(const uint8_t *data, size_t size, FuzzImages *images);

// The image that an import of `name` finds, as the loader matches names:
// the first one of that name in ASCII letter case, else the first named
// "*"; null when none, a library that cannot be found.
const PeView *FuzzImagesResolve(const FuzzImages *images, const char *name);

// The bytes of FuzzImagesSplit's input for these names, flags and images;
// empty when they do not fit its form (too many, a name too long, an image
// of 16 MiB or more but the last).
std::vector<unsigned char> FuzzImagesWrite(const std::vector<std::string> &names,
                                           const std::vector<int> &flags,
                                           const std::vector<std::vector<unsigned char>> &images,
                                           int clock_step);
