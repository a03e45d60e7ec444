// The accept loop with a shell of our own: the 3-second tick and its blink
// messages, message pumping, the paused state, and workers that relay.
#include "proxy/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/config.h"
#include "proxy/socket_io.h"
#include "shell/loop_hooks.h"
#include "shell/shell.h"
#include "tests/support/loop_clock.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// A message queue with a wake-up pipe; like the tray, kCmdStopProxy switches
// between running and paused and kCmdExit stops the controller.
class FakeShell : public Shell {
  public:
    explicit FakeShell(ProxyController* c) : controller_(c) {
        int p[2];
        if (pipe(p) == 0) {
            readFd_.Reset(p[0]);
            writeFd_.Reset(p[1]);
        }
    }
    void PostMessage(int message) override {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(message);
        posted_.push_back(message);
        (void)!write(writeFd_.Get(), "x", 1);
    }
    int PumpOneMessage() override {
        int m;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (queue_.empty())
                return 0;
            m = queue_.front();
            queue_.pop_front();
            char c;
            (void)!read(readFd_.Get(), &c, 1);
            handled_.push_back(m);
        }
        if (m == kCmdExit)
            controller_->state = 1;
        if (m == kCmdStopProxy)
            controller_->state = controller_->state == 0 ? 2 : 0;
        return 1;
    }
    int WakeFd() const override { return readFd_.Get(); }
    void PostMessageParam(int message, long) override { PostMessage(message); }
    int AddTrayIcon(const TrayIconRecord&) override { return kTrayAdded; }
    int ModifyTrayIcon(const TrayIconRecord&) override { return 0; }
    void DeleteTrayIcon() override {}
    void ShowTrayMenu(const TrayMenuMarks&) override {}
    void ShowMessage(std::string_view, std::string_view) override {}
    void OpenHelp(const std::string&) override {}
    void ShowAbout() override {}

    std::vector<int> Posted() {
        std::lock_guard<std::mutex> lock(mu_);
        return posted_;
    }
    std::vector<int> Handled() {
        std::lock_guard<std::mutex> lock(mu_);
        return handled_;
    }

  private:
    ProxyController* controller_;
    UniqueFd readFd_, writeFd_;
    std::mutex mu_;
    std::deque<int> queue_;
    std::vector<int> posted_, handled_;
};

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int Connect(int port) {
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Whatever arrives on fd within `limit`.
std::string ReadFor(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
        if (got.find("\r\n\r\nok") != std::string::npos)
            break;
    }
    return got;
}

// An origin that answers every request head on a connection with "ok".
class TinyOrigin {
  public:
    TinyOrigin() {
        fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_.Get(), 16);
        port_ = BoundPort(fd_.Get());
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_.Get(), nullptr, nullptr);
                if (c == -1)
                    return;
                serving_ = c;
                std::string head;
                char ch;
                while (recv(c, &ch, 1, 0) == 1) {
                    head.push_back(ch);
                    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
                        (void)SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                        head.clear();
                    }
                }
                serving_ = -1;
                close(c);
            }
        });
    }
    ~TinyOrigin() {
        shutdown(fd_.Get(), SHUT_RDWR);
        // The proxy may keep the connection open in its pool of idle ones.
        if (int c = serving_.load(); c != -1)
            shutdown(c, SHUT_RDWR);
        thread_.join();
    }
    int Port() const { return port_; }

  private:
    UniqueFd fd_;
    std::atomic<int> serving_{-1};  // the connection being served
    int port_ = 0;
    std::thread thread_;
};

std::string Request(int originPort) {
    std::string host = "127.0.0.1:" + std::to_string(originPort);
    return "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(AcceptLoop, TicksBlinkAlternatelyPausesAndStops) {
    Config config;
    config.srvMode.assign(1, '0');
    InstallConfig(config);
    int fd = SetUpListener(0);
    ASSERT_NE(fd, -1);
    int port = BoundPort(fd);
    ProxyController controller;
    FakeShell shell(&controller);
    TinyOrigin origin;
    AcceptLoopHooks hooks = ShellLoopHooks(&shell);
    LoopClock clock(&hooks);  // the loop's ticks follow the test's clock
    std::thread loop([&] { EXPECT_EQ(AcceptLoop(&controller, hooks), 0); });

    // Running: a connection is served by a worker that relays.
    UniqueFd a(Connect(port));
    ASSERT_NE(a.Get(), -1);
    ASSERT_EQ(SendAll(a.Get(), Request(origin.Port())), 0);
    EXPECT_NE(ReadFor(a.Get(), 10s).find("\r\n\r\nok"), std::string::npos);

    // Paused: the connection waits in the backlog until the loop runs again.
    shell.PostMessage(kCmdStopProxy);
    ASSERT_TRUE(WaitFor([&] { return controller.state.load() == 2; }, 3s));
    UniqueFd b(Connect(port));
    ASSERT_NE(b.Get(), -1);
    ASSERT_EQ(SendAll(b.Get(), Request(origin.Port())), 0);
    for (int i = 0; i < 15; i++)  // a second and a half of the clock
        ASSERT_TRUE(clock.Step());
    EXPECT_EQ(ReadFor(b.Get(), 100ms), "");
    shell.PostMessage(kCmdStopProxy);
    EXPECT_NE(ReadFor(b.Get(), 10s).find("\r\n\r\nok"), std::string::npos);

    // Two ticks: the first blink is 0x464, then 0x465.
    auto countBlinks = [&] {
        size_t n = 0;
        for (int m : shell.Posted())
            n += m == kMsgBlinkOn || m == kMsgBlinkOff;
        return n;
    };
    EXPECT_TRUE(clock.StepUntil([&] { return countBlinks() >= 2; }, 10s));
    std::vector<int> blinks;
    for (int m : shell.Posted())
        if (m == kMsgBlinkOn || m == kMsgBlinkOff)
            blinks.push_back(m);
    ASSERT_GE(blinks.size(), 2u);
    for (size_t i = 0; i < blinks.size(); i++)
        EXPECT_EQ(blinks[i], i % 2 == 0 ? kMsgBlinkOn : kMsgBlinkOff) << i;

    // The loop pumps what the shell queues: Exit ends it.
    shell.PostMessage(kCmdExit);
    loop.join();
    std::vector<int> handled = shell.Handled();
    ASSERT_FALSE(handled.empty());
    EXPECT_EQ(handled.back(), kCmdExit);
    CloseListener();
    InstallConfig(Config{});
}

}  // namespace
