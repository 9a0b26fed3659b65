// Writes seed corpora for the fuzz targets from the libraries that the
// Windows build made (scripts/fuzz calls it; nothing it writes is checked in):
//
//   fuzz_seed names DIR LIBRARY...        each export and import name of the
//       libraries, as fuzz_name reads a name (shown in a buffer of the size
//       the findings use, looked up as getB), one file per name in DIR
//   fuzz_seed images FILE NAME=LIBRARY... the libraries as the images of
//       fuzz_walk's input, the first one the library checked
//   fuzz_seed compact OUT LIBRARY         the library without the bytes of its
//       discardable sections (debug information, relocations) and of what
//       follows its last section (the symbols), which the program never
//       reads: a seed of a few KiB instead of 80, so that the
//       fuzzing runs fast. Every other byte, damage included, stays, at the
//       same RVA; only file offsets move.
//
// The libraries are read with the program's own reader.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "diag/diag_escape.h"
#include "fuzz_images.h"

namespace {

std::vector<unsigned char> ReadFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

// The names that the program reads from a library: imports and exports.
void Names(const std::vector<unsigned char> &library, std::set<std::string> *names)
{
    PeView view = PeFromBytes(library.data(), (PeU32)library.size());
    PeInfo info;
    if (!PeRead(&view, &info))
        return;
    const char *name;
    for (PeU32 i = 0; PeImport(&view, &info, i, &name); i++)
        if (name)
            names->insert(name);
    PeExports exports;
    if (PeExportTable(&view, &info, &exports))
        for (PeU32 i = 0; i < exports.count; i++)
            if ((name = PeExportName(&view, &info, &exports, i)))
                names->insert(name);
}

int SeedNames(const char *dir, int count, char **libraries)
{
    std::set<std::string> names;
    for (int i = 0; i < count; i++)
        Names(ReadFile(libraries[i]), &names);
    int written = 0;
    for (const std::string &name : names) {
        // The size byte: 1 + 4 * 225 = 901 bytes, as much as DiagName needs.
        std::vector<unsigned char> seed(1, (kDiagShownName + 3) / 4);
        seed.insert(seed.end(), name.begin(), name.end());
        char file[32];
        snprintf(file, sizeof file, "/name-%04d", written++);
        if (!WriteFile(dir + std::string(file), seed))
            return 1;
    }
    fprintf(stderr, "fuzz_seed: %d names from %d libraries in %s\n", written, count, dir);
    return 0;
}

int SeedImages(const char *out, int count, char **pairs)
{
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> images;
    for (int i = 0; i < count; i++) {
        const char *equals = strchr(pairs[i], '=');
        if (!equals) {
            fprintf(stderr, "fuzz_seed: %s is not NAME=LIBRARY\n", pairs[i]);
            return 2;
        }
        names.push_back(std::string(pairs[i], (size_t)(equals - pairs[i])));
        images.push_back(ReadFile(equals + 1));
    }
    std::vector<unsigned char> seed = FuzzImagesWrite(names, images);
    if (seed.empty()) {
        fprintf(stderr, "fuzz_seed: these images do not fit fuzz_walk's input\n");
        return 1;
    }
    // The input read back gives the same names and images.
    FuzzImages back;
    if (!FuzzImagesSplit(seed.data(), seed.size(), &back) || back.count != count) {
        fprintf(stderr, "fuzz_seed: the input does not read back\n");
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (back.names[i] != names[i] || back.bytes[i] != images[i] ||
            FuzzImagesResolve(&back, names[i].c_str()) != &back.views[i]) {
            fprintf(stderr, "fuzz_seed: image %d does not read back\n", i);
            return 1;
        }
    return WriteFile(out, seed) ? 0 : 1;
}

// The sections the loader may drop after loading (IMAGE_SCN_MEM_DISCARDABLE):
// the debug information and the relocations, which the program never reads.
bool DebugSection(const PeSectionHeader &s)
{
    return s.Characteristics & 0x02000000;
}

int Compact(const char *out, const char *path)
{
    std::vector<unsigned char> library = ReadFile(path);
    PeView view = PeFromBytes(library.data(), (PeU32)library.size());
    PeInfo info;
    if (!PeRead(&view, &info) || !info.section_count) {
        fprintf(stderr, "fuzz_seed: %s has no section table; copied as it is\n", path);
        return WriteFile(out, library) ? 0 : 1;
    }
    // The headers up to the first section's bytes, then each kept section's
    // bytes in the order they lie in the file, at their alignment of 512.
    size_t headers = library.size();
    for (PeU16 i = 0; i < info.section_count; i++)
        if (info.sections[i].SizeOfRawData && info.sections[i].PointerToRawData < headers)
            headers = info.sections[i].PointerToRawData;
    std::vector<unsigned char> compact(library.begin(), library.begin() + headers);
    size_t table = (size_t)((const unsigned char *)info.sections - library.data());
    std::vector<PeU16> order;
    for (PeU16 i = 0; i < info.section_count; i++)
        order.push_back(i);
    std::sort(order.begin(), order.end(), [&](PeU16 a, PeU16 b) {
        return info.sections[a].PointerToRawData < info.sections[b].PointerToRawData;
    });
    for (PeU16 i : order) {
        PeSectionHeader s = info.sections[i];
        size_t from = s.PointerToRawData, length = s.SizeOfRawData;
        if (DebugSection(s) || !length || from >= library.size()) {
            if (DebugSection(s))
                s.PointerToRawData = s.SizeOfRawData = 0;
        } else {
            compact.resize((compact.size() + 511) / 512 * 512);
            s.PointerToRawData = (PeU32)compact.size();
            compact.insert(compact.end(), library.begin() + from,
                           library.begin() + std::min(from + length, library.size()));
        }
        if (table + 40 * (i + 1) <= compact.size())
            memcpy(&compact[table + 40 * i], &s, sizeof s);
    }
    return WriteFile(out, compact) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "names") == 0)
        return SeedNames(argv[2], argc - 3, argv + 3);
    if (argc >= 4 && strcmp(argv[1], "images") == 0)
        return SeedImages(argv[2], argc - 3, argv + 3);
    if (argc == 4 && strcmp(argv[1], "compact") == 0)
        return Compact(argv[2], argv[3]);
    fprintf(stderr, "usage: fuzz_seed names DIR LIBRARY... | fuzz_seed images FILE NAME=LIBRARY... | "
                    "fuzz_seed compact OUT LIBRARY\n");
    return 2;
}
