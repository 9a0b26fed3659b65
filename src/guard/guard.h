// Calls a procedure without parameters (getB, or one step of the loader) so
// that a faulty one cannot take the program down. The procedure runs on a
// stack of the guard's own, under an exception frame of the guard's own: an
// exception that nothing in the library handles, an abort() through the
// shared C runtime or a stack overflow ends that call, the library's
// termination handlers run, and the caller goes on with its stack pointer,
// its registers, a clear direction flag and its floating-point control. What
// the procedure did not keep of what a procedure must keep is told too,
// and a heap that it damaged. Every call has a time limit, and a call that
// ends the process or the main thread is noticed (guard_watch.cpp).
#pragma once
#include <windows.h>

// The registers that a procedure must keep besides the stack pointer, in the
// order of kGuardKeptNames: on i386 EBX, ESI, EDI, EBP; on x86-64, by
// Microsoft's convention, RBX, RBP, RDI, RSI, R12-R15, then XMM6-XMM15.
#ifdef _WIN64
enum { kGuardKeptGeneral = 8, kGuardKeptVector = 10 };
#else
enum { kGuardKeptGeneral = 4, kGuardKeptVector = 0 };
#endif
enum { kGuardKept = kGuardKeptGeneral + kGuardKeptVector };
extern const char kGuardKeptNames[kGuardKept][6];

// Their values at one moment.
struct GuardKept {
    ULONG_PTR general[kGuardKeptGeneral];
#ifdef _WIN64
    DWORD64 vector[kGuardKeptVector][2];   // the low quadword, then the high one
#endif
};

// An exception seen in a call, and how many times in a row it came again:
// the same code at the same place, as when a handler of the library
// continues a fault without mending its cause.
struct GuardRepeat {
    DWORD code;
    const void *address;
    DWORD information_count;   // at most two parameters are kept
    ULONG_PTR information[2];
    unsigned long count;       // times seen in a row; 0: none
    DWORD tick;                // when it was last seen (GetTickCount)
};

// The floating-point state that a procedure must keep: the x87 control word,
// MXCSR's control bits (rounding, flush-to-zero, denormals-are-zero, the
// exception masks; its status flags need not be kept), and on i386 an empty
// x87 register stack.
struct GuardFloat {
    WORD x87_control;
    DWORD mxcsr;               // its control bits alone; 0 without SSE
    int x87_used;              // registers of the x87 stack in use
};
enum { kGuardX87Control = 1, kGuardMxcsr = 2 };

struct GuardResult {
    int value;                 // what the procedure returned; 0 after an exception
    long stack_bytes;          // bytes it took off the stack (negative: left on it)
    int raised;                // an exception ended the call
    int aborted;               // the procedure called abort(); raised is 0 then
    DWORD code;                // the exception's code, as the record gives it; a
                               // stack overflow is always 0xC00000FD
    DWORD flags;               // its flags (EXCEPTION_NONCONTINUABLE)
    const void *address;       // where it happened: for a RaiseException, the
                               // place in the caller; otherwise the record's address
    const void *record_address;   // the record's own ExceptionAddress
    DWORD information_count;
    ULONG_PTR information[EXCEPTION_MAXIMUM_PARAMETERS];
    unsigned kept_changed;     // a bit per register of kGuardKeptNames that the
                               // procedure returned changed (the caller got its
                               // own back); 0 after an exception, which is not a return
    GuardKept kept[2];         // their values at the call and at the return
    unsigned long milliseconds;   // how long it took, when it came back
    int direction_set;         // it returned with the direction flag set (cleared for the caller)
    unsigned float_changed;    // kGuardX87Control, kGuardMxcsr: the floating-point
                               // control that it returned changed (put back for the caller)
    GuardFloat float_state[2]; // the floating-point state at the call and at the return
    int x87_left;              // i386: the values it left on the x87 register stack (emptied)
    HANDLE damaged_heap;       // a heap of the process found broken after the call
                               // (GuardDamagedHeap); null: none
    int timed_out;             // it had not returned within its time limit
    const void *interrupted_at;   // where the watchdog interrupted it; null: not interrupted
    GuardRepeat seen;          // the last exception seen in a procedure's call
    GuardRepeat repeating;     // the one that kept coming until the interruption;
                               // count 0: none
    int ended;                 // kGuardEndedProcess, kGuardEndedThread: it ended them
    int status_known;          // the exit status that it ended them with is known:
    DWORD status;
    int lost;                  // it never came back: the rest is up to GuardWatch's `lost`
    int by_thread;             // with `ended`: another thread of the process ended it
    int in_call;               // with `by_thread`: a call was in progress then
    int seen_in;               // the remembered instance (GuardRemember) whose range held
                               // `address` when the exception was seen, plus 1; 0: none
    int seen_released;         // that instance was released then
};

// Whether a procedure did not keep what a procedure must keep: what it
// returned changed, or a heap that it damaged.
inline int GuardNotKept(const GuardResult &call)
{
    return call.stack_bytes || call.kept_changed || call.direction_set || call.float_changed ||
           call.x87_left || call.damaged_heap;
}

