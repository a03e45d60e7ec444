// Relay helpers: where a request goes, the target forms,
// the browser classes, tunnel ports, and byte-for-byte streaming.
#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/config.h"
#include "proxy/pipeline.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"

namespace {

TEST(HostAndPortFromUrl, Table) {
    struct Case {
        std::string_view url, host;
        int portResult;
        std::string_view port;
    };
    const Case kCases[] = {
        {"http://a.test/x", "a.test", -1, ""},
        {"http://a.test:8080/x?y", "a.test", 0, "8080"},
        {"http://a.test:81", "a.test", 0, "81"},
        {"a.test:82/p", "a.test", 0, "82"},
        {"/path/only", "", -1, ""},
        {"http://a.test/p:9", "a.test", -1, ""},
    };
    for (const Case& c : kCases) {
        std::string host = "stale", port = "stale";
        HostFromUrl(c.url, &host);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(PortFromUrl(c.url, &port), c.portResult) << c.url;
        if (c.portResult == 0) {
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

TEST(GetTargetHostPort, Table) {
    Config config;
    config.serverAddress = "10.1.2.3";
    InstallConfig(config);
    struct Case {
        std::string_view target, hostHeader, host, port;
    };
    const Case kCases[] = {
        {"http://ignored.test/", "a.test:8080", "a.test", "8080"},
        {"http://ignored.test:99/", "a.test", "a.test", "80"},
        {"http://b.test:81/x", "", "b.test", "81"},
        {"http://b.test/x", "", "b.test", "80"},
        {"http://KELMOR_SERVER_IP:1121/skin/a.css", "", "10.1.2.3", "1121"},
        {"/x", "KELMOR_SERVER_IP:1121", "10.1.2.3", "1121"},
    };
    for (const Case& c : kCases) {
        HttpMessage m;
        m.startLine = {"GET", std::string(c.target), "HTTP/1.1"};
        if (!c.hostHeader.empty())
            AddHeader(&m.headers, "Host", c.hostHeader);
        std::string host, port;
        GetTargetHostPort(m, &host, &port);
        EXPECT_EQ(host, c.host) << c.target;
        EXPECT_EQ(port, c.port) << c.target;
    }
    InstallConfig(Config{});
}

TEST(RewriteTarget, Table) {
    struct Case {
        std::string in, want;
    };
    const Case kCases[] = {
        {"http://a.test/x/y?z=1", "/x/y?z=1"},
        {"http://a.test:8080/", "/"},
        {"http://a.test", "/"},
        {"/already/path", "/already/path"},
        {"http://a.test//double", "//double"},
        {"*", "*"},
    };
    for (const Case& c : kCases) {
        std::string s = c.in;
        RewriteTarget(&s);
        EXPECT_EQ(s, c.want) << c.in;
    }
}

TEST(AbsoluteTarget, Table) {
    EXPECT_EQ(AbsoluteTarget("/x?y", "http://a.test:81/old", "h.test"), "http://a.test:81/x?y");
    EXPECT_EQ(AbsoluteTarget("/x", "/x", "h.test:82"), "http://h.test:82/x");
    EXPECT_EQ(AbsoluteTarget("http://d.test/dat/1.dat", "http://r.test/read", "r.test"),
              "http://d.test/dat/1.dat");
}

TEST(ClassifyBrowser, Table) {
    Config config;
    config.headerFirefox = "Firefox";
    config.headerIe = "MSIE";
    config.headerOther = "Opera";
    InstallConfig(config);
    struct Case {
        std::string name, value;
        int want;
    };
    const Case kCases[] = {
        {"User-Agent", "Mozilla/5.0 Firefox/120", 1},
        {"User-Agent", "Mozilla/4.0 (MSIE 6.0)", 2},
        {"X-User-Agent-Extra", "Opera/9", 3},
        {"User-Agent", "curl/8", 0},
        {"user-agent", "Firefox", 0},  // the name test is case-sensitive
    };
    for (const Case& c : kCases) {
        HeaderList h;
        AddHeader(&h, "Host", "a.bbs.test");
        AddHeader(&h, c.name, c.value);
        EXPECT_EQ(ClassifyBrowser(h), c.want) << c.value;
    }
    HeaderList none;
    EXPECT_EQ(ClassifyBrowser(none), 0);
    // With no "header_firefox" configured every User-Agent is class 1.
    config.headerFirefox.clear();
    InstallConfig(config);
    HeaderList any;
    AddHeader(&any, "User-Agent", "anything");
    EXPECT_EQ(ClassifyBrowser(any), 1);
    InstallConfig(Config{});
}

TEST(ProtocolVersion, Table) {
    struct Case {
        std::string_view in;
        double want;
    };
    const Case kCases[] = {
        {"HTTP/1.1", 1.1}, {"HTTP/1.0", 1.0}, {"HTTP/0.9", 0.9}, {"", 0},
        {"HTTP/2", 2},     {"1.0", 1.0},      {"HTTP/x", 0},
    };
    for (const Case& c : kCases)
        EXPECT_DOUBLE_EQ(ProtocolVersion(c.in), c.want) << c.in;
}

TEST(TunnelPortAllowed, Table) {
    struct Case {
        std::string_view port, list;
        bool want;
    };
    const Case kCases[] = {
        {"443", "443", true},   {"8443", "443, 8443", true}, {"80", "443,8443", false},
        {"443", "", false},     {"", "443", false},          {"44", "443", false},
        {"443x", "443", false}, {"0443", "443", true},       {"22", " 22 ,", true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(TunnelPortAllowed(c.port, c.list), c.want) << c.port << " in " << c.list;
}

// A TCP socket listening on loopback at a port the kernel picks; *a is its
// address.
void ListenOnLoopback(int backlog, UniqueFd* listener, sockaddr_in* a) {
    listener->Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener->Get(), reinterpret_cast<sockaddr*>(a), sizeof *a), 0);
    ASSERT_EQ(listen(listener->Get(), backlog), 0);
    socklen_t len = sizeof *a;
    ASSERT_EQ(getsockname(listener->Get(), reinterpret_cast<sockaddr*>(a), &len), 0);
}

// Two connected sockets: a pair of Unix sockets, or TCP over loopback (what
// the proxy splices between).
void SocketPair(bool tcp, int fds[2]) {
    if (!tcp) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        return;
    }
    UniqueFd listener;
    sockaddr_in a;
    ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(1, &listener, &a));
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds[0] = accept(listener.Get(), nullptr, nullptr);
    ASSERT_NE(fds[0], -1);
}

// How RunStream drives StreamBody.
struct StreamSetup {
    SplicePipe* pipe = nullptr;   // splice through it where both sides allow
    bool tcp = false;             // TCP sockets instead of Unix ones
    std::string buffered;         // bytes the reader holds already (came with the head)
    size_t readerStopsAfter = 0;  // the browser closes after this many bytes (0: never)
    bool senderStays = false;     // the sender keeps its socket open after the bytes
    int silenceMs = 0;            // the reader's silence limit
};

// Writes `bytes` into a socket pair from a thread and reads what StreamBody
// passed on through a second pair.
struct StreamResult {
    int rc;
    std::string out;
    std::string left;  // what follows the body: kept in the reader or still in the socket
    bool timedOut = false;
};
StreamResult RunStream(const std::string& bytes, const BodyFraming& framing,
                       const ChunkOverflow* over = nullptr, const StreamSetup& setup = {}) {
    int in[2], out[2];
    SocketPair(setup.tcp, in);
    SocketPair(setup.tcp, out);
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::thread writer([&] {
        (void)SendAll(in[1], bytes);
        if (setup.senderStays) {
            std::unique_lock<std::mutex> hold(lock);
            cv.wait(hold, [&] { return done; });
        }
        shutdown(in[1], SHUT_WR);
    });
    std::string got;
    std::thread collector([&] {
        char buf[65536];
        for (;;) {
            size_t want = sizeof buf;
            if (setup.readerStopsAfter != 0)
                want = std::min(want, setup.readerStopsAfter - got.size());
            ssize_t n = read(out[1], buf, want);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
            if (setup.readerStopsAfter != 0 && got.size() >= setup.readerStopsAfter) {
                close(out[1]);  // the browser goes away mid-body
                out[1] = -1;
                break;
            }
        }
    });
    BufferedReader r;
    ResetReader(&r, in[0]);
    r.buf = setup.buffered;
    r.silenceMs = setup.silenceMs;
    StreamResult res;
    res.rc = StreamBody(&r, out[0], framing, over, setup.pipe);
    res.timedOut = r.timedOut;
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    cv.notify_all();
    close(out[0]);
    // What follows the body, until the sender's end (which also lets a sender
    // that is still writing finish).
    res.left.assign(r.buf, r.pos);
    char buf[65536];
    for (;;) {
        ssize_t n = read(in[0], buf, sizeof buf);
        if (n <= 0)
            break;
        res.left.append(buf, size_t(n));
    }
    writer.join();
    collector.join();
    close(in[0]);
    close(in[1]);
    if (out[1] != -1)
        close(out[1]);
    res.out = got;
    return res;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + seed) % 251);
    return s;
}

