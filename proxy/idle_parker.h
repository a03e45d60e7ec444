// The idle parker: browser connections that wait for their next request wait
// here, all on one epoll thread, instead of each on a worker thread of its own
// (a thread costs some 20 KiB of stack and bookkeeping; a parked connection
// only its record). When the browser speaks or hangs up, the connection goes
// back to a worker; when its wait passes, the parker ends it.
#pragma once

#include <memory>

#include "proxy/connection.h"

struct IdleParkerHooks {
    // The browser's socket became readable or hung up: serve it on a worker.
    void (*resume)(std::unique_ptr<ConnectionRecord> rec) = nullptr;
    // Its wait passed with nothing from the browser: end it.
    void (*expire)(std::unique_ptr<ConnectionRecord> rec) = nullptr;
};

// Starts the parker's thread, once per process (a later call only installs
// its hooks). Returns whether the parker runs.
bool StartIdleParker(const IdleParkerHooks& hooks);
// Parks *rec until its browser's socket is readable or hangs up, or until the
// clock of base/clock.h (SteadyMs) reaches untilMs. True when parked: *rec is
// then the parker's (empty here). False when it cannot be parked (no parker,
// no descriptor, the socket cannot be watched): *rec stays the caller's.
[[nodiscard]] bool ParkConnection(std::unique_ptr<ConnectionRecord>* rec, long long untilMs);
// Connections parked now.
[[nodiscard]] int ParkedConnectionCount();
