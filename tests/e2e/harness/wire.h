// Buffered socket reads with deadlines, shared by the origin server and the client.
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

}  // namespace e2e
