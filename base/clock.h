// The program's clocks and waits in one place, so that unit tests need not
// sleep: production reads the real clocks, sleeps and polls; a test installs
// hooks that record a wait and return at once, or a clock of its own that it
// moves forward (tests/support/fake_clock.h).
#pragma once

#include <poll.h>

#include <chrono>

struct ClockHooks {
    void (*sleepMs)(int ms) = nullptr;  // instead of sleeping; nullptr: sleep
    // Milliseconds on a test's clock, instead of the real clocks; nullptr: real.
    long long (*nowMs)() = nullptr;
};
extern ClockHooks gClockHooks;

// Waits `ms` milliseconds (or hands them to the hook).
void SleepMs(int ms);
// Milliseconds since the epoch (the system clock; the hook's clock when set).
[[nodiscard]] long long WallMs();
// Milliseconds of a clock that never goes back (the steady clock; the hook's
// clock when set).
[[nodiscard]] long long SteadyMs();
// The same as a steady-clock time point.
[[nodiscard]] std::chrono::steady_clock::time_point SteadyNow();
// poll(2), with the timeout counted on the hook's clock when one is set (then
// the descriptors are looked at every few real milliseconds until they are
// ready or the hook's clock passes the timeout). A negative timeout waits
// without end, 0 only looks.
[[nodiscard]] int PollMs(struct pollfd* fds, nfds_t count, int timeoutMs);
