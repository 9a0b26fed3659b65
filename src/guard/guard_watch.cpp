// The watch over guarded calls that may not come back. A watchdog thread,
// started before the first call and blocked while none runs, gives a
// procedure kGuardTimeLimit seconds and a loader step kGuardLoaderLimit: a
// procedure over its time is interrupted,
// sent into the stub of guard_interrupt_*.S, which raises where it was; a
// loader step over its time, or a procedure not back kGuardComeBack seconds
// after its interruption, is given up. A call that ends the process or the
// main thread is noticed on the exiting thread. Either way the call is
// handed, once, to GuardWatch's `lost`, which finishes the program.
#include "guard/guard_watch.h"

#include <string.h>

#include "pe/pe_memory.h"

// The interrupted place as the stub gives it to the system's unwinding (it
// pushes it as its caller's). Written by the watchdog while the main thread
// is suspended.
extern "C" {
const void *guard_interrupted_at __asm__("dllcheck_guard_interrupted_at");
void hGuardInterrupted(void) __asm__("dllcheck_guard_interrupted");
}

#ifdef _WIN64
#define CONTEXT_IP Rip
#else
#define CONTEXT_IP Eip
#endif

enum { kSecond = 1000, kLookAgain = 10 };   // milliseconds

static struct {
    void (*lost)(const GuardResult &call);
    DWORD main_id;
    HANDLE main;               // the main thread, which makes the calls
    HANDLE thread;             // the watchdog
    volatile LONG ready;       // 1: the watchdog runs; -1: it could not
    HANDLE running;            // set once `ready` is
    HANDLE armed;              // set when a call starts while the watchdog sleeps
    volatile LONG sleeping;    // the watchdog waits for a call to start
    volatile LONG serial;      // odd while a call runs
    volatile DWORD started;    // when it started (GetTickCount)
    GuardKind kind;
    GuardResult *result;       // its result so far: the guard's handler fills it
    volatile LONG interrupted;
    const void *interrupted_at;   // where, as the findings tell it
    volatile LONG handed;      // a call was handed to `lost`
    DWORD slot;                // the fiber-local-storage slot, plus 1; 0: none
    volatile DWORD console_thread;   // the console's thread that ends the process
} watch;

void GuardWatchArm(GuardResult *result, GuardKind kind)
{
    watch.result = result;
    watch.kind = kind;
    watch.interrupted = 0;
    watch.started = GetTickCount();
    InterlockedIncrement(&watch.serial);
    // Awake, the watchdog looks at the call in progress when its wait ends.
    if (InterlockedExchange(&watch.sleeping, 0))
        SetEvent(watch.armed);
}

void GuardWatchDisarm(GuardResult *result)
{
    InterlockedIncrement(&watch.serial);
    result->milliseconds = GetTickCount() - watch.started;
    if (watch.interrupted) {
        result->timed_out = 1;
        result->interrupted_at = watch.interrupted_at;
    }
}

// The call in progress as far as it got.
static GuardResult hCallSoFar(void)
{
    GuardResult call = *watch.result;
    if (watch.interrupted) {
        call.timed_out = 1;
        call.interrupted_at = watch.interrupted_at;
    }
    call.lost = 1;
    return call;
}

// Hands `call` to `lost`, unless another notification did so first; only
// then it returns.
static void hHandOver(const GuardResult &call)
{
    if (!InterlockedExchange(&watch.handed, 1))
        watch.lost(call);
}

// ---------------------------------------------------------------------------
// The main thread ends during a call: by ExitProcess (msvcrt's exit and
// _exit call it) or by ExitThread. ExitProcess ends every other thread
// first, with the process's exit status, and their states are signaled
// before any notification (documented; so under Wine): the watchdog's end
// tells the two apart, and its exit code is the status. Two notifications
// serve, each where it comes: the fiber-local-storage callback (Wine calls
// it on ExitProcess and ExitThread; Windows on ExitThread) and the
// executable's TLS callback at process detach (main.cpp; Windows calls
// it there, Wine does not). TerminateProcess calls neither, nor anything
// else: a library that ends its process so cannot be caught.

static void hMainEnds(void)
{
    if (!watch.lost || GetCurrentThreadId() != watch.main_id || !(watch.serial & 1))
        return;
    GuardResult call = hCallSoFar();
    call.ended = kGuardEndedThread;
    if (!watch.thread || WaitForMultipleObjects(1, &watch.thread, FALSE, 0) == WAIT_OBJECT_0) {
        call.ended = kGuardEndedProcess;
        call.status_known = watch.thread && GetExitCodeThread(watch.thread, &call.status);
    }
    hHandOver(call);
}

