// A clock that a test moves: while a FakeClock lives, the clocks and waits of
// base/clock.h follow it (WallMs, SteadyMs, PollMs's timeouts), and SleepMs
// moves it on by the wait and returns at once.
#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

class FakeClock {
  public:
    FakeClock() : saved_(gClockHooks) {
        using namespace std::chrono;
        // Starts at the real time, so that seconds since the epoch look real.
        now_ = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        gClockHooks.nowMs = [] { return now_.load(); };
        gClockHooks.sleepMs = [](int ms) { now_ += ms; };
    }
    ~FakeClock() { gClockHooks = saved_; }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void Advance(std::chrono::milliseconds by) { now_ += by.count(); }
    long long NowMs() const { return now_.load(); }

  private:
    ClockHooks saved_;  // the hooks before, put back at the end
    static inline std::atomic<long long> now_{0};
};
