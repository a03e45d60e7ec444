// The headless program driven by signals as by the tray menu: Exit, Stop proxy,
// Load from dat file, Restart leaving exactly one instance, and the start-up
// wait for a predecessor that is still alive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

// Starts the headless proxy, sends it signals and judges the result from outside: by exit status,
// by port 1121 and by what /proc shows. PacStatus tells whether a proxy serves, PortOpen only
// whether something listens. InstancesIn and CmdLine find and identify a restarted instance, which
// is not a direct child of the test. The port is fixed, so each test has to see its proxy end
// before the next one starts.
std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    // readlink does not end the text with a null, so one byte is kept free for it.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n == -1)
        return "";
    buf[n] = '\0';
    return buf;
}

// The links in /proc hold resolved paths, so the paths compared with them are resolved too. A path
// that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// Live (not zombie) kelmor processes whose current directory is `dir`.
std::vector<pid_t> InstancesIn(const std::string& dir) {
    std::vector<pid_t> out;
    std::string exe = RealPath(KELMOR_BIN);
    std::string want = RealPath(dir);
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only the names that are numbers throughout: "1234" passes, "self" does not.
        if (*end != '\0' || pid <= 0)
            continue;
        std::string base = "/proc/" + std::string(e->d_name);
        // A process that ended meanwhile, or whose links may not be read, gives "" and is passed
        // over.
        if (ReadLink(base + "/exe") != exe || ReadLink(base + "/cwd") != want)
            continue;
        std::ifstream st(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        // The state letter follows the command name, which may itself hold spaces and brackets, so
        // the last bracket counts: in "12 (a) b) Z 1" it is the one before Z.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        out.push_back(pid_t(pid));
    }
    closedir(d);
    return out;
}

// Each argument ends with a null, the last one too, so the result ends with a space.
std::string CmdLine(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char& c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

// The kernel completes a connection for any listening socket, so this is true even while the
// program accepts nothing.
bool PortOpen() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1121);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The auto-config file: something only a serving proxy answers.
int PacStatus() {
    e2e::RawClient c;
    if (!c.Connected())
        return -1;
    if (!c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"))
        return -1;
    e2e::ClientReply r = c.ReadReply(false, 3s);
    return r.ok ? r.Status() : -1;
}

class ShellSignals : public ::testing::Test {
  protected:
    // Without this setting the new instance would pass to another reaper and the waitpid on it in
    // the restart test would fail. It belongs to the whole test process and stays on afterwards.
    void SetUp() override {
        // A restarted instance is a grandchild; it comes back to us when its
        // parent ends, so we can reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

TEST_F(ShellSignals, TermEndsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        e2e::ProxyHome home(e2e::MakeIni());
        e2e::ProxyProcess p;
        ASSERT_TRUE(p.Start(home));
        EXPECT_EQ(PacStatus(), 200);
        int st = p.Signal(sig, 10s);
        ASSERT_NE(st, -1) << "did not end on signal " << sig;
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        // The port must also be free for the next round of the loop.
        EXPECT_FALSE(PortOpen());
    }
}

TEST_F(ShellSignals, Usr1PausesAndResumesAccepting) {
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(home));
    EXPECT_EQ(PacStatus(), 200);
    kill(p.Pid(), SIGUSR1);
    std::this_thread::sleep_for(1500ms);  // the command holds the loop for a second
    {
        e2e::RawClient c;  // lands in the backlog: connected, never answered
        ASSERT_TRUE(c.Connected());
        ASSERT_TRUE(c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"));
        EXPECT_FALSE(c.ReadReply(false, 3s).ok);
        // The same connection is kept and nothing is sent again: the request that waited through
        // the pause has to be answered after it.
        kill(p.Pid(), SIGUSR1);
        e2e::ClientReply r = c.ReadReply(false, 10s);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 200);
    }
    EXPECT_TRUE(p.Running());
    int st = p.Signal(SIGTERM, 10s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(ShellSignals, Usr2TogglesLoadingFromDat) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "x";
        return r;
    });
    e2e::ProxyHome home(e2e::MakeIni(origin.Port()));
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(home));
    const std::string url = "http://news.bbs.test/test/read.cgi/board/1234567890/";
    // The path the origin was last asked for shows which way the proxy loaded the thread; the
    // reply's body does not matter.
    auto lastPath = [&] {
        std::vector<e2e::OriginRequest> reqs = origin.Requests();
        return reqs.empty() ? std::string() : reqs.back().Path();
    };
    (void)e2e::ProxyRequest("GET", url);
    std::string on = lastPath();
    EXPECT_EQ(on.find("read.cgi"), std::string::npos) << on;
    EXPECT_NE(on.find("1234567890.dat"), std::string::npos) << on;

    kill(p.Pid(), SIGUSR2);
    // A signal is handled some time after kill returns, so the switch gets half a second before
    // the next request.
    std::this_thread::sleep_for(500ms);
    (void)e2e::ProxyRequest("GET", url);
    std::string off = lastPath();
    EXPECT_NE(off.find("/test/read.cgi/board/1234567890/"), std::string::npos) << off;

    kill(p.Pid(), SIGUSR2);
    std::this_thread::sleep_for(500ms);
    (void)e2e::ProxyRequest("GET", url);
    EXPECT_NE(lastPath().find("1234567890.dat"), std::string::npos) << lastPath();
    // The low 16 bits of a wait status hold the signal and the exit code, so 0 means a normal end
    // with code 0. A timeout's -1 becomes 65535 and fails as well.
    EXPECT_EQ(p.Signal(SIGTERM, 10s) & 0xffff, 0);
}

