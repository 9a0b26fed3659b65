// The guarded call: the handler that takes what the library leaves
// unhandled, the place of a raise in its caller, a loader call's stack
// overflow, abort() turned into an exception, and what a procedure must keep
// compared: the registers, the direction flag, the floating-point state.
// The private stack is guard_stack.cpp's; the thunks that switch stacks and
// frames are guard_thunk_i386.S and guard_thunk_x86_64.S.
#include "guard/guard.h"

#include <signal.h>
#include <stddef.h>
#include <string.h>

#include "guard/guard_frame.h"
#include "guard/guard_watch.h"
#include "pe/pe_memory.h"
#include "sys/sys_dylib.h"

// The thunks address the frame by these offsets.
static_assert(offsetof(GuardFrame, stack) == GUARD_FRAME_STACK, "thunk offsets");
static_assert(offsetof(GuardFrame, stack_bytes) == GUARD_FRAME_STACK_BYTES, "thunk offsets");
static_assert(offsetof(GuardFrame, stack_top) == GUARD_FRAME_STACK_TOP, "thunk offsets");
static_assert(offsetof(GuardFrame, stack_base) == GUARD_FRAME_STACK_BASE, "thunk offsets");
static_assert(offsetof(GuardFrame, stack_limit) == GUARD_FRAME_STACK_LIMIT, "thunk offsets");
static_assert(offsetof(GuardFrame, deallocation) == GUARD_FRAME_DEALLOCATION, "thunk offsets");
static_assert(offsetof(GuardFrame, final_handler) == GUARD_FRAME_FINAL_HANDLER, "thunk offsets");
static_assert(offsetof(GuardFrame, caller_stack) == GUARD_FRAME_CALLER_STACK, "thunk offsets");
static_assert(offsetof(GuardFrame, saved_base) == GUARD_FRAME_SAVED_BASE, "thunk offsets");
static_assert(offsetof(GuardFrame, saved_limit) == GUARD_FRAME_SAVED_LIMIT, "thunk offsets");
static_assert(offsetof(GuardFrame, saved_deallocation) == GUARD_FRAME_SAVED_DEALLOCATION,
              "thunk offsets");
static_assert(offsetof(GuardFrame, saved_chain) == GUARD_FRAME_SAVED_CHAIN, "thunk offsets");
static_assert(offsetof(GuardFrame, kept) == GUARD_FRAME_KEPT, "thunk offsets");
static_assert(offsetof(GuardFrame, flags) == GUARD_FRAME_FLAGS, "thunk offsets");
static_assert(offsetof(GuardKept, general[1]) == GUARD_KEPT_GENERAL(1), "thunk offsets");
#ifdef _WIN64
static_assert(offsetof(GuardKept, vector) == GUARD_KEPT_XMM(6), "thunk offsets");
static_assert(offsetof(GuardKept, vector[9]) == GUARD_KEPT_XMM(15), "thunk offsets");
#endif
static_assert(sizeof(GuardKept) == GUARD_KEPT_SIZE, "thunk offsets");
static_assert(offsetof(NT_TIB, ExceptionList) == TEB_EXCEPTION_LIST, "TEB offsets");
static_assert(offsetof(NT_TIB, StackBase) == TEB_STACK_BASE, "TEB offsets");
static_assert(offsetof(NT_TIB, StackLimit) == TEB_STACK_LIMIT, "TEB offsets");
// A stdcall getB that the layer finds may take its parameters' bytes off the
// stack and write where it believes them to be: the room above it holds them.
static_assert(GUARD_PARAMETER_ROOM >= kDylibMostParameterBytes + 4, "room for getB@N");

const char kGuardKeptNames[kGuardKept][6] = {
#ifdef _WIN64
    "RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15",
    "XMM6", "XMM7", "XMM8", "XMM9", "XMM10", "XMM11", "XMM12", "XMM13", "XMM14", "XMM15",
#else
    "EBX", "ESI", "EDI", "EBP",
#endif
};

GuardFrame *guard_frame_now;

// The code the guard's SIGABRT handler raises: an abort() inside getB
// becomes an exception that the guard's own frame catches and unwinds from.
// Bit 29 marks it as an application's own code.
static const DWORD kAbortCode = 0xE0444C43;

