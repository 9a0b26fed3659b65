// The harness of harness.h: paths of the build tree, the one way the tests
// start a program and collect its output, the findings matcher, pipes and
// console input, and cases run in a process of their own.
#include "harness.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <thread>

// Works from the path of the running test executable, not the current directory, so tests may
// start from anywhere. Two cuts at the last backslash turn C:\b\tests\t.exe into C:\b\tests and
// then C:\b. The result has no trailing backslash; callers add their own.
std::string BuildDir()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    std::string dir(path, length);
    dir.resize(dir.find_last_of('\\'));        // ...\tests
    dir.resize(dir.find_last_of('\\'));        // the build tree
    return dir;
}

std::string FixtureDir(const std::string &name) { return BuildDir() + "\\fixtures\\" + name; }
std::string FixtureLibrary(const std::string &name) { return FixtureDir(name) + "\\dll.dll"; }
// The program has the bitness of the test build. A process loads only DLLs of its own bitness, so
// a fixture that LoadedLibrary maps here fits the program too.
std::string ProgramPath()
{
#ifdef _WIN64
    return BuildDir() + "\\stage\\dllcheck64.exe";
#else
    return BuildDir() + "\\stage\\dllcheck.exe";
#endif
}

// A failed load raises nothing here: module is NULL, and the destructor then frees nothing.
LoadedLibrary::LoadedLibrary(const std::string &path, DWORD flags)
    : module(LoadLibraryExA(path.c_str(), NULL, flags)) {}
LoadedLibrary::~LoadedLibrary()
{
    if (module)
        FreeLibrary(module);
}

std::string LoadedLibrary::Address(const char *name) const
{
    if (!name)
        return "0";
    char text[32];
    // Decimal, widened to 64 bits so that one format serves both builds: address 0x10001000 gives
    // "268439552". A name that is not exported gives "0", just as a null name does.
    snprintf(text, sizeof text, "%llu",
             (unsigned long long)(UINT_PTR)GetProcAddress(module, name));
    return text;
}

std::string Lines(std::initializer_list<std::string> values)
{
    std::string text;
    for (const std::string &value : values)
        text += value + "\r\n";
    return text;
}

const RouteFound kFoundNothing = {nullptr, nullptr, " 0"};

RouteFound FoundBoth(const char *result) { return {"getB", "setB", result}; }

std::string RouteLines(const LoadedLibrary &lib, const RouteFound &route)
{
    return Lines({lib.Address(route.getb), lib.Address(route.setb), route.result});
}

std::string SevenLines(const LoadedLibrary &lib, const RouteFound &direct,
                       const RouteFound &layer)
{
    return Lines({" 1"}) + RouteLines(lib, direct) + RouteLines(lib, layer);
}

std::string SevenLines(const std::string &path, DWORD flags, const RouteFound &direct,
                       const RouteFound &layer)
{
    if (path.empty())
        return Lines({" 1", "0", "0", direct.result, "0", "0", layer.result});
    LoadedLibrary lib(path, flags);
    EXPECT_NE(lib.module, nullptr) << "cannot load " << path << ": error " << GetLastError();
    return SevenLines(lib, direct, layer);
}

std::string NothingFound() { return SevenLines("", 0, kFoundNothing, kFoundNothing); }

std::string BothFound(const LoadedLibrary &lib, const char *direct_result,
                      const char *layer_result)
{
    return SevenLines(lib, FoundBoth(direct_result), FoundBoth(layer_result));
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    // Empty text gives no lines, and two CR LF in a row give an empty one. "a\r\n\r\nb" gives "a"
    // and "", leaving start at 5 of 6, which the check below reports; the tail "b" is not
    // returned.
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(start, text.size()) << "standard error ends inside a line: " << text;
    return lines;
}

std::string Direct(const std::string &text) { return "dllcheck: direct route: " + text; }
std::string Layer(const std::string &text) { return "dllcheck: layer route: " + text; }

