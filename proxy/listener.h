// The listening socket, the accept loop on the main thread, the worker
// threads that serve browser connections (one while a request is served; a
// connection waiting for its next request waits in the idle parker,
// proxy/idle_parker.h), with the register of live connections.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "proxy/connection.h"
#include "proxy/proxy_controller.h"

inline constexpr int kWorkerSlotCount = 1000;

// An entry of the register of live connections (at most kWorkerSlotCount
// have one), held from the accept to the close.
struct WorkerSlot {
    int inUse = 0;
    time_t startTime = 0;
    std::thread::id threadId;
    std::atomic<bool> ended{false};  // set by the worker as its last act
    int clientSocket = -1;
    std::string clientAddress;
};

// Creates the listening socket bound to `port` (127.0.0.1 unless srvMode asks
// for every address), with an IPv6 twin ([::1], or every IPv6 address) where
// the machine has IPv6, and, in family mode, publishes the host's first IPv4
// address in *serverAddress. Returns the socket, or -1 (reason on stderr).
[[nodiscard]] int SetUpListener(int port, std::string_view srvMode, std::string* serverAddress);
// The same with the installed configuration's srvMode, the address unused.
[[nodiscard]] int SetUpListener(int port);
// Where the listener set up by SetUpListener(port) accepts, for the start-up
// line: "127.0.0.1:1121 and [::1]:1121" on loopback.
[[nodiscard]] std::string ListenerAddressText(int port);
inline constexpr unsigned kTickSeconds = 3;

// What the application runs on the main thread between accepts: its message
// pump with the descriptor that wakes the loop, and its timers. Every member
// may be left empty.
struct AcceptLoopHooks {
    // Readable while a message of the application waits, so the loop sleeps on
    // it and the listening socket together. -1: none (the loop looks every 10 ms).
    int wakeFd = -1;
    // Handles at most one waiting message; called once per pass, paused or not.
    std::function<void()> pumpOne;
    // Called at each tick of kTickSeconds while running (the blink, the
    // watchdog's sample start).
    std::function<void()> onTick;
    // Called on every running pass (the watchdog's sample end).
    std::function<void()> onPass;
    // Milliseconds until onPass has work, or -1 when it has none.
    std::function<int()> nextWorkMs;
    // Seconds between ticks; only tests set another than kTickSeconds.
    unsigned tickSeconds = kTickSeconds;
};

// Listens and serves until controller->state becomes 1; returns 0. Runs the
// hooks' pump once per pass and their timers while running.
int AcceptLoop(ProxyController* controller, const AcceptLoopHooks& hooks);
// Whether the 3-second tick is due: now minus lastFired, in whole seconds taken
// as unsigned, is at least `interval` (a clock set back makes it due at once).
[[nodiscard]] bool TimerDue(time_t lastFired, time_t now, unsigned interval);

// Hands the accepted socket to a waiting worker or a new thread (started here,
// or by the thread started last while it takes its own). Returns 0, or -1 when
// no thread could be started (the socket is then closed).
[[nodiscard]] int StartWorker(int clientSocket, const std::string& clientAddress);
// Serves requests on the connection on this thread, waiting here between them,
// until its wait for the next request passes (timeout_idle, or timeout_head
// for a new one), it fails or must close; closes the kept upstream connection
// at the end. (Workers run the same loop but park a waiting connection.)
void DoProxy(ConnectionRecord* rec);
// Closes the listening socket, if any, and forgets it.
void CloseListener();
// Browser connections with a worker now, counted against max_connections.
[[nodiscard]] int LiveConnectionCount();
// Connections that hold a slot of the register now, served or parked (for
// tests and diagnostics).
[[nodiscard]] int LiveWorkerCount();
