// Upstream connection and response relay; see relay.h.
#include "proxy/relay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/config.h"
#include "base/diagnostics.h"
#include "proxy/host_names.h"
#include "proxy/socket_io.h"
#include "proxy/upstream_pool.h"

// The authority of an absolute URL (or of a target without a scheme): what
// stands between "://" and the first "/".
static std::string_view UrlAuthority(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find('/', start);
    return url.substr(start, end == std::string_view::npos ? url.npos : end - start);
}

void HostFromUrl(std::string_view url, std::string* host) {
    std::string port;
    (void)SplitHostPort(UrlAuthority(url), host, &port);
}

int PortFromUrl(std::string_view url, std::string* port) {
    std::string host;
    return SplitHostPort(UrlAuthority(url), &host, port) ? 0 : -1;
}

void GetTargetHostPort(const HttpMessage& request, std::string* host, std::string* port) {
    int i = FindHeader(request.headers, "host");
    if (i != -1) {
        if (!SplitHostPort(request.headers.entries[size_t(i)].value, host, port))
            port->assign("80");
    } else {
        HostFromUrl(request.startLine.word2, host);
        if (PortFromUrl(request.startLine.word2, port) == -1)
            port->assign("80");
    }
    if (*host == kServerMarker)
        *host = gConfig.serverAddress;
}

void RewriteTarget(std::string* url) {
    size_t from = 0;
    size_t slashes = url->find("//");
    if (slashes != std::string::npos)
        from = slashes + 2;
    size_t path = url->find('/', from);
    if (path != std::string::npos) {
        url->erase(0, path);
        return;
    }
    // An absolute URL with nothing after its host names the root.
    if (slashes != std::string::npos)
        *url = "/";
}

std::string AbsoluteTarget(std::string_view target, std::string_view sentTarget,
                           std::string_view hostHeader) {
    if (target.find("://") != std::string_view::npos)
        return std::string(target);
    std::string out;
    size_t scheme = sentTarget.find("://");
    if (scheme != std::string_view::npos) {
        size_t end = sentTarget.find('/', scheme + 3);
        out.assign(sentTarget.substr(0, end));
    } else {
        out.append("http://").append(hostHeader);
    }
    out.append(target);
    return out;
}

static int PortNumber(std::string_view port, int defaultPort) {
    // A port in digits names no service ("http", "www" do): the services file
    // is read (opened and parsed whole) only for a name, not for every new
    // upstream connection.
    const bool digits = !port.empty() && port.find_first_not_of("0123456789") == port.npos;
    std::string name(port);
    struct servent se;
    struct servent* found = nullptr;
    char buf[1024];
    if (!digits && !name.empty() &&
        getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found != nullptr)
        return ntohs(uint16_t(found->s_port));
    long long v = LeadingDecimal(port);
    if (v <= 0 || v > 65535)
        return defaultPort;
    return int(v);
}