Finding Starts(const std::string &prefix) { return {prefix, false}; }
Finding Matches(const std::string &pattern) { return {pattern, true}; }
Finding Exactly(const std::string &text) { return Matches(Literal(text)); }

std::string Literal(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character, so "a.b(1)" becomes "a\.b\(1\)".
    return std::regex_replace(text, special, R"(\$&)");
}

std::string PlaceIn(const std::string &module)
{
    // Only upper-case hex digits match, as in "dll.dll+0x1A2B (10001A2B)". The module is inserted
    // unescaped, so a plain name with a dot in it should go through Literal first.
    return module + R"(\+0x[0-9A-F]+ \([0-9A-F]+\))";
}

void ExpectPlacesAgree(const std::string &err, const LoadedLibrary &lib)
{
    std::regex place(R"(\bdll\.dll\+0x([0-9A-F]+) \(([0-9A-F]+)\))");   // not ntdll.dll
    for (std::sregex_iterator at(err.begin(), err.end(), place), end; at != end; ++at) {
        unsigned long long offset = strtoull((*at)[1].str().c_str(), nullptr, 16);
        unsigned long long address = strtoull((*at)[2].str().c_str(), nullptr, 16);
        EXPECT_EQ((unsigned long long)(UINT_PTR)lib.module + offset, address) << (*at)[0];
    }
}

std::vector<Finding> Prefixes(const std::vector<std::string> &prefixes)
{
    std::vector<Finding> findings;
    for (const std::string &prefix : prefixes)
        findings.push_back(Starts(prefix));
    return findings;
}

std::vector<Finding> Patterns(const std::vector<std::string> &patterns)
{
    std::vector<Finding> findings;
    for (const std::string &pattern : patterns)
        findings.push_back(Matches(pattern));
    return findings;
}

void ExpectFindings(const std::string &err, const std::vector<Finding> &expected,
                    std::vector<std::string> *library_lines)
{
    std::vector<std::string> lines;
    for (const std::string &line : SplitLines(err)) {
        // rfind from position 0 tests the beginning of the line only. Without library_lines a
        // foreign line stays among the findings and upsets the count or the match below.
        if (library_lines && line.rfind("dllcheck: ", 0) != 0)
            library_lines->push_back(line);
        else
            lines.push_back(line);
    }
    // Fatal, because the loop indexes expected by the line's number. It leaves this function only;
    // the calling test goes on.
    ASSERT_EQ(lines.size(), expected.size()) << err;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        const Finding &want = expected[i];
        if (want.pattern) {
            // regex_match needs the whole line to fit, so a pattern must also cover any text that
            // may follow.
            EXPECT_TRUE(std::regex_match(line, std::regex(want.text)))
                << "line " << i + 1 << ": " << line << "\ndoes not match: " << want.text;
        } else {
            // A line shorter than the prefix compares as unequal; it does not throw.
            EXPECT_EQ(line.compare(0, want.text.size(), want.text), 0)
                << "line " << i + 1 << " does not begin with: " << want.text << "\n" << err;
            if (want.text.size() >= 2 && want.text.compare(want.text.size() - 2, 2, ": ") == 0)
                EXPECT_GT(line.size(), want.text.size()) << "no text after: " << line;
        }
        // "%1" is an unfilled insert, while "100%" passes: behind a final '%' the string gives its
        // terminating null, which is no digit. The cast keeps characters above 127 from reaching
        // isdigit as negative values.
        for (size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1))
            EXPECT_FALSE(isdigit((unsigned char)line[at + 1])) << "an insert left: " << line;
    }
}

void ExpectRun(const RunResult &run, const std::string &out, DWORD status,
               const std::vector<Finding> &findings, std::vector<std::string> *library_lines)
{
    // Stops here, so that the partial output and forced status of a run that was killed are not
    // compared as well.
    ASSERT_TRUE(Ended(run));
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.status, status);
    ExpectFindings(run.err, findings, library_lines);
}

