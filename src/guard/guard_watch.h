// The watch's inside, shared by guard.cpp, guard_watch.cpp and the
// interruption stubs (assembly): the code that an interruption raises, and
// the call's start and end as the watch sees them.
#pragma once

// The exception that the interruption raises where the procedure was, so
// that the system's dispatch takes it to the guard's frame through the
// library's own handlers. Bit 29 marks it as an application's own code.
#define GUARD_INTERRUPT_CODE 0xE0444C57

#ifndef __ASSEMBLER__
#include "guard/guard.h"

// A guarded call starts (its result is filled in as it goes) and ends.
void GuardWatchArm(GuardResult *result, GuardKind kind);
void GuardWatchDisarm(GuardResult *result);

// Whether `address` lies in the program's own image: no place to interrupt,
// nor one of the library's to tell.
int hGuardInProgram(const void *address);
#endif
