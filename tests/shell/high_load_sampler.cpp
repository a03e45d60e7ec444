// Linked only into kelmor-loadtest: every sample reads as a high load, and the
// count starts near the limit so the watchdog's restart comes after a few
// ticks instead of three minutes. The rule itself is covered by unit tests.
#include "shell/watchdog.h"

static int HighLoadSample(WatchdogState* state) {
    if (state->highLoad < kHighLoadSamples - 3)
        state->highLoad = kHighLoadSamples - 3;
    return 99;
}

static const bool kInstalled = [] {
    gWatchdogHooks.sample = HighLoadSample;
    return true;
}();
