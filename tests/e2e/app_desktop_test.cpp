// The program as a desktop user starts it: its options, the home folder rules,
// the start-up line, localhost and IPv6 as the proxy itself, an IPv6 origin,
// and the help page over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kelmor_version.h"
#include "local/sjis_text.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

// Sets environment variables for the programs a test starts, and restores them.
class ScopedEnv {
  public:
    void Set(const char* name, const std::string& value) {
        Save(name);
        setenv(name, value.c_str(), 1);
    }
    void Unset(const char* name) {
        Save(name);
        unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    void Save(const char* name) {
        if (saved_.count(name) != 0)
            return;
        const char* v = std::getenv(name);
        saved_[name] = {v != nullptr, v != nullptr ? v : ""};
    }
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// One request on a new connection to `address` (IPv4 or IPv6 literal) and
// `port`, with "Connection: close"; the whole answer as received.
std::string AskRaw(const char* address, int port, const std::string& request) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET6, address, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        len = sizeof *a6;
    } else if (inet_pton(AF_INET, address, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        len = sizeof *a4;
    } else {
        return "";
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == -1) {
        if (fd != -1)
            close(fd);
        return "";
    }
    std::string out;
    (void)!write(fd, request.data(), request.size());
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

std::string Get(const char* address, int port, const std::string& target, const std::string& host) {
    return AskRaw(address, port,
                  "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

int ExitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs kelmor in `home` with `args` until it ends by itself; its exit code.
int RunToEnd(const e2e::ProxyHome& home, const std::vector<std::string>& args) {
    e2e::ProxyProcess p;
    if (!p.Start(home, args, false))
        return -1;
    return ExitCode(p.Wait(15s));
}

TEST(AppOptions, HelpVersionAndUnknownOptions) {
    e2e::ProxyHome home(e2e::MakeIni());
    EXPECT_EQ(RunToEnd(home, {"--help"}), 0);
    EXPECT_NE(home.ReadFile("stdout.log").find("usage: kelmor [--home DIR]"), std::string::npos);
    EXPECT_EQ(RunToEnd(home, {"--version"}), 0);
    EXPECT_NE(home.ReadFile("stdout.log").find(std::string("kelmor ") + KELMOR_VERSION + "\n"),
              std::string::npos);
    EXPECT_STREQ(KELMOR_VERSION, "1.0.13");
    for (const char* bad : {"--bogus", "extra", "--port=0", "--home"}) {
        e2e::ProxyHome h(e2e::MakeIni());
        EXPECT_EQ(RunToEnd(h, {bad}), 2) << bad;
        std::string err = h.ReadFile("stderr.log");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << bad << ": " << err;
    }
}

TEST(AppOptions, PortFromTheOptionAndTheIni) {
    struct Case {
        std::string ini;
        std::vector<std::string> args;
        int port;
    };
    const Case cases[] = {
        {e2e::MakeIni(0, "listen=1200\n"), {}, 1200},
        {e2e::MakeIni(0, "listen=1200\n"), {"--port", "1300"}, 1300},
        {e2e::MakeIni(), {"--port=1400"}, 1400},
    };
    for (const Case& c : cases) {
        e2e::ProxyHome home(c.ini);
        e2e::ProxyProcess p;
        ASSERT_TRUE(p.Start(home, c.args, false));
        std::string port = std::to_string(c.port);
        std::string pac;
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
                pac = Get("127.0.0.1", c.port, "/proxy2.pac", "127.0.0.1:" + port);
                return !pac.empty();
            },
            15s))
            << p.Stderr();
        EXPECT_NE(pac.find("PROXY 127.0.0.1:" + port), std::string::npos) << pac;
        std::string css = Get("127.0.0.1", c.port, "/skin/style.css", "127.0.0.1:" + port);
        EXPECT_NE(css.find("http://127.0.0.1:" + port + "/skin/mark_image.png"), std::string::npos);
        EXPECT_EQ(css.find("1121"), std::string::npos);
        EXPECT_NE(p.Stderr().find("listening on 127.0.0.1:" + port), std::string::npos);
        // The proxy's own address on its port is answered here, not relayed.
        std::string self =
            Get("127.0.0.1", c.port, "http://localhost:" + port + "/", "localhost:" + port);
        EXPECT_NE(self.find("KELMOR LOCAL PROXY"), std::string::npos) << self;
        EXPECT_EQ(ExitCode(p.Signal(SIGTERM)), 0);
    }
}

TEST(AppOptions, TheTrayProgramTakesTheSameOptions) {
    std::string tray = e2e::BinDirFile("kelmor-tray");
    if (access(tray.c_str(), X_OK) != 0)
        GTEST_SKIP() << "kelmor-tray is not built";
    // Read before the display is opened: no display is needed for these. The
    // About box shows the same version (one generated header for both).
    std::string out;
    EXPECT_EQ(e2e::RunCommand("DISPLAY= '" + tray + "' --version", &out), 0);
    EXPECT_EQ(out, std::string("kelmor-tray ") + KELMOR_VERSION + "\n");
    EXPECT_EQ(e2e::RunCommand("DISPLAY= '" + tray + "' --help", &out), 0);
    EXPECT_NE(out.find("usage: kelmor-tray [--home DIR]"), std::string::npos) << out;
    EXPECT_EQ(e2e::RunCommand("DISPLAY= '" + tray + "' --nope 2>&1", &out), 2);
    EXPECT_EQ(out, "kelmor-tray: error: unknown option '--nope' (see --help)\n");
}

TEST(AppOptions, TakenPortSaysHowToChooseAnother) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1121);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    e2e::ProxyHome home(e2e::MakeIni());
    EXPECT_EQ(RunToEnd(home, {}), 1);
    std::string err = home.ReadFile("stderr.log");
    EXPECT_NE(err.find("kelmor: error: bind: port 1121 on 127.0.0.1: Address already in use"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("--port N"), std::string::npos) << err;
    close(holder);
}

