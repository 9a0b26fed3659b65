// The program beside libraries that raise where the system loader catches
// what they raise: a DllMain at the load, which fails it; a TLS callback at
// the load, which still succeeds; DllMain or a TLS callback at the release.
// Each is told with whose code raised, where, and when; and a library that
// handles what it raises itself is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

enum : DWORD { kDirectSkipped = 1, kLayerSkipped = 2, kGetBRaised = 4 };

const std::string kInDll = PlaceIn(R"(dll\.dll)");
const std::string kNullWrite = "exception 0xC0000005 \\(access violation\\) at " + kInDll +
                               ", writing address 0+";
const std::string kCaught = "; the system loader caught it";

std::string Caught(const std::string &who, const std::string &when)
{
    return who + " of dll\\.dll raised " + kNullWrite + ", at the " + when + Literal(kCaught);
}

// The program beside `fixture`, in which both routes find getB and setB and
// getB returns 3: the addresses read from a mapping that runs none of the
// library's code.
Case Beside(const char *name, const char *fixture, DWORD status, std::vector<Finding> findings)
{
    return CaseBeside(name, fixture, DONT_RESOLVE_DLL_REFERENCES, FoundBoth(" 3"),
                      FoundBoth(" 3"), status, findings);
}

TEST(Swallowed, TheLoaderCatchesWhatALibraryRaises)
{
    const std::string kCrtRead = "DllMain of dll\\.dll raised exception 0xC0000005 \\(access "
                                 "violation\\) at " + PlaceIn(R"(msvcrt\.dll)") +
                                 ", reading address 0+, at the release" + Literal(kCaught);
    const Case rows[] = {
        Beside("a TLS callback at the load", "swallowed_tls_load", kGetBRaised,
               {Matches("dllcheck: direct route: " + Caught("a TLS callback", "load")),
                Matches("dllcheck: layer route: " + Caught("a TLS callback", "load"))}),
        Beside("a TLS callback at the release", "swallowed_tls_release", kGetBRaised,
               {Matches("dllcheck: direct route: " + Caught("a TLS callback", "release")),
                Matches("dllcheck: layer route: " + Caught("a TLS callback", "release"))}),
        Beside("DllMain at the release", "swallowed_main_release", kGetBRaised,
               {Matches("dllcheck: direct route: " + Caught("DllMain", "release")),
                Matches("dllcheck: layer route: " + Caught("DllMain", "release"))}),
        // The place is the C runtime's; whose code it was is the entry on the stack.
        Beside("DllMain at the release, in the C runtime", "swallowed_main_release_crt", kGetBRaised,
               {Matches("dllcheck: direct route: " + kCrtRead),
                Matches("dllcheck: layer route: " + kCrtRead)}),
        Beside("a TLS callback that handles its own fault", "swallowed_tls_handled", 0, {}),
    };
    for (const Case &row : rows)
        CheckCase(row);
}

// The loader fails the load with the exception's status, which has no error
// of its own: Wine and Windows give 317, the error for a status without a
// text. The exception is the cause, named with its place and parameters.
TEST(Swallowed, ADllMainThatRaisesFailsTheLoad)
{
    // The system's text for 317 has inserts (a message number and a file)
    // that a load's error does not give: none of them is filled, with the
    // library's name or anything else.
    const char kNotLoaded[] = "dll.dll not loaded: error 317: ";
    const char kSystemText[] = "(?!.*dll\\.dll).+";
    const std::string kInit = "dll.dll was found, but its initialisation (DllMain) raised exception "
                              "0xC06D007F (delay-load procedure not found) at ";
    CheckCase({"swallowed_delay_ctor", FixtureDir("swallowed_delay_ctor"), NothingFound(),
               kDirectSkipped | kLayerSkipped,
               {Matches(Literal(Direct(kNotLoaded)) + kSystemText),
                Matches(Literal(Direct(kInit)) + kInDll +
                        Literal(", procedure Frobnicate in kernel32.dll")),
                Matches(Literal(Layer(kNotLoaded)) + kSystemText)}});
}

}  // namespace
