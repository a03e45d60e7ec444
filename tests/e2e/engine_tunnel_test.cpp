// CONNECT through the real proxy: a tunnel to a local echo server on a port
// that "tunnel_allow" names, a refused port, and a tunnel opened through an
// upstream proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

// A loopback server that runs `serve` on each accepted connection.
class LocalServer {
  public:
    explicit LocalServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || listen(fd_, 16) == -1)
            ADD_FAILURE() << "local server: bind/listen";
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c == -1)
                    return;
                std::lock_guard<std::mutex> lock(mu_);
                conns_.push_back(c);
                workers_.emplace_back([this, c] { serve_(c); });
            }
        });
    }
    ~LocalServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        std::lock_guard<std::mutex> lock(mu_);
        for (int c : conns_)
            shutdown(c, SHUT_RDWR);
        for (std::thread& t : workers_)
            t.join();
        for (int c : conns_)
            close(c);
    }
    int Port() const { return port_; }

  private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

void Echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        if (SendAll(fd, std::string_view(buf, size_t(n))) == -1)
            return;
    }
}

std::string ReadExactly(int fd, size_t n) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[65536];
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return got;
}

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(EngineTunnel, AllowedPortOpensATunnelOthersAreRefused) {
    LocalServer echo(Echo);
    LocalServer other(Echo);
    auto proxy =
        StartProxy(e2e::MakeIni(0, "tunnel_allow=443, " + std::to_string(echo.Port()) + "\n"));
    ASSERT_TRUE(proxy);
    {
        e2e::RawClient c;
        std::string target = "127.0.0.1:" + std::to_string(echo.Port());
        // Bytes sent right behind the request still go through, in order.
        ASSERT_TRUE(
            c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly bytes|"));
        EXPECT_EQ(ReadExactly(c.Fd(), kEstablished.size()), kEstablished);
        EXPECT_EQ(ReadExactly(c.Fd(), 12), "early bytes|");
        std::string big(3 << 20, 'x');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = char(i % 253);
        std::thread sender([&] { EXPECT_TRUE(c.Send(big)); });
        EXPECT_TRUE(ReadExactly(c.Fd(), big.size()) == big);
        sender.join();
    }
    {
        e2e::RawClient c;
        std::string target = "127.0.0.1:" + std::to_string(other.Port());
        ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 403);
        EXPECT_TRUE(r.closedAfter || c.PeerClosed());
    }
    EXPECT_TRUE(proxy->process.Running());
}

TEST(EngineTunnel, TunnelEndsWhenTheServerCloses) {
    LocalServer once([](int fd) {
        (void)SendAll(fd, "bye");
        shutdown(fd, SHUT_RDWR);
    });
    auto proxy = StartProxy(e2e::MakeIni(0, "tunnel_allow=" + std::to_string(once.Port()) + "\n"));
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    std::string target = "127.0.0.1:" + std::to_string(once.Port());
    ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadExactly(c.Fd(), kEstablished.size() + 3), kEstablished + "bye");
    EXPECT_TRUE(c.PeerClosed(10s));
}

TEST(EngineTunnel, ThroughTheUpstreamProxy) {
    LocalServer echo(Echo);
    std::mutex mu;
    std::string asked;
    // A small upstream proxy: answers CONNECT and then echoes.
    LocalServer upstream([&](int fd) {
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1)
            head.push_back(ch);
        {
            std::lock_guard<std::mutex> lock(mu);
            asked = head;
        }
        if (SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n") == 0)
            Echo(fd);
    });
    auto proxy = StartProxy(
        e2e::MakeIni(upstream.Port(), "tunnel_allow=" + std::to_string(echo.Port()) + "\n"));
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    std::string target = "secure.test:" + std::to_string(echo.Port());
    ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(ReadExactly(c.Fd(), kEstablished.size()), kEstablished);
    ASSERT_TRUE(c.Send("ping"));
    EXPECT_EQ(ReadExactly(c.Fd(), 4), "ping");
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(asked.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << asked;
}

}  // namespace
