// Views of the fuzz input and the checks on the reader's results: see
// fuzz_views.h. The image mapping is a model of the loader's, only as exact
// as the reader needs: where the bytes lie, and which pages may be read.
#include "fuzz_views.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

#include "fuzz_spelling.h"

void FuzzFailed(const char *file, int line, const char *check)
{
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, check);
    abort();
}

// The readable range that holds offset `at` of the view; null: none.
static const PeSpan *hSpanOf(const PeView *view, const void *at)
{
    const unsigned char *byte = (const unsigned char *)at;
    if (byte < view->base || byte >= view->base + view->size)
        return nullptr;
    size_t offset = (size_t)(byte - view->base);
    for (int i = 0; i < view->span_count; i++)
        if (offset >= view->spans[i].start && offset < view->spans[i].end)
            return &view->spans[i];
    return nullptr;
}

bool FuzzReadable(const PeView *view, const void *at, size_t length)
{
    const PeSpan *span = hSpanOf(view, at);
    return span && length <= span->end - (size_t)((const unsigned char *)at - view->base);
}

bool FuzzReadableText(const PeView *view, const char *text)
{
    const PeSpan *span = hSpanOf(view, text);
    if (!span)
        return false;
    size_t offset = (size_t)((const unsigned char *)text - view->base);
    return memchr(text, '\0', span->end - offset) != nullptr;
}

// --- The bytes as the loader maps them --------------------------------------

enum : PeU32 {
    kPage = 4096,
    kMostImage = 1u << 19,               // sections past 512 KiB are left out
    kSectionReadable = 0x40000000,       // IMAGE_SCN_MEM_READ
    kSectionWritable = 0x80000000,       // IMAGE_SCN_MEM_WRITE: mapped copy-on-write, readable
};

static PeU32 hPageUp(PeU64 at) { return (PeU32)((at + kPage - 1) / kPage * kPage); }

// One block for every image, since a fresh one for each input costs more
// than the reading. Between images it is all zero, and poisoned past the
// image's end, so that the address sanitizer stops a read there as it would
// past a block's end. Poisoning changes only where the end moved.
alignas(kPage) static unsigned char image_block[kMostImage];
static PeU32 image_poisoned_from = 0;   // the whole block is unpoisoned at first

static void hImageEnd(PeU32 extent)
{
    if (extent > image_poisoned_from)
        ASAN_UNPOISON_MEMORY_REGION(image_block + image_poisoned_from, extent - image_poisoned_from);
    else if (!image_poisoned_from)
        ASAN_POISON_MEMORY_REGION(image_block + extent, kMostImage - extent);
    else
        ASAN_POISON_MEMORY_REGION(image_block + extent, image_poisoned_from - extent);
    image_poisoned_from = extent;
}

// Copies bytes into the image, and notes where, so that they can be cleared:
// a fixed list, since an allocation for each input costs more under the
// address sanitizer than the reading.
static void hImageWrite(FuzzImage *image, PeU32 at, const void *bytes, PeU32 length)
{
    memcpy(image_block + at, bytes, length);
    if (image->written_count < kFuzzWrittenSpans)
        image->written[image->written_count] = PeSpan{at, at + length};
    image->written_count++;
}

FuzzImage FuzzMapImage(const PeView *file, const PeInfo *info)
{
    FuzzImage image;
    image.bytes = nullptr;
    image.written_count = 0;
    image.view = PeFromBytes(nullptr, 0);
    if (!info->section_count)
        return image;
    // The extent: the headers' page up to the lowest section, and every
    // section that lies wholly below kMostImage.
    PeU32 extent = kPage;
    for (PeU16 i = 0; i < info->section_count; i++) {
        const PeSectionHeader *s = &info->sections[i];
        PeU32 span = s->Misc.VirtualSize ? s->Misc.VirtualSize : s->SizeOfRawData;
        PeU64 end = (PeU64)s->VirtualAddress + span;
        if (s->VirtualAddress >= kPage && end <= kMostImage && hPageUp(end) > extent)
            extent = hPageUp(end);
    }
    image.bytes = image_block;
    hImageEnd(extent);
    hImageWrite(&image, 0, file->base, file->size < kPage ? file->size : kPage);
    unsigned char readable[kMostImage / kPage] = {1};
    for (PeU16 i = 0; i < info->section_count; i++) {
        const PeSectionHeader *s = &info->sections[i];
        PeU32 span = s->Misc.VirtualSize ? s->Misc.VirtualSize : s->SizeOfRawData;
        if (s->VirtualAddress < kPage || (PeU64)s->VirtualAddress + span > extent)
            continue;
        // The loader copies the section's bytes from the file, as far as the
        // section reaches in memory and the file holds them.
        PeU32 raw = s->SizeOfRawData < span ? s->SizeOfRawData : span;
        if (s->PointerToRawData < file->size) {
            PeU32 left = file->size - s->PointerToRawData;
            hImageWrite(&image, s->VirtualAddress, file->base + s->PointerToRawData,
                        raw < left ? raw : left);
        }
        if (s->Characteristics & (kSectionReadable | kSectionWritable))
            memset(readable + s->VirtualAddress / kPage, 1,
                   hPageUp((PeU64)s->VirtualAddress + span) / kPage - s->VirtualAddress / kPage);
    }
    image.view = PeFromBytes(image_block, extent);
    image.view.is_image = 1;
    image.view.span_count = 0;
    for (PeU32 page = 0; page < extent / kPage; page++) {
        if (!readable[page])
            continue;
        PeSpan *last = image.view.span_count ? &image.view.spans[image.view.span_count - 1] : nullptr;
        if (last && last->end == page * kPage)
            last->end += kPage;
        else if (image.view.span_count < kPeSpans)
            image.view.spans[image.view.span_count++] = PeSpan{page * kPage, page * kPage + kPage};
    }
    return image;
}

