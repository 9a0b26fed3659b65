// What a guarded call reported: an exception in getB or in the system
// loader, abort(), a moved stack pointer, registers, the direction flag and
// the floating-point state that a procedure must keep changed, the time
// limit passed, the process or the main thread ended, a heap damaged; and
// the calls that a route did not make after the loader faulted, a call did
// not come back or a heap was found damaged.
#include "diag/diag.h"

#include <string.h>

#include "check/check_state.h"
#include "diag/diag_internal.h"

static void hStackImbalance(const char *route, const char *name, long bytes)
{
    DiagSay(route, "%s %s %ld bytes %s; the stack was restored", name,
            bytes > 0 ? "removed" : "left", bytes > 0 ? bytes : -bytes,
            bytes > 0 ? "of parameters from the stack, as a stdcall procedure with parameters does"
                      : "on the stack");
    // What to do about it, once in a run.
    static int hinted;
    if (bytes > 0 && !hinted++)
        DiagSay(route, "%s is called with no parameters: declare it int %s(void)", name, name);
}

// "0x12345678": a register's value as the guard saw it; XMM registers as
// their 128 bits, the high quadword first.
static void hKeptValue(const GuardKept &kept, int n, char *text, size_t size)
{
#ifdef _WIN64
    if (n >= kGuardKeptGeneral) {
        const DWORD64 *vector = kept.vector[n - kGuardKeptGeneral];
        DiagFormat(text, size, "0x%p%p", (void *)vector[1], (void *)vector[0]);
        return;
    }
#endif
    DiagFormat(text, size, "0x%p", (void *)kept.general[n]);
}

// The floating-point control that a procedure must keep, after the
// registers in the finding: what the guard compared, and how it is shown.
static const struct {
    unsigned bit;
    const char *name;
} float_controls[] = {
    {kGuardX87Control, "the x87 control word"},
    {kGuardMxcsr,      "MXCSR"},
};

static DWORD hFloatControl(const GuardFloat &state, unsigned bit)
{
    return bit == kGuardX87Control ? state.x87_control : state.mxcsr;
}

// "getB changed EBX (was 0x0060FE48, now 0x12345678), which a procedure
// must keep; it was restored": every changed register, then the x87 control
// word and MXCSR's control bits, in one line, the last after "and".
static void hKeptChanged(const char *route, const char *name, const GuardResult &call)
{
    enum { kItems = kGuardKept + 2 };
    char items[kItems][100];
    int count = 0;
    for (int n = 0; n < kGuardKept; n++) {
        if (!(call.kept_changed >> n & 1))
            continue;
        char was[40], now[40];
        hKeptValue(call.kept[0], n, was, sizeof was);
        hKeptValue(call.kept[1], n, now, sizeof now);
        DiagFormat(items[count++], sizeof *items, "%s (was %s, now %s)", kGuardKeptNames[n], was,
                   now);
    }
    for (const auto &control : float_controls)
        if (call.float_changed & control.bit)
            DiagFormat(items[count++], sizeof *items, "%s (was 0x%04lX, now 0x%04lX)", control.name,
                       (unsigned long)hFloatControl(call.float_state[0], control.bit),
                       (unsigned long)hFloatControl(call.float_state[1], control.bit));
    char list[kItems * 100];
    list[0] = '\0';
    for (int i = 0; i < count; i++) {
        size_t at = strlen(list);
        DiagFormat(list + at, sizeof list - at, "%s%s", !i ? "" : i + 1 < count ? ", " : " and ",
                   items[i]);
    }
    DiagSay(route, "%s changed %s, which a procedure must keep; %s restored", name, list,
            count > 1 ? "they were" : "it was");
}

// The heap that GuardDamagedHeap found broken, as the findings name it.
static const char *hHeapName(HANDLE heap)
{
    return heap == GetProcessHeap() ? "the process heap" : "a heap of the process";
}

// "the process heap (at 0x00340000, which HeapValidate finds broken", for
// the caller to go on and close.
static void hBrokenHeap(HANDLE heap, char *text, size_t size)
{
    DiagFormat(text, size, "%s (at 0x%p, which HeapValidate finds broken", hHeapName(heap), heap);
}