TEST(StreamBody, PassesBytesUnchangedAndStopsAtTheEnd) {
    const std::string chunked = "5;x=y\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n";
    StreamResult a = RunStream(chunked + "NEXT", {BodyKind::Chunked, 0});
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, chunked);
    EXPECT_EQ(a.left, "NEXT");

    StreamResult b = RunStream("abcdefNEXT", {BodyKind::Length, 6});
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "abcdef");
    EXPECT_EQ(b.left, "NEXT");

    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 131 % 251);
    StreamResult c = RunStream(big, {BodyKind::UntilClose, 0});
    EXPECT_EQ(c.rc, 1);
    EXPECT_TRUE(c.out == big);

    StreamResult d = RunStream("abc", {BodyKind::Length, 6});
    EXPECT_EQ(d.rc, -1);
    StreamResult e = RunStream("zz\r\nabc", {BodyKind::Chunked, 0});
    EXPECT_EQ(e.rc, -1);
    StreamResult f = RunStream("ignored", {BodyKind::None, 0});
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.left, "ignored");  // no byte of what follows was taken
}

TEST(StreamBody, ResumesInsideAChunk) {
    ChunkOverflow over;
    over.sizeLine = "8\r\n";
    over.remaining = 8;
    StreamResult r = RunStream("abcdefgh\r\n2\r\nij\r\n0\r\n\r\n", {BodyKind::Chunked, 0}, &over);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "8\r\nabcdefgh\r\n2\r\nij\r\n0\r\n\r\n");
}

