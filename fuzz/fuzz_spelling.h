// The near-miss classifier (diag/diag_spelling.h, inline functions) compiled
// once in the program's part of the build, with libFuzzer's guidance and the
// coverage mapping that the targets' own code goes without.
#pragma once
#include <stddef.h>

#include "diag/diag_spelling.h"

Spelling FuzzSpellingOf(const char *export_name, const char *name, size_t length);

// Whether the filter in front of SpellingOf, with `name` alone added, lets
// `export_name` through.
int FuzzSpellingMayBe(const char *export_name, const char *name, size_t length);
