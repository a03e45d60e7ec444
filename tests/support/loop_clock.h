// The accept loop under a FakeClock: counts the loop's passes (its pump runs
// once per pass, running or paused) so that a test moves the clock and then
// waits until the loop has looked at the new time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "proxy/listener.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

class LoopClock {
  public:
    // Wraps hooks.pumpOne; pass the hooks to AcceptLoop after this.
    explicit LoopClock(AcceptLoopHooks* hooks) {
        auto pump = hooks->pumpOne;
        auto passes = passes_;
        hooks->pumpOne = [pump, passes] {
            if (pump)
                pump();
            (*passes)++;
        };
    }
    // Moves the clock on by `by`; returns once a whole pass of the loop began
    // after the move (false when none came within 5 s).
    bool Step(std::chrono::milliseconds by = std::chrono::milliseconds(100)) {
        long before = passes_->load();
        clock_.Advance(by);
        return WaitFor([&] { return passes_->load() >= before + 2; }, std::chrono::seconds(5),
                       std::chrono::milliseconds(1));
    }
    // Steps until cond() holds or `total` of the clock passed; cond()'s last word.
    template <class F>
    bool StepUntil(F cond, std::chrono::milliseconds total,
                   std::chrono::milliseconds by = std::chrono::milliseconds(100)) {
        for (auto moved = std::chrono::milliseconds(0); moved < total; moved += by) {
            if (cond())
                return true;
            Step(by);
        }
        return cond();
    }
    FakeClock& Clock() { return clock_; }

  private:
    FakeClock clock_;
    std::shared_ptr<std::atomic<long>> passes_ = std::make_shared<std::atomic<long>>(0);
};
