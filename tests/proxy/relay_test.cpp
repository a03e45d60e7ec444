// Relay helpers: where a request goes, the target forms,
// the browser classes, tunnel ports, and byte-for-byte streaming.
#include "proxy/relay.h"

#include <gtest/gtest.h>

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

// Writes `bytes` into a socket pair from a thread and reads what StreamBody
// passed on through a second pair.
struct StreamResult {
    int rc;
    std::string out;
    std::string left;  // bytes the reader kept for what follows
};
StreamResult RunStream(const std::string& bytes, const BodyFraming& framing,
                       const ChunkOverflow* over = nullptr) {
    int in[2], out[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    std::thread writer([&] {
        (void)SendAll(in[1], bytes);
        close(in[1]);
    });
    std::string got;
    std::thread collector([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(out[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
    });
    BufferedReader r;
    ResetReader(&r, in[0]);
    StreamResult res;
    res.rc = StreamBody(&r, out[0], framing, over);
    close(out[0]);
    writer.join();
    collector.join();
    res.left.assign(r.buf, r.pos);
    close(in[0]);
    res.out = got;
    return res;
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
    EXPECT_EQ(f.left, "");
}

TEST(StreamBody, ResumesInsideAChunk) {
    ChunkOverflow over;
    over.sizeLine = "8\r\n";
    over.remaining = 8;
    StreamResult r = RunStream("abcdefgh\r\n2\r\nij\r\n0\r\n\r\n", {BodyKind::Chunked, 0}, &over);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "8\r\nabcdefgh\r\n2\r\nij\r\n0\r\n\r\n");
}

}  // namespace

namespace {

TEST(ConnectUpstream, PortTextRules) {
    UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server.Get(), 16), 0);
    socklen_t len = sizeof a;
    getsockname(server.Get(), reinterpret_cast<sockaddr*>(&a), &len);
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