// True while the proxy still holds its end of the connection from the local
// port `clientPort` (established, or closed by the client only).
bool ProxyHoldsConnectionFrom(int clientPort) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", clientPort);
    std::ifstream in("/proc/net/tcp");
    std::string sl, local, remote, state, rest;
    std::getline(in, rest);
    while (in >> sl >> local >> remote >> state && std::getline(in, rest))
        if (local.ends_with(":0461") && remote.ends_with(want) && (state == "01" || state == "08"))
            return true;
    return false;
}

TEST(AppOptions, VerboseShowsTheConnectionLines) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = "origin";
        return r;
    });
    const std::string ask = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                            "/a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                            "\r\n\r\n";
    for (bool verbose : {false, true}) {
        e2e::ProxyHome home(e2e::MakeIni(0, "timeout_idle=30\n"));
        e2e::ProxyProcess p;
        ASSERT_TRUE(p.Start(home, verbose ? std::vector<std::string>{"--verbose"}
                                          : std::vector<std::string>{}));
        EXPECT_FALSE(Get("127.0.0.1", 1121, "/", "127.0.0.1:1121").empty());
        // Ordinary keep-alive traffic: two requests, then the browser closes
        // between requests.
        int clientPort = 0;
        {
            e2e::RawClient c;
            for (int i = 0; i < 2; i++) {
                ASSERT_TRUE(c.Send(ask));
                e2e::ClientReply r = c.ReadReply();
                ASSERT_TRUE(r.ok);
                EXPECT_FALSE(r.closedAfter);
            }
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ASSERT_EQ(getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
            clientPort = ntohs(a.sin_port);
        }
        EXPECT_TRUE(e2e::WaitFor([&] { return !ProxyHoldsConnectionFrom(clientPort); }, 10s));
        EXPECT_EQ(ExitCode(p.Signal(SIGINT)), 0);
        std::string err = p.Stderr();
        EXPECT_EQ(err.find("DoProxy End") != std::string::npos, verbose) << err;
        EXPECT_EQ(err.find("RecvOneLine") != std::string::npos, verbose) << err;
        EXPECT_NE(err.find("kelmor: info: listening on 127.0.0.1:1121"), std::string::npos) << err;
        EXPECT_NE(err.find("kelmor: info: stopped"), std::string::npos) << err;
    }
}

