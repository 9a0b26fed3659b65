// Near misses: how the name of an export spells a name that a route looked
// up in a way that no route tries. Names in, a classification out; no
// system calls and no text, so the rules can be walked as a table and on
// any machine. diag_near.cpp scans the exports with it (SpellingStarts
// first, SpellingOf for what passes) and words the findings.
#pragma once
#include <stddef.h>

#include "sys/sys_decoration.h"

enum SpellingKind {
    kSpellingNone,           // not a spelling of the name
    kSpellingExact,          // the name itself
    kSpellingTried,          // name@N as the layer tries it: the layer finds it
    kSpellingDecorated,      // a decoration that no route tries (see Spelling)
    kSpellingCxx,            // a C++-mangled name that holds the name
    kSpellingCase,           // the same name in other letter case
    kSpellingLoose,          // the same name but for letter case, _ and -
    kSpellingSlip,           // one slip of the keyboard away (see SpellingSlip)
};

// How a name one slip away differs from the name looked up.
enum SpellingSlip {
    kSpellingNoSlip,
    kSpellingMore,           // one byte more, anywhere
    kSpellingLess,           // one byte left out
    kSpellingChanged,        // one byte changed
    kSpellingSwapped,        // two neighbouring bytes swapped
};

// What follows "@": a byte count, one spelt with a leading zero, or none.
enum SpellingCount { kSpellingNoCount, kSpellingCount, kSpellingLeadingZero };

// The decorations of the calling conventions, as compilers write them.
struct SpellingConvention {
    char prefix;               // the byte before the name; 0: none
    char byte_suffix;          // "@N" follows the name
    const char *convention;
};

static const SpellingConvention kSpellingConventions[] = {
    {0,   1, "stdcall"},                            // only where the layer does not try it
    {'_', 1, "stdcall, spelt with a leading underscore"},
    {'@', 1, "fastcall"},
    {'_', 0, "cdecl, spelt with a leading underscore"},
};

struct Spelling {
    SpellingKind kind;
    const SpellingConvention *convention;   // kSpellingDecorated
    SpellingCount count;                    // a decoration with "@": what follows it
    long bytes;                             // the byte count, when there is one
    const char *rest;                       // the text after the "@"
    SpellingSlip slip;                      // kSpellingSlip
};

// strncmp(text, name, length) == 0, written out: a call into the C runtime
// costs more than the compare, which ends at the first byte for most names.
static inline int hSpellingSame(const char *text, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] != name[i])
            return 0;
        if (!name[i])
            return 1;
    }
    return 1;
}

// strstr(text, name) != NULL for a name of `length` bytes, written out:
// the C runtime's strstr costs about 100 ns a call under Wine, which a table
// of 60 000 exports with many C++ names turns into milliseconds.
static inline int hSpellingContains(const char *text, const char *name, size_t length)
{
    for (; *text; text++)
        if (*text == name[0] && hSpellingSame(text, name, length))
            return 1;
    return 0;
}

static inline char hSpellingLower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }
static inline int hSpellingSeparator(char c) { return c == '_' || c == '-'; }

// The same bytes as `name` but for ASCII letter case and the separators _
// and -: the loader's names are bytes, and the letters that differ in case
// among them are ASCII. kSpellingCase when no separator was passed over,
// kSpellingLoose when one was (a separator that both have in the same place
// is not passed over), kSpellingNone when they differ. `same`: the bytes the
// two share from their start, which need no compare.
static inline SpellingKind hSpellingLooseKind(const char *text, const char *name, size_t same)
{
    int passed_over = 0;
    text += same;
    name += same;
    for (;; text++, name++) {
        // A separator that both have here is a byte like the others.
        if (hSpellingSeparator(*text) && *text == *name)
            continue;
        for (; hSpellingSeparator(*text); text++)
            passed_over = 1;
        for (; hSpellingSeparator(*name); name++)
            passed_over = 1;
        if (hSpellingLower(*text) != hSpellingLower(*name))
            return kSpellingNone;
        if (!*text)
            return passed_over ? kSpellingLoose : kSpellingCase;
    }
}

// How `text` differs from `name` (`length` bytes) by one slip: a byte more
// or one left out anywhere, one changed, or two neighbours swapped (counted
// as one slip, as typing makes it); in the name's own letter case. `same`:
// the bytes the two share from their start. At most four compares of the
// rest, each ending at its first differing byte.
static inline SpellingSlip hSpellingSlipOf(const char *text, const char *name, size_t length,
                                           size_t same)
{
    const char *t = text + same, *n = name + same;
    size_t rest = length - same;   // bytes of the name from the first difference
    if (!rest)
        return *t && !t[1] ? kSpellingMore : kSpellingNoSlip;   // one byte added at the end
    if (!*t)
        return rest == 1 ? kSpellingLess : kSpellingNoSlip;     // the last byte left out
    if (hSpellingSame(t + 1, n + 1, rest))
        return kSpellingChanged;
    if (hSpellingSame(t + 1, n, rest + 1))
        return kSpellingMore;
    if (hSpellingSame(t, n + 1, rest))
        return kSpellingLess;
    if (rest >= 2 && t[0] == n[1] && t[1] == n[0] && hSpellingSame(t + 2, n + 2, rest - 1))
        return kSpellingSwapped;
    return kSpellingNoSlip;
}