// Connects the non-blocking socket `fd` by `deadline` (NowMs) and makes it
// blocking again. Returns 0 connected, 1 timed out, -1 failed.
static int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, long long deadline) {
    int rc;
    do
        rc = connect(fd, addr, len);
    while (rc == -1 && errno == EINTR);
    if (rc == -1 && errno != EINPROGRESS)
        return -1;
    if (rc == -1) {
        for (;;) {
            long long left = deadline - NowMs();
            if (left <= 0)
                return 1;
            struct pollfd p = {fd, POLLOUT, 0};
            int n = poll(&p, 1, int(left));
            if (n == -1 && errno == EINTR)
                continue;
            if (n == 0)
                return 1;
            if (n == -1)
                return -1;
            break;
        }
        int err = 0;
        socklen_t errLen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == -1 || err != 0) {
            errno = err;
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return -1;
    return 0;
}

int ConnectUpstream(std::string_view host, std::string_view port, int defaultPort) {
    if (host.empty())
        return -1;
    const long long deadline = NowMs() + gConfig.timeoutConnectMs;
    bool timedOut = false;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    // An IPv6 literal may come bracketed, as in a URL ("[::1]").
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string name(host);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return -1;
    int portNumber = PortNumber(port, defaultPort);
    int result = -1;
    for (struct addrinfo* a = list; a != nullptr && result == -1; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(uint16_t(portNumber));
        else if (a->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(uint16_t(portNumber));
        else
            continue;
        UniqueFd fd(socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.Get() == -1) {
            int err = errno;
            std::fprintf(stderr, "socket: %s\n", std::strerror(err));
            continue;
        }
        int rc = ConnectWithin(fd.Get(), a->ai_addr, a->ai_addrlen, deadline);
        if (rc == 0) {
            // Heads and small pieces go out at once instead of waiting for an ACK.
            int one = 1;
            setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SetSendTimeout(fd.Get(), gConfig.timeoutUpstreamMs);
            result = fd.Release();
        } else if (rc == 1) {
            timedOut = true;
            break;
        }
    }
    freeaddrinfo(list);
    if (timedOut) {
        std::fprintf(stderr, "relay: connect to %s timed out\n", name.c_str());
        errno = ETIMEDOUT;
    }
    return result;
}

void DropUpstream(ConnectionRecord* rec) {
    // A plain connection at the end of an answer its server keeps it open
    // after, with nothing unread, serves the next browser connection that goes
    // the same way.
    if (rec->upstreamReusable && rec->upstream != nullptr && rec->upstreamSocket != -1 &&
        !rec->connectedTls && BufferedBytes(rec->upstreamReader) == 0) {
        PoolUpstream({rec->connectedHost, rec->connectedPort, rec->connectedViaProxy},
                     rec->upstreamSocket);
        rec->upstreamSocket = -1;
        rec->upstream.reset();  // a SocketStream's Close would shut the socket down
    }
    rec->upstreamReusable = false;
    if (rec->upstream != nullptr)
        rec->upstream->Close();
    rec->upstream.reset();
    if (rec->upstreamSocket != -1)
        CloseSocket(rec->upstreamSocket);
    rec->upstreamSocket = -1;
    rec->connectedHost.clear();
    rec->connectedPort.clear();
    rec->connectedTls = false;
    rec->connectedViaProxy = false;
    ResetReader(&rec->upstreamReader, -1);
}

// Closes the kept connection whatever its last answer said.
static void CloseUpstream(ConnectionRecord* rec) {
    rec->upstreamReusable = false;
    DropUpstream(rec);
}

// A kept connection that the server has closed (or that holds bytes no
// response accounted for) cannot carry the next request. `look`: also ask
// the socket (one poll) whether the server has closed it.
static bool UpstreamLooksClosed(const ConnectionRecord& rec, bool look) {
    if (BufferedBytes(rec.upstreamReader) > 0)
        return true;
    return look && rec.upstream->WaitReadable(0) != 0;
}

bool ConnectedToOurselves(int fd) {
    struct sockaddr_storage peer, local;
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == -1)
        return false;
    const bool loopbackOnly = gConfig.srvMode.empty() || gConfig.srvMode[0] == '0';
    if (peer.ss_family == AF_INET6) {
        const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l6 = reinterpret_cast<const sockaddr_in6*>(&local);
        if (ntohs(p6->sin6_port) != gConfig.listenPort)
            return false;
        const in6_addr& a = p6->sin6_addr;
        // An IPv4-mapped address reaches the IPv4 socket.
        bool mappedLoopback = IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
        if (IN6_IS_ADDR_LOOPBACK(&a) || mappedLoopback)
            return true;
        return !loopbackOnly && std::memcmp(&a, &l6->sin6_addr, sizeof a) == 0;
    }
    const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
    const auto* l4 = reinterpret_cast<const sockaddr_in*>(&local);
    if (peer.ss_family != AF_INET || ntohs(p4->sin_port) != gConfig.listenPort)
        return false;
    uint32_t addr = ntohl(p4->sin_addr.s_addr);
    if (loopbackOnly)
        return addr == INADDR_LOOPBACK;
    return (addr >> 24) == 127 || p4->sin_addr.s_addr == l4->sin_addr.s_addr;
}

static SecureOpener gSecureOpener;

void SetSecureUpstreamOpener(SecureOpener opener) { gSecureOpener = std::move(opener); }

bool HaveSecureUpstream() { return bool(gSecureOpener); }

std::string BadGatewayAnswer(std::string_view host, std::string_view why, bool closeAfter) {
    std::string body = "Kelmor: no verified https connection to ";
    body.append(host.substr(0, 255)).append(": ").append(why.substr(0, 500)).append("\n");
    std::string msg = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: ";
    msg.append(std::to_string(body.size())).append("\r\n");
    if (closeAfter)
        msg.append("Connection: close\r\n");
    msg.append("\r\n").append(body);
    return msg;
}

void KeepUpstream(ConnectionRecord* rec, std::unique_ptr<ByteStream> stream, int fd) {
    rec->upstreamReusable = false;
    rec->upstreamReused = false;
    rec->upstream = std::move(stream);
    rec->upstreamSocket = fd;
    ResetReader(&rec->upstreamReader, rec->upstream.get());
    // A server may stay silent at most timeout_upstream, over TLS too.
    rec->upstreamReader.silenceMs = gConfig.timeoutUpstreamMs;
}

static int ConnectWithRetries(ConnectionRecord* rec, std::string_view host, std::string_view port) {
    rec->upstreamTimedOut = false;
    rec->connectedTls = false;
    if (rec->wantTlsUpstream) {
        // Verified TLS or nothing: never a fall-back to plain text. The
        // stream owns its socket.
        rec->upstreamError = "no TLS client";
        errno = 0;
        std::unique_ptr<ByteStream> stream =
            gSecureOpener ? gSecureOpener(host, port, &rec->upstreamError) : nullptr;
        if (stream == nullptr) {
            // Given up at a time limit: the browser gets 504, as over http.
            rec->upstreamTimedOut = errno == ETIMEDOUT;
            return -1;
        }
        rec->upstreamError.clear();
        KeepUpstream(rec, std::move(stream), -1);
        rec->connectedTls = true;
        return 0;
    }
    if (rec->connector) {
        std::unique_ptr<ByteStream> stream = rec->connector(host, port);
        if (stream == nullptr)
            return -1;
        // The stream owns no descriptor of ours: DropUpstream only closes it.
        KeepUpstream(rec, std::move(stream), -1);
        return 0;
    }
    for (int attempt = 0; attempt < 16; attempt++) {
        int fd = ConnectUpstream(host, port, 80);
        if (fd == -1 && errno == ETIMEDOUT) {
            // A server that does not answer within timeout_connect is not
            // asked again: the browser is told so.
            rec->upstreamTimedOut = true;
            return -1;
        }
        if (fd != -1 && ConnectedToOurselves(fd)) {
            // Relaying there would hand the request back to us, again and
            // again, a new worker and two sockets each time.
            LogEvent(LogLevel::Warning, "relay: %.*s:%.*s is the proxy itself; not relayed",
                     int(host.size()), host.data(), int(port.size()), port.data());
            CloseSocket(fd);
            return -1;
        }
        if (fd != -1) {
            KeepUpstream(rec, std::make_unique<SocketStream>(fd), fd);
            return 0;
        }
    }
    return -1;
}

// Bodies at least this big go out in a write of their own, after the head.
static constexpr size_t kBodyApartBytes = 65536;

std::string RequestWire(const HttpMessage& request, std::string_view wireTarget) {
    HttpMessage head;
    head.startLine = request.startLine;
    head.startLine.word2.assign(wireTarget);
    head.headers = request.headers;
    std::string wire = SerializeHead(head);
    if (request.body.data.size() < kBodyApartBytes)
        wire += request.body.data;
    return wire;
}

static int SendRequest(ByteStream& to, const HttpMessage& request, std::string_view wireTarget) {
    if (to.WriteAll(RequestWire(request, wireTarget)) == -1) {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        return -1;
    }
    const std::string& body = request.body.data;
    if (body.size() >= kBodyApartBytes && to.WriteAll(body) == -1)
        return -1;
    return 0;
}

int FetchOnce(std::string_view host, std::string_view port, const HttpMessage& request,
              std::string_view wireTarget, HttpMessage* response) {
    UniqueFd fd(ConnectUpstream(host, port, 80));
    if (fd.Get() == -1 || ConnectedToOurselves(fd.Get()))
        return -1;
    SocketStream stream(fd.Get());
    if (SendRequest(stream, request, wireTarget) == -1)
        return -1;
    BufferedReader reader;
    ResetReader(&reader, &stream);
    for (;;) {
        if (ReadMessage(&reader, response, request.startLine.word1) == -1)
            return -1;
        const std::string& code = response->startLine.word2;
        if (code.size() == 3 && code[0] == '1' && code != "101")
            continue;
        return 0;
    }
}

bool MayResend(const HttpMessage& request, bool bodyHeld) {
    // The idempotent methods: a second copy of one has the effect of one.
    static constexpr std::string_view kIdempotent[] = {"GET",   "HEAD", "OPTIONS",
                                                       "TRACE", "PUT",  "DELETE"};
    if (!bodyHeld)
        return false;
    for (std::string_view m : kIdempotent)
        if (request.startLine.word1 == m)
            return true;
    return false;
}

// The newest idle connection of the shared pool to host:port, kept.
static bool TakeFromPool(ConnectionRecord* rec, std::string_view host, std::string_view port,
                         bool viaProxy) {
    int fd = TakePooledUpstream({host, port, viaProxy});
    if (fd == -1)
        return false;
    KeepUpstream(rec, std::make_unique<SocketStream>(fd), fd);
    rec->upstreamReused = true;
    return true;
}

// A connection kept for another server (or route) goes back to the pool
// (when its server keeps it open).
static void LeaveOtherRoute(ConnectionRecord* rec, std::string_view host, std::string_view port,
                            bool viaProxy) {
    if (rec->upstream != nullptr &&
        (rec->connectedHost != host || rec->connectedPort != port ||
         rec->connectedTls != rec->wantTlsUpstream || rec->connectedViaProxy != viaProxy))
        DropUpstream(rec);
}

static void NoteRoute(ConnectionRecord* rec, std::string_view host, std::string_view port,
                      bool viaProxy) {
    rec->connectedHost.assign(host);
    rec->connectedPort.assign(port);
    rec->connectedViaProxy = viaProxy;
}

bool TakeUpstreamAtHand(ConnectionRecord* rec, std::string_view host, std::string_view port) {
    const bool viaProxy = gConfig.upstreamEnabled && !rec->wantTlsUpstream;
    LeaveOtherRoute(rec, host, port, viaProxy);
    rec->upstreamReusable = false;
    if (rec->upstream != nullptr && UpstreamLooksClosed(*rec, false))
        CloseUpstream(rec);
    if (rec->upstream != nullptr)
        rec->upstreamReused = true;
    else if (rec->wantTlsUpstream || rec->connector || !TakeFromPool(rec, host, port, viaProxy))
        return false;
    if (rec->upstreamSocket == -1 || rec->connectedTls || !IsPlainSocket(*rec->upstream))
        return false;
    NoteRoute(rec, host, port, viaProxy);
    return true;
}

int ForwardRequest(ConnectionRecord* rec, std::string_view host, std::string_view port,
                   const HttpMessage& request, std::string_view wireTarget,
                   const BodyFraming& streamBody, UpstreamUse use) {
    // Plain text to the upstream proxy, which routes by the absolute target.
    const bool viaProxy = gConfig.upstreamEnabled && !rec->wantTlsUpstream;
    LeaveOtherRoute(rec, host, port, viaProxy);
    // From here on the connection carries this request: nobody else may take it.
    rec->upstreamReusable = false;
    // A request that may go out again when its connection proves closed needs
    // no look at the socket first; the others keep it.
    const bool look = use != UpstreamUse::Unchecked;
    if (rec->upstream != nullptr && (use == UpstreamUse::Fresh || UpstreamLooksClosed(*rec, look)))
        CloseUpstream(rec);
    // Only a request that may go out again takes a pooled connection: its
    // server may have closed it a moment ago. The others go as they did.
    if (rec->upstream != nullptr) {
        rec->upstreamReused = true;
    } else if (use != UpstreamUse::Unchecked || rec->wantTlsUpstream || rec->connector ||
               !TakeFromPool(rec, host, port, viaProxy)) {
        if (ConnectWithRetries(rec, host, port) == -1)
            return -1;
    }
    NoteRoute(rec, host, port, viaProxy);
    if (SendRequest(*rec->upstream, request, wireTarget) == -1) {
        CloseUpstream(rec);
        if (ConnectWithRetries(rec, host, port) == -1)
            return -1;
        NoteRoute(rec, host, port, viaProxy);
        (void)SendRequest(*rec->upstream, request, wireTarget);
    }
    if (streamBody.kind != BodyKind::None &&
        StreamBody(&rec->clientReader, *rec->upstream, streamBody, nullptr, &rec->splicePipe) !=
            0) {
        std::fprintf(stderr, "relay: request body broke off\n");
        CloseUpstream(rec);
        return -1;
    }
    return 0;
}

// What one pipe of a connection holds at most: the more, the fewer splice
// calls for a big body (the bytes stay in the kernel's socket pages either
// way). 256 KiB keeps many connections' pipes within a user's pipe allowance.
static constexpr int kPipeBytes = 256 * 1024;

static int MakePipe(SplicePipe* pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1)
        return -1;
    pipe->read.Reset(fds[0]);
    pipe->write.Reset(fds[1]);
    int size = fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    if (size == -1)
        size = fcntl(fds[1], F_GETPIPE_SZ);
    pipe->capacity = size > 0 ? size_t(size) : 4096;
    return 0;
}