// The process whose command line ends with "/waitterminate <old>", and that
// command line with its NULs as blanks; {-1, ""} when there is none.
std::pair<pid_t, std::string> Successor(pid_t old) {
    std::string tail = "/waitterminate " + std::to_string(old) + " ";
    DIR* d = opendir("/proc");
    std::pair<pid_t, std::string> found{-1, ""};
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (char& c : cmd)
            c = c == '\0' ? ' ' : c;
        if (cmd.size() >= tail.size() &&
            cmd.compare(cmd.size() - tail.size(), tail.size(), tail) == 0)
            found = {pid_t(atol(e->d_name)), cmd};
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

TEST(AppOptions, RestartKeepsTheOptionsAndTheHome) {
    // The restarted instance is a grandchild; it comes back to us when its
    // parent ends, so we can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyHome elsewhere("", false);
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(elsewhere, {"--home", home.Dir(), "--verbose"}));
    pid_t old = p.Pid();
    EXPECT_EQ(ExitCode(p.Signal(SIGHUP)), 1);
    std::pair<pid_t, std::string> next;
    ASSERT_TRUE(e2e::WaitFor([&] { return (next = Successor(old)).first != -1; }, 10s));
    EXPECT_EQ(next.second, std::string(KELMOR_BIN) + " --home " + home.Dir() +
                               " --verbose /waitterminate " + std::to_string(old) + " ");
    std::string pac;
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            return (pac = Get("127.0.0.1", 1121, "/proxy2.pac", "127.0.0.1:1121")).find("PROXY") !=
                   pac.npos;
        },
        15s));
    EXPECT_NE(p.Stderr().find("kelmor: info: restarting"), std::string::npos) << p.Stderr();
    kill(next.first, SIGTERM);
    int st = -1;
    EXPECT_TRUE(e2e::WaitFor([&] { return waitpid(next.first, &st, WNOHANG) == next.first; }, 10s));
    EXPECT_EQ(ExitCode(st), 0);
}

// The home rules, each with a program started in a folder of its own.
class AppHome : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Unset("KELMOR_HOME");
        env_.Unset("XDG_CONFIG_HOME");
        env_.Unset("XDG_DATA_HOME");
        env_.Set("HOME", user_.Dir());
    }
    // The start-up line of a run, after the proxy served one page.
    std::string ServeOnce(const e2e::ProxyHome& cwd, const std::vector<std::string>& args) {
        e2e::ProxyProcess p;
        if (!p.Start(cwd, args))
            return "did not start: " + p.Stderr();
        EXPECT_NE(
            Get("127.0.0.1", 1121, "/proxy2.pac", "127.0.0.1:1121").find("PROXY 127.0.0.1:1121"),
            std::string::npos);
        EXPECT_EQ(ExitCode(p.Signal(SIGTERM)), 0);
        return p.Stderr();
    }
    ScopedEnv env_;
    e2e::ProxyHome user_{"", false};  // stands for the user's HOME
};

TEST_F(AppHome, OptionEnvironmentAndCurrentFolder) {
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyHome elsewhere("", false);
    std::string err = ServeOnce(elsewhere, {"--home", home.Dir()});
    EXPECT_NE(err.find("home " + home.Dir() + ", log " + home.Dir() + "/log"), std::string::npos)
        << err;
    EXPECT_TRUE(home.Exists("log/127.0.0.1")) << err;

    env_.Set("KELMOR_HOME", home.Dir());
    err = ServeOnce(elsewhere, {});
    EXPECT_NE(err.find("home " + home.Dir() + ","), std::string::npos) << err;
    env_.Unset("KELMOR_HOME");

    err = ServeOnce(home, {});
    EXPECT_NE(err.find("home " + home.Dir() + ","), std::string::npos) << err;
    EXPECT_TRUE(elsewhere.ListFiles().size() <= 2) << "stderr.log and stdout.log only";
}

