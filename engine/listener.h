// The listening socket, the accept loop on the main thread and one worker
// thread per browser connection, with the register of live workers.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

#include "engine/proxy_controller.h"
#include "engine/reception.h"

class Shell;

inline constexpr int kWorkerSlotCount = 1000;

// One browser connection, owned by its worker; with it the kept upstream
// connection and the bytes each socket delivered that no message consumed yet.
struct ConnectionRecord {
    int clientSocket = -1;
    int serial = 0;  // always 0; printed in the end-of-connection line
    int upstreamSocket = -1;
    std::string connectedHost;  // what upstreamSocket is connected to; "" when none
    std::string connectedPort;
    std::string clientAddress;  // dotted IPv4 address of the browser's machine
    BufferedReader clientReader;
    BufferedReader upstreamReader;
};

// An entry of the register of live workers.
struct WorkerSlot {
    int inUse = 0;
    time_t startTime = 0;
    std::thread::id threadId;
    std::atomic<bool> ended{false};  // set by the worker as its last act
    int clientSocket = -1;
    std::string clientAddress;
};

// Creates the listening socket bound to `port` (127.0.0.1 unless srvMode asks
// for every address) and, in family mode, publishes the host's first IPv4
// address in serverAddress. Returns the socket, or -1 (reason on stderr).
[[nodiscard]] int SetUpListener(int port);
// Listens and serves until controller->state becomes 1; returns 0. Posts the
// blink messages to `shell` and pumps one of its messages per pass.
int AcceptLoop(ProxyController* controller, Shell* shell);
// Hands the accepted socket to a new worker thread. Returns 0, or -1 when no
// thread could be started (the socket is then closed).
[[nodiscard]] int StartWorker(int clientSocket, const std::string& clientAddress);
// Serves requests on the connection until it goes idle for a second, fails or
// must close; closes the kept upstream connection at the end.
void DoProxy(ConnectionRecord* rec);
// Closes the listening socket, if any, and forgets it.
void CloseListener();
// Workers that hold a slot now (for tests and diagnostics).
[[nodiscard]] int LiveWorkerCount();
