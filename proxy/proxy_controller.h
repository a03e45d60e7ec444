// The switches that the tray (or the headless shell) turns and the accept loop reads.
#pragma once

#include <atomic>

struct ProxyController {
    std::atomic<int> state{0};    // 0 running, 1 stop (the accept loop returns), 2 paused
    std::atomic<int> datMode{1};  // 1: thread pages are built from the dat
};

// The accept loop's copy of datMode, read by workers.
extern std::atomic<int> gDatModeCopy;