TEST_F(AppHome, XdgFoldersUnderTheUsersHome) {
    // What a first run from an installed tree would have copied.
    user_.WriteFile(".config/kelmor/skin/kelmor.ini", e2e::MakeIni());
    user_.WriteFile(".config/kelmor/skin/proxy2.pac", e2e::ReadSourceFile("skin/proxy2.pac"));
    e2e::ProxyHome elsewhere("", false);
    std::string err = ServeOnce(elsewhere, {});
    std::string config = user_.Dir() + "/.config/kelmor";
    std::string data = user_.Dir() + "/.local/share/kelmor";
    EXPECT_NE(err.find("home " + config + ", log " + data + "/log"), std::string::npos) << err;
    EXPECT_TRUE(user_.Exists(".local/share/kelmor/log/127.0.0.1")) << err;
    EXPECT_FALSE(user_.Exists(".config/kelmor/log"));

    env_.Set("XDG_CONFIG_HOME", user_.Dir() + "/cfg");
    env_.Set("XDG_DATA_HOME", user_.Dir() + "/dat");
    user_.WriteFile("cfg/kelmor/skin/kelmor.ini", e2e::MakeIni());
    user_.WriteFile("cfg/kelmor/skin/proxy2.pac", e2e::ReadSourceFile("skin/proxy2.pac"));
    err = ServeOnce(elsewhere, {});
    EXPECT_TRUE(user_.Exists("dat/kelmor/log/127.0.0.1")) << err;
}

TEST_F(AppHome, HomeWithoutUsableSkinIsRefused) {
    e2e::ProxyHome broken("", false);
    broken.WriteFile("skin/style.css", "");
    struct Case {
        std::vector<std::string> args;
        std::string folder;
    };
    const Case cases[] = {
        {{"--home", broken.Dir()}, broken.Dir()},
        {{"--home", broken.Dir() + "/none"}, broken.Dir() + "/none"},
        {{}, user_.Dir() + "/.config/kelmor"},  // no installed skin beside the program
    };
    for (const Case& c : cases) {
        e2e::ProxyHome elsewhere("", false);
        e2e::ProxyProcess p;
        ASSERT_TRUE(p.Start(elsewhere, c.args, false));
        EXPECT_EQ(ExitCode(p.Wait(15s)), 2) << c.folder;
        std::string err = p.Stderr();
        EXPECT_NE(err.find("kelmor: error: home " + c.folder), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// The proxy on loopback answers on ::1 too, and takes localhost, [::1] and
// ::1 as itself.
class AppLoopback : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new e2e::ProxyHome(e2e::MakeIni());
        proxy_ = new e2e::ProxyProcess;
        ASSERT_TRUE(proxy_->Start(*home_));
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete home_;
    }
    static e2e::ProxyHome* home_;
    static e2e::ProxyProcess* proxy_;
};
e2e::ProxyHome* AppLoopback::home_;
e2e::ProxyProcess* AppLoopback::proxy_;

TEST_F(AppLoopback, OwnNamesAreTheProxyItself) {
    char name[256] = "";
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string own = name;
    struct Case {
        const char* connectTo;
        std::string target;
        std::string host;
        const char* want;  // an absolute target is never the auto-config file: the banner
    };
    const Case cases[] = {
        {"127.0.0.1", "/proxy2.pac", "localhost:1121", "PROXY 127.0.0.1:1121"},
        {"127.0.0.1", "/proxy2.pac", "LOCALHOST:1121", "PROXY 127.0.0.1:1121"},
        {"127.0.0.1", "/proxy2.pac", "[::1]:1121", "PROXY 127.0.0.1:1121"},
        {"127.0.0.1", "/proxy2.pac", own + ":1121", "PROXY 127.0.0.1:1121"},
        {"::1", "/proxy2.pac", "[::1]:1121", "PROXY 127.0.0.1:1121"},
        {"::1", "/proxy2.pac", "127.0.0.1:1121", "PROXY 127.0.0.1:1121"},
        {"127.0.0.1", "http://localhost:1121/", "localhost:1121", "KELMOR LOCAL PROXY"},
        {"127.0.0.1", "http://[::1]:1121/x", "[::1]:1121", "KELMOR LOCAL PROXY"},
        {"::1", "http://[::1]:1121/", "[::1]:1121", "KELMOR LOCAL PROXY"},
        {"::1", "/", "[::1]:1121", "KELMOR LOCAL PROXY"},
        {"127.0.0.1", "http://" + own + ":1121/", own + ":1121", "KELMOR LOCAL PROXY"},
    };
    for (const Case& c : cases) {
        std::string r = Get(c.connectTo, 1121, c.target, c.host);
        EXPECT_NE(r.find(c.want), std::string::npos)
            << c.connectTo << " " << c.target << " " << c.host;
    }
    EXPECT_EQ(proxy_->Stderr().find("is the proxy itself"), std::string::npos) << proxy_->Stderr();
}

TEST(AppListen, EveryAddressOfBothFamiliesOutsideLoopbackMode) {
    e2e::ProxyHome home("srv_mode=2\nlogpath=log\n");
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(home));
    EXPECT_NE(p.Stderr().find("listening on 0.0.0.0:1121 and [::]:1121"), std::string::npos)
        << p.Stderr();
    for (const char* address : {"127.0.0.1", "::1"}) {
        std::string r = Get(address, 1121, "/proxy2.pac", "127.0.0.1:1121");
        EXPECT_NE(r.find("PROXY 127.0.0.1:1121"), std::string::npos) << address << ": " << r;
    }
    EXPECT_EQ(ExitCode(p.Signal(SIGTERM)), 0);
}