// A body moved through the pipe (splice) arrives byte for byte, in every
// framing, also when its length falls on or beside the pipe's size, part of it
// came with the head, or it resumes inside a chunk; nothing after it is taken.
TEST(StreamBody, SplicedBodiesAreExact) {
    signal(SIGPIPE, SIG_IGN);  // as the program does
    SplicePipe pipe;
    int probe[2];
    ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
    (void)fcntl(probe[1], F_SETPIPE_SZ, 256 * 1024);
    const size_t cap = size_t(fcntl(probe[1], F_GETPIPE_SZ));
    close(probe[0]);
    close(probe[1]);
    const size_t kLengths[] = {1,       4095, 4096,    65535,   65536,       65537,
                               cap - 1, cap,  cap + 1, 2 * cap, 2 * cap + 1, 3 * cap + 17};
    for (bool tcp : {false, true}) {
        for (size_t n : kLengths) {
            for (size_t before : {size_t(0), size_t(1), size_t(1000)}) {
                if (before > n)
                    continue;
                const std::string body = Pattern(n, unsigned(n));
                StreamSetup setup;
                setup.pipe = &pipe;
                setup.tcp = tcp;
                setup.buffered = body.substr(0, before);
                StreamResult r = RunStream(body.substr(before) + "NEXT",
                                           {BodyKind::Length, (long long)n}, nullptr, setup);
                EXPECT_EQ(r.rc, 0) << n << " tcp " << tcp << " before " << before;
                EXPECT_TRUE(r.out == body) << n << " tcp " << tcp << " before " << before << ": "
                                           << r.out.size() << " bytes";
                EXPECT_EQ(r.left, "NEXT") << n;
            }
        }
        // Chunked: data across the pipe's size, an extension and a trailer.
        const std::string a = Pattern(cap + 1, 1), b = Pattern(1, 2), c = Pattern(cap, 3);
        auto hex = [](size_t v) {
            char t[32];
            std::snprintf(t, sizeof t, "%zx", v);
            return std::string(t);
        };
        const std::string chunked = hex(a.size()) + ";ext=1\r\n" + a + "\r\n" + hex(b.size()) +
                                    "\r\n" + b + "\r\n" + hex(c.size()) + "\r\n" + c +
                                    "\r\n0\r\nTrailer: x\r\n\r\n";
        StreamSetup setup;
        setup.pipe = &pipe;
        setup.tcp = tcp;
        StreamResult ch = RunStream(chunked + "NEXT", {BodyKind::Chunked, 0}, nullptr, setup);
        EXPECT_EQ(ch.rc, 0);
        EXPECT_TRUE(ch.out == chunked) << ch.out.size() << " of " << chunked.size();
        EXPECT_EQ(ch.left, "NEXT");
        // Resumed inside a chunk of which the reader holds a part.
        ChunkOverflow over;
        over.sizeLine = hex(c.size() + 10) + "\r\n";
        over.remaining = (long long)c.size() + 10;
        setup.buffered = "0123456789";
        StreamResult ov = RunStream(c + "\r\n0\r\n\r\n", {BodyKind::Chunked, 0}, &over, setup);
        EXPECT_EQ(ov.rc, 0);
        EXPECT_TRUE(ov.out == over.sizeLine + "0123456789" + c + "\r\n0\r\n\r\n");
        // Until the close.
        setup.buffered = "head-part";
        const std::string big = Pattern(3 * cap + 5, 9);
        StreamResult uc = RunStream(big, {BodyKind::UntilClose, 0}, nullptr, setup);
        EXPECT_EQ(uc.rc, 1);
        EXPECT_TRUE(uc.out == "head-part" + big) << uc.out.size();
    }
}

