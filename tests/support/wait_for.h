// Waiting in tests: polls a condition until it holds or the limit passes.
#pragma once

#include <chrono>
#include <thread>

// True as soon as cond() is true, looking every `every`; after `limit` the
// last look decides.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}
