// Fuzz target: bytes as a name, and as a path. An export's name goes
// through the near-miss classifier and through the escaping that shows it
// on standard error; the bytes as a path's UTF-8 through the escaping of
// control bytes, and as its UTF-16 through the \\?\ rule. Each result is
// checked against what the rule says, not just run.
//
// The input: one byte that gives the size of the buffer the texts are
// shown in (1 + 4 * byte: from a byte to more than a shown name needs),
// then the export's name, a NUL, and the name looked up (getB when there
// is none).
//
//   build/fuzz/fuzz_name [CORPUS_DIR...]   fuzzes; build/fuzz/fuzz_name FILE replays FILE
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "diag/diag_escape.h"
#include "fuzz_spelling.h"
#include "fuzz_views.h"

namespace {

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The whole text the escaping stands for, each byte as the pieces it is
// shown as: what DiagName and DiagControlsShown write when nothing is cut.
std::vector<std::string> Pieces(const char *bytes, size_t length, bool name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> pieces;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)bytes[i];
        bool plain = name ? Printable(c) : c >= 0x20 && c != 0x7F;
        pieces.push_back(plain ? std::string(1, (char)c)
                               : std::string("\\x") + kHex[c >> 4] + kHex[c & 15]);
    }
    return pieces;
}

// The pieces in order, as many as fit in `size` bytes with the NUL: a text
// that does not fit is cut between two pieces, never inside one, and
// nothing after the cut is shown.
std::string Fitted(const std::vector<std::string> &pieces, size_t size)
{
    std::string fits;
    for (const std::string &piece : pieces) {
        if (fits.size() + piece.size() >= size)
            break;
        fits += piece;
    }
    return fits;
}

// The shown text, ended inside its buffer.
std::string Shown(const char *shown, size_t size)
{
    size_t length = strnlen(shown, size);
    FUZZ_CHECK(length < size);
    return std::string(shown, length);
}

void CheckName(const char *name, size_t size)
{
    enum { kShown = 200 };
    size_t length = strlen(name);
    std::vector<std::string> pieces = length ? Pieces(name, length < kShown ? length : kShown, true)
                                             : Pieces("(empty name)", 12, true);
    // A block of exactly the size, so that the sanitizer sees a write past it.
    char *buffer = (char *)malloc(size);
    FUZZ_CHECK(DiagName(name, buffer, size) == buffer);
    std::string shown = Shown(buffer, size), cut = Fitted(pieces, size);
    free(buffer);
    if (length <= kShown) {
        FUZZ_CHECK(shown == cut);
        return;
    }
    // A longer name's length is told whole or not at all, and always in a
    // buffer of the size the findings use.
    pieces.push_back("\xE2\x80\xA6 (" + std::to_string(length) + " bytes)");
    std::string told = Fitted(pieces, size);
    FUZZ_CHECK(shown == told || shown == cut);
    if (size >= kDiagShownName)
        FUZZ_CHECK(shown == told && told.size() > cut.size());
}

void CheckPath(const char *bytes, size_t length, size_t size)
{
    char *buffer = (char *)malloc(size);
    FUZZ_CHECK(DiagControlsShown(bytes, (int)length, buffer, size) == buffer);
    std::string shown = Shown(buffer, size);
    free(buffer);
    FUZZ_CHECK(shown == Fitted(Pieces(bytes, length, false), size));

    // The same bytes as UTF-16 units, ended: the path without its \\?\.
    std::vector<wchar_t> wide;
    for (size_t i = 0; i + 1 < length; i += 2)
        wide.push_back((wchar_t)(((unsigned char)bytes[i] | (unsigned char)bytes[i + 1] << 8)));
    wide.push_back(0);
    const wchar_t *plain = DiagPlainPath(wide.data());
    bool long_form = wide.size() > 4 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' &&
                     wide[3] == L'\\';
    FUZZ_CHECK(plain == wide.data() + (long_form ? 4 : 0));
}

bool AllDigits(const char *text)
{
    for (; *text; text++)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

bool SameInCase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (hSpellingLower(*a) != hSpellingLower(*b))
            return false;
    return !*a && !*b;
}

std::string WithoutSeparators(const char *text)
{
    std::string kept;
    for (; *text; text++)
        if (*text != '_' && *text != '-')
            kept += *text;
    return kept;
}

