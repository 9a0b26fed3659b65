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

struct Row {
    const char *name;
    const char *fixture;
    DWORD status;
    bool getb_found;                  // otherwise both routes print 0 for getB's address
    const char *direct_result, *layer_result;
    std::vector<Finding> findings;
    bool layer_looked = true;         // otherwise the layer route's addresses are 0
};

// The seven lines as the program prints them beside `lib`.
std::string SevenLines(const LoadedLibrary &lib, const Row &row)
{
    std::string getb = lib.Address(row.getb_found ? "getB" : nullptr);
    std::string setb = lib.Address("setB");
    std::string none = lib.Address(nullptr);
    return Lines({" 1", getb, setb, row.direct_result, row.layer_looked ? getb : none,
                  row.layer_looked ? setb : none, row.layer_result});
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
        return Row{name, fixture, kDirectSkipped | kLayerSkipped, false, " 0", " 0", findings};
    };
    const std::string kGetBFreed = "getB raised exception 0xC0000005 \\(access violation\\) at " +
                                   kInReleased + ": getB released its own library" +
                                   Literal("; its result is printed as 0");
    const Row rows[] = {
        {"a thread of getB faults", "threads_thread_fault", kRaised, true, " 7", " 7",
         {Matches(Direct(kThreadFaulted + kInDll + ", writing address 0+")),
          Matches(Layer(kThreadFaulted + kInDll + ", writing address 0+"))}},
        // A raise is told at its caller, in the library, as getB's is.
        {"a thread of getB raises", "threads_thread_raise", kRaised, true, " 7", " 7",
         {Matches(Direct(kThreadRaised + kInDll)), Matches(Layer(kThreadRaised + kInDll))}},
        // While getB runs, abort() raises the program's own code for it.
        {"a thread of getB calls abort()", "threads_thread_abort", kRaised, true, " 7", " 7",
         {Exactly(Direct("a thread of dll.dll called abort()")),
          Exactly(Layer("a thread of dll.dll called abort()"))}},
        // Four told for the step, the others counted.
        {"six threads of getB fault", "threads_threads_fault", kRaised, true, " 7", " 7",
         SixFaulted()},
        // The filter would end the process with the exception's code.
        {"a thread of getB faults under a filter of the library's own",
         "threads_filter_thread_fault", kRaised, true, " 7", " 7",
         {Matches(Direct(kThreadFaulted + kInDll + ", writing address 0+")),
          Matches(Layer(kThreadFaulted + kInDll + ", writing address 0+"))}},
        // A first-chance exception that the library handles is not a finding.
        {"a thread of getB raises, and the library handles it", "threads_thread_handled", 0,
         true, " 7", " 7", {}},
        {"getB releases its own library", "threads_getb_frees", kRaised, true, " 0", " 0",
         {Matches(Direct(kGetBFreed)), Matches(Layer(kGetBFreed))}},
        // The main thread is ended inside getB, which waits for that thread.
        {"a thread of getB calls ExitProcess(42)", "threads_thread_exit_process",
         kNotBack | kLayerSkipped, true, " 0", " 0",
         {Exactly(Direct(std::string(kEnded42) + " while getB ran; its result is printed as 0")),
          Exactly(Direct("not attempted: releasing dll.dll; " + std::string(kEnded42) + " before")),
          Exactly(Layer("not attempted: " + std::string(kEnded42) + " before"))},
         false},
        LeftBehind("an FLS callback left behind", "threads_fls_left"),
        LeftBehind("an atexit callback left behind", "threads_atexit_left"),
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_LOADS", NULL);
        RunOptions options;
        options.timeout_ms = 20000;
        RunResult run = RunBeside(row.fixture, options);
        LoadedLibrary lib(FixtureLibrary(row.fixture), DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_TRUE(lib.module);
        ExpectRun(run, SevenLines(lib, row), row.status, row.findings);
        ExpectPlacesAgree(run.err, lib);
    }
}

// The library's thread acts after its last release, while the program waits
// for a key: standard input is a pipe, closed once the finding is told.
TEST(Threads, DuringTheWait)
{
    const Row rows[] = {
        {"a thread returns into the released library", "threads_thread_after_release", kRaised,
         true, " 7", " 7", {Matches(Layer(kThreadFaulted + kInReleased))}},
        {"a thread calls ExitProcess(42) after the release", "threads_thread_exit_later",
         kNotBack, true, " 7", " 7", {Exactly(Layer(kEnded42))}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_LOADS", NULL);
        Pipe input;
        Started started = StartWithInputPipe(row.fixture, input);
        ASSERT_TRUE(started.process);
        std::string out = ReadThrough(started.out_read, '\n', 7);
        std::string err = ReadThrough(started.err_read, '\n', 1);
        input.CloseWrite();
        RunResult run = FinishProgram(started, 10000);
        LoadedLibrary lib(FixtureLibrary(row.fixture), DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_TRUE(lib.module);
        run.out = out + run.out;
        run.err = err + run.err;
        ExpectRun(run, SevenLines(lib, row), row.status, row.findings);
        ExpectPlacesAgree(run.err, lib);
    }
}

}  // namespace