// splice(2) that goes on after a signal.
static ssize_t SpliceOnce(int in, int out, size_t n) {
    for (;;) {
        ssize_t got = splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE);
        if (got == -1 && errno == EINTR)
            continue;
        return got;
    }
}

// Whether the peer of the socket `fd` is on this machine (127.0.0.0/8, ::1,
// or an IPv4 loopback address mapped into IPv6).
static bool PeerOnLoopback(int fd) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == -1)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// A big body to a peer on this machine goes out unpaced: loopback has no link
// whose queue pacing would spare. Under a pacing congestion control (bbr, a
// common default) the kernel arms a timer for every paced segment (a VM exit
// each on a virtual machine) and the timer sends from one CPU while the
// peer's acknowledgments clock segments out from another, so segments arrive
// out of order and are sent again for nothing; the download then settles at
// about two thirds of its rate (bench/RESULTS.md, "The 256 MiB download").
// Reno sets no pacing rate of its own and is allowed to every user; the
// connection is left as it was when the setting fails. Once per socket while
// the pipe lasts.
static void UnpacedOnLoopback(int toFd, SplicePipe* pipe) {
    if (pipe->sendingSetFd == toFd)
        return;
    pipe->sendingSetFd = toFd;
    if (!PeerOnLoopback(toFd))
        return;
    static constexpr char kUnpaced[] = "reno";
    (void)setsockopt(toFd, IPPROTO_TCP, TCP_CONGESTION, kUnpaced, sizeof kUnpaced - 1);
}

