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

#include "proxy/socket_io.h"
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
    // A home is a folder with skin/kelmor.ini; an empty one sets no key.
    e2e::ProxyHome home("", false);
    home.WriteFile("skin/kelmor.ini", "");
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

namespace {

// True when this process runs in a network namespace of its own, so that
// links made here vanish with it and touch nothing else.
bool InPrivateNetworkNamespace() {
    char self[64] = "", init[64] = "";
    ssize_t a = readlink("/proc/self/ns/net", self, sizeof self - 1);
    ssize_t b = readlink("/proc/1/ns/net", init, sizeof init - 1);
    if (a > 0 && b > 0)
        return std::string(self, size_t(a)) != std::string(init, size_t(b));
    // Not allowed to look at init's: a namespace made for this program has
    // nothing but its loopback.
    std::string links;
    return e2e::RunCommand("ip -o link show | cut -d: -f2", &links) == 0 && links == " lo\n";
}

int ConnectTo(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(EngineStartup, FamilyModeListensEverywhereAndPublishesTheHostAddress) {
    if (!InPrivateNetworkNamespace() || !CanMakeUtsNamespace() ||
        e2e::RunCommand("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs private network, mount and UTS namespaces";
    // A second address of this machine, and a host name that resolves to it.
    ASSERT_EQ(e2e::RunCommand("ip link add kfam0 type veth peer name kfam1 && "
                              "ip addr add 10.77.0.5/24 dev kfam0 && ip link set kfam0 up && "
                              "ip link set kfam1 up"),
              0);
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = "relayed";
        return r;
    });
    e2e::ProxyHome home("srv_mode=1\nsrv_familymode=1\nlogpath=log\n");
    home.WriteFile("hosts", "127.0.0.1 localhost\n10.77.0.5 kelmor-family-host\n");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(home.Dir().c_str()) == -1)
            _exit(127);
        std::string script = "mount --bind '" + home.Path("hosts") +
                             "' /etc/hosts && hostname kelmor-family-host && exec '" + KELMOR_BIN +
                             "' 2>'" + home.Path("stderr.log") + "'";
        execlp("unshare", "unshare", "-m", "-u", "sh", "-c", script.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool up = Listening1121(15s);
    std::string pac;
    int direct = up ? ConnectTo("10.77.0.5", 1121) : -1;
    if (direct != -1) {
        (void)SendAll(direct, "GET /proxy2.pac HTTP/1.1\r\nHost: 10.77.0.5:1121\r\n\r\n");
        char buf[4096];
        for (ssize_t n; (n = recv(direct, buf, sizeof buf, 0)) > 0;)
            pac.append(buf, size_t(n));
        close(direct);
    }
    e2e::ClientReply relayed;
    if (up)
        relayed =
            e2e::ProxyRequest("GET", "http://127.0.0.1:" + std::to_string(origin.Port()) + "/");
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
    e2e::RunCommand("ip link del kfam0");
    ASSERT_TRUE(up) << home.ReadFile("stderr.log");
    EXPECT_NE(direct, -1);  // listening on every address, not only loopback
    EXPECT_NE(pac.find("PROXY 10.77.0.5:1121"), std::string::npos) << pac;
    EXPECT_EQ(relayed.body, "relayed");
}

}  // namespace