Case CaseBeside(const char *name, const std::string &fixture, DWORD flags,
                const RouteFound &direct, const RouteFound &layer, DWORD status,
                std::vector<Finding> findings)
{
    return {name, FixtureDir(fixture), SevenLines(FixtureLibrary(fixture), flags, direct, layer),
            status, findings};
}

RunResult CheckCase(const Case &c, RunOptions options)
{
    SCOPED_TRACE(c.name);
    if (!c.directory.empty())
        options.directory = c.directory;
    RunResult run = RunProgram(options);
    if (c.library.empty()) {
        ExpectRun(run, c.out, c.status, c.findings);
        return run;
    }
    std::vector<std::string> library;
    ExpectRun(run, c.out, c.status, c.findings, &library);
    EXPECT_EQ(library, c.library) << run.err;
    return run;
}

static HANDLE Inheritable(HANDLE handle)
{
    // The flag is set on the handle itself, not on a copy, so a caller's handle stays inheritable
    // after the start.
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

static void MakePipe(HANDLE *read, HANDLE *write)
{
    // With NULL attributes neither end is inheritable. Only the write end is then opened to the
    // child; the read end stays with this process.
    CreatePipe(read, write, NULL, 0);
    Inheritable(*write);
}

static HANDLE OpenInheritable(const char *name, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

std::string ReadAll(HANDLE handle)
{
    std::string text;
    char buffer[4096];
    DWORD got;
    // A pipe ends with a failed read once every write handle is closed, a file with a successful
    // read of 0 bytes. Until then a read on a pipe blocks, so a write end left open anywhere hangs
    // this loop.
    while (ReadFile(handle, buffer, sizeof buffer, &got, NULL) && got)
        text.append(buffer, got);
    return text;
}

std::string ReadThrough(HANDLE handle, char last, int count)
{
    std::string text;
    char byte;
    DWORD got;
    // With last '\n' and count 2, "a\nb\nc" gives "a\nb\n" and leaves "c" in the pipe. A count of
    // 0 reads nothing.
    while (count > 0 && ReadFile(handle, &byte, 1, &got, NULL) && got == 1) {
        text += byte;
        if (byte == last)
            count--;
    }
    return text;
}

Pipe::Pipe(DWORD size)
{
    // Neither end is inheritable as made. A started program therefore gets no copy of the write
    // end, and CloseWrite alone is enough to end its input.
    if (!CreatePipe(&read, &write, NULL, size))
        read = write = NULL;
}

Pipe::~Pipe()
{
    CloseRead();
    CloseWrite();
}

void Pipe::CloseRead()
{
    if (read)
        CloseHandle(read);
    // NULL marks the end as closed, so the destructor does not close it a second time.
    read = NULL;
}

void Pipe::CloseWrite()
{
    if (write)
        CloseHandle(write);
    write = NULL;
}

std::wstring Wide(const std::string &text)
{
    std::wstring wide(text.size() + 1, L'\0');
    // The length -1 converts the terminating null too, and the count includes it, hence the - 1.
    // "abc" has a buffer of 4, converts to 4 and is cut to 3; empty text goes from 1 to 0.
    wide.resize(MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], (int)wide.size()) - 1);
    return wide;
}