// A thread of the library ends the process (ExitProcess from a thread of
// its own): the main thread and the watchdog are ended first, without a
// notification, and the calling thread's own callbacks follow. The slot
// holds a value on every thread (GuardThreadAttach), so the exiting thread
// notices it; one that only ends itself finds the two running. The check,
// stopped wherever the main thread was, is handed over from here.
static void hThreadEnds(void)
{
    if (!watch.lost || watch.handed || !watch.main || !watch.thread ||
        GetCurrentThreadId() == watch.console_thread)
        return;
    HANDLE both[2] = {watch.main, watch.thread};
    if (WaitForMultipleObjects(2, both, TRUE, 0) != WAIT_OBJECT_0)
        return;
    // Windows' status for an end by a control event (0xC000013A): Ctrl+C,
    // and as far as is known the system's end after a console close that
    // the program's handler answered, which never reaches the handler
    // below. Either is the console's end, not the library's.
    DWORD status = 0;
    int status_known = GetExitCodeThread(watch.thread, &status);
    if (status_known && status == (DWORD)STATUS_CONTROL_C_EXIT)
        return;
    GuardResult call;
    LONG serial = watch.serial;
    if (serial & 1) {
        call = hCallSoFar();
    } else {
        memset(&call, 0, sizeof call);
        call.lost = 1;
    }
    call.in_call = serial & 1;
    call.by_thread = 1;
    call.ended = kGuardEndedProcess;
    call.status_known = status_known;
    call.status = status;
    hHandOver(call);
}

// The console's thread for a control event (Ctrl+C) that no handler took:
// the system ends the process from it. This handler, registered first, is
// called last, after the library's and the program's: a thread that gets
// here ends the process for the console, not for the library (a handler of
// the library that ends the process itself never gets here).
static BOOL WINAPI hConsoleThread(DWORD type)
{
    (void)type;
    watch.console_thread = GetCurrentThreadId();
    return FALSE;
}

static void hEnds(void)
{
    if (GetCurrentThreadId() == watch.main_id)
        hMainEnds();
    else
        hThreadEnds();
}

static void WINAPI hFlsCallback(void *value)
{
    (void)value;
    hEnds();
}

void GuardProcessDetach(void)
{
    hEnds();
}

void GuardThreadAttach(void)
{
    if (watch.slot)
        FlsSetValue(watch.slot - 1, &watch);
}

// ---------------------------------------------------------------------------
// The watchdog.

// Stops the main thread while the call `serial` runs: suspended, and its
// context read, which waits until it is. 0: the call came back meanwhile,
// or another notification has it; the thread goes on then.
static int hStopMain(LONG serial, CONTEXT *context)
{
    SuspendThread(watch.main);
    context->ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(watch.main, context))
        context->CONTEXT_IP = 0;
    if (watch.serial == serial && !watch.handed)
        return 1;
    ResumeThread(watch.main);
    return 0;
}

// x86-64: Wine's unwinding, as it looks for an epilogue at the interrupted
// instruction, follows jumps within the procedure, and never ends on a jump
// to itself (a `for (;;);`). The stub names the byte after such a jump
// instead: a place in the same body, which unwinds the same.
static const void *hUnwindPlace(const void *at)
{
#ifdef _WIN64
    BYTE code[2];   // jmp with an offset of -2, as compilers write it
    if (PeMemoryRead(at, code, sizeof code) && code[0] == 0xEB && code[1] == 0xFE)
        return (const char *)at + 1;
#endif
    return at;
}

int hGuardInProgram(const void *address)
{
    return PeImageAt(address) == GetModuleHandleA(NULL);
}

// The call `serial` is over its time. A loader step holds the loader's lock:
// it is given up at once. A procedure is interrupted where it is, unless it
// is in the program's own code (the guard at the call's start or end, or its
// handler), which must not be; it is given up when it is not back
// kGuardComeBack seconds after that, or after it was first looked at.
static void hOverTime(LONG serial)
{
    DWORD since = GetTickCount();
    for (;;) {
        CONTEXT context;
        if (!hStopMain(serial, &context))
            return;
        const void *at = (const void *)context.CONTEXT_IP;
        if (watch.kind == kGuardLoaderStep || GetTickCount() - since >= kGuardComeBack * kSecond) {
            GuardResult call = hCallSoFar();
            call.timed_out = 1;
            // The main thread stays stopped: a read that it is blocked in
            // (the console input, a pipe) would take what comes for the wait.
            CancelSynchronousIo(watch.main);
            hHandOver(call);
            ResumeThread(watch.main);
            return;
        }
        if (!watch.interrupted && at && !hGuardInProgram(at)) {
            watch.interrupted_at = at;
            // An exception that came again and again up to now is what it
            // was doing; one long past is not.
            const GuardRepeat &seen = watch.result->seen;
            if (seen.count >= 2 && GetTickCount() - seen.tick <= kGuardComeBack * kSecond)
                watch.result->repeating = seen;
            guard_interrupted_at = hUnwindPlace(at);
            context.CONTEXT_IP = (ULONG_PTR)hGuardInterrupted;
            if (SetThreadContext(watch.main, &context)) {
                watch.interrupted = 1;
                since = GetTickCount();
            }
        }
        ResumeThread(watch.main);
        Sleep(kLookAgain);
    }
}