#ifdef _WIN64
#define CONTEXT_SP Rsp
#define CONTEXT_IP Rip
#else
#define CONTEXT_SP Esp
#define CONTEXT_IP Eip
#endif

// The system's own modules. An exception whose address lies in one that
// holds RaiseException was raised by a call, and the place to tell is the
// call: the first return address outside all of them. A fault elsewhere in
// them (the loader in ntdll reading a damaged library) is told where it is.
static const struct {
    const char *name;
    int raises;                // holds RaiseException
} system_modules[] = {
    {"kernelbase.dll", 1},
    {"kernel32.dll",   1},
    {"ntdll.dll",      0},
};

extern "C" void hGuardUnwind(void *registration, EXCEPTION_RECORD *record)
    __asm__("dllcheck_guard_unwind");
extern "C" void hGuardRecover(void) __asm__("dllcheck_guard_recover");
// Where a vectored handler of the guard's ends the call without an unwind:
// the thunk's way out, which takes its frame from guard_frame_now and
// nothing from the guard's stack.
extern "C" char hGuardResume[] __asm__("dllcheck_guard_resume");

// Sends the thread in `context` there, with the caller's stack pointer,
// which the thunk puts back from the frame anyway.
static void hResume(const GuardFrame *frame, CONTEXT *context)
{
    context->CONTEXT_IP = (ULONG_PTR)hGuardResume;
    context->CONTEXT_SP = (ULONG_PTR)frame->caller_stack;
}

static int hInSystemModule(const void *address, int raising)
{
    HMODULE module = PeModuleAt(address);
    if (!module)
        return 0;
    for (const auto &system : system_modules)
        if ((system.raises || !raising) && module == GetModuleHandleA(system.name))
            return 1;
    return 0;
}

// The stack that a raise's caller is looked for on.
struct hStack {
    const char *low, *high;
};

static int hOnGuardStack(const hStack *frame, ULONG_PTR address, SIZE_T bytes)
{
    return address >= (ULONG_PTR)frame->low && address + bytes <= (ULONG_PTR)frame->high;
}

// Where the code that called RaiseException is: the first return address
// outside the system's modules, found from the context of the raise before
// the stack is used again (the frame pointer chain on i386, a virtual
// unwind on x86-64). Null if the walk leaves the stack or finds nothing.
static const void *hRaiseCaller(const hStack *frame, const CONTEXT *context)
{
    enum { kFrames = 8 };
#if defined(__i386__)
    ULONG_PTR ebp = context->Ebp;
    for (int i = 0; i < kFrames; i++) {
        if ((ebp & 3) || !hOnGuardStack(frame, ebp, 2 * sizeof(void *)))
            return NULL;
        const void *const *link = (const void *const *)ebp;
        if (!hInSystemModule(link[1], 0))
            return link[1];
        ebp = (ULONG_PTR)link[0];
    }
#else
    CONTEXT walk = *context;
    for (int i = 0; i < kFrames; i++) {
        if (!hInSystemModule((const void *)walk.Rip, 0))
            return (const void *)walk.Rip;
        DWORD64 image = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(walk.Rip, &image, NULL);
        if (entry) {
            void *data = NULL;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, walk.Rip, entry, &walk, &data, &establisher, NULL);
        } else {
            if (!hOnGuardStack(frame, walk.Rsp, sizeof(DWORD64)))
                return NULL;
            walk.Rip = *(const DWORD64 *)walk.Rsp;   // a leaf function: the return address is on top
            walk.Rsp += 8;
        }
        if (!hOnGuardStack(frame, walk.Rsp, 0))
            return NULL;
    }
#endif
    return NULL;
}

// An overflow of the private stack meets its guard page, which the system
// reports as a guard page violation (it is not the thread's own stack's):
// the stack overflow it is.
static int hOverflowed(const GuardFrame *frame, const EXCEPTION_RECORD *record)
{
    return record->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION && record->NumberParameters >= 2 &&
           frame->guard_low && record->ExceptionInformation[1] >= (ULONG_PTR)frame->guard_low &&
           record->ExceptionInformation[1] < (ULONG_PTR)frame->guard_high;
}

