// CPU watchdog; see watchdog.h.
#include "shell/watchdog.h"

void WatchdogTick(WatchdogState* state) { (void)state; }

void WatchdogPass(WatchdogState* state) { (void)state; }

int WatchdogWaitMs(const WatchdogState& state) {
    (void)state;
    return -1;
}