void FuzzFreeImage(FuzzImage *image)
{
    if (image->written_count > kFuzzWrittenSpans)
        memset(image_block, 0, image->view.size);
    else
        for (unsigned i = 0; i < image->written_count; i++)
            memset(image_block + image->written[i].start, 0,
                   image->written[i].end - image->written[i].start);
    image->written_count = 0;
    image->bytes = nullptr;
}

// --- Reading a view as the program does ------------------------------------

// Every byte of a table the reader vouches for may be read: the address
// sanitizer checks what the range checks do not (a block's end).
static void hTouch(const void *at, size_t length)
{
#if defined(__has_feature) && __has_feature(address_sanitizer)
    FUZZ_CHECK(!__asan_region_is_poisoned((void *)at, length));
#else
    (void)at, (void)length;
#endif
}

void FuzzReadView(const PeView *view)
{
    enum { kFirst = 16, kProcedures = 4 };
    PeInfo info;
    if (!PeRead(view, &info))
        return;
    if (info.directory_count) {
        FUZZ_CHECK(FuzzReadable(view, info.directories, info.directory_count * sizeof *info.directories));
        hTouch(info.directories, info.directory_count * sizeof *info.directories);
    }
    if (info.section_count) {
        FUZZ_CHECK(FuzzReadable(view, info.sections, info.section_count * sizeof *info.sections));
        hTouch(info.sections, info.section_count * sizeof *info.sections);
    }

    // The import descriptors as the cause search walks them, to the end of
    // the list as the loader reads it (the first kFirst: every later one is
    // read by the same code, and a long list only slows the fuzzing).
    const char *import;
    for (PeU32 i = 0; i < kFirst && PeImport(view, &info, i, &import); i++) {
        if (import)
            FUZZ_CHECK(FuzzReadableText(view, import));
        // Its procedures, as the check of the imports reads them.
        PeProcedure procedure;
        for (PeU32 j = 0; j < kProcedures && PeImportProcedure(view, &info, i, j, &procedure); j++) {
            FUZZ_CHECK(!(procedure.by_ordinal && procedure.name));
            if (procedure.name)
                FUZZ_CHECK(FuzzReadableText(view, procedure.name));
        }
    }

    // The delay-loaded libraries, as the findings on what a library is made
    // for read their names; and the header of a .NET assembly.
    for (PeU32 i = 0; i < kFirst && PeDelayImport(view, &info, i, &import); i++)
        if (import)
            FUZZ_CHECK(FuzzReadableText(view, import));
    (void)PeIlOnly(view, &info);   // reads the header within the view, as the sanitizer sees

    PeExports exports;
    if (!PeExportTable(view, &info, &exports))
        return;
    if (exports.count) {
        FUZZ_CHECK(FuzzReadable(view, exports.names, exports.count * sizeof *exports.names));
        FUZZ_CHECK(FuzzReadable(view, exports.ordinals, exports.count * sizeof *exports.ordinals));
    }
    if (exports.function_count)
        FUZZ_CHECK(FuzzReadable(view, exports.functions, exports.function_count * sizeof *exports.functions));
    // The exports as the near-miss scan reads them: the first kFirst and the
    // last kFirst (which reach the tables' ends), each name classified as
    // the scan classifies it for getB (for setB the same code runs, and
    // fuzz_name classifies any name for any lookup).
    for (PeU32 i = 0; i < exports.count; i = i + 1 == kFirst && exports.count > 2 * kFirst ? exports.count - kFirst : i + 1) {
        const char *name = PeExportName(view, &info, &exports, i);
        const char *forward = PeExportForward(view, &info, &exports, i);
        if (forward)
            FUZZ_CHECK(FuzzReadableText(view, forward));
        if (!name)
            continue;
        FUZZ_CHECK(FuzzReadableText(view, name));
        // The rest after an "@" is shown as a name of its own.
        Spelling s = FuzzSpellingOf(name, "getB", 4);
        if (s.rest)
            FUZZ_CHECK(s.rest > name && s.rest <= name + strlen(name));
    }
}
