// Shared by the Windows-side tests, one copy of each helper: where the build
// put things, the findings matcher, pipes, running the program as a user
// would with its output collected, the console, and cases in a process of
// their own.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

std::string BuildDir();                         // the build tree, as a Windows path
std::string FixtureDir(const std::string &name);
std::string FixtureLibrary(const std::string &name);
std::string ProgramPath();                      // the staged copy of the program

// A library loaded into the test process for as long as the object lives,
// with LoadLibraryExA's flags (DONT_RESOLVE_DLL_REFERENCES maps one whose
// DllMain must not run here).
struct LoadedLibrary {
    HMODULE module;
    explicit LoadedLibrary(const std::string &path, DWORD flags = 0);
    ~LoadedLibrary();
    std::string Address(const char *name) const;   // as the program prints it; null name: "0"
};

// The lines as the program writes them, each ended by CR LF.
std::string Lines(std::initializer_list<std::string> values);

// --- The seven lines ----------------------------------------------------------

// What one route found: the exports whose addresses it printed for getB and
// for setB (null: not found, printed as 0), and the line of getB's result.
struct RouteFound {
    const char *getb, *setb, *result;
};
extern const RouteFound kFoundNothing;     // neither name found, getB's result " 0"
RouteFound FoundBoth(const char *result);  // getB and setB found by their plain names

// The three lines of a route, with the addresses as `lib` has them.
std::string RouteLines(const LoadedLibrary &lib, const RouteFound &route);

// The seven lines of a run: " 1", then the direct route's three lines and
// the layer route's.
std::string SevenLines(const LoadedLibrary &lib, const RouteFound &direct,
                       const RouteFound &layer);
// The same, with the addresses of the library at `path`, loaded with
// LoadLibraryExA's `flags` only while its lines are read, so that in a
// table of cases no two fixtures at the same base are loaded at once and
// none is relocated (a failure if it does not load). An empty path loads
// nothing: every address is 0.
std::string SevenLines(const std::string &path, DWORD flags, const RouteFound &direct,
                       const RouteFound &layer);

// The seven lines of a run in which neither route found a name.
std::string NothingFound();

// The seven lines of a run in which both routes found getB and setB of `lib`.
std::string BothFound(const LoadedLibrary &lib, const char *direct_result,
                      const char *layer_result);

// Text cut at each CR LF; a failure if it ends inside a line.
std::vector<std::string> SplitLines(const std::string &text);

// --- Findings on standard error ------------------------------------------------

// A finding of one route, as the program begins its line.
std::string Direct(const std::string &text);   // "dllcheck: direct route: " + text
std::string Layer(const std::string &text);    // "dllcheck: layer route: " + text

// One expected line of standard error: the text it begins with, or a
// regular expression (ECMAScript) that the whole line matches.
struct Finding {
    std::string text;
    bool pattern;
};
Finding Starts(const std::string &prefix);
Finding Matches(const std::string &pattern);
Finding Exactly(const std::string &text);      // the whole line is `text`

// The regular expression for a text: every character that has a meaning
// there escaped.
std::string Literal(const std::string &text);
// A place as the program names it, "MODULE+0xOFFSET (ADDRESS)", as a
// regular expression; `module` is one too.
std::string PlaceIn(const std::string &module);

// Every place "dll.dll+0xOFFSET (ADDRESS)" in `err` lies where it says:
// the base of `lib` (the fixture mapped here at its fixed base, where the
// program maps it too) plus the offset is the address.
void ExpectPlacesAgree(const std::string &err, const LoadedLibrary &lib);

// A list of lines alike: each a prefix, or each a pattern.
std::vector<Finding> Prefixes(const std::vector<std::string> &prefixes);
std::vector<Finding> Patterns(const std::vector<std::string> &patterns);

// Standard error holds exactly the expected lines, in order: the program's
// findings (lines beginning "dllcheck: ") and, where `library_lines` is
// given, lines the library itself wrote, which are collected there instead
// of being matched. A prefix that ends in ": " must be followed by more text
// (the system's), and no line shows an insert of a system text unfilled.
void ExpectFindings(const std::string &err, const std::vector<Finding> &expected,
                    std::vector<std::string> *library_lines = nullptr);

// --- Pipes, and the program run as a user would run it ----------------------

// Everything a handle gives until its end.
std::string ReadAll(HANDLE handle);

// What a handle gives up to and with the `count`-th byte `last`, read a
// byte at a time so that nothing behind it is taken; less at its end.
std::string ReadThrough(HANDLE handle, char last, int count = 1);

// An anonymous pipe of `size` bytes (0: the system's default); both ends
// NULL when it could not be made. The ends still open are closed with it.
struct Pipe {
    HANDLE read = NULL, write = NULL;
    explicit Pipe(DWORD size = 0);
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void CloseRead();
    void CloseWrite();    // the reader then sees the pipe's end
};