static const char kHeapHow[] = "as a write past the end of a block or into a freed one does";

void DiagHeapDamaged(const char *route, const char *library, HANDLE heap)
{
    char broken[128];
    hBrokenHeap(heap, broken, sizeof broken);
    DiagSay(route, "%s damaged %s after the release), in getB or in its DllMain, %s", library,
            broken, kHeapHow);
}

// "the process with exit status 5", "the main thread"
static void hEndedWhat(const GuardResult &call, char *text, size_t size)
{
    DiagFormat(text, size, call.status_known ? "the %s with exit status %lu" : "the %s",
               call.ended == kGuardEndedProcess ? "process" : "main thread",
               (unsigned long)call.status);
}

// Who ended it: "a thread of dll.dll" when another thread did, else `who`.
static const char *hEnder(const GuardResult &call, const char *library, const char *who,
                          char *text, size_t size)
{
    if (!call.by_thread)
        return who;
    DiagFormat(text, size, "a thread of %s", library);
    return text;
}

void DiagThreadEnded(const char *route, const char *library, const char *name,
                     const GuardResult &call)
{
    char ended[64];
    hEndedWhat(call, ended, sizeof ended);
    if (name)
        DiagSay(route, "a thread of %s ended %s while %s ran; its result is printed as 0",
                library, ended, name);
    else
        DiagSay(route, "a thread of %s ended %s", library, ended);
}

// One thing that went wrong in a call of `name`, whose result is then 0.
static void hCallFailed(const char *route, const char *name, const char *what)
{
    DiagSay(route, "%s %s; its result is printed as 0", name, what);
}

// ", while exception 0xC0000005 (access violation) at dll.dll+0x1508
// (10001508), writing address 00000000, repeated 1234 times": the exception
// that kept coming until the interruption, after its place; "" for none.
static void hRepeating(const GuardRepeat &repeating, char *text, size_t size)
{
    text[0] = '\0';
    if (!repeating.count)
        return;
    GuardResult as_raised;
    memset(&as_raised, 0, sizeof as_raised);
    as_raised.code = repeating.code;
    as_raised.address = repeating.address;
    as_raised.information_count = repeating.information_count;
    for (DWORD i = 0; i < repeating.information_count; i++)
        as_raised.information[i] = repeating.information[i];
    char exception[1900];
    DiagException(as_raised, exception, sizeof exception);
    DiagFormat(text, size, ", while %s, repeated %lu times", exception, repeating.count);
}

void DiagGuardedCall(const char *route, const char *name, const GuardResult &call)
{
    char what[4096], place[3072];
    if (call.aborted)
        hCallFailed(route, name, "called abort(), for example through a C++ exception that it "
                                 "did not catch");
    if (call.raised) {
        char exception[1900];
        DiagException(call, exception, sizeof exception);
        // The range of the route's own instance, loaded when the call
        // began, gone while it ran: getB released it.
        char released[160] = "";
        if (call.seen_released && !strcmp(GuardInstanceOf(call.seen_in).route, route))
            DiagFormat(released, sizeof released, ": %s released its own library", name);
        DiagFormat(what, sizeof what, "raised %s%s", exception, released);
        hCallFailed(route, name, what);
    }
    // Over the time limit: interrupted where it was, and back; or not back
    // after that; or not to be interrupted at all.
    if (call.timed_out) {
        const char *format = "had not returned within %d s and could not be interrupted";
        if (call.interrupted_at) {
            DiagPlace(call.interrupted_at, place, sizeof place);
            size_t at = strlen(place);
            hRepeating(call.repeating, place + at, sizeof place - at);
            format = call.lost && !call.ended
                         ? "had not returned within %d s and was interrupted at %s, and had not "
                           "come back %d s later"
                         : "had not returned within %d s and was interrupted at %s";
        }
        DiagFormat(what, sizeof what, format, (int)kGuardTimeLimit, place, (int)kGuardComeBack);
        hCallFailed(route, name, what);
    }
    if (call.ended) {
        // After an exception that the guard took: from a termination handler.
        char ended[64];
        hEndedWhat(call, ended, sizeof ended);
        DiagFormat(what, sizeof what, "ended %s%s", ended,
                   call.aborted || call.raised ? " while it was unwound"
                   : call.interrupted_at       ? " after it was interrupted" : "");
        hCallFailed(route, name, what);
    }
    if (call.stack_bytes)
        hStackImbalance(route, name, call.stack_bytes);
    if (call.kept_changed || call.float_changed)
        hKeptChanged(route, name, call);
    if (call.direction_set)
        DiagSay(route, "%s left the direction flag set, which a procedure must clear; it was cleared",
                name);
    // A float or double result comes back on the x87 stack, on i386.
    if (call.x87_left)
        DiagSay(route, "%s left %d value%s on the x87 register stack, which a procedure that returns "
                "an int must leave empty (a float or double result is returned there); it was emptied",
                name, call.x87_left, call.x87_left == 1 ? "" : "s");
    if (call.damaged_heap) {
        char broken[128];
        hBrokenHeap(call.damaged_heap, broken, sizeof broken);
        DiagSay(route, "%s damaged %s), %s", name, broken, kHeapHow);
    }
}

