// Our own origin server for end-to-end tests; see harness.h.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/wire.h"

namespace e2e {

// Plays the web server in the tests: an accept thread takes connections and gives each one a
// worker thread. The worker reads a request, records it, asks the handler for a reply and sends
// it, and repeats this until the reply, the request or a read error ends the connection. Counters,
// recorded requests and the socket and worker lists are shared between threads and guarded by mu.
// The handler runs outside that lock, so it may run on several threads at once.
std::string OriginRequest::Header(std::string_view name) const {
    const std::string* v = HeaderValue(headers, name);
    return v ? *v : "";
}

std::string OriginRequest::Host() const {
    const std::string& t = startLine.word2;
    size_t s = t.find("://");
    std::string host;
    if (s != std::string::npos) {
        size_t b = s + 3;
        size_t e = t.find('/', b);
        host = t.substr(b, e == std::string::npos ? std::string::npos : e - b);
    } else {
        host = Header("Host");
    }
    size_t c = host.find(':');
    if (c != std::string::npos)
        host.resize(c);
    return host;
}

std::string OriginRequest::Path() const {
    const std::string& t = startLine.word2;
    size_t s = t.find("://");
    if (s == std::string::npos)
        return t;
    size_t e = t.find('/', s + 3);
    // An absolute URL may end right after the host; that asks for the root.
    return e == std::string::npos ? "/" : t.substr(e);
}

struct OriginServer::Impl : ServingThreads {
    // Set before the accept thread starts and only read after that, so it needs no lock.
    OriginHandler handler;
    std::vector<OriginRequest> requests;
    int connections = 0;
    int openConnections = 0;
    // Applies to each request body separately: 64 MiB.
    size_t keepLimit = 64u << 20;
    long long bodyBytes = 0;
    // The same start value as Fnv1a's default, so after a single body BodyChecksum() equals
    // Fnv1a(body). Later bodies continue the sum, and bodies arriving at the same time mix in
    // order of arrival.
    unsigned long long bodySum = 1469598103934665603ULL;

    void AcceptLoop();
    void Serve(int fd, int id);
    void Send(int fd, const OriginReply& r, bool head);
};

// A negative length means unknown: no Content-Length is written.
static std::string BuildHead(const OriginReply& r, long long length) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    bool framed = false;
    for (const auto& [k, v] : r.headers) {
        h += k + ": " + v + "\r\n";
        // A handler that frames the body itself must not get a second, perhaps conflicting,
        // length.
        if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding"))
            framed = true;
    }
    if (!framed && !r.noLength && length >= 0)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "\r\n";
    return h;
}

// The first form that is set wins: raw, pieces, stream, then body. `head` matters only to the last
// two; raw and pieces go out in full even for HEAD.
void OriginServer::Impl::Send(int fd, const OriginReply& r, bool head) {
    if (!r.raw.empty()) {
        (void)SendAll(fd, r.raw);
        return;
    }
    if (!r.pieces.empty()) {
        for (const std::string& p : r.pieces) {
            if (SendAll(fd, p) == -1)
                return;
            std::this_thread::sleep_for(r.piecePause);
        }
        return;
    }
    if (r.stream) {
        if (SendAll(fd, BuildHead(r, r.streamLength)) == -1 || head)
            return;
        std::string piece;
        for (;;) {
            // The callback appends, so what was already sent must be dropped first.
            piece.clear();
            bool more = r.stream(&piece);
            // Sent before `more` is looked at: the call that returns false may still deliver a
            // last piece.
            if (!piece.empty() && SendAll(fd, piece) == -1)
                return;
            // Lets an endless stream finish when the server is stopping.
            if (!more || stopping)
                return;
        }
    }
    std::string wire = BuildHead(r, (long long)r.body.size());
    if (!head)
        wire += r.body;
    (void)SendAll(fd, wire);
}