TEST_F(AppLoopback, AnswersOnIPv6Loopback) {
    std::string r = Get("::1", 1121, "/proxy2.pac", "127.0.0.1:1121");
    EXPECT_NE(r.find("PROXY 127.0.0.1:1121"), std::string::npos) << r;
    EXPECT_NE(proxy_->Stderr().find("listening on 127.0.0.1:1121 and [::1]:1121"),
              std::string::npos);
}

TEST_F(AppLoopback, BannerLinksToTheHelpPageWhichIsServed) {
    std::string banner = Get("127.0.0.1", 1121, "/", "127.0.0.1:1121");
    EXPECT_NE(banner.find(std::string(kLocBannerBody)), std::string::npos);
    EXPECT_NE(banner.find("<a href=\"/skin/kelmor.html\">"), std::string::npos) << banner;
    std::string help = Get("127.0.0.1", 1121, "/skin/kelmor.html", "127.0.0.1:1121");
    size_t body = help.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << help;
    EXPECT_NE(help.find("Content-Type: text/html"), std::string::npos);
    EXPECT_EQ(help.substr(body + 4), e2e::ReadSourceFile("skin/kelmor.html"));
}

// A browser on this machine is one reader whichever loopback it comes by
// (localhost may resolve to ::1 first): outside family mode a visit over ::1
// is archived where the log browser's links and the visits over 127.0.0.1 are.
TEST(AppLoopbackArchive, IPv6LoopbackIsTheSameReaderAs127) {
    e2e::OriginServer bbs([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        if (req.Path() == "/board/dat/1234567890.dat") {
            r.body = "name<>sage<>2026/12/10 08:00:00.00 ID:Loop0001<> hello <>Loopback title\n";
        } else {
            r.status = 404;
            r.reason = "Not Found";
        }
        return r;
    });
    e2e::ProxyHome home(e2e::MakeIni(bbs.Port()));
    e2e::ProxyProcess p;
    ASSERT_TRUE(p.Start(home)) << p.Stderr();
    std::string page =
        AskRaw("::1", 1121,
               "GET http://news.bbs.test/test/read.cgi/board/1234567890/ HTTP/1.1\r\n"
               "Host: news.bbs.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_TRUE(home.Exists("log/127.0.0.1/news.bbs.test/board/1234567890.dat")) << p.Stderr();
    EXPECT_FALSE(home.Exists("log/::1"));
    for (const char* address : {"127.0.0.1", "::1"}) {
        std::string trace =
            Get(address, 1121, "/wlog/127.0.0.1/tracelog/tracelog_000000001.log", "127.0.0.1:1121");
        EXPECT_NE(trace.find("Loopback title"), std::string::npos) << address << ": " << trace;
    }
}

TEST_F(AppLoopback, IPv6OriginIsRelayed) {
    // A one-shot origin on [::1].
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin6_port);
    std::string seen;
    std::thread origin([&] {
        int c = accept(fd, nullptr, nullptr);
        if (c == -1)
            return;
        char buf[4096];
        while (seen.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, size_t(n));
        }
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nfrom ::1\n";
        (void)!write(c, reply.data(), reply.size());
        close(c);
    });
    std::string url = "http://[::1]:" + std::to_string(port) + "/six";
    std::string r = Get("127.0.0.1", 1121, url, "[::1]:" + std::to_string(port));
    origin.join();
    close(fd);
    EXPECT_NE(r.find("from ::1"), std::string::npos) << r << proxy_->Stderr();
    EXPECT_EQ(seen.substr(0, 9), "GET /six ") << seen;
}

}  // namespace
