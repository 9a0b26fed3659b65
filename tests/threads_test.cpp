// The program beside libraries that run code where it does not call them:
// a thread of the library that raises, faults or ends the process, during
// the check or after the release; a callback that a released library left
// registered, called at the process's exit; a getB that releases its own
// library. Every run ends with the seven lines, the findings and the
// program's own status, and tells what the library did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

enum : DWORD {
    kDirectSkipped = 1,
    kLayerSkipped = 2,
    kRaised = 4,
    kNotBack = 64,
};

const std::string kInDll = PlaceIn(R"(dll\.dll)");
// A place in the library's range after its release: the place named as in
// the library, then the address, which the access's own address repeats.
const std::string kInReleased =
    R"(dll\.dll\+0x[0-9A-F]+ \(([0-9A-F]+)\), in dll\.dll's range after its release, )"
    R"(executing address \1)";

const char kThreadFaulted[] = R"(a thread of dll\.dll raised exception 0xC0000005 \(access )"
                              R"(violation\) at )";
const std::string kThreadRaised = R"(a thread of dll\.dll raised exception 0xE0000002 \(a code )"
                                  R"(of the library's own\) at )";
const char kEnded42[] = "a thread of dll.dll ended the process with exit status 42";

// The program beside `fixture`, with the addresses of its dll.dll mapped
// here without running its code.
Case Beside(const char *name, const char *fixture, DWORD status, const RouteFound &direct,
            const RouteFound &layer, std::vector<Finding> findings)
{
    return CaseBeside(name, fixture, DONT_RESOLVE_DLL_REFERENCES, direct, layer, status,
                      findings);
}

// The places in `run`'s findings lie where they say in the library of `c`.
void ExpectPlacesAgreeIn(const Case &c, const RunResult &run)
{
    LoadedLibrary lib(c.directory + "\\dll.dll", DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_TRUE(lib.module);
    ExpectPlacesAgree(run.err, lib);
}

// Each route's call of getB: six threads fault, four are told and two counted.
std::vector<Finding> SixFaulted()
{
    std::vector<Finding> findings;
    for (auto route : {Direct, Layer}) {
        for (int i = 0; i < 4; i++)
            findings.push_back(Matches(route(kThreadFaulted + kInDll + ", writing address 0+")));
        findings.push_back(
            Exactly(route("2 more threads of dll.dll raised exceptions that nothing handled")));
    }
    return findings;
}

// Standard input is the null device: the wait for a key ends at once.
TEST(Threads, DuringTheCheckAndAtTheExit)
{
    const std::string kNotFound = "getB not found in dll.dll";
    const std::vector<Finding> kNoGetB = {Exactly(Direct(kNotFound)),
                                          Exactly(Direct("dll.dll exports 1 name: setB")),
                                          Exactly(Layer(kNotFound))};
    auto LeftBehind = [&](const char *name, const char *fixture) {
        std::vector<Finding> findings = kNoGetB;
        findings.push_back(Matches(
            Layer("the process's exit raised exception 0xC0000005 \\(access violation\\) at " +
                  kInReleased + ": a callback that dll\\.dll left registered was called after "
                                "its release")));
        const RouteFound kSetBOnly = {nullptr, "setB", " 0"};
        return Beside(name, fixture, kDirectSkipped | kLayerSkipped, kSetBOnly, kSetBOnly,
                      findings);
    };
    const std::string kGetBFreed = "getB raised exception 0xC0000005 \\(access violation\\) at " +
                                   kInReleased + ": getB released its own library" +
                                   Literal("; its result is printed as 0");
    const RouteFound k7 = FoundBoth(" 7"), k0 = FoundBoth(" 0");
    const Case rows[] = {
        Beside("a thread of getB faults", "threads_thread_fault", kRaised, k7, k7,
               {Matches(Direct(kThreadFaulted + kInDll + ", writing address 0+")),
                Matches(Layer(kThreadFaulted + kInDll + ", writing address 0+"))}),
        // A raise is told at its caller, in the library, as getB's is.
        Beside("a thread of getB raises", "threads_thread_raise", kRaised, k7, k7,
               {Matches(Direct(kThreadRaised + kInDll)), Matches(Layer(kThreadRaised + kInDll))}),
        // While getB runs, abort() raises the program's own code for it.
        Beside("a thread of getB calls abort()", "threads_thread_abort", kRaised, k7, k7,
               {Exactly(Direct("a thread of dll.dll called abort()")),
                Exactly(Layer("a thread of dll.dll called abort()"))}),
        // Four told for the step, the others counted.
        Beside("six threads of getB fault", "threads_threads_fault", kRaised, k7, k7,
               SixFaulted()),
        // The filter would end the process with the exception's code.
        Beside("a thread of getB faults under a filter of the library's own",
               "threads_filter_thread_fault", kRaised, k7, k7,
               {Matches(Direct(kThreadFaulted + kInDll + ", writing address 0+")),
                Matches(Layer(kThreadFaulted + kInDll + ", writing address 0+"))}),
        // A first-chance exception that the library handles is not a finding.
        Beside("a thread of getB raises, and the library handles it", "threads_thread_handled",
               0, k7, k7, {}),
        Beside("getB releases its own library", "threads_getb_frees", kRaised, k0, k0,
               {Matches(Direct(kGetBFreed)), Matches(Layer(kGetBFreed))}),
        // The main thread is ended inside getB, which waits for that thread;
        // the layer route does not look.
        Beside("a thread of getB calls ExitProcess(42)", "threads_thread_exit_process",
               kNotBack | kLayerSkipped, k0, kFoundNothing,
               {Exactly(Direct(std::string(kEnded42) + " while getB ran; its result is printed "
                               "as 0")),
                Exactly(Direct("not attempted: releasing dll.dll; " + std::string(kEnded42) +
                               " before")),
                Exactly(Layer("not attempted: " + std::string(kEnded42) + " before"))}),
        LeftBehind("an FLS callback left behind", "threads_fls_left"),
        LeftBehind("an atexit callback left behind", "threads_atexit_left"),
    };
    RunOptions options;
    options.timeout_ms = 20000;
    for (const Case &row : rows) {
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_LOADS", NULL);
        RunResult run = CheckCase(row, options);
        SCOPED_TRACE(row.name);
        ExpectPlacesAgreeIn(row, run);
    }
}

// The library's thread acts after its last release, while the program waits
// for a key: standard input is a pipe, closed once the finding is told.
TEST(Threads, DuringTheWait)
{
    const RouteFound k7 = FoundBoth(" 7");
    const Case rows[] = {
        Beside("a thread returns into the released library", "threads_thread_after_release",
               kRaised, k7, k7, {Matches(Layer(kThreadFaulted + kInReleased))}),
        Beside("a thread calls ExitProcess(42) after the release", "threads_thread_exit_later",
               kNotBack, k7, k7, {Exactly(Layer(kEnded42))}),
    };
    for (const Case &row : rows) {
        SCOPED_TRACE(row.name);
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_LOADS", NULL);
        Pipe input;
        ASSERT_TRUE(input.read);
        RunOptions options;
        options.directory = row.directory;
        options.input = input.read;
        Started started = StartProgram(options);
        ASSERT_TRUE(started.process);
        std::string out = ReadThrough(started.out_read, '\n', 7);
        std::string err = ReadThrough(started.err_read, '\n', 1);
        input.CloseWrite();
        RunResult run = FinishProgram(started, 10000);
        run.out = out + run.out;
        run.err = err + run.err;
        ExpectRun(run, row.out, row.status, row.findings);
        ExpectPlacesAgreeIn(row, run);
    }
}

}  // namespace
