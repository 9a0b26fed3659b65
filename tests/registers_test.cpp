// A getB that does not keep what a procedure must keep: the registers of
// the calling convention (EBX, ESI, EDI, EBP on 32-bit; RBX, RBP, RDI, RSI,
// R12-R15 and XMM6-XMM15 on 64-bit), alone or with a fault, a raise or a
// moved stack pointer, and a damaged export address whose stray bytes
// change BL; the floating-point control and the x87 stack. Also the loader's side: a DllMain that changes registers, and
// a damaged entry point that exhausts the stack inside the system loader.
// Every case runs the staged program beside a fixture library and expects
// its seven lines, its exit status and a true finding per event.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

#ifdef _WIN64
const int kDigits = 16;    // a general register as the program prints it
#else
const int kDigits = 8;
#endif

// One register that getB changed, and the value it left there (hex digits).
struct Change {
    std::string name, now;
};

// The hex digits that the program prints for a register's value before
// the call: as many as the register has.
std::string Before(const Change &change)
{
    int digits = change.name.compare(0, 3, "XMM") == 0 ? 32 : kDigits;
    return "0x[0-9A-F]{" + std::to_string(digits) + "}";
}

// The pattern of the finding of one call that changed `changes`, in the
// order the program names them.
std::string Changed(const std::vector<Change> &changes)
{
    std::string text = "getB changed ";
    for (size_t i = 0; i < changes.size(); i++) {
        if (i)
            text += i + 1 == changes.size() ? " and " : ", ";
        text += changes[i].name + " \\(was " + Before(changes[i]) + ", now 0x" + changes[i].now +
                "\\)";
    }
    return text + ", which a procedure must keep; " +
           (changes.size() == 1 ? "it was" : "they were") + " restored";
}

// The values that registers_change.c loads.
#ifdef _WIN64
const std::vector<Change> kBx = {{"RBX", "1234567812345678"}};
// XMMn: high 8 bytes 0xA0 + n, low 8 bytes n.
std::vector<Change> Others()
{
    std::vector<Change> others = {
        {"RBP", "E1E1E1E1E1E1E1E1"}, {"RDI", "D1D1D1D1D1D1D1D1"}, {"RSI", "5151515151515151"},
        {"R12", "1212121212121212"}, {"R13", "1313131313131313"}, {"R14", "1414141414141414"},
        {"R15", "1515151515151515"}};
    for (int n = 6; n <= 15; n++) {
        char high[4], low[4];
        snprintf(high, sizeof high, "%02X", 0xA0 + n);
        snprintf(low, sizeof low, "%02X", n);
        std::string value;
        for (int i = 0; i < 16; i++)
            value += i < 8 ? high : low;
        others.push_back({"XMM" + std::to_string(n), value});
    }
    return others;
}
#else
const std::vector<Change> kBx = {{"EBX", "12345678"}};
std::vector<Change> Others()
{
    return {{"ESI", "51515151"}, {"EDI", "D1D1D1D1"}, {"EBP", "E1E1E1E1"}};
}
#endif

// The same finding on both routes.
std::vector<Finding> Twice(const std::string &pattern)
{
    return {Matches(Direct(pattern)), Matches(Layer(pattern))};
}

const std::string kInDll = PlaceIn(R"(dll\.dll)");

// The program beside `fixture`, in which both routes find getB and setB and
// print `result`: the addresses as the library has them, read from a
// mapping that runs none of its code (some of these libraries' DllMain must
// not run in the test).
Case Beside(const char *fixture, DWORD status, const char *result, std::vector<Finding> findings)
{
    return CaseBeside(fixture, fixture, DONT_RESOLVE_DLL_REFERENCES, FoundBoth(result),
                      FoundBoth(result), status, findings);
}

const char kRaised[] = "getB raised exception ";
const char kPrinted[] = "; its result is printed as 0";

