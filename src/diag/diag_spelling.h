// Near misses: how the name of an export spells a name that a route looked
// up in a way that no route tries. Names in, a classification out; no
// system calls and no text, so the rules can be walked as a table and on
// any machine. diag_near.cpp scans the exports with it and words the
// findings.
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

// The same `length` bytes in ASCII letter case, and no more: the loader's
// names are bytes, and the letters that differ in case among them are ASCII.
static inline int hSpellingSameCase(const char *text, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!text[i] || hSpellingLower(text[i]) != hSpellingLower(name[i]))
            return 0;
    return !text[length];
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
// first: most exports fail at the first byte or two.
static inline Spelling SpellingOf(const char *export_name, const char *name, size_t length)
{
    Spelling s = {kSpellingNone, NULL, kSpellingNoCount, 0, NULL};
    if (hSpellingSame(export_name, name, length + 1)) {
        s.kind = kSpellingExact;
        return s;
    }
    for (const SpellingConvention &c : kSpellingConventions) {
        size_t prefix = c.prefix ? 1 : 0;
        if (export_name[0] != (prefix ? c.prefix : name[0]) ||
            !hSpellingSame(export_name + prefix, name, length))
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
    if (hSpellingSameCase(export_name, name, length))
        s.kind = kSpellingCase;
    return s;
}
