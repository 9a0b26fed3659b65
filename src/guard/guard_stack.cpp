// The private stack of the guarded call, made once and kept for the
// process, and a frame made ready for one call: the stack's guard page armed
// again, the thread's stack fields for it, and the end of the fs:[0] chain.
#include <string.h>

#include "guard/guard_frame.h"

// The private stack: as large as the thread's own, with a guard page well
// above its end, so that an overflow in getB arrives while there is room to
// dispatch it, unwind and carry on. Made once and kept for the process.
static const SIZE_T kDispatchRoom = 64 * 1024;
static char *guard_stack;
static SIZE_T guard_stack_size;
static SIZE_T guard_page_size;

void *GuardTebField(ULONG_PTR offset)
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
    SIZE_T own =
        (char *)GuardTebField(TEB_STACK_BASE) - (char *)GuardTebField(TEB_DEALLOCATION_STACK);
    guard_stack_size = kDispatchRoom + guard_page_size + own;
    guard_stack = (char *)VirtualAlloc(NULL, guard_stack_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// The chain of fs:[0] ends with the system's own final record.
static void *hFinalHandler(void)
{
#if defined(__i386__)
    EXCEPTION_REGISTRATION_RECORD *record =
        (EXCEPTION_REGISTRATION_RECORD *)GuardTebField(TEB_EXCEPTION_LIST);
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
    frame->stack_base = GuardTebField(TEB_STACK_BASE);
    frame->stack_limit = GuardTebField(TEB_STACK_LIMIT);
    frame->deallocation = GuardTebField(TEB_DEALLOCATION_STACK);
}

void GuardFrameInit(GuardFrame *frame, GuardResult *result)
{
    memset(frame, 0, sizeof *frame);
    frame->result = result;
    frame->kept = result->kept;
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
    // below the guard page are valid. The DeallocationStack, the lowest
    // address of the thread's own stack, is put at the top, which leaves
    // none of it to the thread's own stack: the system reports the guard
    // page as a guard page violation instead of moving it down as a growing
    // stack's, and takes no exception here for one in the thread's last
    // page, for which Wine 8 ends the process instead of dispatching it
    // ("stack overflow" from virtual_setup_exception). That was the end of
    // a getB whose frames are larger than a page: its stack probe touches
    // the guard page while the stack pointer is less than a page above it.
    frame->stack_limit = guard_stack;
    frame->deallocation = frame->stack_top;
}
