// Writes seed corpora for the fuzz targets from the libraries that the
// Windows build made (scripts/fuzz calls it; nothing it writes is checked in):
//
//   fuzz_seed names DIR LIBRARY...        each export and import name of the
//       libraries, as fuzz_name reads a name (shown in a buffer of the size
//       the findings use, looked up as getB), one file per name in DIR
//   fuzz_seed images FILE STEP [FLAG:]NAME=[LIBRARY]... the libraries as the
//       images of fuzz_walk's input, the first one the library checked, the
//       walk's clock moving STEP milliseconds at each look; FLAG unreadable
//       or stops (fuzz_images.h), no LIBRARY an empty image
//   fuzz_seed compact OUT LIBRARY         the library without its discardable
//       sections (debug information, relocations) and what follows its last
//       section (the symbols), which the program never reads: a seed of a
//       few KiB instead of 80, with half the sections, so that the fuzzing
//       runs fast. Every other byte, damage included, stays at the same RVA;
//       only file offsets move. (The long names of the sections left, such
//       as /4, pointed into the symbols' strings: other tools may refuse it.)
//
// The libraries are read with the program's own reader.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

int SeedImages(const char *out, int clock_step, int count, char **pairs)
{
    static const struct {
        const char *prefix;
        int flag;
    } kFlags[] = {{"unreadable:", kFuzzUnreadable}, {"stops:", kFuzzStops}};
    std::vector<std::string> names;
    std::vector<int> flags;
    std::vector<std::vector<unsigned char>> images;
    for (int i = 0; i < count; i++) {
        const char *pair = pairs[i], *equals = strchr(pair, '=');
        if (!equals) {
            fprintf(stderr, "fuzz_seed: %s is not [FLAG:]NAME=[LIBRARY]\n", pair);
            return 2;
        }
        flags.push_back(0);
        for (const auto &f : kFlags)
            if (strncmp(pair, f.prefix, strlen(f.prefix)) == 0) {
                flags.back() = f.flag;
                pair += strlen(f.prefix);
            }
        names.push_back(std::string(pair, (size_t)(equals - pair)));
        images.push_back(equals[1] ? ReadFile(equals + 1) : std::vector<unsigned char>());
    }
    std::vector<unsigned char> seed = FuzzImagesWrite(names, flags, images, clock_step);
    if (seed.empty()) {
        fprintf(stderr, "fuzz_seed: these images do not fit fuzz_walk's input\n");
        return 1;
    }
    // The input read back gives the same names and images.
    FuzzImages back;
    if (!FuzzImagesSplit(seed.data(), seed.size(), &back) || back.count != count ||
        back.clock_step != clock_step) {
        fprintf(stderr, "fuzz_seed: the input does not read back\n");
        return 1;
    }
    for (int i = 0; i < count; i++)
        if (back.names[i] != names[i] || back.flags[i] != flags[i] || back.bytes[i] != images[i] ||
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
    // The headers up to the first section's bytes, with the kept sections
    // in the table, in its order; then their bytes in the order they lie in
    // the file, each at an alignment of 512.
    size_t headers = library.size();
    for (PeU16 i = 0; i < info.section_count; i++)
        if (info.sections[i].SizeOfRawData && info.sections[i].PointerToRawData < headers)
            headers = info.sections[i].PointerToRawData;
    std::vector<unsigned char> compact(library.begin(), library.begin() + headers);
    size_t table = (size_t)((const unsigned char *)info.sections - library.data());
    std::vector<PeSectionHeader> kept;
    for (PeU16 i = 0; i < info.section_count; i++)
        if (!DebugSection(info.sections[i]))
            kept.push_back(info.sections[i]);
    std::vector<size_t> order;
    for (size_t i = 0; i < kept.size(); i++)
        order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return kept[a].PointerToRawData < kept[b].PointerToRawData;
    });
    for (size_t i : order) {
        size_t from = kept[i].PointerToRawData, length = kept[i].SizeOfRawData;
        if (!length || from >= library.size())
            continue;
        compact.resize((compact.size() + 511) / 512 * 512);
        kept[i].PointerToRawData = (PeU32)compact.size();
        compact.insert(compact.end(), library.begin() + from,
                       library.begin() + std::min(from + length, library.size()));
    }
    if (table + 40 * info.section_count > headers) {
        fprintf(stderr, "fuzz_seed: %s has its section table among the sections; copied as it is\n", path);
        return WriteFile(out, library) ? 0 : 1;
    }
    memset(&compact[table], 0, 40 * info.section_count);
    memcpy(&compact[table], kept.data(), 40 * kept.size());
    // The file header, after the NT signature: fewer sections, no symbols.
    PeFileHeader file;
    size_t at = PeU32At(&library[offsetof(PeDosHeader, e_lfanew)]) + 4;
    memcpy(&file, &compact[at], sizeof file);
    file.NumberOfSections = (PeU16)kept.size();
    file.PointerToSymbolTable = file.NumberOfSymbols = 0;
    memcpy(&compact[at], &file, sizeof file);
    return WriteFile(out, compact) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "names") == 0)
        return SeedNames(argv[2], argc - 3, argv + 3);
    if (argc >= 5 && strcmp(argv[1], "images") == 0)
        return SeedImages(argv[2], atoi(argv[3]), argc - 4, argv + 4);
    if (argc == 4 && strcmp(argv[1], "compact") == 0)
        return Compact(argv[2], argv[3]);
    fprintf(stderr, "usage: fuzz_seed names DIR LIBRARY... | fuzz_seed images FILE STEP [FLAG:]NAME=[LIBRARY]... | "
                    "fuzz_seed compact OUT LIBRARY\n");
    return 2;
}
