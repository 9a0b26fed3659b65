// See fuzz_spelling.h.
#include "fuzz_spelling.h"

Spelling FuzzSpellingOf(const char *export_name, const char *name, size_t length)
{
    return SpellingOf(export_name, name, length);
}

int FuzzSpellingMayBe(const char *export_name, const char *name, size_t length)
{
    // Starts empty on each call, since names kept from earlier calls could hide a close name that
    // the filter wrongly stops.
    SpellingStarts starts = {};
    SpellingStartsAdd(&starts, name, length);
    return SpellingMayBe(&starts, export_name);
}