void DiagUnhandled(const char *route, const char *library, const GuardResult &exception,
                   int main_thread, int at_exit)
{
    if (exception.seen_in)
        route = GuardInstanceOf(exception.seen_in).route;
    char text[1900], who[300];
    if (!main_thread)
        DiagFormat(who, sizeof who, "a thread of %s", library);
    else
        DiagFormat(who, sizeof who, at_exit ? "the process's exit" : "the main thread, outside "
                                                                      "the check's calls,");
    // abort() while a call of getB runs: the guard's handler of the signal
    // raises its own code, on whichever thread called it.
    if (exception.aborted) {
        DiagSay(route, "%s called abort()", who);
        return;
    }
    DiagException(exception, text, sizeof text);
    // The main thread runs none of the library's code of its own accord
    // outside the calls: what it ran there in a released range, the library
    // had registered to be called.
    if (main_thread && exception.seen_released)
        DiagSay(route, "%s raised %s: a callback that %s left registered was called after its "
                       "release", who, text, library);
    else
        DiagSay(route, "%s raised %s", who, text);
}

void DiagUnhandledMore(const char *route, const char *library, int count)
{
    DiagSay(route, "%d more threads of %s raised exceptions that nothing handled", count, library);
}

// "loading dll.dll", "looking up getB in dll.dll", "calling getB in dll.dll";
// as a thing: "the load of dll.dll", "the lookup of getB in dll.dll".
static void hLoaderCall(const char *library, const DiagLoaderCall &call, char *text, size_t size,
                        int thing = 0)
{
    if (call.library)
        library = call.library;
    DiagFormat(text, size, "%s%s%s %s%s%s", thing ? "the " : "", thing ? call.noun : call.doing,
               thing ? " of" : "", call.name ? call.name : library, call.name ? " in " : "",
               call.name ? library : "");
}

int DiagLoaderAllowed(void) { return !CheckLoaderStopped(); }

int DiagLoaderStep(const char *route, int (*step)(void), const DiagLoaderCall &call)
{
    if (!DiagLoaderAllowed())
        return 0;
    CheckFindingsCall(&call);
    GuardResult result = GuardCall(step, kGuardLoaderStep);
    CheckFindingsCall(NULL);
    if (!result.raised && !result.aborted)
        return 1;
    // The loader stops here as after a fault of the check's own.
    CheckStop({kStopLoader, {}, {}});
    CheckStatusAdd(kLoaderFaulted);
    DiagLoaderFault(route, call.library, call, result);
    return 0;
}

