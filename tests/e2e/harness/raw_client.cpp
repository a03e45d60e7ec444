// A raw HTTP client for end-to-end tests; see harness.h.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/wire.h"

namespace e2e {

// Sends hand-written request bytes over a loopback connection and parses what comes back, so a
// test can pipeline requests and look at framing. Bytes received past one reply wait in buf_:
// ReadReply and ReadUntilClose lend them to a WireReader, and PeerClosed adds to them, so nothing
// that arrives between calls is lost. ProxyRequest makes one exchange on a connection of its own,
// while RequestFrom uses a bare socket bound to a chosen source address.
int ClientReply::Status() const { return int(LeadingDecimal(statusLine.word2)); }

// A header that is absent and one with an empty value both give "".
std::string ClientReply::Header(std::string_view name) const {
    const std::string* v = HeaderValue(headers, name);
    return v ? *v : "";
}

// A failed connect only leaves fd_ unassigned; no test failure is raised here, so the test has to
// check.
RawClient::RawClient(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return;
    }
    fd_ = fd;
}

RawClient::~RawClient() {
    if (fd_ != -1)
        close(fd_);
}

bool RawClient::Send(std::string_view bytes) { return fd_ != -1 && SendAll(fd_, bytes) == 0; }

// One deadline covers the head and the body together. Two pipelined requests need two calls, one
// for each reply.
ClientReply RawClient::ReadReply(bool headOnly, std::chrono::milliseconds limit) {
    ClientReply r;
    if (fd_ == -1)
        return r;
    WireReader rd;
    rd.fd = fd_;
    // The reader starts with what the last call left over; the swap at the end hands back what
    // this reply did not use.
    rd.buf.swap(buf_);
    auto deadline = Clock::now() + limit;
    auto sink = [&](std::string_view p) { r.body.append(p); };
    bool ok = rd.ReadHead(&r.statusLine, &r.headers, &r.rawHead, deadline);
    if (ok) {
        int status = r.Status();
        const std::string* te = HeaderValue(r.headers, "Transfer-Encoding");
        long long len = GetContentLength(r.headers);
        // These replies have no body whatever their headers say. A HEAD reply with Content-Length:
        // 5 would otherwise wait for five bytes that never come. A 1xx reply is returned by
        // itself, and the next call reads the one after it.
        if (headOnly || status / 100 == 1 || status == 204 || status == 304) {
        } else if (te && FindNoCase(*te, "chunked") != std::string::npos) {
            r.chunked = true;
            ok = rd.ReadChunked(sink, deadline);
        } else if (len >= 0) {
            ok = rd.ReadExact(len, sink, deadline);
        } else {
            rd.ReadToClose(sink, deadline);
            // Without a length only the close marks the end, so running into the deadline makes
            // the reply not ok, though body keeps what came.
            ok = rd.eof;
            r.closedAfter = rd.eof;
        }
    }
    r.ok = ok;
    buf_.swap(rd.buf);
    return r;
}

// Returns the buffered bytes and whatever follows, unparsed; the result does not tell a close from
// an expired limit.
std::string RawClient::ReadUntilClose(std::chrono::milliseconds limit) {
    WireReader rd;
    rd.fd = fd_;
    rd.buf.swap(buf_);
    std::string out;
    rd.ReadToClose([&](std::string_view p) { out.append(p); }, Clock::now() + limit);
    return out;
}

// Data that arrives during the wait is not a close: it goes to buf_ for a later read, and the wait
// goes on. A client that never connected counts as closed.
bool RawClient::PeerClosed(std::chrono::milliseconds limit) {
    if (fd_ == -1)
        return true;
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Worked out anew on each turn, so that neither data nor signals stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char tmp[4096];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return true;
        buf_.append(tmp, size_t(n));
    }
}

ClientReply ProxyRequest(std::string_view method, std::string_view url,
                         std::string_view extraHeaders, std::string_view body) {
    std::string host(url);
    size_t s = host.find("://");
    if (s != std::string::npos)
        host.erase(0, s + 3);
    size_t e = host.find('/');
    if (e != std::string::npos)
        host.resize(e);
    std::string req;
    req.append(method).append(" ").append(url).append(" HTTP/1.1\r\nHost: ").append(host);
    req.append("\r\n").append(extraHeaders);
    // A POST with an empty body still states a length of 0, so the receiver knows that no body
    // follows.
    if (!body.empty() || method == "POST")
        req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("\r\n").append(body);
    RawClient c;
    if (!c.Send(req))
        return ClientReply{};
    return c.ReadReply(method == "HEAD");
}

// Binding before the connect fixes the address the server sees as its peer; source port 0 lets the
// kernel pick one. The result is the raw reply, head and body together.
std::string RequestFrom(const char* from, std::string_view target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(1121);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == -1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == -1) {
        close(fd);
        ADD_FAILURE() << "connect from " << from;
        return "";
    }
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    // The timeout holds for each read, so the loop ends on a close, an error or ten seconds of
    // silence.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, size_t(n));
    }
    close(fd);
    return all;
}

}  // namespace e2e
