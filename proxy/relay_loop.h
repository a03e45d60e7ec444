// The relay loop: kept-alive plain browser connections wait for their next
// request on a few event threads (epoll), which serve the requests that need
// nothing but the relay themselves (BeginQuickRequest in pipeline.h): the
// request to the server and its answer to the browser move without a thread
// sleeping on either socket. A thread per connection sleeps twice per request
// (for the browser, then for the server), and each wake-up costs a context
// switch; a loop thread wakes for whatever became ready meanwhile. Anything
// else (a BBS request, a page of the proxy itself, a body, a CONNECT, a big or
// slow answer, a close) goes to a worker as from the idle parker, which the
// loop stands in for on plain connections.
#pragma once

#include <memory>

#include "proxy/connection.h"

struct RelayLoopHooks {
    // Serve the connection on a worker (it has rec->pending, or bytes of a
    // request in its reader, or its browser hung up).
    void (*resume)(std::unique_ptr<ConnectionRecord> rec) = nullptr;
    // Its wait passed with nothing from the browser, or its request ended
    // the connection: end it.
    void (*expire)(std::unique_ptr<ConnectionRecord> rec) = nullptr;
    // A request was answered and the connection stays: begin the wait for
    // the next one, as a worker's request loop does.
    void (*next)(ConnectionRecord* rec) = nullptr;
};

// Starts `count` loop threads, once per process (a later call only installs
// its hooks). Returns whether the loops run.
bool StartRelayLoops(int count, const RelayLoopHooks& hooks);
// The loop threads for this machine: two thirds of its processors, 1 to 16.
[[nodiscard]] int RelayLoopCountForMachine();
[[nodiscard]] bool RelayLoopsRun();
// Gives *rec, which waits for its next request until the clock of
// base/clock.h (SteadyMs) reaches untilMs, to a loop. True when taken (*rec is
// then empty); false when it cannot be (no loop runs, no plain socket, the
// socket cannot be watched): *rec stays the caller's.
[[nodiscard]] bool LoopConnection(std::unique_ptr<ConnectionRecord>* rec, long long untilMs);
