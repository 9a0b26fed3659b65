// Several images from one run of bytes, and the resolver over them: see
// fuzz_images.h for the form.
#include "fuzz_images.h"

#include <string.h>

// Packs several named library images into one run of bytes and cuts them out again, then looks an
// image up by name. Splitting takes any input of at least one byte: a length or size past the end
// is clamped to what is left. Writing is strict and returns an empty vector for what the form
// cannot hold, so written bytes split back into the same names, flags and images.
int FuzzImagesSplit(const uint8_t *data, size_t size, FuzzImages *images)
{
    size_t at = 0;
    if (size < 1)
        return 0;
    // A first byte of 0x2A gives 1 + 2 = 3 images and a clock step of 5.
    images->count = 1 + (data[at] & 7);
    images->clock_step = data[at++] >> 3;
    for (int i = 0; i < images->count; i++) {
        images->flags[i] = at < size ? data[at] & (kFuzzUnreadable | kFuzzStops) : 0;
        size_t length = at < size ? data[at++] % kFuzzNameBytes : 0;
        if (length > size - at)
            length = size - at;
        images->names[i].assign((const char *)data + at, length);
        at += length;
    }
    size_t sizes[kFuzzMostImages];
    for (int i = 0; i + 1 < images->count; i++) {
        // A size field cut short by the end counts as 0 and uses up the input, so the images after
        // it are empty too.
        sizes[i] = at + 2 < size ? (size_t)(data[at] | data[at + 1] << 8 | data[at + 2] << 16) : 0;
        at = at + 3 < size ? at + 3 : size;
    }
    for (int i = 0; i < images->count; i++) {
        size_t length = size - at;
        if (i + 1 < images->count && sizes[i] < length)
            length = sizes[i];
        images->bytes[i].assign(data + at, data + at + length);
        at += length;
        images->views[i] = PeFromBytes(images->bytes[i].data(), (PeU32)length);
    }
    return 1;
}

// Folds only A to Z, so other bytes must match exactly. A name with a NUL inside matches nothing,
// since `b` ends at its first NUL.
static bool hSameName(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

const PeView *FuzzImagesResolve(const FuzzImages *images, const char *name)
{
    for (int i = 0; i < images->count; i++)
        if (hSameName(images->names[i], name))
            return &images->views[i];
    // A second pass, so that a "*" placed early cannot hide a later image with the very name.
    for (int i = 0; i < images->count; i++)
        if (images->names[i] == "*")
            return &images->views[i];
    return nullptr;
}

std::vector<unsigned char> FuzzImagesWrite(const std::vector<std::string> &names,
                                           const std::vector<int> &flags,
                                           const std::vector<std::vector<unsigned char>> &images,
                                           int clock_step)
{
    std::vector<unsigned char> out;
    if (images.empty() || images.size() > kFuzzMostImages || names.size() != images.size() ||
        flags.size() != images.size() || clock_step < 0 || clock_step > kFuzzMostClockStep)
        return out;
    // A name of 32 bytes would spill into the flag bits, and 1 << 24 bytes overflow the 3-byte
    // size; the last image has no size field.
    for (size_t i = 0; i < images.size(); i++)
        if (names[i].size() >= kFuzzNameBytes || (i + 1 < images.size() && images[i].size() >> 24))
            return out;
    out.push_back((unsigned char)(clock_step << 3 | (images.size() - 1)));
    for (size_t i = 0; i < names.size(); i++) {
        out.push_back((unsigned char)(names[i].size() | (flags[i] & (kFuzzUnreadable | kFuzzStops))));
        out.insert(out.end(), names[i].begin(), names[i].end());
    }
    for (size_t i = 0; i + 1 < images.size(); i++) {
        out.push_back((unsigned char)(images[i].size() & 0xFF));
        out.push_back((unsigned char)(images[i].size() >> 8 & 0xFF));
        out.push_back((unsigned char)(images[i].size() >> 16));
    }
    for (const std::vector<unsigned char> &image : images)
        out.insert(out.end(), image.begin(), image.end());
    return out;
}
