// Start-up of the real program: without a configuration file, with a host name
// that does not resolve (fatal only in family mode), and with port 1121 taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/socket_io.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

// Starts kelmor in `home` inside a UTS namespace of its own whose host name
// resolves nowhere. Returns the pid of the shell that becomes kelmor.
pid_t StartWithUnresolvableName(const e2e::ProxyHome& home) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(home.Dir().c_str()) == -1)
            _exit(127);
        std::string err = home.Path("stderr.log");
        std::string script = std::string("hostname kelmor-no-such-host.invalid && exec '") +
                             KELMOR_BIN + "' 2>'" + err + "'";
        execlp("unshare", "unshare", "-u", "sh", "-c", script.c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

bool Listening1121(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        e2e::RawClient c;
        if (c.Connected())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The exit status within `limit`, or -1 when it still runs.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

bool CanMakeUtsNamespace() { return e2e::RunCommand("unshare -u true 2>/dev/null") == 0; }

TEST(EngineStartup, LoopbackStartsWhenTheHostNameDoesNotResolve) {
    if (!CanMakeUtsNamespace())
        GTEST_SKIP() << "no UTS namespace here";
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = "served";
        return r;
    });
    e2e::ProxyHome home(e2e::MakeIni());
    pid_t pid = StartWithUnresolvableName(home);
    ASSERT_GT(pid, 0);
    bool up = Listening1121(15s);
    e2e::ClientReply r;
    if (up)
        r = e2e::ProxyRequest("GET", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/");
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
    ASSERT_TRUE(up) << home.ReadFile("stderr.log");
    EXPECT_EQ(r.body, "served");
    EXPECT_NE(home.ReadFile("stderr.log").find("gethostbyname"), std::string::npos);
}

TEST(EngineStartup, FamilyModeEndsWhenTheHostNameDoesNotResolve) {
    if (!CanMakeUtsNamespace())
        GTEST_SKIP() << "no UTS namespace here";
    e2e::ProxyHome home("srv_mode=1\nlogpath=log\n");
    pid_t pid = StartWithUnresolvableName(home);
    ASSERT_GT(pid, 0);
    int status = WaitExit(pid, 15s);
    if (status == -1) {
        kill(pid, SIGKILL);
        WaitExit(pid, 5s);
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(home.ReadFile("stderr.log").find("gethostbyname"), std::string::npos);
}

TEST(EngineStartup, WithoutAnyConfigurationItServesOnLoopback) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.body = "via " + req.Header("Via");
        return r;
    });
    e2e::ProxyHome home("", false);
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home));
    e2e::ClientReply r =
        e2e::ProxyRequest("GET", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/x");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "via HTTP/1.1 httpproxy");
    // No log folder is configured, so none is made.
    EXPECT_FALSE(home.Exists("log"));
}

TEST(EngineStartup, PortTakenEndsStartUp) {
    UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1121);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder.Get(), 1), 0);
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home, {}, false));
    int status = proxy.Wait(15s);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(proxy.Stderr().find("bind"), std::string::npos);
}

}  // namespace