// splice() refused these descriptors: nothing moved, the bytes are copied.
static constexpr int kNoSplice = 2;

// Moves `n` bytes (n < 0: until the close) from the plain socket of `from`,
// whose buffer is empty, to the socket `toFd`, through the pipe inside the
// kernel. Returns 0 when n bytes went, 1 when the close came (n < 0), -1 when
// either side failed or the close came before n bytes, kNoSplice when
// splice() cannot move these bytes (nothing was taken).
static int SpliceBody(BufferedReader* from, int toFd, long long n, SplicePipe* pipe) {
    if (pipe->read.Get() == -1 && MakePipe(pipe) == -1)
        return kNoSplice;
    UnpacedOnLoopback(toFd, pipe);
    bool moved = false;
    while (n != 0) {
        size_t want = pipe->capacity;
        if (n > 0 && (unsigned long long)n < want)
            want = size_t(n);
        if (!ReadyDirectReceive(from))
            return -1;
        ssize_t got = SpliceOnce(from->fd, pipe->write.Get(), want);
        if (got == -1) {
            int err = errno;
            if (!moved && (err == EINVAL || err == ENOSYS))
                return kNoSplice;
            if (!DirectReceiveTimedOut(from, err))
                errno = err;
            return -1;
        }
        if (got == 0)
            return n < 0 ? 1 : -1;
        moved = true;
        // What came goes on before the next receive: the pipe is empty
        // between two rounds, and after a failure on either side it holds
        // nothing the next body could take for its own.
        for (size_t left = size_t(got); left > 0;) {
            ssize_t put = SpliceOnce(pipe->read.Get(), toFd, left);
            if (put <= 0) {
                int err = errno;
                pipe->Close();  // it may still hold bytes
                errno = put == 0 ? EPIPE : err;
                return -1;
            }
            left -= size_t(put);
        }
        if (n > 0)
            n -= got;
    }
    return 0;
}