// What follows "@" read as a byte count: up to 9 decimal digits, which a
// long holds on Windows too (32 bits); a tenth digit, or anything else
// after them, makes it none.
static inline SpellingCount hSpellingByteCount(const char *text, long *bytes)
{
    size_t length = 0;
    for (*bytes = 0; length < 9 && text[length] >= '0' && text[length] <= '9'; length++)
        *bytes = *bytes * 10 + (text[length] - '0');
    if (!length || text[length])
        return kSpellingNoCount;
    return text[0] == '0' && length > 1 ? kSpellingLeadingZero : kSpellingCount;
}

// How `export_name` spells `name` (`length` bytes). The cheap tests come
// first: most exports differ from the name within a byte or two, and the
// bytes they share from the start serve the rules that begin there.
static inline Spelling SpellingOf(const char *export_name, const char *name, size_t length)
{
    Spelling s = {kSpellingNone, NULL, kSpellingNoCount, 0, NULL, kSpellingNoSlip};
    size_t same = 0;
    while (same < length && export_name[same] == name[same])
        same++;
    if (same == length && !export_name[length]) {
        s.kind = kSpellingExact;
        return s;
    }
    for (const SpellingConvention &c : kSpellingConventions) {
        size_t prefix = c.prefix ? 1 : 0;
        if (prefix ? export_name[0] != c.prefix || !hSpellingSame(export_name + 1, name, length)
                   : same < length)
            continue;
        const char *rest = export_name + prefix + length;
        if (!c.byte_suffix && !*rest) {
            s.kind = kSpellingDecorated;
            s.convention = &c;
            return s;
        }
        if (c.byte_suffix && *rest == '@') {
            s.rest = rest + 1;
            s.count = hSpellingByteCount(s.rest, &s.bytes);
            s.convention = &c;
            s.kind = s.count == kSpellingCount && !c.prefix && DylibTriesParameterBytes(s.bytes)
                         ? kSpellingTried : kSpellingDecorated;
            return s;
        }
    }
    if (export_name[0] == '?' || (export_name[0] == '_' && export_name[1] == 'Z')) {
        if (hSpellingContains(export_name, name, length))
            s.kind = kSpellingCxx;
        return s;
    }
    s.kind = hSpellingLooseKind(export_name, name, same);
    if (s.kind != kSpellingNone)
        return s;
    s.slip = hSpellingSlipOf(export_name, name, length, same);
    if (s.slip != kSpellingNoSlip)
        s.kind = kSpellingSlip;
    return s;
}

// The bytes that an export's name may start with to be a spelling of one of
// the names added: a filter in front of SpellingOf, so that a scan of tens of
// thousands of exports classifies only the few that pass it. It follows
// SpellingOf rule by rule: a rule that it does not let through is a near
// miss that the scan drops without a word.
struct SpellingStarts {
    unsigned char first[256];    // the export's first byte
    unsigned char second[256];   // its second byte, when the first is not its end
};

// Adds `name` (`length` bytes) to what `starts` lets through; `starts`
// begins zeroed.
static inline void SpellingStartsAdd(SpellingStarts *starts, const char *name, size_t length)
{
    const unsigned char *n = (const unsigned char *)name;
    unsigned char *first = starts->first, *second = starts->second;
    // The name itself, a decoration behind it, or a slip after its first byte.
    first[n[0]] = 1;
    // A decoration in front of it; behind an empty name, its "@".
    for (const SpellingConvention &c : kSpellingConventions)
        first[(unsigned char)(c.prefix ? c.prefix : length ? n[0] : '@')] = 1;
    // A C++-mangled name: "?" or "_Z".
    first[(unsigned char)'?'] = first[(unsigned char)'_'] = 1;
    // Letter case, _ and -: a separator, or the name's first other byte in
    // either case (the end when it has none).
    first[(unsigned char)'_'] = first[(unsigned char)'-'] = 1;
    size_t lead = 0;
    while (lead < length && hSpellingSeparator(name[lead]))
        lead++;
    unsigned char c = n[lead];
    first[c] = 1;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        first[c ^ 0x20] = 1;
    // A slip in the first byte: one put in front (the second byte is the
    // name's first), the first left out or swapped with the second (the
    // first byte is the name's second), the first changed (the second byte
    // is the name's second).
    second[n[0]] = 1;
    if (length) {
        first[n[1]] = 1;
        second[n[1]] = 1;
    }
}

// Whether `export_name` may spell a name added to `starts`: 0 only for a
// name that SpellingOf calls kSpellingNone for every one of them.
static inline int SpellingMayBe(const SpellingStarts *starts, const char *export_name)
{
    const unsigned char *e = (const unsigned char *)export_name;
    return starts->first[e[0]] || (e[0] && starts->second[e[1]]);
}
