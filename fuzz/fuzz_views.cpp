// Views of the fuzz input and the checks on the reader's results: see
// fuzz_views.h. The image mapping is a model of the loader's, only as exact
// as the reader needs: where the bytes lie, and which pages may be read.
#include "fuzz_views.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diag/diag_escape.h"
#include "diag/diag_spelling.h"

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
    kMostImage = 1u << 22,               // larger images are not mapped here
    kSectionReadable = 0x40000000,       // IMAGE_SCN_MEM_READ
    kSectionWritable = 0x80000000,       // IMAGE_SCN_MEM_WRITE: mapped copy-on-write, readable
};

static PeU32 hPageUp(PeU64 at) { return (PeU32)((at + kPage - 1) / kPage * kPage); }

FuzzImage FuzzMapImage(const PeView *file, const PeInfo *info)
{
    FuzzImage image;
    memset(&image, 0, sizeof image);
    if (!info->section_count)
        return image;
    // The extent: the headers' page(s) up to the lowest section, and every
    // section that fits below kMostImage.
    PeU32 headers = kPage, extent = kPage;
    for (PeU16 i = 0; i < info->section_count; i++) {
        const PeSectionHeader *s = &info->sections[i];
        PeU32 span = s->Misc.VirtualSize ? s->Misc.VirtualSize : s->SizeOfRawData;
        PeU64 end = (PeU64)s->VirtualAddress + span;
        if (s->VirtualAddress >= kPage && end <= kMostImage && hPageUp(end) > extent)
            extent = hPageUp(end);
    }
    image.bytes = (unsigned char *)calloc(extent, 1);
    memcpy(image.bytes, file->base, file->size < headers ? file->size : headers);
    std::vector<char> readable(extent / kPage, 0);
    readable[0] = 1;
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
            memcpy(image.bytes + s->VirtualAddress, file->base + s->PointerToRawData,
                   raw < left ? raw : left);
        }
        if (s->Characteristics & (kSectionReadable | kSectionWritable))
            for (PeU32 page = s->VirtualAddress / kPage; page < hPageUp((PeU64)s->VirtualAddress + span) / kPage; page++)
                readable[page] = 1;
    }
    image.view = PeFromBytes(image.bytes, extent);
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
    free(image->bytes);
    memset(image, 0, sizeof *image);
}

// --- Reading a view as the program does ------------------------------------

// A name as the findings show it: always ended inside the buffer.
static void hShown(const char *name)
{
    char shown[kDiagShownName];
    DiagName(name, shown, sizeof shown);
    FUZZ_CHECK(memchr(shown, '\0', sizeof shown) != nullptr);
}

// Every byte of a table the reader vouches for, read (volatile: never left
// out), so that the sanitizer checks what the range checks do not.
static void hTouch(const void *at, size_t length)
{
    for (size_t i = 0; i < length; i++)
        (void)((const volatile unsigned char *)at)[i];
}

void FuzzReadView(const PeView *view)
{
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

    // The import descriptors, to the end of the list as the loader reads it.
    const char *import;
    for (PeU32 i = 0; PeImport(view, &info, i, &import); i++) {
        if (!import)
            continue;
        FUZZ_CHECK(FuzzReadableText(view, import));
        hShown(import);
    }

    // The exports, as the near-miss scan reads them for getB and setB.
    PeExports exports;
    if (!PeExportTable(view, &info, &exports))
        return;
    if (exports.count) {
        FUZZ_CHECK(FuzzReadable(view, exports.names, exports.count * sizeof *exports.names));
        FUZZ_CHECK(FuzzReadable(view, exports.ordinals, exports.count * sizeof *exports.ordinals));
    }
    if (exports.function_count)
        FUZZ_CHECK(FuzzReadable(view, exports.functions, exports.function_count * sizeof *exports.functions));
    static const char *const kLookups[] = {"getB", "setB"};
    for (PeU32 i = 0; i < exports.count; i++) {
        const char *name = PeExportName(view, &info, &exports, i);
        const char *forward = PeExportForward(view, &info, &exports, i);
        if (forward) {
            FUZZ_CHECK(FuzzReadableText(view, forward));
            hShown(forward);
        }
        if (!name)
            continue;
        FUZZ_CHECK(FuzzReadableText(view, name));
        for (const char *lookup : kLookups) {
            Spelling s = SpellingOf(name, lookup, 4);
            if (s.kind == kSpellingNone || s.kind == kSpellingTried)
                continue;
            hShown(name);
            if (s.rest)
                hShown(s.rest);
        }
    }
}
