// What a guarded call of getB reported.
#include "diag.h"

#include <stdio.h>

#include "diag/diag_say.h"

static const struct {
    DWORD code;
    const char *name;
} exceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION,       "access violation"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO,     "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW,           "integer overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION,    "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION,       "privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW,         "stack overflow"},
    {EXCEPTION_BREAKPOINT,             "breakpoint"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED,  "array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT,  "misaligned data"},
    {EXCEPTION_IN_PAGE_ERROR,          "page not readable"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO,     "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION,  "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW,           "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW,          "floating-point underflow"},
    {EXCEPTION_FLT_INEXACT_RESULT,     "inexact floating-point result"},
    {EXCEPTION_FLT_STACK_CHECK,        "x87 stack fault"},
    {EXCEPTION_FLT_DENORMAL_OPERAND,   "denormal floating-point operand"},
};

static void hException(const char *route, const char *name, DWORD code, const void *address,
                       const ULONG_PTR *information, DWORD information_count)
{
    const char *what = "an exception";
    for (const auto &e : exceptions)
        if (e.code == code)
            what = e.name;
    char detail[96] = "";
    if (code == EXCEPTION_ACCESS_VIOLATION && information_count >= 2) {
        const char *access = information[0] == 1 ? "writing" : information[0] == 8 ? "executing" : "reading";
        _snprintf(detail, sizeof detail - 1, ", %s address %p", access, (void *)information[1]);
    }
    DiagSay(route, "%s raised exception 0x%08lX (%s) at %p%s; its result is printed as 0",
         name, (unsigned long)code, what, address, detail);
}

static void hStackImbalance(const char *route, const char *name, long bytes)
{
    if (bytes > 0)
        DiagSay(route, "%s removed %ld bytes of parameters from the stack, as a stdcall "
                    "procedure with parameters does; the stack was restored", name, bytes);
    else
        DiagSay(route, "%s left %ld bytes on the stack; the stack was restored", name, -bytes);
}

void DiagGuardedCall(const char *route, const char *name, const GuardResult &call)
{
    if (call.aborted)
        DiagSay(route, "%s called abort(), for example through a C++ exception that it did "
                       "not catch; its result is printed as 0", name);
    if (call.raised)
        hException(route, name, call.code, call.address, call.information,
                   call.information_count);
    if (call.stack_bytes)
        hStackImbalance(route, name, call.stack_bytes);
}