// The guarded call's stack (the private one, or the caller's).
static hStack hFrameStack(const GuardFrame *frame)
{
    return {frame->stack_low ? frame->stack_low : (const char *)frame->saved_limit,
            frame->stack_low ? (const char *)frame->stack_top : (const char *)frame->saved_base};
}

// The exception as a result tells it. The caller of a raise is looked for
// on `stack`; none: the record's own place.
static void hDescribe(GuardFrame *frame, const EXCEPTION_RECORD *record, const CONTEXT *context,
                      GuardResult *result, const hStack *stack)
{
    if (record->ExceptionCode == kAbortCode) {
        result->aborted = 1;
        return;
    }
    if (record->ExceptionCode == GUARD_INTERRUPT_CODE)
        return;   // the watch tells where it was interrupted
    result->raised = 1;
    // Outside a guarded call (frame null) the private stack's overflow does
    // not apply.
    result->code = frame && hOverflowed(frame, record) ? EXCEPTION_STACK_OVERFLOW
                                                        : record->ExceptionCode;
    result->flags = record->ExceptionFlags;
    result->record_address = record->ExceptionAddress;
    result->address = record->ExceptionAddress;
    if (stack && hInSystemModule(record->ExceptionAddress, 1)) {
        const void *caller = hRaiseCaller(stack, context);
        if (caller)
            result->address = caller;
    }
    result->seen_in = GuardInstanceAt(result->address, &result->seen_released);
    result->information_count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                                    ? record->NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
    for (DWORD i = 0; i < result->information_count; i++)
        result->information[i] = record->ExceptionInformation[i];
}

static void hRecord(GuardFrame *frame, const EXCEPTION_RECORD *record, const CONTEXT *context)
{
    hStack stack = hFrameStack(frame);
    hDescribe(frame, record, context, frame->result, &stack);
}

void GuardDescribe(const EXCEPTION_POINTERS *exception, GuardResult *result)
{
    memset(result, 0, sizeof *result);
    GuardFrame *frame = guard_frame_now;
    hStack stack = frame ? hFrameStack(frame) : hStack{};
    hDescribe(frame, exception->ExceptionRecord, exception->ContextRecord, result,
              frame ? &stack : NULL);
}

void GuardDescribeThread(const EXCEPTION_POINTERS *exception, GuardResult *result)
{
    memset(result, 0, sizeof *result);
    hStack stack = {(const char *)GuardTebField(TEB_STACK_LIMIT),
                    (const char *)GuardTebField(TEB_STACK_BASE)};
    hDescribe(NULL, exception->ExceptionRecord, exception->ContextRecord, result, &stack);
}

// The thread's stack as the TEB gives it: during a guarded call, the
// private stack, which the thunk puts there.
static int hOnThreadStack(ULONG_PTR address, SIZE_T bytes)
{
    return address >= (ULONG_PTR)GuardTebField(TEB_STACK_LIMIT) &&
           address + bytes <= (ULONG_PTR)GuardTebField(TEB_STACK_BASE);
}

void GuardFirstHandler(const CONTEXT *context, GuardDispatch *dispatch)
{
    memset(dispatch, 0, sizeof *dispatch);
#if defined(__i386__)
    ULONG_PTR raised_at = context->Esp;
#else
    ULONG_PTR raised_at = context->Rsp;
#endif
    // The records in the TEB's exception list that lie above the stack
    // pointer of the raise (those below it are the dispatcher's own). On
    // x86-64 Wine keeps its own handlers there too, the loader's among them,
    // and calls each one when the walk over the frames passes it.
    struct Record {
        const Record *next;
        const void *handler;
    };
    // The records are read only where the pages may be read: the list may
    // lead anywhere after a library damaged it.
    const Record *at = (const Record *)GuardTebField(TEB_EXCEPTION_LIST);
    Record record;
    for (int i = 0; i < 64 && hOnThreadStack((ULONG_PTR)at, sizeof record) &&
                    PeMemoryRead(at, &record, sizeof record);
         i++) {
        if ((ULONG_PTR)at > raised_at) {
            dispatch->handler = record.handler;
            dispatch->frame = at;
            break;
        }
        at = record.next;
    }
#if !defined(__i386__)
    CONTEXT walk = *context;
    for (int i = 0; i < kGuardDispatchFrames && hOnThreadStack(walk.Rsp, 0); i++) {
        if (dispatch->handler && walk.Rsp > (ULONG_PTR)dispatch->frame)
            return;   // the walk passed the record: its handler comes first
        DWORD64 image = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(walk.Rip, &image, NULL);
        if (!entry) {
            // A leaf procedure: the return address is on top.
            if (!hOnThreadStack(walk.Rsp, sizeof(DWORD64)) ||
                !PeMemoryRead((const void *)walk.Rsp, &walk.Rip, sizeof walk.Rip))
                return;
            walk.Rsp += 8;
            continue;
        }
        dispatch->procedures[dispatch->count++] = (const void *)(image + entry->BeginAddress);
        void *data = NULL;
        DWORD64 establisher = 0;
        PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, image, walk.Rip, entry,
                                                      &walk, &data, &establisher, NULL);
        if (handler && (!dispatch->handler || establisher < (DWORD64)dispatch->frame)) {
            dispatch->handler = (const void *)handler;
            dispatch->frame = (const void *)establisher;
            return;
        }
    }
