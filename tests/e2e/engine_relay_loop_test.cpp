// The relay loop (proxy/relay_loop.h) serving kept-alive plain connections:
// what reaches the browser is what a worker would send, whatever the timing
// of the browser's bytes and the server's answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

std::string Host(const e2e::OriginServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }

// The request line of a GET of `path` from `o`, and the rest of its head.
std::string FirstLine(const e2e::OriginServer& o, std::string_view path) {
    return "GET http://" + Host(o) + std::string(path) + " HTTP/1.1\r\n";
}
std::string Rest(const e2e::OriginServer& o) { return "Host: " + Host(o) + "\r\n\r\n"; }

e2e::OriginReply Text(std::string body) {
    e2e::OriginReply r;
    r.body = std::move(body);
    return r;
}

TEST(RelayLoop, APipelinedHeadWhoseRestComesDuringTheAnswerIsServed) {
    // The answer comes a little later, so that the rest of the second head
    // arrives while the loop waits for the first answer.
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        std::this_thread::sleep_for(40ms);
        return Text("at " + req.Path());
    });
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        auto proxy = StartProxy(e2e::MakeIni(0, std::string(loop) + "timeout_idle=30\n"));
        ASSERT_TRUE(proxy);
        e2e::RawClient c;
        int one = 1;
        setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The first request leaves a kept upstream connection, and the
        // browser's connection waits for its next request on a loop.
        ASSERT_TRUE(c.Send(FirstLine(origin, "/0") + Rest(origin)));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << loop;
        std::this_thread::sleep_for(200ms);
        // A request and the first line of the next in one send; the rest
        // of the second while the first's answer is awaited.
        ASSERT_TRUE(c.Send(FirstLine(origin, "/a") + Rest(origin) + FirstLine(origin, "/b")));
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(c.Send(Rest(origin)));
        auto start = std::chrono::steady_clock::now();
        for (const char* want : {"at /a", "at /b"}) {
            r = c.ReadReply(false, 5s);
            ASSERT_TRUE(r.ok) << loop << want;
            EXPECT_EQ(r.body, want) << loop;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << loop;
        EXPECT_EQ(proxy->process.Stderr().find("not complete"), std::string::npos) << loop;
    }
}

// A server with a small receive buffer that answers a request for /early
// after its first KiB and reads the rest of its head a little later; any
// other request it answers once its head is whole. Runs until destroyed.
class EarlyServer {
  public:
    EarlyServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Accept(); });
    }
    ~EarlyServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    int Requests() const { return requests_; }

  private:
    // Receives into *buf until it holds `want` bytes or a head's end; false
    // at a close or when stopped.
    bool Receive(int c, std::string* buf, size_t want) {
        char chunk[1024];
        while (buf->size() < want && buf->find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (stop_)
                return false;
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buf->append(chunk, size_t(n));
        }
        return true;
    }
    void Answer(int c, const std::string& body) {
        std::string wire =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)send(c, wire.data(), wire.size(), MSG_NOSIGNAL);
    }
    void Serve(int c) {
        std::string buf;
        for (;;) {
            if (!Receive(c, &buf, 1024))
                break;
            requests_++;
            const bool early = buf.starts_with("GET /early");
            if (early) {
                Answer(c, "early");
                std::this_thread::sleep_for(100ms);
            }
            if (!Receive(c, &buf, std::string::npos))
                break;
            if (!early)
                Answer(c, buf.substr(4, buf.find(' ', 4) - 4));
            buf.erase(0, buf.find("\r\n\r\n") + 4);
        }
        close(c);
    }
    void Accept() {
        std::vector<std::thread> served;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c != -1)
                served.emplace_back([this, c] { Serve(c); });
        }
        for (std::thread& t : served)
            t.join();
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(RelayLoop, AnAnswerThatComesBeforeTheRequestIsAllOutIsRelayedAtOnce) {
    // Segments of an ordinary network, so that a big request head fills the
    // send buffer of the server's connection.
    ASSERT_EQ(e2e::RunCommand("ip link set lo mtu 1500"), 0);
    EarlyServer server;
    ASSERT_NE(server.Port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    std::string pad;
    for (int i = 0; i < 120; i++)
        pad += "X-Pad-" + std::to_string(i) + ": " + std::string(2000, 'p') + "\r\n";
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        auto proxy = StartProxy(e2e::MakeIni(0, std::string(loop) + "timeout_upstream=10\n"));
        ASSERT_TRUE(proxy);
        e2e::RawClient c;
        const int before = server.Requests();
        // The first request leaves a kept upstream connection.
        ASSERT_TRUE(c.Send("GET http://" + host + "/0 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << loop;
        EXPECT_EQ(r.body, "/0");
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(c.Send("GET http://" + host + "/early HTTP/1.1\r\nHost: " + host + "\r\n" +
                           pad + "\r\n"));
        auto start = std::chrono::steady_clock::now();
        r = c.ReadReply(false, 15s);
        ASSERT_TRUE(r.ok) << loop;
        EXPECT_EQ(r.body, "early");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << loop;
        // Sent once.
        EXPECT_EQ(server.Requests() - before, 2) << loop;
    }
}

// How often `line` is in `text`.
size_t Count(std::string_view text, std::string_view line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != text.npos; at = text.find(line, at + 1))
        n++;
    return n;
}

TEST(RelayLoop, AHeadThatIsNoMessageIsReportedOnce) {
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "X-" + std::to_string(i) + ": 1\r\n";
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        if (req.Path() == "/many")
            r.raw = "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 2\r\n\r\nok";
        else
            r.body = "at " + req.Path();
        return r;
    });
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        auto proxy = StartProxy(e2e::MakeIni(0, loop));
        ASSERT_TRUE(proxy);
        {
            // A request head of too many lines, a start line that is none.
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(FirstLine(origin, "/x") + many + Rest(origin)));
            EXPECT_EQ(c.ReadUntilClose(5s), "") << loop;
            e2e::RawClient d;
            ASSERT_TRUE(d.Send("GET \r\n" + Rest(origin)));
            EXPECT_EQ(d.ReadUntilClose(5s), "") << loop;
        }
        {
            // An answer head of too many lines, on a kept connection.
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(FirstLine(origin, "/0") + Rest(origin)));
            ASSERT_TRUE(c.ReadReply().ok) << loop;
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(c.Send(FirstLine(origin, "/many") + Rest(origin)));
            EXPECT_EQ(c.ReadUntilClose(5s), "") << loop;
        }
        const std::string err = proxy->process.Stderr();
        EXPECT_EQ(Count(err, "reception: more than 512 header lines"), 2u) << loop << err;
        EXPECT_EQ(Count(err, "GetRSLine:error"), 1u) << loop << err;
    }
}