// The time limit of a procedure's call; that of a loader step, which is
// never interrupted and may wait for the system (Wine starts its desktop
// for a DllMain that makes a window, some 10 s without a display); and how
// long after its interruption a procedure may take to come back.
enum { kGuardTimeLimit = 10, kGuardLoaderLimit = 60, kGuardComeBack = 1 };   // seconds

enum { kGuardEndedProcess = 1, kGuardEndedThread };

// A procedure of the library is interrupted when it has not returned within
// its time limit. A step of the system loader holds the loader's lock and
// is never interrupted, only given up after its own limit; and its stack overflow is taken at once, before any
// handler of the loader or of the library sees it, and ends the call as an
// exception that nothing handled.
enum GuardKind { kGuardProcedure, kGuardLoaderStep };

// Starts the watch over the calls that follow, on the thread that makes
// them (the main thread): a watchdog thread, running before the first call,
// and the notifications of the process's and the thread's end. A call that
// will not come back (it ended the process or the main thread, it is a
// loader step over its time, or a procedure that is not back kGuardComeBack
// after its interruption) is handed to `lost`, once, from where that was
// noticed: the exiting main thread, or the watchdog with the main thread
// stopped. So is the process's end by another thread (`by_thread`), during
// a call or between calls (`in_call` 0), from that thread, with the main
// thread gone. `lost` finishes the program and does not return.
void GuardWatch(void (*lost)(const GuardResult &call));

// Starts the watchdog thread ahead of GuardWatch, on the main thread, as
// early as the process allows (the executable's TLS callback at process
// attach): started while the loader's lock is held, it runs once the
// process's start releases it, so that GuardWatch seldom waits for it.
void GuardWatchStart(void);

// The last call is over: the watchdog goes to sleep now, not when that
// call's time would have been up, so that it does not wake while the
// program waits for a key.
void GuardWatchDone(void);

// The executable's TLS callback calls this at a thread's attach: the
// thread's end is noticed too, so that one of the library's threads that
// ends the process is.
void GuardThreadAttach(void);

// The executable's TLS callback calls this at the process's detach: Windows
// calls it there when a library ends the process (Wine does not).
void GuardProcessDetach(void);

// The library's instances, remembered while the check runs so that a place
// in one is named also once it is released: where each was mapped, and the
// route that loaded it, with the library's name.
struct GuardInstance {
    const char *base;
    SIZE_T size;
    const char *route, *library;
};
void GuardRemember(HMODULE module, const char *route, const char *library);
// The newest remembered instance whose range holds `address`, plus 1 (0:
// none), and whether it is released now: its range no longer holds that
// image. Asks no loader, so that any thread may ask at any time.
int GuardInstanceAt(const void *address, int *released);
const GuardInstance &GuardInstanceOf(int seen_in);

// The witness of what the library does where the check does not call it:
// an exception that nothing handles on a thread other than the main one's
// guarded calls (a thread of the library, or the main thread at the
// process's exit, in a callback that a released library left behind) is
// handed to `raised`, one at a time, under the witness's lock. A thread of
// the library is ended then, with the exception's code; the main thread
// cannot go on, and the process ends with the status that `raised` returns.
// An unhandled-exception filter that the library sets is set aside: the
// witness puts its own back whenever an exception is dispatched.
void GuardWitness(UINT (*raised)(const GuardResult &exception, int main_thread));
// Holds the witness's lock (1) or lets it go (0): `raised` is not called
// meanwhile.
void GuardWitnessHold(int on);

// An exception as a guarded call would report it (`raised`, the code, the
// place, for a RaiseException the place in its caller, the parameters), for
// a vectored handler that watches exceptions without handling them.
void GuardDescribe(const EXCEPTION_POINTERS *exception, GuardResult *result);
// The same on any thread, outside the guarded calls: the caller of a raise
// is looked for on the stack of the thread it is dispatched on. Either
// notes the remembered instance that the place lies in (GuardInstanceAt).
void GuardDescribeThread(const EXCEPTION_POINTERS *exception, GuardResult *result);

// The frame-based handler that the system calls first for an exception
// raised with `context` on this thread, as far as the frames show it: the
// first record of the TEB's exception list above the raise (fs:[0] on i386;
// Wine's own handlers on x86-64), or on x86-64 a frame nearer the raise
// whose unwind data names a handler. On x86-64 also the starts of the
// procedures whose frames the walk went through, innermost first (none for
// a leaf). Nothing found when the walk leaves the stack.
enum { kGuardDispatchFrames = 32 };
struct GuardDispatch {
    const void *handler;       // null: none found
    const void *frame;         // its record (i386) or establisher frame (x86-64)
    const void *procedures[kGuardDispatchFrames];
    int count;
};
void GuardFirstHandler(const CONTEXT *context, GuardDispatch *dispatch);

// Calls `procedure` once, guarded, and says how it went. After a procedure
// of the library the heaps of the process are validated.
GuardResult GuardCall(int (*procedure)(void), GuardKind kind = kGuardProcedure);

// Validates every heap of the process (HeapValidate, under the guard) and
// returns the first that is broken, or null.
HANDLE GuardDamagedHeap(void);