// The one process start of the harness, with the wide call, so that a test
// can give paths that the ANSI code page cannot hold; handles are inherited.
// Wine now and then fails a start with ERROR_INTERNAL_ERROR while the suite
// keeps the machine busy (seen in a full run of the suite); the same start
// made again succeeds. Any other error is the test's answer.
static BOOL hCreateProcess(std::wstring command, const std::wstring &directory,
                           STARTUPINFOW &startup, PROCESS_INFORMATION *process)
{
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 3; attempt++) {
        // CreateProcessW may write into the command line, so it gets this function's own copy.
        // With no application name given, the program is the first, quoted word of that line.
        created = CreateProcessW(NULL, &command[0], NULL, NULL, TRUE, 0, NULL,
                                 directory.empty() ? NULL : directory.c_str(), &startup, process);
        // Callers read GetLastError after the return, so no other system call belongs between a
        // failed start and the return.
        if (created || GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    return created;
}

// Where options conflict, output goes before output_to_file, shared_console before both input
// settings, and no_input before input. A stream that does not go to a pipe leaves its read end
// NULL, and FinishProgram then reads nothing from it.
Started StartProgram(const RunOptions &options)
{
    Started started;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;

    HANDLE out_write, err_write, input = NULL;
    if (options.output) {
        // An inheritable duplicate, so that the close at the end of this function leaves the
        // caller's handle open.
        DuplicateHandle(GetCurrentProcess(), options.output, GetCurrentProcess(), &out_write, 0,
                        TRUE, DUPLICATE_SAME_ACCESS);
    } else if (options.output_to_file) {
        started.out_file = TempDirectory("out") + "\\out.txt";
        out_write = OpenInheritable(started.out_file.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    } else {
        MakePipe(&started.out_read, &out_write);
    }
    if (options.shared_console) {
        input = OpenInheritable("CONIN$", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        err_write = OpenInheritable("CONOUT$", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        startup.hStdInput = input;
    } else {
        MakePipe(&started.err_read, &err_write);
        if (options.no_input)
            startup.hStdInput = NULL;
        else if (options.input)
            startup.hStdInput = Inheritable(options.input);
        else
            startup.hStdInput = input = OpenInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    }
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;

    std::wstring program = !options.wide_program.empty() ? options.wide_program
                           : Wide(options.program.empty() ? ProgramPath() : options.program);
    std::wstring directory = !options.wide_directory.empty() ? options.wide_directory
                                                             : Wide(options.directory);
    // Quoted, because CreateProcessW would otherwise split a path at its spaces.
    std::wstring command = L"\"" + program + L"\"";
    if (!options.arguments.empty())
        command += L" " + Wide(options.arguments);
    PROCESS_INFORMATION process;
    BOOL created = hCreateProcess(command, directory, startup, &process);
    if (created) {
        CloseHandle(process.hThread);
        started.process = process.hProcess;
    } else {
        // Said here too, for the tests that only look at RunResult::ended.
        started.start_error = GetLastError();
        // The error is stored before this call, which may change the thread's last error.
        fprintf(stderr, "harness: cannot start %ls: error %lu\n", command.c_str(),
                (unsigned long)started.start_error);
    }
    // The child has its own copies. If this process kept its write ends, ReadAll would never see
    // the end of the pipes.
    CloseHandle(out_write);
    CloseHandle(err_write);
    // Holds only a handle opened here; options.input stays the caller's to close.
    if (input)
        CloseHandle(input);
    return started;
}

// Closes what a Started holds; the process must have ended.
static void hCloseStarted(Started &started)
{
    if (started.process)
        CloseHandle(started.process);
    if (started.out_read)
        CloseHandle(started.out_read);
    if (started.err_read)
        CloseHandle(started.err_read);
    // Cleared so that the destructor, which runs the same close, finds nothing left to do.
    started.process = started.out_read = started.err_read = NULL;
}

// Ends the program if it still runs, and closes what the Started holds.
static void hEndStarted(Started &started)
{
    if (started.process && WaitForSingleObject(started.process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(started.process, 0xDEAD);
        // TerminateProcess only starts the ending; the wait makes sure that the process is gone.
        WaitForSingleObject(started.process, INFINITE);
    }
    hCloseStarted(started);
}

// The members start out NULL, so the assignment finds no earlier program to end.
Started::Started(Started &&other) noexcept { *this = std::move(other); }

Started &Started::operator=(Started &&other) noexcept
{
    if (this != &other) {
        // A program still held by the target is ended before its handles are overwritten.
        hEndStarted(*this);
        process = other.process;
        start_error = other.start_error;
        out_read = other.out_read;
        err_read = other.err_read;
        out_file = std::move(other.out_file);
        // Emptied, or the destructor of the moved-from object would end the program just taken
        // over.
        other.process = other.out_read = other.err_read = NULL;
    }
    return *this;
}

Started::~Started() { hEndStarted(*this); }

RunResult FinishProgram(Started &started, DWORD timeout_ms)
{
    RunResult result;
    result.start_error = started.start_error;
    if (!started.process)
        return result;
    // Read standard error beside the wait, so neither pipe can fill up.
    std::string err;
    std::thread err_reader([&] {
        if (started.err_read)
            err = ReadAll(started.err_read);
    });
    std::string out;
    std::thread out_reader([&] {
        if (started.out_read)
            out = ReadAll(started.out_read);
    });
    result.ended = WaitForSingleObject(started.process, timeout_ms) == WAIT_OBJECT_0;
    if (!result.ended) {
        TerminateProcess(started.process, 0xDEAD);
        WaitForSingleObject(started.process, INFINITE);
    }
    // Asked only after the process has ended; before that it would give STILL_ACTIVE. A run killed
    // above gets 0xDEAD.
    GetExitCodeProcess(started.process, &result.status);
    // The program's end closed its write ends, which lets both readers finish. Their strings may
    // be touched only after the joins.
    err_reader.join();
    out_reader.join();
    result.out = out;
    result.err = err;
    if (!started.out_file.empty()) {
        // Opened only now: sharing for reading alone fails while a writer still has the file open.
        HANDLE file = CreateFileA(started.out_file.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                  OPEN_EXISTING, 0, NULL);
        result.out = ReadAll(file);
        CloseHandle(file);
    }
    hCloseStarted(started);
    // Resets the file name and the error too, so collecting the same object again returns at once
    // with an empty result.
    started = Started();
    return result;
}

RunResult RunProgram(const RunOptions &options)
{
    Started started = StartProgram(options);
    return FinishProgram(started, options.timeout_ms);
}

RunResult RunBeside(const std::string &fixture, RunOptions options)
{
    // Changes this function's copy only. A wide_directory given in the options still goes before
    // it.
    options.directory = FixtureDir(fixture);
    return RunProgram(options);
}

Started StartBeside(const std::string &fixture, RunOptions options)
{
    options.directory = FixtureDir(fixture);
    return StartProgram(options);
}

Started StartWithInputPipe(const std::string &fixture, const Pipe &input)
{
    if (!input.read)
        return Started();
    RunOptions options;
    options.input = input.read;
    return StartBeside(fixture, options);
}

testing::AssertionResult Ended(const RunResult &run)
{
    // Tested first, because a run that did not start has ended false as well.
    if (run.start_error)
        return testing::AssertionFailure() << "the program did not start: CreateProcessW "
               "failed with error " << run.start_error;
    if (!run.ended)
        return testing::AssertionFailure()
               << "the program was still running at the timeout and was ended by the test";
    return testing::AssertionSuccess();
}

std::string TempDirectory(const char *tag)
{
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static int serial;
    char path[MAX_PATH];
    // GetTempPathA ends its path with a backslash, so none is added. Process id and serial keep
    // names apart between processes and calls, as in dllcheck-out-1234-1. The serial is a plain
    // static: call this from one thread at a time.
    snprintf(path, sizeof path, "%sdllcheck-%s-%lu-%d", base, tag,
             (unsigned long)GetCurrentProcessId(), ++serial);
    CreateDirectoryA(path, NULL);
    return path;
}

void WriteTextFile(const std::string &path, const std::string &text)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written;
    // Written byte for byte with no newline translation, so text that needs CR LF must contain it.
    WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL);
    CloseHandle(file);
}

// --- The console, and cases in a process of their own ------------------------

INPUT_RECORD KeyRecord(bool down, WORD vk, WORD scan, char ch, DWORD state, WORD repeat)
{
    INPUT_RECORD record = {};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = repeat;
    record.Event.KeyEvent.wVirtualKeyCode = vk;
    record.Event.KeyEvent.wVirtualScanCode = scan;
    // The ANSI member of the union, to go with WriteConsoleInputA in InjectInput.
    record.Event.KeyEvent.uChar.AsciiChar = ch;
    record.Event.KeyEvent.dwControlKeyState = state;
    return record;
}

std::string ReadRow(HANDLE screen, int row, int width)
{
    std::string text(width, '\0');
    DWORD got = 0;
    ReadConsoleOutputCharacterA(screen, &text[0], (DWORD)width, COORD{0, (SHORT)row}, &got);
    // Cut to what was read: a failed read gives an empty string. Blank cells at the end of the row
    // stay in as spaces.
    text.resize(got);
    return text;
}

HANDLE OpenConsoleInput()
{
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       NULL, OPEN_EXISTING, 0, NULL);
}

bool InjectInput(HANDLE input, const std::vector<INPUT_RECORD> &records)
{
    DWORD written = 0;
    return WriteConsoleInputA(input, records.data(), (DWORD)records.size(), &written) &&
           written == records.size();
}

// The name of the one case a child process runs, in its environment.
static const char kOwnProcessCase[] = "DLLCHECK_OWN_PROCESS_CASE";
// GoogleTest makes this file when its run begins and removes it at the end of
// the run: one left behind means that the child ended early, whatever its
// status (Wine ends some processes that die with status 0; an exit(0) does).
static const char kPrematureExitFile[] = "TEST_PREMATURE_EXIT_FILE";

// A fresh file in the build tree's tests\premature\, made now, so that a
// child that never got to GoogleTest leaves it too; "" when none was made.
static std::string hPrematureExitFile()
{
    std::string dir = BuildDir() + "\\tests\\premature";
    CreateDirectoryA(dir.c_str(), NULL);
    char path[MAX_PATH];
    if (!GetTempFileNameA(dir.c_str(), "own", 0, path))
        return "";
    return path;
}

bool RunInOwnProcess(DWORD ends_with)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    char given[512];
    DWORD length = GetEnvironmentVariableA(kOwnProcessCase, given, sizeof given);
    if (length > 0 && length < sizeof given && name == given)
        return false;

    wchar_t program[MAX_PATH];
    DWORD program_length = GetModuleFileNameW(NULL, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program, program_length) +
                           L"\" --gtest_color=no --gtest_filter=" + Wide(name);
    // Without its own standard handles the child inherits this process's.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // The child gets a file of its own: with this process's, it would remove
    // the file that tells whether this process ran to its end.
    std::string marker = hPrematureExitFile();
    if (marker.empty()) {
        ADD_FAILURE() << "no file for the child to remove at its end: error " << GetLastError();
        return true;
    }
    char own_marker[MAX_PATH];
    DWORD own_length = GetEnvironmentVariableA(kPrematureExitFile, own_marker, sizeof own_marker);
    bool has_own = own_length > 0 && own_length < sizeof own_marker;
    SetEnvironmentVariableA(kOwnProcessCase, name.c_str());
    SetEnvironmentVariableA(kPrematureExitFile, marker.c_str());
    BOOL started = hCreateProcess(command, L"", startup, &process);
    DWORD start_error = GetLastError();
    SetEnvironmentVariableA(kOwnProcessCase, NULL);
    SetEnvironmentVariableA(kPrematureExitFile, has_own ? own_marker : NULL);
    if (!started) {
        DeleteFileA(marker.c_str());
        ADD_FAILURE() << "the child process did not start: error " << start_error;
        return true;
    }
    CloseHandle(process.hThread);
    DWORD status = 0xDEAD;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 0xDEAD);
        ADD_FAILURE() << "the child process still ran after 60 s";
    }
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    bool left_behind = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    DeleteFileA(marker.c_str());
    if (ends_with) {
        EXPECT_EQ(status, ends_with) << "the case's own process did not end as the case ends it";
        EXPECT_TRUE(left_behind) << "the case's own process ran to GoogleTest's end";
        return true;
    }
    EXPECT_EQ(status, 0u) << "the case failed in its own process (its output is above)";
    EXPECT_FALSE(left_behind) << "the case's own process ended (status " << status
                              << ") before GoogleTest had run it to its end";
    return true;
}