TEST(RelayLoop, ABrowserThatReadsSlowlyGetsTheWholeAnswer) {
    // Segments of an ordinary network: the answer does not fit in the
    // socket buffers at once.
    ASSERT_EQ(e2e::RunCommand("ip link set lo mtu 1500"), 0);
    const std::string big(128 * 1024, 'z');  // the most the loop relays itself
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        return Text(req.Path() == "/big" ? big : "at " + req.Path());
    });
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        // The send timeout counts from the last progress, not from the
        // answer's first byte.
        auto proxy = StartProxy(e2e::MakeIni(0, std::string(loop) + "timeout_upstream=2\n"));
        ASSERT_TRUE(proxy);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(1121);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The first answer leaves a kept connection, and the browser's
        // waits on a loop; the second is read 4 KiB at a time, four times
        // a second.
        for (const char* path : {"/0", "/big"}) {
            const std::string ask = FirstLine(origin, path) + Rest(origin);
            ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
            std::this_thread::sleep_for(200ms);
        }
        std::string got;
        char chunk[4096];
        for (;;) {
            std::this_thread::sleep_for(250ms);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                break;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, size_t(n));
            if (got.ends_with(big))
                break;
        }
        close(fd);
        EXPECT_TRUE(got.ends_with(big)) << loop << got.size();
        EXPECT_EQ(proxy->process.Stderr().find("send: "), std::string::npos) << loop;
    }
}

TEST(RelayLoop, ABrowserThatHangsUpAfterItsBytesIsMetAtOnce) {
    e2e::OriginServer origin(
        [](const e2e::OriginRequest& req) { return Text("at " + req.Path()); });
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        auto proxy =
            StartProxy(e2e::MakeIni(0, std::string(loop) + "timeout_head=20\ntimeout_idle=20\n"));
        ASSERT_TRUE(proxy);
        auto start = std::chrono::steady_clock::now();
        {
            // A head cut off by the browser's end: no message, no wait.
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(FirstLine(origin, "/cut")));
            shutdown(c.Fd(), SHUT_WR);
            EXPECT_EQ(c.ReadUntilClose(10s), "") << loop;
        }
        {
            // A whole head, then the end: its answer, then the close.
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(FirstLine(origin, "/whole") + Rest(origin)));
            shutdown(c.Fd(), SHUT_WR);
            e2e::ClientReply r = c.ReadReply(false, 10s);
            ASSERT_TRUE(r.ok) << loop;
            EXPECT_EQ(r.body, "at /whole") << loop;
            EXPECT_TRUE(r.closedAfter || c.PeerClosed(10s)) << loop;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << loop;
        EXPECT_EQ(proxy->process.Stderr().find("not complete"), std::string::npos) << loop;
    }
}

}  // namespace
