// The program's clocks and waits; see clock.h.
#include "base/clock.h"

#include <thread>

ClockHooks gClockHooks;

void SleepMs(int ms) {
    if (gClockHooks.sleepMs != nullptr) {
        gClockHooks.sleepMs(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long long WallMs() {
    using namespace std::chrono;
    if (gClockHooks.nowMs != nullptr)
        return gClockHooks.nowMs();
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

long long SteadyMs() {
    using namespace std::chrono;
    if (gClockHooks.nowMs != nullptr)
        return gClockHooks.nowMs();
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SteadyNow() {
    if (gClockHooks.nowMs == nullptr)
        return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(gClockHooks.nowMs()));
}

int PollMs(struct pollfd* fds, nfds_t count, int timeoutMs) {
    if (gClockHooks.nowMs == nullptr || timeoutMs <= 0)
        return poll(fds, count, timeoutMs);
    const long long end = gClockHooks.nowMs() + timeoutMs;
    for (;;) {
        int rc = poll(fds, count, 2);
        if (rc != 0)
            return rc;
        if (gClockHooks.nowMs() >= end)
            return 0;
    }
}