#endif
}

// The guard's frame handler: the outermost handler of getB. On the first
// pass it takes every exception, whatever its flags, and unwinds to the
// recovery entry; during an unwind it lets the unwind go on.
#if defined(__i386__)
struct GuardRegistration {
    void *next;
    void *handler;
    GuardFrame *frame;
};

extern "C" EXCEPTION_DISPOSITION __cdecl hGuardHandler(EXCEPTION_RECORD *record, void *registration,
                                                       CONTEXT *context, void *dispatcher)
    __asm__("dllcheck_guard_handler");

extern "C" EXCEPTION_DISPOSITION __cdecl hGuardHandler(EXCEPTION_RECORD *record, void *registration,
                                                       CONTEXT *context, void *dispatcher)
{
    (void)dispatcher;
    if (IS_UNWINDING(record->ExceptionFlags))
        return ExceptionContinueSearch;
    GuardFrame *frame = ((GuardRegistration *)registration)->frame;
    hRecord(frame, record, context);
    hGuardUnwind(registration, record);   // does not return
    return ExceptionContinueSearch;
}
#else
extern "C" EXCEPTION_DISPOSITION hGuardHandler(EXCEPTION_RECORD *record, void *establisher,
                                               CONTEXT *context, DISPATCHER_CONTEXT *dispatch)
    __asm__("dllcheck_guard_handler");

extern "C" EXCEPTION_DISPOSITION hGuardHandler(EXCEPTION_RECORD *record, void *establisher,
                                               CONTEXT *context, DISPATCHER_CONTEXT *dispatch)
{
    if (IS_UNWINDING(record->ExceptionFlags))
        return ExceptionContinueSearch;
    GuardFrame *frame = *(GuardFrame **)((char *)establisher + GUARD_INNER_FRAME_POINTER);
    hRecord(frame, record, context);
    RtlUnwindEx(establisher, (void *)hGuardRecover, record, NULL, dispatch->ContextRecord,
                dispatch->HistoryTable);
    return ExceptionContinueSearch;   // not reached
}
#endif

static void __cdecl hAbortSignal(int signal_number)
{
    (void)signal_number;
    RaiseException(kAbortCode, EXCEPTION_NONCONTINUABLE, 0, NULL);
}

// A loader call's stack overflow is taken here, before any handler of the
// loader's or of the library's sees it. Wine's loader takes an exception in
// DllMain as a failed load and then calls DllMain again for
// DLL_PROCESS_DETACH, on the same stack, whose guard page the overflow has
// used: a DllMain that overflows on both calls ends the process with no line
// told (seen under Wine 8, 32- and 64-bit). And after an overflow inside the
// loader its state is unknown, as after a fault of its own. Outside a loader
// call every exception goes on: getB's own handlers see its overflow first.
//
// Faults that nest inside the load (a damaged DllMain whose own exception
// handler faults again, each fault's dispatch calling it anew) exhaust the
// stack too, and the overflow can meet the guard page anywhere in that
// dispatch: in the library's handler, in the system's, or in this handler's
// own frame, for it sees each fault first. An overflow told in the last two
// is no place of a library's: the fault told then is the last one of the
// step that this handler saw before, the one whose dispatch used up the
// stack.
static struct {
    int kept;                  // of the loader step in progress
    EXCEPTION_RECORD record;
    CONTEXT context;
} loader_last;

