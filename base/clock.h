// The program's fixed waits (the menu commands' second, the start-up second),
// in one place so that unit tests need not sleep: production sleeps, a test
// installs a hook that records the wait and returns at once.
#pragma once

struct ClockHooks {
    void (*sleepMs)(int ms) = nullptr;  // instead of sleeping; nullptr: sleep
};
extern ClockHooks gClockHooks;

// Waits `ms` milliseconds (or hands them to the hook).
void SleepMs(int ms);