TEST(Registers, ChangedRegistersAreNamedAndRestored)
{
    const Case rows[] = {
        // Bit 8: what a procedure must keep was not kept; the value is the one
        // getB returned, and the check goes on with the caller's registers.
        Beside("registers_bx", 8, " 7", Twice(Changed(kBx))),
        Beside("registers_others", 8, " 7", Twice(Changed(Others()))),
        // The x87 control word in the same line, after the registers.
        Beside("registers_then_x87", 8, " 7",
               Twice("getB changed " + kBx[0].name + R"( \(was )" + Before(kBx[0]) + ", now 0x" +
                     kBx[0].now + R"(\) and the x87 control word \(was 0x037F, now 0x027F\), )"
                     "which a procedure must keep; they were restored")),
        // After an exception the registers are put back and not compared:
        // the call did not return, so what it left in them is no finding.
        Beside("registers_then_fault", 4, " 0",
               Twice(kRaised + std::string(R"(0xC0000005 \(access violation\) at )") + kInDll +
                     ", writing address 0+" + kPrinted)),
        // The place of the raise is found without the frame pointer that
        // getB changed.
        Beside("registers_then_raise", 4, " 0",
               Twice(kRaised + std::string(R"(0xE0001234 \(a code of the library's own\) at )") +
                     kInDll + kPrinted)),
#ifndef _WIN64
        // A moved stack pointer and a changed register: one finding each.
        Beside("registers_stdcall", 8, " 7",
               {Matches("dllcheck: direct route: getB removed 8 bytes of parameters from the "
                        "stack, as a stdcall procedure with parameters does; the stack was "
                        "restored"),
                Matches(R"(dllcheck: direct route: getB is called with no parameters: declare )"
                        R"(it int getB\(void\))"),
                Matches("dllcheck: direct route: " + Changed(kBx)),
                Matches("dllcheck: layer route: getB removed 8 bytes of parameters from the "
                        "stack, as a stdcall procedure with parameters does; the stack was "
                        "restored"),
                Matches("dllcheck: layer route: " + Changed(kBx))}),
#endif
    };
    for (const Case &row : rows)
        CheckCase(row);
}

// The rest of what a procedure must keep (the direction flag: fault_test):
// the floating-point control (the program sets x87 control word 0x037F and
// keeps MXCSR as the process starts, 0x1F80), and on 32-bit an empty x87
// register stack. Each is told and put back, so that the layer route's getB
// finds what the direct route's found: the x87 and MXCSR fixtures return
// the control they were called with. MXCSR's status flags need not be kept.
TEST(Registers, FloatingPointControlAndStack)
{
    // One change, told on both routes and put back.
    auto changed = [](const char *fixture, const char *result, const std::string &what) {
        return Beside(fixture, 8, result,
                      Twice("getB changed " + what + ", which a procedure must keep; it was "
                            "restored"));
    };
    const std::string x87 = R"(the x87 control word \(was 0x037F, now )";
    const std::string mxcsr = R"(MXCSR \(was 0x1F80, now )";
    const Case rows[] = {
        // The x87 keeps bit 6 of its control word set: 0x0000 reads 0x0040.
        changed("keep_x87_zero", " 895", x87 + R"(0x0040\))"),
        changed("keep_x87_precision", " 895", x87 + R"(0x027F\))"),
        changed("keep_x87_unmasked", " 895", x87 + R"(0x0360\))"),
        changed("keep_mxcsr_round", " 8064", mxcsr + R"(0x7F80\))"),
        changed("keep_mxcsr_ftz", " 8064", mxcsr + R"(0x9F80\))"),
        changed("keep_mxcsr_daz", " 8064", mxcsr + R"(0x1FC0\))"),
        changed("keep_mxcsr_unmasked", " 8064", mxcsr + R"(0x0000\))"),
        Beside("keep_mxcsr_status", 0, " 8064", {}),
#ifndef _WIN64
        Beside("keep_x87_stack", 8, " 7",
               Twice("getB left 2 values on the x87 register stack, which a procedure that "
                     R"(returns an int must leave empty \(a float or double result is returned )"
                     "there\\); it was emptied")),
#endif
    };
    for (const Case &row : rows)
        CheckCase(row);
}