// The main thread has gone without a notification (TerminateThread): during
// a call, the call ended it.
static void hMainGone(void)
{
    if (!(watch.serial & 1))
        return;
    GuardResult call = hCallSoFar();
    call.ended = kGuardEndedThread;
    call.status_known = GetExitCodeThread(watch.main, &call.status);
    hHandOver(call);
}

// Asleep while no call runs; awake, it waits until the time of the call in
// progress is up. A call that starts while it is awake costs no system call.
static DWORD WINAPI hWatchdog(void *unused)
{
    (void)unused;
    // Made here, so that the main thread does not wait for them.
    watch.main = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                THREAD_QUERY_INFORMATION | THREAD_TERMINATE | SYNCHRONIZE,
                            FALSE, watch.main_id);
    watch.armed = CreateEventA(NULL, FALSE, FALSE, NULL);
    InterlockedExchange(&watch.ready, watch.main && watch.armed ? 1 : -1);
    if (watch.running)
        SetEvent(watch.running);
    if (watch.ready < 0)
        return 0;
    HANDLE objects[2] = {watch.armed, watch.main};
    while (!watch.handed) {
        LONG serial = watch.serial;
        DWORD wait = INFINITE;
        if (serial & 1) {
            DWORD elapsed = GetTickCount() - watch.started;
            DWORD limit = (watch.kind == kGuardLoaderStep ? kGuardLoaderLimit : kGuardTimeLimit) *
                          kSecond;
            if (elapsed >= limit) {
                hOverTime(serial);
                continue;
            }
            // At most a procedure's limit at a time: a call that starts
            // while the watchdog waits out a loader step's longer limit
            // does not wake it, and is looked at when the wait ends.
            wait = limit - elapsed;
            if (wait > kGuardTimeLimit * kSecond)
                wait = kGuardTimeLimit * kSecond;
        } else {
            InterlockedExchange(&watch.sleeping, 1);
            // A call that started meanwhile: the watchdog stays awake (or the
            // call's start has woken it already, and the wait ends at once).
            if ((watch.serial & 1) && InterlockedExchange(&watch.sleeping, 0))
                continue;
        }
        if (WaitForMultipleObjects(2, objects, FALSE, wait) == WAIT_OBJECT_0 + 1) {
            hMainGone();
            break;
        }
    }
    return 0;
}

void GuardWatchDone(void)
{
    if (watch.thread && !watch.sleeping)
        SetEvent(watch.armed);
}

void GuardWatchStart(void)
{
    if (watch.main_id)
        return;
    watch.main_id = GetCurrentThreadId();
    watch.running = CreateEventA(NULL, TRUE, FALSE, NULL);
    watch.thread = CreateThread(NULL, 0, hWatchdog, NULL, 0, NULL);
}

void GuardWatch(void (*lost)(const GuardResult &call))
{
    GuardWatchStart();
    watch.lost = lost;
    // The callback is called only for a slot that holds a value.
    DWORD slot = FlsAlloc(hFlsCallback);
    if (slot != FLS_OUT_OF_INDEXES && FlsSetValue(slot, &watch))
        watch.slot = slot + 1;
    SetConsoleCtrlHandler(hConsoleThread, TRUE);
    // Running before the first call: a thread started while the loader's
    // lock is held waits for it before its first instruction, and a loader
    // step that does not come back holds it for good. Started early, it
    // mostly runs by now.
    // Woken by its start, or by its end if it could not run (without the
    // event, it is looked at every millisecond).
    HANDLE objects[2] = {watch.thread, watch.running};
    while (watch.thread && watch.ready <= 0) {
        DWORD woken = WaitForMultipleObjects(watch.running ? 2 : 1, objects, FALSE,
                                             watch.running ? INFINITE : 1);
        if (watch.ready < 0 || woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            watch.thread = NULL;   // it could not run
    }
}