void DiagLoaderFault(const char *route, const char *library, const DiagLoaderCall &call,
                     const GuardResult &result)
{
    char doing[256];
    hLoaderCall(library, call, doing, sizeof doing);
    if (result.aborted) {
        DiagSay(route, "abort() was called while %s; the library is damaged", doing);
        return;
    }
    char exception[2048];
    DiagException(result, exception, sizeof exception);
    DiagSay(route, "the system loader faulted while %s: %s; the library is damaged", doing,
            exception);
}

// A load and a release run the library's DllMain, and those of its imports.
static const char *hWhere(const DiagLoaderCall &call)
{
    return call.runs_library ? " (in its DllMain, or in that of a library it imports)" : "";
}

void DiagLoaderLost(const char *route, const char *library, const DiagLoaderCall &call,
                    const GuardResult &result)
{
    char thing[256], what[64];
    hLoaderCall(library, call, thing, sizeof thing, 1);
    if (call.library)
        library = call.library;
    // A load and a release run the library's DllMain, and those of its imports,
    // and before each its TLS callbacks. A process that ends there ends on
    // this thread, inside the entry that ended it: a TLS callback is named,
    // as the general words would not say it.
    char entry[kDiagShownName + 64], in_entry[kDiagShownName + 80];
    const char *where = hWhere(call);
    // Another thread that ended the process did so outside the load's entries.
    if (result.by_thread) {
        where = "";
    } else if (call.runs_library && result.ended && DiagTlsCallbackRunning(entry, sizeof entry)) {
        DiagFormat(in_entry, sizeof in_entry, " (in %s)", entry);
        where = in_entry;
    }
    if (result.ended) {
        char who[300];
        hEndedWhat(result, what, sizeof what);
        DiagSay(route, "%s ended %s during %s%s", hEnder(result, library, library, who, sizeof who),
                what, thing, where);
    } else {
        DiagSay(route, "%s had not returned within %d s%s", thing, (int)kGuardLoaderLimit, where);
    }
}

void DiagLoaderLate(const char *route, const char *library, const DiagLoaderCall &call,
                    const GuardResult &result)
{
    if (result.milliseconds <= kGuardTimeLimit * 1000ul)
        return;
    char thing[256];
    hLoaderCall(library, call, thing, sizeof thing, 1);
    // Tenths, rounded down: never more than it took.
    DiagSay(route, "%s returned only after %lu.%lu s%s", thing, result.milliseconds / 1000,
            result.milliseconds / 100 % 10, hWhere(call));
}

// Why calls were not made: "the system loader faulted", "getB ended the
// process", "the load of dll.dll did not return", "getB damaged the process
// heap".
static void hStopped(const char *library, const DiagStop &stop, char *text, size_t size)
{
    const GuardResult &result = stop.result;
    char what[256];
    if (result.damaged_heap) {
        DiagFormat(text, size, "%s damaged %s", stop.by == kStopGetB ? "getB" : library,
                   hHeapName(result.damaged_heap));
    } else if (!result.lost) {
        DiagFormat(text, size, "the system loader faulted");
    } else if (result.ended) {
        char who[300];
        hEndedWhat(result, what, sizeof what);
        DiagFormat(text, size, "%s ended %s",
                   hEnder(result, library, stop.by == kStopGetB ? "getB" : library, who, sizeof who),
                   what);
    } else if (stop.by == kStopGetB) {
        DiagFormat(text, size, "getB did not come back");
    } else {
        hLoaderCall(library, stop.call, what, sizeof what, 1);
        DiagFormat(text, size, "%s did not return", what);
    }
}

void DiagNotAttempted(const char *route, const char *library, const DiagLoaderCall *calls,
                      int count, int whole_route, const DiagStop &stop)
{
    char list[768], why[320];
    list[0] = '\0';
    for (int i = 0; i < count && !whole_route; i++) {
        char one[256];
        hLoaderCall(library, calls[i], one, sizeof one);
        size_t at = strlen(list);
        DiagFormat(list + at, sizeof list - at, "%s%s", i ? ", " : "", one);
    }
    hStopped(library, stop, why, sizeof why);
    DiagSay(route, "not attempted: %s%s%s before", list, whole_route ? "" : "; ", why);
}