// A getB that writes past a heap block, or over the heap's own records, is
// told right after its call, before anything more allocates from the heap:
// no loader call follows (the release, the layer route), and the program
// ends without the loader's shutdown. Without that the process died a moment
// later, or the loader faulted over the heap while releasing dll.dll. A
// DllMain that damages it as the library is released is told after the
// release.
TEST(Registers, DamagedHeap)
{
    const char kProcessHeap[] = "the process heap", kOtherHeap[] = "a heap of the process";
    const struct {
        const char *fixture;
        const char *heap;               // which heap it damaged
        bool at_release;
    } rows[] = {
        {"keep_heap_overrun", kProcessHeap, false},
        {"keep_heap_records", kProcessHeap, false},
        // msvcrt's malloc has a heap of its own.
        {"keep_malloc_overrun", kOtherHeap, false},
        // Damage that the loader's release does not meet, but the next load
        // would.
        {"keep_malloc_at_release", kOtherHeap, true},
    };
    for (const auto &row : rows) {
        const std::string heap = row.heap;
        const std::string broken = heap + R"( \(at 0x[0-9A-F]+, which HeapValidate finds broken)";
        const std::string how = "as a write past the end of a block or into a freed one does";
        std::vector<Finding> findings;
        if (!row.at_release) {
            findings = {Matches(Direct("getB damaged " + broken + R"(\), )" + how)),
                        Matches(Direct(R"(not attempted: releasing dll\.dll; getB damaged )" + heap +
                                       " before")),
                        Matches(Layer("not attempted: getB damaged " + heap + " before"))};
        } else {
            findings = {Matches(Direct(R"(dll\.dll damaged )" + broken +
                                       R"( after the release\), in getB or in its DllMain, )" + how)),
                        Matches(Layer(R"(not attempted: dll\.dll damaged )" + heap + " before"))};
        }
        CheckCase(CaseBeside(row.fixture, row.fixture, DONT_RESOLVE_DLL_REFERENCES,
                             FoundBoth(" 7"), kFoundNothing, 8 + 2, findings));
    }
}

#ifndef _WIN64
// A damaged export address one byte into getB's first instruction: the
// stray bytes change BL by an exclusive or with 0x5A. The undamaged
// library is silent.
TEST(Registers, StrayBytesThatChangeBL)
{
    CheckCase(Beside("registers_stray_base", 0, " 7", {}));

    const std::string finding = R"(getB changed EBX \(was 0x([0-9A-F]{8}), now 0x([0-9A-F]{8})\), )"
                                "which a procedure must keep; it was restored";
    RunResult run = CheckCase(Beside("registers_stray", 8, " 7", Twice(finding)));
    std::smatch values;
    ASSERT_TRUE(std::regex_search(run.err, values, std::regex(finding))) << run.err;
    unsigned long was = strtoul(values[1].str().c_str(), nullptr, 16);
    unsigned long now = strtoul(values[2].str().c_str(), nullptr, 16);
    EXPECT_EQ(now, was ^ 0x5A) << run.err;
}
#endif

const char kNotAttempted[] = "dllcheck: layer route: not attempted: the system loader faulted before";

// The loader calls run through the same guard, but their registers are not
// compared: see the comment in main.cpp.
TEST(Registers, DllMainThatChangesRegisters)
{
#ifdef _WIN64
    // Wine's 64-bit loader goes on with the registers its DllMain left and
    // faults: a damaged library, told as the loader's fault.
    CheckCase({"registers_dllmain", FixtureDir("registers_dllmain"), NothingFound(), 3 + 32,
               {Matches(R"(dllcheck: direct route: the system loader faulted while loading )"
                        R"(dll\.dll: exception 0x[0-9A-F]{8} \([^)]+\) at .+; the library is )"
                        R"(damaged)"),
                Starts("dllcheck: direct route: not attempted: looking up getB in dll.dll, "
                       "looking up setB in dll.dll, releasing dll.dll; the system loader faulted "
                       "before"),
                Starts(kNotAttempted)}});
#else
    // Wine's 32-bit loader puts EBX, EDI and EBP back itself.
    CheckCase(Beside("registers_dllmain", 0, " 7", {}));
#endif
}

// A damaged entry point that recurses without end, with frames larger than
// a page: the stack overflows inside LoadLibraryA, which is told as the
// loader's fault, and nothing of the loader is called after it.
TEST(Registers, StackOverflowInsideTheLoader)
{
    CheckCase(Beside("registers_loader_base", 0, " 7", {}));
    // The same recursion as getB: an overflow of the guard's stack, as any.
    CheckCase(Beside("registers_deep_getb", 4, " 0",
                     Twice(kRaised + std::string(R"(0xC00000FD \(stack overflow\) at )") + kInDll +
                           kPrinted)));
    CheckCase({"registers_loader", FixtureDir("registers_loader"), NothingFound(), 3 + 32,
               {Matches(R"(dllcheck: direct route: the system loader faulted while loading )"
                        R"(dll\.dll: exception 0xC00000FD \(stack overflow\) at )" + kInDll +
                        "; the library is damaged"),
                Starts("dllcheck: direct route: not attempted: looking up getB in dll.dll, "
                       "looking up setB in dll.dll, releasing dll.dll; the system loader faulted "
                       "before"),
                Starts(kNotAttempted)}});
}

}  // namespace