// Moves `n` bytes (n < 0: until the close) from `from`, whose buffer is
// empty, to `to`: inside the kernel between two plain sockets when a pipe is
// given, else through a buffer on the stack. Never reads past the n bytes.
// Returns as SpliceBody (never kNoSplice).
static int MoveBody(BufferedReader* from, ByteStream& to, long long n, SplicePipe* pipe) {
    if (n == 0)
        return 0;
    if (pipe != nullptr && ReadsPlainSocket(*from) && IsPlainSocket(to)) {
        int rc = SpliceBody(from, to.Fd(), n, pipe);
        if (rc != kNoSplice)
            return rc;
    }
    char chunk[kRecvChunk];
    while (n != 0) {
        size_t want = kRecvChunk;
        if (n > 0 && (unsigned long long)n < want)
            want = size_t(n);
        long got = ReceiveDirect(from, chunk, want);
        // A reset or silence is no end of the body: it broke off.
        if (got <= 0)
            return got == 0 && n < 0 ? 1 : -1;
        if (to.WriteAll(std::string_view(chunk, size_t(got))) == -1)
            return -1;
        if (n > 0)
            n -= got;
    }
    return 0;
}

static int CopyExact(BufferedReader* from, ByteStream& to, long long n, SplicePipe* pipe) {
    if (BufferedBytes(*from) > 0) {
        std::string_view piece = TakeBuffered(from, size_t(n));
        if (to.WriteAll(piece) == -1)
            return -1;
        n -= (long long)piece.size();
    }
    return MoveBody(from, to, n, pipe);
}

