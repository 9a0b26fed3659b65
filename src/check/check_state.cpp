// The check's state (check_state.h): kept here alone, set by main, the
// findings and the guard's hand-over through these calls, and read back by
// them.
#include "check/check_state.h"

#include "console/console.h"

static struct {
    int status;
    int loader_stopped;
    int lost;
    int lookups_off;
    DiagStop stop;
    const DiagLoaderCall *findings_call;
} check_state;

void CheckStatusAdd(int bits) { check_state.status |= bits; }
int CheckStatus(void) { return check_state.status; }

void CheckStop(const DiagStop &why)
{
    if (!check_state.loader_stopped) {
        check_state.loader_stopped = 1;
        check_state.stop = why;
        ConsoleLoaderOff();
    }
    if (why.result.damaged_heap) {
        ConsoleHeapOff();
        check_state.lookups_off = 1;
    }
    if (why.result.lost) {
        check_state.lost = check_state.lookups_off = 1;
        check_state.status |= kNotBack;
    }
}

int CheckLoaderStopped(void) { return check_state.loader_stopped; }
int CheckLost(void) { return check_state.lost; }
int CheckLookupsOff(void) { return check_state.lookups_off; }
const DiagStop &CheckStopped(void) { return check_state.stop; }

void CheckFindingsCall(const DiagLoaderCall *call) { check_state.findings_call = call; }
const DiagLoaderCall *CheckFindingsCallInProgress(void) { return check_state.findings_call; }
