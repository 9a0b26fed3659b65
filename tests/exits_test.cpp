// The program beside libraries that do not come back from one of its calls:
// getB, or DllMain while the loader runs it, ends the process or the main
// thread, or runs or waits for ever. Every run still ends by itself with its
// seven lines, its findings and its exit status: the program's, whatever the
// library asked for. A getB that has not returned within its time limit
// (10 s) is interrupted or given up, a loader call after its own (60 s), so
// these runs take 10 s to 60 s each: the runs of a case are started
// together and collected afterwards.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "harness.h"

namespace {

// The bits of the exit status.
enum : DWORD {
    kDirectSkipped = 1,
    kLayerSkipped = 2,
    kGetBRaised = 4,
    kOutputLost = 16,
    kNotBack = 64,
};

// Where the program shows a place: inside dll.dll, or inside a library of
// the system, also after a call that did not come back (which may hold the
// loader's lock). An exception's place in dll.dll is named from where the
// program remembers the library was loaded, which needs no loader.
const std::string kInDll = PlaceIn(R"(dll\.dll)");
const std::string kInSystem = PlaceIn(R"((ntdll|kernelbase|kernel32)\.dll)");
const std::string kInModule = PlaceIn("[^ ]+");

const char kPrinted0[] = "; its result is printed as 0";

std::string Interrupted(const std::string &place)
{
    return "getB had not returned within 10 s and was interrupted at " + place + Literal(kPrinted0);
}
std::string NotBack(const std::string &place)
{
    return "getB had not returned within 10 s and was interrupted at " + place +
           ", and had not come back 1 s later" + Literal(kPrinted0);
}

struct Row {
    const char *name;
    const char *fixture;
    DWORD status;
    bool direct_found, layer_found;   // the route found getB and setB; otherwise its lines are 0
    const char *direct_result, *layer_result;
    std::vector<Finding> findings;
    std::vector<std::string> library;   // lines the library itself writes on standard error
    DWORD timeout_ms = 40000;           // the program's limit for one call, and more
    bool lose_output = false;           // standard output is a pipe whose reader has gone
};

// Runs every row at once, then checks each.
void CheckAll(const std::vector<Row> &rows)
{
    std::vector<Started> started;
    std::vector<HANDLE> kept;   // the test's ends of outputs whose reader has gone
    for (const Row &row : rows) {
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_CALLS", NULL);
        RunOptions options;
        options.directory = FixtureDir(row.fixture);
        if (row.lose_output) {
            HANDLE read_end, write_end;
            EXPECT_TRUE(CreatePipe(&read_end, &write_end, NULL, 0));
            CloseHandle(read_end);
            options.output = write_end;
            kept.push_back(write_end);
        }
        started.push_back(StartProgram(options));
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        RunResult run = FinishProgram(started[i], row.timeout_ms);
        EXPECT_TRUE(Ended(run));
        // The addresses as the program prints them: the library is mapped
        // here without running its DllMain, which may not come back.
        LoadedLibrary lib(FixtureLibrary(row.fixture), DONT_RESOLVE_DLL_REFERENCES);
        EXPECT_NE(lib.module, nullptr) << row.fixture;
        auto route = [](bool found, const char *result) {
            return found ? FoundBoth(result) : RouteFound{nullptr, nullptr, result};
        };
        if (!row.lose_output)
            EXPECT_EQ(run.out, SevenLines(lib, route(row.direct_found, row.direct_result),
                                          route(row.layer_found, row.layer_result)));
        EXPECT_EQ(run.status, row.status) << run.err;
        std::vector<std::string> library;
        ExpectFindings(run.err, row.findings, &library);
        EXPECT_EQ(library, row.library) << run.err;
        ExpectPlacesAgree(run.err, lib);
    }
    for (HANDLE handle : kept)
        CloseHandle(handle);
}

TEST(Exits, TheProcessOrTheMainThreadEnds)
{
    const std::string kReleaseNotMade = "not attempted: releasing dll.dll; ";
    auto EndsIt = [&](const char *name, const char *fixture, const std::string &what) {
        return Row{name, fixture, kNotBack | kLayerSkipped, true, false, " 0", " 0",
                   {Exactly(Direct("getB ended " + what + kPrinted0)),
                    Exactly(Direct(kReleaseNotMade + "getB ended " + what + " before")),
                    Exactly(Layer("not attempted: getB ended " + what + " before"))}};
    };
    // The load of dll.dll ended the process, in the code that `where` says.
    auto EndsTheLoad = [&](const char *name, const char *fixture, const std::string &where) {
        const std::string ended = "dll.dll ended the process with exit status 0";
        return Row{name, fixture, kNotBack | kDirectSkipped | kLayerSkipped, false, false, " 0",
                   " 0",
                   {Exactly(Direct(ended + " during the load of dll.dll (" + where + ")")),
                    Exactly(Direct("not attempted: looking up getB in dll.dll, looking up setB "
                                   "in dll.dll, releasing dll.dll; " + ended + " before")),
                    Exactly(Layer("not attempted: " + ended + " before"))}};
    };
    CheckAll({
        EndsIt("ExitProcess(0)", "exits_exit_process", "the process with exit status 0"),
        EndsIt("msvcrt's exit(5)", "exits_exit", "the process with exit status 5"),
        EndsIt("msvcrt's _exit(7)", "exits_underscore_exit", "the process with exit status 7"),
        EndsIt("ExitThread(3)", "exits_exit_thread", "the main thread"),
        EndsIt("TerminateThread of its own thread", "exits_terminate_thread",
              "the main thread with exit status 9"),
        // The check of the direct route went well; the layer route's call ended it.
        {"ExitProcess(0) on the layer route", "exits_exit_process_second", kNotBack, true, true,
         " 5", " 0",
         {Exactly(Layer("getB ended the process with exit status 0" + std::string(kPrinted0))),
          Exactly(Layer(kReleaseNotMade + "getB ended the process with exit status 0 before"))}},
        EndsTheLoad("ExitProcess(0) in DllMain", "exits_main_exit",
                    "in its DllMain, or in that of a library it imports"),
        // The loader calls the library's TLS callbacks before its DllMain.
        EndsTheLoad("ExitProcess(0) in a TLS callback", "exits_tls_exit",
                    "in a TLS callback of dll.dll"),
    });
}

TEST(Exits, GetBOverTheTimeLimit)
{
    const std::string kNotBackBefore = "getB did not come back before";
    auto Blocked = [&](const char *name, const char *fixture) {
        return Row{name, fixture, kNotBack | kLayerSkipped, true, false, " 0", " 0",
                   {Matches(Direct(NotBack(kInSystem))),
                    Exactly(Direct("not attempted: releasing dll.dll; " + kNotBackBefore)),
                    Exactly(Layer("not attempted: " + kNotBackBefore))}};
    };
    CheckAll({
        // Interrupted where it spins, on both routes: the check goes on.
        {"spins for ever", "exits_spin", kNotBack, true, true, " 0", " 0",
         {Matches(Direct(Interrupted(kInDll))), Matches(Layer(Interrupted(kInDll)))}},
        // Interrupted in the system, it comes back as it returns from there.
        {"sleeps 1 ms at a time", "exits_sleep_loop_first", kNotBack, true, true, " 0", " 5",
         {Matches(Direct(Interrupted(kInModule)))}},
        // The interruption takes effect only when the thread next runs its own code.
        Blocked("Sleep(INFINITE)", "exits_sleep"),
        Blocked("an alertable wait, SleepEx(INFINITE, TRUE)", "exits_sleep_alertable"),
        Blocked("waits for an event that nobody sets", "exits_wait"),
    });
}

TEST(Exits, LoaderOverTheTimeLimit)
{
    const char kInDllMain[] = " (in its DllMain, or in that of a library it imports)";
    auto Load = [&](const char *name, const char *fixture) {
        return Row{name, fixture, kNotBack | kDirectSkipped | kLayerSkipped, false, false, " 0",
                   " 0",
                   {Exactly(Direct("the load of dll.dll had not returned within 60 s" +
                                   std::string(kInDllMain))),
                    Exactly(Direct("not attempted: looking up getB in dll.dll, looking up setB in "
                                   "dll.dll, releasing dll.dll; the load of dll.dll did not return "
                                   "before")),
                    Exactly(Layer("not attempted: the load of dll.dll did not return before"))},
                   {},
                   80000};
    };
    CheckAll({
        Load("DllMain sleeps", "exits_main_sleep"),
        Load("DllMain spins", "exits_main_spin"),
        Load("DllMain waits for a thread that needs the loader's lock", "exits_main_deadlock"),
        {"DllMain sleeps at the release", "exits_detach_sleep", kNotBack | kLayerSkipped, true,
         false, " 5", " 0",
         {Exactly(Direct("the release of dll.dll had not returned within 60 s" +
                         std::string(kInDllMain))),
          Exactly(Layer("not attempted: the release of dll.dll did not return before"))},
         {}, 80000},
        // Over the 10 s of a procedure, but back within the loader's 60 s:
        // told, and the check goes on. The program's clock may show a
        // little less than the fixture's 11 s (10.9 s seen under Wine).
        {"DllMain returns after 11 s on the first load", "exits_main_late", 0, true, true, " 5",
         " 5",
         {Matches(Direct(R"(the load of dll\.dll returned only after 1[0-9]\.[0-9] s)" +
                         Literal(kInDllMain)))}},
        // The lines written before standard output failed, and the finding
        // for it without the system's text: the program calls nothing then
        // that may need the loader's lock, which the load holds.
        {"DllMain waits for the thread, and standard output has no reader",
         "exits_main_deadlock", kNotBack | kDirectSkipped | kLayerSkipped | kOutputLost, false,
         false, " 0", " 0",
         {Starts(Direct("the load of dll.dll had not returned within 60 s")),
          Starts(Direct("not attempted: ")), Starts(Layer("not attempted: ")),
          Exactly("dllcheck: standard output: write failed: error 232")},
         {}, 80000, true},
    });
}

// Combinations: what the library does after the interruption, or during the
// guard's unwinding, is told as well.
TEST(Exits, AfterTheInterruption)
{
    const std::string kUnwound = "getB ended the process with exit status 0";
    CheckAll({
        {"termination handler", "exits_spin_unwind_first", kNotBack, true, true, " 0", " 5",
         {Matches(Direct(Interrupted(kInDll)))}, {"fixture: termination handler ran"}},
        // The guard puts them back as after any exception, and the check goes on.
        {"callee-saved registers and the direction flag overwritten", "exits_spin_registers_first",
         kNotBack, true, true, " 0", " 5", {Matches(Direct(Interrupted(kInDll)))}},
        {"termination handler that calls ExitProcess(0)", "exits_spin_unwind_exit",
         kNotBack | kLayerSkipped, true, false, " 0", " 0",
         {Matches(Direct(Interrupted(kInDll))),
          Exactly(Direct(kUnwound + " after it was interrupted" + kPrinted0)),
          Exactly(Direct("not attempted: releasing dll.dll; " + kUnwound + " before")),
          Exactly(Layer("not attempted: " + kUnwound + " before"))}},
        {"a fault, then a termination handler that calls ExitProcess(0)",
         "exits_fault_unwind_exit", kGetBRaised | kNotBack | kLayerSkipped, true, false, " 0", " 0",
         {Matches(Direct(R"(getB raised exception 0xC0000005 \(access violation\) at )" +
                         kInDll + ", writing address 0+" + Literal(kPrinted0))),
          Exactly(Direct(kUnwound + " while it was unwound" + kPrinted0)),
          Exactly(Direct("not attempted: releasing dll.dll; " + kUnwound + " before")),
          Exactly(Layer("not attempted: " + kUnwound + " before"))}},
        // Its own handler continues the fault for ever: the place of the
        // interruption is in the system (the handler's pause), and the
        // fault is named.
        {"a vectored handler that continues a fault for ever", "exits_fault_repeats_first",
         kNotBack, true, true, " 0", " 5",
         {Matches(Direct(Interrupted(kInModule + R"(, while exception 0xC0000005 \(access )"
                                                 R"(violation\) at )" +
                                     kInDll + R"(, writing address 0+, repeated [1-9][0-9]+ times)")))}},
        // Its own handler takes the interruption and spins in turn.
        {"an exception handler that spins", "exits_spin_handler_spins", kNotBack | kLayerSkipped,
         true, false, " 0", " 0",
         {Matches(Direct(NotBack(kInDll))),
          Exactly(Direct("not attempted: releasing dll.dll; getB did not come back before")),
          Exactly(Layer("not attempted: getB did not come back before"))}},
    });
}

// The wait for a key runs as usual after a call that did not come back, on
// a console: on the main thread as the process ends, on the main thread as
// it ends itself, and on the watchdog while the load holds the loader's lock
// or while getB is blocked reading the console input.
TEST(Exits, TheKeyWaitRunsAsUsual)
{
    HANDLE input = OpenConsoleInput();
    ASSERT_NE(input, INVALID_HANDLE_VALUE) << "needs a console: run it on a terminal";
    const struct {
        const char *fixture;
        DWORD status;
    } cases[] = {
        {"exits_exit_process", kNotBack | kLayerSkipped},
        {"exits_exit_thread", kNotBack | kLayerSkipped},
        {"exits_main_sleep", kNotBack | kDirectSkipped | kLayerSkipped},
        // getB is lost inside a read of the console input: the first key is
        // the wait's, not the lost read's.
        {"console_read_stuck", kNotBack | kLayerSkipped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        SetEnvironmentVariableA("DLLCHECK_FIXTURE_CALLS", NULL);
        FlushConsoleInputBuffer(input);
        RunOptions options;
        options.directory = FixtureDir(c.fixture);
        options.shared_console = true;
        Started started = StartProgram(options);
        ASSERT_TRUE(started.process);
        std::string out = ReadThrough(started.out_read, '\n', 7);
        EXPECT_EQ(SplitLines(out).size(), 7u) << out;
        EXPECT_EQ(WaitForSingleObject(started.process, 500), (DWORD)WAIT_TIMEOUT)
            << "ended without a key";
        ASSERT_TRUE(InjectInput(input, {KeyRecord(true, 'A', 0x1E, 'a', 0),
                                        KeyRecord(false, 'A', 0x1E, 'a', 0)}));
        RunResult run = FinishProgram(started, 5000);
        EXPECT_TRUE(Ended(run));
        EXPECT_EQ(run.status, c.status);
    }
    CloseHandle(input);
}

}  // namespace