static std::string_view LineContent(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\n')
        raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    return raw;
}

// The line end after a chunk's data, passed on as it came.
static int CopyChunkEnd(BufferedReader* from, ByteStream& to, std::string* raw) {
    if (RecvRawLine(from, raw) != 1 || !LineContent(*raw).empty())
        return -1;
    return to.WriteAll(*raw);
}

static int StreamChunked(BufferedReader* from, ByteStream& to, const ChunkOverflow* over,
                         SplicePipe* pipe) {
    std::string raw;
    if (over != nullptr) {
        if (to.WriteAll(over->sizeLine) == -1 || CopyExact(from, to, over->remaining, pipe) == -1 ||
            CopyChunkEnd(from, to, &raw) == -1)
            return -1;
    }
    for (;;) {
        if (RecvRawLine(from, &raw) != 1)
            return -1;
        long long size = 0;
        if (ScanChunkSize(LineContent(raw), &size) == -1) {
            std::fprintf(stderr, "relay: malformed chunk-size line\n");
            return -1;
        }
        if (to.WriteAll(raw) == -1)
            return -1;
        if (size == 0) {
            for (size_t n = 0; n <= kMaxHeaderCount; n++) {
                if (RecvRawLine(from, &raw) != 1 || to.WriteAll(raw) == -1)
                    return -1;
                if (LineContent(raw).empty())
                    return 0;
            }
            return -1;
        }
        if (CopyExact(from, to, size, pipe) == -1 || CopyChunkEnd(from, to, &raw) == -1)
            return -1;
    }
}