// `text` is `name` but for the one slip said: a byte more, one left out,
// one changed, or two neighbours swapped, in the name's own letter case.
bool OneSlip(const std::string &text, const std::string &name, SpellingSlip slip)
{
    switch (slip) {
    case kSpellingMore:
        for (size_t i = 0; i < text.size(); i++)
            if (text.substr(0, i) + text.substr(i + 1) == name)
                return true;
        return false;
    case kSpellingLess:
        return OneSlip(name, text, kSpellingMore);
    case kSpellingChanged:
    case kSpellingSwapped: {
        if (text.size() != name.size())
            return false;
        std::vector<size_t> differ;
        for (size_t i = 0; i < text.size(); i++)
            if (text[i] != name[i])
                differ.push_back(i);
        if (slip == kSpellingChanged)
            return differ.size() == 1;
        return differ.size() == 2 && differ[1] == differ[0] + 1 && text[differ[0]] == name[differ[1]] &&
               text[differ[1]] == name[differ[0]];
    }
    default:
        return false;
    }
}

// What the classifier says of `export_name` is true of it.
void CheckSpelling(const char *export_name, const char *name)
{
    size_t length = strlen(name);
    Spelling s = FuzzSpellingOf(export_name, name, length);
    // A byte count is taken from at most 9 digits: it fits the 32 bits of a
    // long on Windows.
    FUZZ_CHECK(s.bytes >= 0 && s.bytes <= 999999999);
    FUZZ_CHECK((s.kind == kSpellingExact) == (strcmp(export_name, name) == 0));
    // The scan's filter lets through every name that the classifier calls close.
    if (s.kind != kSpellingNone)
        FUZZ_CHECK(FuzzSpellingMayBe(export_name, name, length));
    std::string decorated = std::string(name) + "@";
    switch (s.kind) {
    case kSpellingTried:
        FUZZ_CHECK(export_name == decorated + std::to_string(s.bytes));
        FUZZ_CHECK(DylibTriesParameterBytes(s.bytes));
        break;
    case kSpellingDecorated: {
        FUZZ_CHECK(s.convention != nullptr);
        std::string start = s.convention->prefix ? std::string(1, s.convention->prefix) + name : name;
        if (!s.convention->byte_suffix) {
            FUZZ_CHECK(export_name == start);
            break;
        }
        FUZZ_CHECK(s.rest && strncmp(export_name, (start + "@").c_str(), start.size() + 1) == 0);
        FUZZ_CHECK(s.rest == export_name + start.size() + 1);
        size_t digits = strlen(s.rest);
        bool count = digits >= 1 && digits <= 9 && AllDigits(s.rest);
        FUZZ_CHECK((s.count != kSpellingNoCount) == count);
        if (count)
            FUZZ_CHECK(s.bytes == atol(s.rest));
        FUZZ_CHECK((s.count == kSpellingLeadingZero) == (count && digits > 1 && s.rest[0] == '0'));
        // What a route tries is not a near miss.
        FUZZ_CHECK(!(s.count == kSpellingCount && !s.convention->prefix && DylibTriesParameterBytes(s.bytes)));
        break;
    }
    case kSpellingCxx:
        FUZZ_CHECK(export_name[0] == '?' || (export_name[0] == '_' && export_name[1] == 'Z'));
        FUZZ_CHECK(strstr(export_name, name) != nullptr);
        break;
    case kSpellingCase:
        FUZZ_CHECK(SameInCase(export_name, name) && strcmp(export_name, name) != 0);
        break;
    case kSpellingLoose:
        // The same but for case and the separators, and not for case alone.
        FUZZ_CHECK(SameInCase(WithoutSeparators(export_name).c_str(), WithoutSeparators(name).c_str()));
        FUZZ_CHECK(!SameInCase(export_name, name));
        break;
    case kSpellingSlip:
        FUZZ_CHECK(OneSlip(export_name, name, s.slip));
        break;
    case kSpellingNone:
        // name@N with an N that the layer tries is always found.
        if (strncmp(export_name, decorated.c_str(), decorated.size()) == 0) {
            const char *rest = export_name + decorated.size();
            FUZZ_CHECK(!(*rest && AllDigits(rest) && strlen(rest) <= 9 && (rest[0] != '0' || !rest[1]) &&
                         DylibTriesParameterBytes(atol(rest))));
        }
        break;
    case kSpellingExact:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t shown_size = 1 + 4 * (size_t)data[0];
    std::string bytes((const char *)data + 1, size - 1);
    const char *export_name = bytes.c_str();
    size_t end = strlen(export_name);
    const char *name = end < bytes.size() && bytes[end + 1] ? export_name + end + 1 : "getB";
    CheckSpelling(export_name, name);
    CheckName(export_name, shown_size);
    CheckPath(bytes.data(), bytes.size(), shown_size);
    return 0;
}
