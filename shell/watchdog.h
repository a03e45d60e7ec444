// CPU watchdog: samples the process's processor load at each tick of the accept
// loop and restarts the program when the load stays high.
#pragma once

#include <chrono>

struct WatchdogState {
    int highLoad = 0;  // consecutive samples above the limit
    bool sampling = false;
    std::chrono::steady_clock::time_point sampleDue{};
    long long sampleStartTicks = 0;
};

// Called by the accept loop at each 3-second tick, after the blink message and
// the timer reset. Starts a one-second sample; it does not block.
void WatchdogTick(WatchdogState* state);
// Called on every pass of the accept loop; finishes a sample that began one
// second earlier and restarts the program when the load stayed high.
void WatchdogPass(WatchdogState* state);
// Milliseconds until WatchdogPass has work, or -1 when no sample is running.
[[nodiscard]] int WatchdogWaitMs(const WatchdogState& state);
