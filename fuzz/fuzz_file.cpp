// Fuzz target: bytes as a library file. The reader reads them as the
// program reads a file (the headers, and the import descriptors of the
// cause search) and, mapped as the loader maps them, as it reads a loaded
// library (the export names of the near-miss scan), checking every result.
//
//   build/fuzz/fuzz_file [CORPUS_DIR...]   fuzzes; build/fuzz/fuzz_file FILE replays FILE
#include <stddef.h>
#include <stdint.h>

#include "fuzz_views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;   // a view holds up to 4 GiB, as the program maps no larger file
    PeView file = PeFromBytes(data, (PeU32)size);
    FuzzReadView(&file);
    PeInfo info;
    if (!PeRead(&file, &info))
        return 0;
    FuzzImage image = FuzzMapImage(&file, &info);
    if (image.bytes)
        FuzzReadView(&image.view);
    FuzzFreeImage(&image);
    return 0;
}
