// The program's waits; see clock.h.
#include "base/clock.h"

#include <chrono>
#include <thread>

ClockHooks gClockHooks;

void SleepMs(int ms) {
    if (gClockHooks.sleepMs != nullptr) {
        gClockHooks.sleepMs(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