TEST_F(ShellSignals, HupRestartLeavesExactlyOneInstance) {
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(home));
    pid_t old = p.Pid();
    ASSERT_EQ(InstancesIn(home.Dir()).size(), 1u);
    int st = p.Signal(SIGHUP, 10s);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st)) << st;
    // A restart ends with code 1, where a plain exit ends with 0.
    EXPECT_EQ(WEXITSTATUS(st), 1);

    // Counting starts only once the new instance serves; by then the old one has been waited for.
    ASSERT_TRUE(WaitFor([] { return PacStatus() == 200; }, 15s));
    std::vector<pid_t> now = InstancesIn(home.Dir());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old);
    // The new instance is told its predecessor's id, which it has to wait for. The closing space
    // comes from CmdLine.
    EXPECT_EQ(CmdLine(now[0]),
              std::string(KELMOR_BIN) + " /waitterminate " + std::to_string(old) + " ")
        << CmdLine(now[0]);

    // The new instance answers the commands too, and ends as cleanly.
    kill(now[0], SIGTERM);
    int st2 = -1;
    EXPECT_TRUE(WaitFor([&] { return waitpid(now[0], &st2, WNOHANG) == now[0]; }, 10s));
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
    EXPECT_TRUE(InstancesIn(home.Dir()).empty());
}

TEST_F(ShellSignals, LivePredecessorKeepsTheNewInstanceFromStarting) {
    pid_t pred = fork();
    ASSERT_NE(pred, -1);
    if (pred == 0) {
        // Keeps the predecessor alive until the SIGKILL at the end; _exit would leave without
        // running the test program's own clean-up.
        pause();
        _exit(0);
    }
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess p;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Start(home, {"/waitterminate", std::to_string(pred)}, false));
    // Waits out its ten seconds without ever opening the port.
    bool opened = false;
    while (std::chrono::steady_clock::now() - start < 8s) {
        opened = opened || PortOpen();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(opened);
    EXPECT_TRUE(p.Running());
    int st = -1;
    // The port is watched on past the ten seconds, so an instance that opened it late would be
    // caught too. Wait gives -1 as long as the process runs.
    while (st == -1 && std::chrono::steady_clock::now() - start < 20s) {
        opened = opened || PortOpen();
        st = p.Wait(100ms);
    }
    ASSERT_NE(st, -1) << "still waiting after 20 s";
    // Giving up on a live predecessor counts as a normal end, code 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(opened);
    EXPECT_FALSE(PortOpen());
    kill(pred, SIGKILL);
    waitpid(pred, &st, 0);
}

TEST_F(ShellSignals, EndedPredecessorLetsTheNewInstanceStart) {
    pid_t pred = fork();
    ASSERT_NE(pred, -1);
    if (pred == 0)
        _exit(0);
    int st;
    // Reaped first, because a zombie still holds its process id and could pass for a live
    // predecessor.
    waitpid(pred, &st, 0);
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess p;
    // The option is given with a dash and in capitals here, and has to work like the
    // /waitterminate form.
    ASSERT_TRUE(p.Start(home, {"-WAITTERMINATE", std::to_string(pred)}));
    EXPECT_EQ(PacStatus(), 200);
    EXPECT_EQ(p.Signal(SIGTERM, 10s) & 0xffff, 0);
}

}  // namespace
