// The heaps of the process validated after a call of the library, under the
// guard: a procedure that writes past a block or over a heap's own records
// makes the process die a moment later, far from the cause, unless the
// damage is found before anything allocates from that heap again.
#include "guard/guard.h"

// Enough for every heap a process has in practice (the process heap, the C
// runtime's, a few of the system's); beyond them the rest go unchecked.
enum { kHeapsChecked = 64 };

static struct {
    HANDLE in_check;           // the heap HeapValidate is looking at
    HANDLE broken;             // the first it found broken
} heap_check;

static int hValidateHeaps(void)
{
    HANDLE heaps[kHeapsChecked];
    DWORD count = GetProcessHeaps(kHeapsChecked, heaps);
    if (count > kHeapsChecked)
        count = kHeapsChecked;
    for (DWORD i = 0; i < count && !heap_check.broken; i++) {
        heap_check.in_check = heaps[i];
        if (!HeapValidate(heaps[i], 0, NULL))
            heap_check.broken = heaps[i];
    }
    return 0;
}

HANDLE GuardDamagedHeap(void)
{
    heap_check.in_check = heap_check.broken = NULL;
    // A step of the system's, as the loader's are: never interrupted, since
    // it holds the heap's lock while it walks. A heap broken the wrong way
    // makes HeapValidate fault: that heap is the damaged one.
    GuardResult result = GuardCall(hValidateHeaps, kGuardLoaderStep);
    if (result.raised || result.aborted)
        return heap_check.in_check;
    return heap_check.broken;
}
