// The guarded call: the handler that takes what the library leaves
// unhandled, the place of a raise in its caller, the private stack and its
// guard page, and abort() turned into an exception. The thunks that switch
// stacks and frames are guard_thunk_i386.S and guard_thunk_x86_64.S.
#include "guard/guard.h"

#include <signal.h>
#include <stddef.h>
#include <string.h>

#include "guard/guard_frame.h"
#include "guard/guard_watch.h"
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
static_assert(offsetof(NT_TIB, ExceptionList) == TEB_EXCEPTION_LIST, "TEB offsets");
static_assert(offsetof(NT_TIB, StackBase) == TEB_STACK_BASE, "TEB offsets");
static_assert(offsetof(NT_TIB, StackLimit) == TEB_STACK_LIMIT, "TEB offsets");
// A stdcall getB that the layer finds may take its parameters' bytes off the
// stack and write where it believes them to be: the room above it holds them.
static_assert(GUARD_PARAMETER_ROOM >= kDylibMostParameterBytes + 4, "room for getB@N");

// The code the guard's SIGABRT handler raises: an abort() inside getB
// becomes an exception that the guard's own frame catches and unwinds from.
// Bit 29 marks it as an application's own code.
static const DWORD kAbortCode = 0xE0444C43;

// The private stack: as large as the thread's own, with a guard page well
// above its end, so that an overflow in getB arrives while there is room to
// dispatch it, unwind and carry on. Made once and kept for the process.
static const SIZE_T kDispatchRoom = 64 * 1024;
static char *guard_stack;
static SIZE_T guard_stack_size;
static SIZE_T guard_page_size;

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

extern "C" void hGuardUnwind(void *registration, EXCEPTION_RECORD *record, GuardFrame *frame)
    __asm__("dllcheck_guard_unwind");
extern "C" void hGuardRecover(void) __asm__("dllcheck_guard_recover");

static int hInSystemModule(const void *address, int raising)
{
    HMODULE module = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &module))
        return 0;
    for (const auto &system : system_modules)
        if ((system.raises || !raising) && module == GetModuleHandleA(system.name))
            return 1;
    return 0;
}

static int hOnGuardStack(const GuardFrame *frame, ULONG_PTR address, SIZE_T bytes)
{
    const char *low = frame->stack_low ? frame->stack_low : (const char *)frame->saved_limit;
    const char *high = frame->stack_low ? (const char *)frame->stack_top : (const char *)frame->saved_base;
    return address >= (ULONG_PTR)low && address + bytes <= (ULONG_PTR)high;
}

// Where the code that called RaiseException is: the first return address
// outside the system's modules, found from the context of the raise before
// the stack is used again (the frame pointer chain on i386, a virtual
// unwind on x86-64). Null if the walk leaves the stack or finds nothing.
static const void *hRaiseCaller(const GuardFrame *frame, const CONTEXT *context)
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
static DWORD hExceptionCode(const GuardFrame *frame, const EXCEPTION_RECORD *record)
{
    if (record->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION && record->NumberParameters >= 2 &&
        frame->guard_low && record->ExceptionInformation[1] >= (ULONG_PTR)frame->guard_low &&
        record->ExceptionInformation[1] < (ULONG_PTR)frame->guard_high)
        return EXCEPTION_STACK_OVERFLOW;
    return record->ExceptionCode;
}