// The system's dispatch, or this program's handler in it.
static int hInDispatch(const void *address)
{
    return hGuardInProgram(address) || hInSystemModule(address, 0);
}

static LONG CALLBACK hLoaderOverflow(EXCEPTION_POINTERS *exception)
{
    GuardFrame *frame = guard_frame_now;
    EXCEPTION_RECORD *record = exception->ExceptionRecord;
    if (!frame || !frame->loader)
        return EXCEPTION_CONTINUE_SEARCH;
    if (!hOverflowed(frame, record)) {
        // Of the step's own thread, on the guard's stack: not another thread's.
        hStack stack = hFrameStack(frame);
        if (hOnGuardStack(&stack, (ULONG_PTR)exception->ContextRecord->CONTEXT_SP, 0)) {
            loader_last.record = *record;
            loader_last.context = *exception->ContextRecord;
            loader_last.kept = 1;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    hRecord(frame, record, exception->ContextRecord);
    if (loader_last.kept) {
        // After an earlier exception of the step, the handlers that saw it
        // (and may have faulted again) lie on the way of an unwind, which
        // would call them once more: on i386 that ran off the stack's end.
        // The call ends at the thunk's resumption instead, without an
        // unwind; the loader stops after this fault in any case.
        if (hInDispatch(frame->result->address))
            hRecord(frame, &loader_last.record, &loader_last.context);
        hResume(frame, exception->ContextRecord);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
#if defined(__i386__)
    // The guard's record lies just above the room for parameters.
    hGuardUnwind((char *)frame->stack + GUARD_PARAMETER_ROOM, record);
#else
    // The inner frame's stack pointer is its establisher frame.
    RtlUnwindEx(frame->stack, (void *)hGuardRecover, record, NULL, exception->ContextRecord, NULL);
#endif
    return EXCEPTION_CONTINUE_SEARCH;   // not reached
}

// Every exception of a procedure's call, counted as it comes when it is the
// one before again: a handler of the library that continues a fault as it
// is makes it come for ever, and the watchdog then names it (guard_watch.cpp).
// Added in front for each call, so that it comes before the handlers that
// the library registered earlier (in DllMain); one that the library adds in
// front during the call comes before it. It allocates nothing, and lets
// every exception go on.
static DWORD counting_thread;

static LONG CALLBACK hCountRepeats(EXCEPTION_POINTERS *exception)
{
    GuardFrame *frame = guard_frame_now;
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    if (!frame || frame->loader || GetCurrentThreadId() != counting_thread ||
        record->ExceptionCode == GUARD_INTERRUPT_CODE || record->ExceptionCode == kAbortCode)
        return EXCEPTION_CONTINUE_SEARCH;
    GuardRepeat &seen = frame->result->seen;
    if (seen.count && seen.code == record->ExceptionCode &&
        seen.address == record->ExceptionAddress) {
        seen.count++;
    } else {
        seen.code = record->ExceptionCode;
        seen.address = record->ExceptionAddress;
        seen.information_count = record->NumberParameters < 2 ? record->NumberParameters : 2;
        for (DWORD i = 0; i < seen.information_count; i++)
            seen.information[i] = record->ExceptionInformation[i];
        seen.count = 1;
    }
    seen.tick = GetTickCount();
    return EXCEPTION_CONTINUE_SEARCH;
}

#ifdef _WIN64
// x86-64: the system finds the guard's handler only by walking back from the
// exception through every frame of getB, by their unwind data, to the inner
// frame of the thunk. A getB that overran its own stack, over its return
// address (also where the stack protector's check then ends it), breaks
// that walk: a frame returns to an address in no module, which the system
// cannot walk on from, or the stack pointer leaves the stack. The exception
// then goes unhandled, and the process ends. This handler sees every
// exception first, and walks back as the system will: where the walk
// reaches the inner frame, or a frame with a handler of the library's own
// first, the system's dispatch goes on; where it breaks, the call ends here,
// at the thunk's resumption, which takes nothing from the private stack.
extern "C" char hGuardReturned[] __asm__("dllcheck_guard_returned");

// Whether the system's walk from `context` reaches the guard's inner frame
// or a handler before it.
static int hWalkReachesHandler(const GuardFrame *frame, const CONTEXT *context)
{
    hStack stack = hFrameStack(frame);
    CONTEXT walk = *context;
    for (;;) {
        if (walk.Rip == (DWORD64)hGuardReturned && walk.Rsp == (DWORD64)frame->stack)
            return 1;
        DWORD64 before = walk.Rsp, image = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(walk.Rip, &image, NULL);
        if (entry) {
            void *data = NULL;
            DWORD64 establisher = 0;
            if (RtlVirtualUnwind(UNW_FLAG_EHANDLER, image, walk.Rip, entry, &walk, &data,
                                 &establisher, NULL))
                return 1;
        } else {
            // A procedure without unwind data: the system takes the return
            // address from the top of the stack, as of a leaf; outside any
            // module it has no way on.
            if (!PeModuleAt((const void *)walk.Rip) ||
                !hOnGuardStack(&stack, walk.Rsp, sizeof(DWORD64)))
                return 0;
            walk.Rip = *(const DWORD64 *)walk.Rsp;
            walk.Rsp += sizeof(DWORD64);
        }
        if (walk.Rsp <= before || !hOnGuardStack(&stack, walk.Rsp, 0))
            return 0;
    }
}

static LONG CALLBACK hOutOfReach(EXCEPTION_POINTERS *exception)
{
    GuardFrame *frame = guard_frame_now;
    CONTEXT *context = exception->ContextRecord;
    // getB's own, on the private stack: not the loader's, nor another thread's.
    if (!frame || frame->loader)
        return EXCEPTION_CONTINUE_SEARCH;
    hStack stack = hFrameStack(frame);
    if (!hOnGuardStack(&stack, context->Rsp, 0) || hWalkReachesHandler(frame, context))
        return EXCEPTION_CONTINUE_SEARCH;
    hRecord(frame, exception->ExceptionRecord, context);
    hResume(frame, context);
    return EXCEPTION_CONTINUE_EXECUTION;
}
#endif

// The registers that a procedure which returned left changed, a bit each.
static unsigned hKeptChanged(const GuardKept &before, const GuardKept &after)
{
    unsigned changed = 0;
    for (int i = 0; i < kGuardKeptGeneral; i++)
        changed |= (unsigned)(before.general[i] != after.general[i]) << i;
#ifdef _WIN64
    for (int i = 0; i < kGuardKeptVector; i++)
        changed |= (unsigned)(before.vector[i][0] != after.vector[i][0] ||
                              before.vector[i][1] != after.vector[i][1])
                   << (kGuardKeptGeneral + i);
#endif
    return changed;
}

// The direction flag of the flags register.
static const ULONG_PTR kDirectionFlag = 0x400;

// MXCSR's status flags (exceptions seen), which a procedure need not keep.
static const DWORD kMxcsrStatus = 0x3F;

// MXCSR exists with SSE, which every x86-64 processor has; on i386 the
// system says whether it is there and enabled (stmxcsr faults otherwise).
static int hHasMxcsr(void)
{
#ifdef _WIN64
    return 1;
#else
    static int known, has;
    if (!known) {
        has = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE);
        known = 1;
    }
    return has;
#endif
}

// The floating-point state now. Only instructions that wait for no pending
// x87 exception: a procedure may leave one pending under an unmasked word.
// fnstenv masks every x87 exception after it stores the environment: with
// `reload` the control word is loaded again (the caller's, before a call);
// after a call hKeepFloat loads the caller's.
static void hTakeFloat(GuardFloat *state, int reload)
{
    __asm__ volatile("fnstcw %0" : "=m"(state->x87_control) : : "memory");
    state->mxcsr = 0;
    if (hHasMxcsr()) {
        DWORD mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr) : : "memory");
        state->mxcsr = mxcsr & ~kMxcsrStatus;
    }
    state->x87_used = 0;
#ifndef _WIN64
    // The tag word says which registers of the x87 stack are in use (not 3,
    // empty).
    struct {
        WORD control, unused0, status, unused1, tags, unused2;
        DWORD pointers[4];
    } environment;
    __asm__ volatile("fnstenv %0" : "=m"(environment) : : "memory");
    for (int i = 0; i < 8; i++)
        state->x87_used += (environment.tags >> (2 * i) & 3) != 3;
    if (reload)
        __asm__ volatile("fldcw %0" : : "m"(state->x87_control) : "memory");
#else
    (void)reload;
#endif
}