void OriginServer::Impl::Serve(int fd, int id) {
    WireReader rd;
    rd.fd = fd;
    for (;;) {
        OriginRequest req;
        req.connectionId = id;
        // One limit for head and body together, renewed for each request; it also bounds how long
        // an idle keep-alive connection is held.
        auto deadline = Clock::now() + std::chrono::seconds(120);
        if (!rd.ReadHead(&req.startLine, &req.headers, &req.rawHead, deadline))
            break;
        auto sink = [&](std::string_view piece) {
            std::lock_guard<std::mutex> lock(mu);
            bodyBytes += (long long)piece.size();
            bodySum = Fnv1a(piece, bodySum);
            // Counted and summed in full above, kept only up to the limit: with a limit of 10 and
            // 8 bytes held, a piece of 5 adds 2.
            if (req.body.size() < keepLimit)
                req.body.append(
                    piece.substr(0, std::min(piece.size(), keepLimit - req.body.size())));
        };
        const std::string* te = HeaderValue(req.headers, "Transfer-Encoding");
        bool ok = true;
        // Chunked framing takes precedence over Content-Length; with neither, no body is read.
        if (te && FindNoCase(*te, "chunked") != std::string::npos)
            ok = rd.ReadChunked(sink, deadline);
        else if (long long n = GetContentLength(req.headers); n > 0)
            ok = rd.ReadExact(n, sink, deadline);
        // A body that broke off is neither recorded nor answered, though its bytes are already
        // counted.
        if (!ok)
            break;
        {
            // Recorded before the handler runs, so a client holding the reply finds its request in
            // Requests(). The lock ends with this block, so the handler may call the server's own
            // getters without deadlock.
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(req);
        }
        OriginReply reply = handler(req);
        if (reply.noAnswer)
            break;
        bool head = req.startLine.word1 == "HEAD";
        Send(fd, reply, head);
        const std::string* conn = HeaderValue(req.headers, "Connection");
        // A body sent without a length ends only when the connection does, hence noLength here and
        // the unsized stream below.
        if (reply.closeAfter || reply.noLength || (!reply.raw.empty() && reply.closeAfter) ||
            (conn && EqualsNoCase(*conn, "close")) || stopping)
            break;
        if (reply.stream && reply.streamLength < 0)
            break;
    }
    // Only shut down, not closed: the number is still listed in openFds, and a closed one could be
    // reused for another socket.
    shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mu);
    openConnections--;
}

void OriginServer::Impl::AcceptLoop() {
    for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd == -1) {
            if (stopping)
                return;
            // These concern one connection attempt, not the listening socket.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mu);
        // Checked again under mu, as the stop may have begun while accept was returning; no worker
        // may be added then.
        if (stopping) {
            close(fd);
            return;
        }
        // Ids start at 1. Both counters are raised before the worker exists, so its decrement
        // cannot come first.
        int id = ++connections;
        openConnections++;
        openFds.push_back(fd);
        workers.emplace_back([this, fd, id] { Serve(fd, id); });
    }
}

OriginServer::OriginServer(OriginHandler handler, int port) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    port_ = impl_->Listen(port, "origin server");
    // No port, no accept thread; Port() then returns 0.
    if (port_ == 0)
        return;
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

OriginServer::~OriginServer() { impl_->Stop(); }

std::vector<OriginRequest> OriginServer::Requests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests;
}

int OriginServer::ConnectionCount() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connections;
}

int OriginServer::OpenConnectionCount() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->openConnections;
}

// Affects pieces read from now on; bytes already kept are not trimmed.
void OriginServer::SetBodyKeepLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->keepLimit = bytes;
}

long long OriginServer::BodyBytesSeen() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->bodyBytes;
}

unsigned long long OriginServer::BodyChecksum() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->bodySum;
}

OriginReply ServeContent(const OriginRequest& req, std::string_view content, std::string_view etag,
                         bool ignoreRanges) {
    OriginReply r;
    r.headers.push_back({"Content-Type", "text/plain"});
    if (!etag.empty())
        r.headers.push_back({"ETag", std::string(etag)});
    r.headers.push_back({"Accept-Ranges", "bytes"});
    std::string range = req.Header("Range");
    std::string ifRange = req.Header("If-Range");
    // Only the open form "bytes=N-" counts as a range; "bytes=0-99" does not end in '-' and gets
    // the whole content with 200.
    bool ranged = !ignoreRanges && range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
                  (ifRange.empty() || ifRange == etag);
    if (!ranged) {
        r.body = std::string(content);
        return r;
    }
    // "bytes=500-" has 10 characters, so 10 - 7 = 3 digits are taken from position 6.
    unsigned long long from = std::stoull(range.substr(6, range.size() - 7));
    // With 10 bytes of content, N=10 gives 416 and N=9 gives "bytes 9-9/10". Empty content has no
    // valid start, so even N=0 gives 416.
    if (from >= content.size()) {
        r.status = 416;
        r.reason = "Range Not Satisfiable";
        r.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
        return r;
    }
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(content.size() - 1) + "/" +
                                              std::to_string(content.size())});
    r.body = std::string(content.substr(size_t(from)));
    return r;
}

}  // namespace e2e