static void hRecord(GuardFrame *frame, const EXCEPTION_RECORD *record, const CONTEXT *context)
{
    GuardResult *result = frame->result;
    if (record->ExceptionCode == kAbortCode) {
        result->aborted = 1;
        return;
    }
    if (record->ExceptionCode == GUARD_INTERRUPT_CODE)
        return;   // the watch tells where it was interrupted
    result->raised = 1;
    result->code = hExceptionCode(frame, record);
    result->flags = record->ExceptionFlags;
    result->record_address = record->ExceptionAddress;
    result->address = record->ExceptionAddress;
    if (hInSystemModule(record->ExceptionAddress, 1)) {
        const void *caller = hRaiseCaller(frame, context);
        if (caller)
            result->address = caller;
    }
    result->information_count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                                    ? record->NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
    for (DWORD i = 0; i < result->information_count; i++)
        result->information[i] = record->ExceptionInformation[i];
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
    hGuardUnwind(registration, record, frame);   // does not return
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

static void *hTebField(ULONG_PTR offset)
{
    void *value;
#if defined(__i386__)
    __asm__("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
#else
    __asm__("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
#endif
    return value;
}

static void hMakeStack(void)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    guard_page_size = system.dwPageSize;
    SIZE_T own = (char *)hTebField(TEB_STACK_BASE) - (char *)hTebField(TEB_DEALLOCATION_STACK);
    guard_stack_size = kDispatchRoom + guard_page_size + own;
    guard_stack = (char *)VirtualAlloc(NULL, guard_stack_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// The chain of fs:[0] ends with the system's own final record.
static void *hFinalHandler(void)
{
#if defined(__i386__)
    EXCEPTION_REGISTRATION_RECORD *record = (EXCEPTION_REGISTRATION_RECORD *)hTebField(TEB_EXCEPTION_LIST);
    while (record && record != (EXCEPTION_REGISTRATION_RECORD *)-1 &&
           record->Next != (EXCEPTION_REGISTRATION_RECORD *)-1)
        record = record->Next;
    return record && record != (EXCEPTION_REGISTRATION_RECORD *)-1 ? (void *)record->Handler : NULL;
#else
    return NULL;
#endif
}

void GuardFrameOnCallersStack(GuardFrame *frame)
{
    frame->stack_top = NULL;
    frame->stack_low = frame->guard_low = frame->guard_high = NULL;
    frame->stack_base = hTebField(TEB_STACK_BASE);
    frame->stack_limit = hTebField(TEB_STACK_LIMIT);
    frame->deallocation = hTebField(TEB_DEALLOCATION_STACK);
}

void GuardFrameInit(GuardFrame *frame, GuardResult *result)
{
    memset(frame, 0, sizeof *frame);
    frame->result = result;
    frame->final_handler = hFinalHandler();
    if (!guard_stack)
        hMakeStack();
    if (!guard_stack) {
        GuardFrameOnCallersStack(frame);
        return;
    }
    // The guard page is armed again for every call: an overflow used it up.
    DWORD previous;
    char *guard = guard_stack + kDispatchRoom;
    VirtualProtect(guard, guard_page_size, PAGE_READWRITE | PAGE_GUARD, &previous);
    frame->stack_low = guard_stack;
    frame->guard_low = guard;
    frame->guard_high = guard + guard_page_size;
    frame->stack_top = guard_stack + guard_stack_size;
    frame->stack_base = frame->stack_top;
    // The whole of it counts as stack, so that the frames of the dispatch
    // below the guard page are valid; the guard page lies below the
    // DeallocationStack, so the system does not take it for the thread's
    // own stack growing and reports a guard page violation instead.
    frame->stack_limit = guard_stack;
    frame->deallocation = guard + guard_page_size;
}

static void __cdecl hAbortSignal(int signal_number)
{
    (void)signal_number;
    RaiseException(kAbortCode, EXCEPTION_NONCONTINUABLE, 0, NULL);
}

GuardResult GuardCall(int (*procedure)(void), GuardKind kind)
{
    GuardResult result;
    memset(&result, 0, sizeof result);
    GuardFrame frame;
    GuardFrameInit(&frame, &result);
    // msvcrt puts a handler back to SIG_DFL before it calls it: set for every call.
    void (__cdecl *previous_abort)(int) = signal(SIGABRT, hAbortSignal);
    GuardWatchArm(&result, kind);
    int value = GuardThunk(procedure, &frame);
    GuardWatchDisarm(&result);
    signal(SIGABRT, previous_abort == SIG_ERR ? SIG_DFL : previous_abort);
    int ended = result.raised || result.aborted || result.timed_out;
    result.value = ended ? 0 : value;
    result.stack_bytes = ended ? 0 : (long)frame.stack_bytes;
    return result;
}