struct RunOptions {
    std::string program;           // the program to start; empty: ProgramPath()
    std::string directory;         // the working directory
    std::wstring wide_program;     // instead of `program`, for names the ANSI code page cannot hold
    std::wstring wide_directory;   // instead of `directory`, likewise
    std::string arguments;         // appended to the command line
    HANDLE input = NULL;           // standard input, e.g. a Pipe's read end; NULL: the NUL device
    bool no_input = false;         // standard input is a null handle
    HANDLE output = NULL;          // standard output, e.g. a console screen buffer; NULL: a pipe
    bool output_to_file = false;   // standard output to a file, not a pipe
    bool shared_console = false;   // input CONIN$ and error CONOUT$ of this test's console
    DWORD timeout_ms = 10000;
};

struct RunResult {
    DWORD start_error = 0;         // not 0: the program did not start, CreateProcessW's error
    bool ended = false;            // false: it did not start, or still ran at the timeout
    DWORD status = 0;
    std::string out, err;
};

// Success when the program ran and ended by itself; otherwise a failure
// that says which: it did not start (with the error), or it still ran at
// the timeout. ASSERT_TRUE(Ended(run)).
testing::AssertionResult Ended(const RunResult &run);

// The run ended by itself with exactly `out` on standard output, exit status
// `status`, and the findings on standard error as ExpectFindings checks them.
void ExpectRun(const RunResult &run, const std::string &out, DWORD status,
               const std::vector<Finding> &findings,
               std::vector<std::string> *library_lines = nullptr);

// --- One case: the program beside a library, judged whole --------------------

// A run of the program in `directory`, where it finds its dll.dll, and what
// the run must give.
struct Case {
    const char *name;                       // told with a failure
    std::string directory;                  // empty: RunOptions' own directory, or none
    std::string out;                        // standard output, exactly: the seven lines
    DWORD status;
    std::vector<Finding> findings;          // standard error, as ExpectFindings checks it
    std::vector<std::string> library = {};  // not empty: the lines the library itself
                                            // writes to standard error, set apart and
                                            // compared in order
};

// The case of a run beside fixture library `fixture`, whose seven lines
// have the addresses of its dll.dll as SevenLines reads them with `flags`.
Case CaseBeside(const char *name, const std::string &fixture, DWORD flags,
                const RouteFound &direct, const RouteFound &layer, DWORD status,
                std::vector<Finding> findings);

// Runs the case with `options` (its directory the case's) and judges the run
// as ExpectRun does; returns the run for a test that looks further.
RunResult CheckCase(const Case &c, RunOptions options = {});

// Starts the program with CreateProcessW (so that a path may hold what the
// ANSI code page cannot), the standard handles as `options` say, waits for
// it up to the timeout, and collects its output. A start that Wine fails
// with ERROR_INTERNAL_ERROR is made again.
RunResult RunProgram(const RunOptions &options);

// The program run beside fixture library `fixture`: its directory is the
// working directory, where the program finds the fixture's dll.dll.
RunResult RunBeside(const std::string &fixture, RunOptions options = {});

// A program started and not yet collected; FinishProgram collects it. One
// that is dropped uncollected, as when an assertion returns early, is ended
// and waited for, so that no test leaves a child running.
struct Started {
    HANDLE process = NULL;           // NULL: the program did not start
    DWORD start_error = 0;           // then CreateProcessW's error
    HANDLE out_read = NULL, err_read = NULL;
    std::string out_file;

    Started() = default;
    Started(Started &&other) noexcept;
    Started &operator=(Started &&other) noexcept;
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    ~Started();
};
Started StartProgram(const RunOptions &options);
RunResult FinishProgram(Started &started, DWORD timeout_ms);

// Started beside fixture library `fixture`, as RunBeside runs it.
Started StartBeside(const std::string &fixture, RunOptions options = {});

// Started beside `fixture` with standard input the read end of `input`: the
// program waits until a byte comes or the write end closes. Not started
// (no process) when the pipe could not be made.
Started StartWithInputPipe(const std::string &fixture, const Pipe &input);

// Text in the ANSI code page, as the harness's paths are, made wide.
std::wstring Wide(const std::string &text);

std::string TempDirectory(const char *tag);    // a fresh, empty directory
void WriteTextFile(const std::string &path, const std::string &text);

// --- The console, and cases in a process of their own ------------------------

// One key record, as a console gives it.
INPUT_RECORD KeyRecord(bool down, WORD vk, WORD scan, char ch, DWORD state, WORD repeat = 1);

// The characters of row `row` of a console screen buffer, `width` cells
// from column 0.
std::string ReadRow(HANDLE screen, int row, int width);

// This process's console input (CONIN$), readable and writable;
// INVALID_HANDLE_VALUE without a console.
HANDLE OpenConsoleInput();

// Writes the records into the console input; true when it took all of them.
bool InjectInput(HANDLE input, const std::vector<INPUT_RECORD> &records);

// For a case that needs the program's process-wide state fresh: runs the
// current test again, alone, in a child process of this test program that
// shares this process's console and standard handles, and reports a failure
// if the child fails or ends before GoogleTest has run it to its end (its own
// TEST_PREMATURE_EXIT_FILE). Returns true in the parent, which then skips the body;
// false in the child, which runs it. A case whose body ends its process on
// purpose names the status it ends with: the child must end with it, before
// GoogleTest's end.
bool RunInOwnProcess(DWORD ends_with = 0);