// Takes the floating-point state that the procedure leaves, and gives the
// caller its own back from `result.float_state[0]`: its x87 control word,
// MXCSR's control bits (the status flags stay as they are), and on i386 an
// x87 stack emptied of what it left there. The x87 status flags are not
// kept: they are cleared where the word is put back, so that an exception
// the procedure left pending under its unmasked word is not raised in the
// caller.
static void hKeepFloat(GuardResult *result)
{
    const GuardFloat &before = result->float_state[0];
    GuardFloat &after = result->float_state[1];
    hTakeFloat(&after, 0);
    result->float_changed = (after.x87_control != before.x87_control ? kGuardX87Control : 0) |
                            (after.mxcsr != before.mxcsr ? kGuardMxcsr : 0);
    result->x87_left = after.x87_used > before.x87_used ? after.x87_used - before.x87_used : 0;
    if (result->x87_left)
        __asm__ volatile("fninit" : : : "memory");   // every register empty
    if (result->float_changed & kGuardX87Control)
        __asm__ volatile("fnclex" : : : "memory");
    __asm__ volatile("fldcw %0" : : "m"(before.x87_control) : "memory");
    if (result->float_changed & kGuardMxcsr) {
        DWORD mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr) : : "memory");
        mxcsr = (mxcsr & kMxcsrStatus) | before.mxcsr;
        __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    }
}