// A body that breaks off is reported as broken whether it was spliced or
// copied: the server closes before the length, the browser goes away
// mid-body, or the server falls silent past the reader's limit. The pipe is
// fit for the next body afterwards.
TEST(StreamBody, SplicedBodyThatBreaksOffFails) {
    signal(SIGPIPE, SIG_IGN);
    SplicePipe pipe;
    for (SplicePipe* p : {&pipe, static_cast<SplicePipe*>(nullptr)}) {
        for (bool tcp : {false, true}) {
            StreamSetup setup;
            setup.pipe = p;
            setup.tcp = tcp;
            const std::string part = Pattern(700000, 4);
            StreamResult shortBody = RunStream(part, {BodyKind::Length, 1000000}, nullptr, setup);
            EXPECT_EQ(shortBody.rc, -1);
            EXPECT_TRUE(shortBody.out == part) << shortBody.out.size();
            // A chunk cut off inside its data.
            StreamResult shortChunk =
                RunStream("100000\r\n" + part, {BodyKind::Chunked, 0}, nullptr, setup);
            EXPECT_EQ(shortChunk.rc, -1);

            StreamSetup gone = setup;
            gone.readerStopsAfter = 100000;
            StreamResult closed =
                RunStream(Pattern(8 << 20, 5), {BodyKind::Length, 8 << 20}, nullptr, gone);
            EXPECT_EQ(closed.rc, -1);
            StreamResult closedUc =
                RunStream(Pattern(8 << 20, 5), {BodyKind::UntilClose, 0}, nullptr, gone);
            EXPECT_EQ(closedUc.rc, -1);

            StreamSetup silent = setup;
            silent.senderStays = true;
            silent.silenceMs = 300;
            StreamResult quiet =
                RunStream(Pattern(500000, 6), {BodyKind::Length, 600000}, nullptr, silent);
            EXPECT_EQ(quiet.rc, -1);
            EXPECT_TRUE(quiet.timedOut);
            EXPECT_EQ(quiet.out.size(), 500000u);

            // The next body through the same pipe is whole.
            const std::string body = Pattern(1 << 20, 7);
            StreamResult next = RunStream(body, {BodyKind::Length, 1 << 20}, nullptr, setup);
            EXPECT_EQ(next.rc, 0);
            EXPECT_TRUE(next.out == body);
        }
    }
}

}  // namespace

namespace {

TEST(ConnectUpstream, PortTextRules) {
    UniqueFd server;
    sockaddr_in a;
    ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(16, &server, &a));
    const int port = ntohs(a.sin_port);
    struct Case {
        std::string host, port;
        int defaultPort;
        bool connects;
    };
    const Case kCases[] = {
        {"127.0.0.1", std::to_string(port), 1, true},
        {"localhost", std::to_string(port), 1, true},
        // 0, letters that name no service, and nothing at all fall back to
        // the default port.
        {"127.0.0.1", "0", port, true},
        {"127.0.0.1", "nosuchservice", port, true},
        {"127.0.0.1", "", port, true},
        {"no-such-host.invalid", std::to_string(port), port, false},
        {"", std::to_string(port), port, false},
    };
    for (const Case& c : kCases) {
        int fd = ConnectUpstream(c.host, c.port, c.defaultPort);
        EXPECT_EQ(fd != -1, c.connects) << c.host << ":" << c.port;
        if (fd != -1) {
            EXPECT_FALSE(ConnectedToOurselves(fd));
            CloseSocket(fd);
        }
    }
}

}  // namespace