int StreamBody(BufferedReader* from, ByteStream& to, const BodyFraming& framing,
               const ChunkOverflow* over, SplicePipe* pipe) {
    switch (framing.kind) {
    case BodyKind::None:
        return 0;
    case BodyKind::Length:
        return CopyExact(from, to, framing.length, pipe) == 0 ? 0 : -1;
    case BodyKind::Chunked:
        return StreamChunked(from, to, over, pipe);
    case BodyKind::UntilClose:
        if (BufferedBytes(*from) > 0 && to.WriteAll(TakeBuffered(from, BufferedBytes(*from))) == -1)
            return -1;
        return MoveBody(from, to, -1, pipe);
    }
    return -1;
}

int StreamBody(BufferedReader* from, int toFd, const BodyFraming& framing,
               const ChunkOverflow* over, SplicePipe* pipe) {
    SocketStream to(toFd);
    return StreamBody(from, to, framing, over, pipe);
}

void SetBodyLength(HeaderList* headers, size_t length) {
    bool done = false;
    for (HeaderEntry& e : headers->entries) {
        if (!e.live)
            continue;
        if (EqualsNoCase(e.name, "Transfer-Encoding")) {
            e.live = 0;
        } else if (EqualsNoCase(e.name, "Content-Length")) {
            if (done) {
                e.live = 0;
            } else {
                e.value = std::to_string(length);
                done = true;
            }
        }
    }
    if (!done)
        AddHeader(headers, "Content-Length", std::to_string(length));
}

int RelayResponse(ConnectionRecord* rec, HttpMessage* response, const RelayPlan& plan) {
    ByteStream& fd = ClientStream(rec);
    if (plan.held && !plan.overflowed) {
        const size_t length = BodyBytes(response->body).size();
        if (plan.framing.kind != BodyKind::None || length != 0)
            SetBodyLength(&response->headers, length);
        if (plan.framing.kind == BodyKind::UntilClose)
            DropUpstream(rec);  // the server has closed it
        return WriteMessage(fd, *response) == -1 ? -1 : 0;
    }
    std::string held;
    held.swap(response->body.data);
    BufferedReader* from = &rec->upstreamReader;
    BodyFraming rest = plan.framing;
    // The body bytes that came with the head go out with it, in one send:
    // a small answer then leaves whole in one segment.
    std::string_view first;
    if (!plan.overflowed && rest.kind == BodyKind::Length) {
        first = TakeBuffered(from, size_t(rest.length));
        rest.length -= (long long)first.size();
    } else if (!plan.overflowed && rest.kind == BodyKind::UntilClose) {
        first = TakeBuffered(from, BufferedBytes(*from));
    }
    if (WriteHeadAndBody(fd, SerializeHead(*response), first) != 0) {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        DropUpstream(rec);
        return -1;
    }
    const ChunkOverflow* over = nullptr;
    if (plan.overflowed) {
        // The part read before the cap goes out in the body's own framing.
        if (plan.framing.kind == BodyKind::Chunked) {
            if (!held.empty()) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", held.size());
                held.insert(0, size);
                held.append("\r\n");
            }
            over = &plan.chunkOverflow;
        }
        if (fd.WriteAll(held) == -1) {
            DropUpstream(rec);
            return -1;
        }
    }
    int rc = StreamBody(from, fd, rest, over, &rec->splicePipe);
    if (rc != 0)
        DropUpstream(rec);
    return rc;
}
