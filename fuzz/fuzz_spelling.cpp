// See fuzz_spelling.h.
#include "fuzz_spelling.h"

// Hands its arguments to the inline SpellingOf unchecked, so that function's preconditions bind
// callers.
Spelling FuzzSpellingOf(const char *export_name, const char *name, size_t length)
{
    return SpellingOf(export_name, name, length);
}