GuardResult GuardCall(int (*procedure)(void), GuardKind kind)
{
    static void *overflow_handler;   // kept for the process, from the first loader call
    if (kind == kGuardLoaderStep && !overflow_handler)
        overflow_handler = AddVectoredExceptionHandler(1, hLoaderOverflow);
#ifdef _WIN64
    // Kept for the process from the first call of any kind (the first load),
    // not the first of getB: a getB that overruns a block of the process
    // heap would overrun a handler's entry made just before its call, and
    // the system reads the entries at every exception.
    static void *reach_handler;
    if (!reach_handler)
        reach_handler = AddVectoredExceptionHandler(1, hOutOfReach);
#endif
    GuardResult result;
    memset(&result, 0, sizeof result);
    GuardFrame frame;
    GuardFrameInit(&frame, &result);
    frame.loader = kind == kGuardLoaderStep;
    loader_last.kept = 0;
    // msvcrt puts a handler back to SIG_DFL before it calls it: set for every call.
    void (__cdecl *previous_abort)(int) = signal(SIGABRT, hAbortSignal);
    void *counting = NULL;
    if (kind == kGuardProcedure) {
        counting_thread = GetCurrentThreadId();
        counting = AddVectoredExceptionHandler(1, hCountRepeats);
    }
    GuardWatchArm(&result, kind);
    // The floating-point state right around the thunk, with no float code
    // between. A loader step's is left as the loader and the DllMains leave
    // it: a library may set it up there for its procedures.
    int procedure_kind = kind == kGuardProcedure;
    if (procedure_kind)
        hTakeFloat(&result.float_state[0], 1);
    int value = GuardThunk(procedure, &frame);
    if (procedure_kind)
        hKeepFloat(&result);
    GuardWatchDisarm(&result);
    if (counting)
        RemoveVectoredExceptionHandler(counting);
    signal(SIGABRT, previous_abort == SIG_ERR ? SIG_DFL : previous_abort);
    int ended = result.raised || result.aborted || result.timed_out;
    result.value = ended ? 0 : value;
    result.stack_bytes = ended ? 0 : (long)frame.stack_bytes;
    // After an exception the registers are put back, not compared: the
    // procedure did not return, and one left midway may hold anything in
    // them, as it puts them back only on its way out. The exception is the
    // true account, whatever the procedure changed before it.
    result.kept_changed = ended ? 0 : hKeptChanged(result.kept[0], result.kept[1]);
    result.direction_set = !ended && (frame.flags & kDirectionFlag);
    if (ended)
        result.float_changed = result.x87_left = 0;
    // Also after an exception: the heap is the next thing the caller uses.
    if (procedure_kind)
        result.damaged_heap = GuardDamagedHeap();
    return result;
}
