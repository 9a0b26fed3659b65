// What the fuzz targets share about views: the bytes laid out as the loader
// maps a library, and the checks on what the reader hands back, which must
// lie inside the view's readable ranges, however damaged the bytes are.
#pragma once
#include <stddef.h>

#include "pe/pe_image.h"

// Stops the run as a crash does, with the check that failed: libFuzzer then
// keeps the input that made it fail.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : FuzzFailed(__FILE__, __LINE__, #condition))
[[noreturn]] void FuzzFailed(const char *file, int line, const char *check);

// Whether [at, at + length) lies inside one readable range of the view.
bool FuzzReadable(const PeView *view, const void *at, size_t length);
// Whether `text` starts in a readable range and its NUL lies in the same one.
bool FuzzReadableText(const PeView *view, const char *text);

// The bytes of a file as the loader maps them: the headers at 0 and each
// section's bytes at its RVA, the rest zero, up to 512 KiB, with a read past
// the end stopped by the sanitizer; readable page by page as PeFromModule
// finds a module: the headers and the sections that the loader maps with
// read access, at most kPeSpans ranges. One image at a time: the next one
// takes its place.
enum { kFuzzWrittenSpans = 64 };
struct FuzzImage {
    unsigned char *bytes;   // null: the file has no sections to map
    PeView view;
    // What FuzzFreeImage clears again: the ranges written, or, past
    // kFuzzWrittenSpans of them, all of the image (written_count above it).
    PeSpan written[kFuzzWrittenSpans];
    unsigned written_count;
};
FuzzImage FuzzMapImage(const PeView *file, const PeInfo *info);
void FuzzFreeImage(FuzzImage *image);

// Reads everything the program reads of a view, checking each result: the
// headers, the sections and directories, the import descriptors as the
// cause search walks them and their procedures as the check of the imports
// reads them, the exports' names and forwarders as the near-miss scan walks
// and classifies them. Of a long list of imports the first 16 (and of each
// one's procedures the first 4), of the exports the first and the last 16:
// each of them is read by the same code as the others. (How a name is
// shown is fuzz_name's.)
void FuzzReadView(const PeView *view);
