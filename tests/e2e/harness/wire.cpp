// Buffered socket reads for the harness; see wire.h.
#include "tests/e2e/harness/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace e2e {

// Gives a socket buffered reads with deadlines, and starts and stops a threaded loopback server.
// Fill does the receiving; the Read methods take from the front of buf and call it when they run
// short, so bytes past a line or body wait there for the next read. A close or a receive error
// sets eof for good, while a timeout leaves it false. For a server, Listen comes first, its owner
// then starts acceptThread, and Stop ends both.
bool WireReader::Fill(Clock::time_point deadline) {
    if (eof)
        return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof = true;
            return false;
        }
        buf.append(tmp, size_t(n));
        return true;
    }
}

// "ab\r\n" and "ab\n" both give "ab". On failure a partial line stays in buf.
bool WireReader::ReadLine(std::string* line, Clock::time_point deadline) {
    for (;;) {
        size_t lf = buf.find('\n');
        if (lf != std::string::npos) {
            size_t end = (lf > 0 && buf[lf - 1] == '\r') ? lf - 1 : lf;
            line->assign(buf, 0, end);
            buf.erase(0, lf + 1);
            return true;
        }
        if (!Fill(deadline))
            return false;
    }
}

// With n = 5 and 3 bytes buffered, sink gets 3, then up to 2 from the next fill, and any surplus
// stays in buf. On failure sink has already had the earlier pieces.
bool WireReader::ReadExact(long long n, const std::function<void(std::string_view)>& sink,
                           Clock::time_point deadline) {
    while (n > 0) {
        if (buf.empty() && !Fill(deadline))
            return false;
        size_t take = size_t(std::min<long long>(n, (long long)buf.size()));
        sink(std::string_view(buf).substr(0, take));
        buf.erase(0, take);
        n -= (long long)take;
    }
    return true;
}

bool WireReader::ReadHead(StartLine* start, HeaderList* headers, std::string* raw,
                          Clock::time_point deadline) {
    std::string line;
    raw->clear();
    // Skip stray empty lines before a start line, as servers do.
    do {
        if (!ReadLine(&line, deadline))
            return false;
        // Each line goes into raw with CR LF, even if it came with LF alone, and skipped empty
        // lines are included.
        raw->append(line).append("\r\n");
    } while (line.empty());
    if (GetRSLine(line, start) != 1)
        return false;
    for (;;) {
        if (!ReadLine(&line, deadline))
            return false;
        raw->append(line).append("\r\n");
        if (line.empty())
            return true;
        (void)AddHeaderLine(line, headers);
    }
}

// Sizes are hexadecimal and parsing stops at the first other character, so "1a;x=1" means 26 bytes
// and the extension is ignored.
bool WireReader::ReadChunked(const std::function<void(std::string_view)>& sink,
                             Clock::time_point deadline) {
    std::string line;
    for (;;) {
        if (!ReadLine(&line, deadline))
            return false;
        long long size = 0;
        size_t i = 0;
        for (; i < line.size(); i++) {
            char c = line[i];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                break;
            size = size * 16 + d;
        }
        // No digit at all means this is not a chunk size line, as opposed to a size of 0, which
        // ends the body.
        if (i == 0)
            return false;
        if (size == 0) {
            // Trailer lines are taken out of buf, so that the next reply on the connection starts
            // at its front.
            while (ReadLine(&line, deadline) && !line.empty()) {
            }
            return true;
        }
        if (!ReadExact(size, sink, deadline))
            return false;
        // The line end after the chunk's data is not part of its size and has to go before the
        // next size line is read.
        if (!ReadLine(&line, deadline))
            return false;
    }
}

// Hands over buffered bytes before each wait. It returns alike on a close and on the deadline;
// callers tell them apart by eof.
void WireReader::ReadToClose(const std::function<void(std::string_view)>& sink,
                             Clock::time_point deadline) {
    for (;;) {
        if (!buf.empty()) {
            sink(buf);
            buf.clear();
        }
        if (!Fill(deadline))
            return;
    }
}

int ServingThreads::Listen(int port, const char* what) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || listen(fd, 128) == -1) {
        ADD_FAILURE() << what << ": bind/listen: " << std::strerror(errno);
        close(fd);
        return 0;
    }
    socklen_t len = sizeof a;
    // With port 0 the kernel chose the port, and this is how it becomes known.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Set only on success, so after a failed Listen a call to Stop returns at once.
    listenFd = fd;
    return ntohs(a.sin_port);
}

void ServingThreads::Stop() {
    if (listenFd == -1)
        return;
    stopping = true;
    // Wakes the accept loop out of its blocking call. The close waits for the join, so the loop
    // never accepts on a reused descriptor number.
    shutdown(listenFd, SHUT_RDWR);
    acceptThread.join();
    close(listenFd);
    std::list<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (int fd : openFds)
            shutdown(fd, SHUT_RDWR);
        // The threads are joined outside the lock, because a worker may still need mu to finish
        // and joining under it would deadlock.
        ended.swap(workers);
    }
    for (std::thread& t : ended)
        t.join();
    // Needs no lock: the threads that used these sockets have ended.
    for (int fd : openFds)
        close(fd);
}

}  // namespace e2e
