// Buffered socket reads with deadlines, shared by the origin server and the
// client, and the listening socket and threads the origin servers share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_message.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

struct WireReader {
    int fd = -1;
    std::string buf;
    bool eof = false;
    // Reads more bytes into buf; false on EOF, error or deadline.
    bool Fill(Clock::time_point deadline);
    // One line without its line end (CR LF or LF); false when none came.
    bool ReadLine(std::string* line, Clock::time_point deadline);
    // Exactly n bytes, handed to sink in pieces; false when the peer stopped early.
    bool ReadExact(long long n, const std::function<void(std::string_view)>& sink,
                   Clock::time_point deadline);
    // Start line and headers up to the empty line; raw gets the bytes as received.
    bool ReadHead(StartLine* start, HeaderList* headers, std::string* raw,
                  Clock::time_point deadline);
    // A chunked body, decoded, handed to sink; trailers skipped.
    bool ReadChunked(const std::function<void(std::string_view)>& sink, Clock::time_point deadline);
    // Everything until the peer closes.
    void ReadToClose(const std::function<void(std::string_view)>& sink, Clock::time_point deadline);
};

// A server's listening socket on 127.0.0.1 and its threads: one accept loop,
// one worker for each connection.
struct ServingThreads {
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex mu;
    std::list<std::thread> workers;
    std::vector<int> openFds;

    // Listens on `port` (0: any free one) into listenFd; returns the port it
    // got, or 0 after a test failure that names `what`.
    int Listen(int port, const char* what);
    // Stops accepting, shuts every open connection and joins every thread.
    void Stop();
};

}  // namespace e2e
