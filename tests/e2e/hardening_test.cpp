// The proxy against hostile pages, broken servers and greedy clients: strict
// request framing, BBS text made inert on the proxy's own address, the exact
// BBS host test, each time limit (shortened through the ini), the connection
// and held-bytes caps, bodies that break off, CONNECT failures, orphan temp
// files and symbolic links in the archive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBoard = "log/127.0.0.1/news.bbs.test/board/";
constexpr const char* kTrace = "log/127.0.0.1/tracelog/";

std::string ResLine(int n, const std::string& title = "Thread title",
                    const std::string& body = "") {
    return "Anon" + std::to_string(n) + "<><>2009/05/01 12:00:00 ID:id" + std::to_string(n) + "<>" +
           (body.empty() ? "res " + std::to_string(n) : body) + "<>" + (n == 1 ? title : "") + "\n";
}
std::string Dat(int count, const std::string& title = "Thread title") {
    std::string d;
    for (int i = 1; i <= count; i++)
        d += ResLine(i, title);
    return d;
}

// A server of our own for what the harness origin cannot play: each
// connection's head is read (up to its empty line), then the handler does as
// it likes with the socket: answer part of a body, reset, stay silent.
class RawServer {
  public:
    using Handler = std::function<void(int fd, const std::string& head)>;
    explicit RawServer(Handler handler, bool accepting = true) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 ||
            listen(fd_, accepting ? 64 : 0) == -1)
            ADD_FAILURE() << "raw server: bind/listen";
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (accepting)
            thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~RawServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int c : conns_)
                if (c != -1)
                    shutdown(c, SHUT_RDWR);
        }
        for (std::thread& t : workers_)
            t.join();
    }
    int Port() const { return port_; }
    int Heads() const { return heads_.load(); }
    int Connections() const { return connections_.load(); }
    bool Stopping() const { return stop_.load(); }

  private:
    void AcceptLoop() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c == -1)
                return;
            connections_++;
            std::lock_guard<std::mutex> lock(mu_);
            conns_.push_back(c);
            workers_.emplace_back([this, c] {
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    head.append(buf, size_t(n));
                }
                if (head.find("\r\n\r\n") != std::string::npos) {
                    heads_++;
                    handler_(c, head);
                }
                // Closed here, so a handler that set SO_LINGER 0 sends a reset.
                std::lock_guard<std::mutex> lock(mu_);
                for (int& k : conns_)
                    if (k == c)
                        k = -1;
                close(c);
            });
        }
    }
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> heads_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

// Waits until the peer of `fd` closes or `limit` passes; the bytes it sent.
std::string Drain(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

// Makes the close of `fd` a reset, as a crashed server's.
void Reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Connects to 127.0.0.1:port without waiting for the handshake.
int ConnectNoWait(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int DescriptorCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        n++;
    return n;
}

int ThreadCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        n++;
    return n;
}

void ExpectNoSanitizerReport(const e2e::ProxyProcess& p) {
    std::string err = p.Stderr();
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

// Every framing fault is answered 400 (501 for a coding we do not know) and the
// connection closed, and nothing of the request reaches the origin.
TEST(Hardening, FramingFaultsRefusedBeforeTheOrigin) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = "origin";
        return r;
    });
    auto proxy = e2e::StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    const std::string at = "127.0.0.1:" + std::to_string(origin.Port());
    const std::string line = "POST http://" + at + "/x HTTP/1.1\r\nHost: " + at + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;  // 0: closed, whatever came before
    };
    const Case kCases[] = {
        {"length and chunked",
         line + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                "0\r\n\r\nGET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n",
         400},
        {"two lengths", line + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"two lengths in one", line + "Content-Length: 3, 4\r\n\r\nabcd", 400},
        {"chunked not last", line + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"gzip alone", line + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
        {"identity", line + "Transfer-Encoding: identity\r\n\r\nabc", 501},
        {"NUL in the request line",
         "GET http://" + at + "/a" + std::string(1, '\0') + "/SMUGGLED HTTP/1.1\r\nHost: " + at +
             "\r\n\r\n",
         400},
        {"bare CR in a header", line + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n", 400},
        {"control byte", line + "X-A: \x01\r\nContent-Length: 0\r\n\r\n", 400},
        {"blank before the colon", line + "Content-Length : 3\r\n\r\nabc", 400},
        {"line without a colon", line + "Content-Length: 0\r\nbogus\r\n\r\n", 400},
        {"two hosts", line + "Host: evil.test\r\nContent-Length: 0\r\n\r\n", 400},
        {"head over 256 KiB",
         line +
             [] {
                 std::string h;
                 for (int i = 0; i < 300; i++)
                     h += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
                 return h;
             }() +
             "\r\n",
         0},
    };
    for (const Case& c : kCases) {
        e2e::RawClient client;
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        std::string got = client.ReadUntilClose(10s);
        if (c.status != 0) {
            EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what;
            EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
        }
        EXPECT_EQ(got.find("origin"), std::string::npos) << c.what;
    }
    EXPECT_EQ(origin.Requests().size(), 0u);
    EXPECT_EQ(origin.ConnectionCount(), 0);

    // Accepted and put in one form: a blank after "chunked", two codings, and
    // an absolute target whose host the Host header must follow.
    struct Good {
        const char* what;
        std::string request;
        std::string body;
        std::string host;
    };
    const Good kGood[] = {
        {"chunked with a blank", line + "Transfer-Encoding: chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "abc", at},
        {"gzip then chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
         "xy", at},
        {"host follows the target", "GET http://" + at + "/y HTTP/1.1\r\nHost: evil.test\r\n\r\n",
         "", at},
    };
    for (const Good& g : kGood) {
        size_t before = origin.Requests().size();
        e2e::RawClient client;
        ASSERT_TRUE(client.Send(g.request)) << g.what;
        e2e::ClientReply r = client.ReadReply(false, 10s);
        ASSERT_TRUE(r.ok) << g.what;
        EXPECT_EQ(r.body, "origin") << g.what;
        std::vector<e2e::OriginRequest> seen = origin.Requests();
        ASSERT_EQ(seen.size(), before + 1) << g.what;
        EXPECT_EQ(seen.back().body, g.body) << g.what;
        EXPECT_EQ(seen.back().Header("Host"), g.host) << g.what;
    }
    EXPECT_TRUE(proxy->process.Running());
    ExpectNoSanitizerReport(proxy->process);
}

// The BBS as the origin's upstream-proxy role plays it: dats whose title, body
// or host are hostile, and a post whose MESSAGE is a script.
class Inert : public ::testing::Test {
  protected:
    void SetUp() override {
        origin_ = std::make_unique<e2e::OriginServer>([](const e2e::OriginRequest& req) {
            e2e::OriginReply r;
            r.headers = {{"Content-Type", "text/plain"}};
            if (req.startLine.word1 == "POST") {
                // The BBS's confirmation: 書きこみました in Shift_JIS.
                r.body = "<html>\x8f\x91\x82\xab\x82\xb1\x82\xdd\x82\xdc\x82\xb5\x82\xbd</html>";
                return r;
            }
            if (req.Path() == "/board/dat/1000000001.dat")
                r.body = Dat(3, "<script>alert('title')</script>");
            else if (req.Path() == "/board/dat/1000000002.dat")
                r.body =
                    ResLine(1, "Body thread", "<img src=x onerror=alert(1)> <script>x</script>") +
                    ResLine(2);
            else
                r.body = Dat(2, "<script>alert('evil')</script>");
            return r;
        });
        proxy_ = e2e::StartProxy(e2e::MakeIni(origin_->Port()));
        ASSERT_TRUE(proxy_);
    }
    void TearDown() override { ExpectNoSanitizerReport(proxy_->process); }
    static e2e::ClientReply Local(const std::string& path) {
        e2e::RawClient c;
        c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
        return c.ReadReply(false, 10s);
    }
    std::unique_ptr<e2e::OriginServer> origin_;
    std::unique_ptr<e2e::StartedProxy> proxy_;
};

TEST_F(Inert, HostileTextIsTextOnTheProxysOwnAddress) {
    ASSERT_TRUE(
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1000000001/").ok);
    ASSERT_TRUE(
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1000000002/").ok);
    // A post whose MESSAGE is a script; the post log keeps what was typed.
    e2e::ClientReply post = e2e::ProxyRequest(
        "POST", "http://news.bbs.test/test/bbs.cgi?guid=ON",
        "Referer: http://news.bbs.test/test/read.cgi/board/1000000001/\r\n",
        "FROM=%22name&mail=sage&MESSAGE=%3Cscript%3Ealert%28%27post%27%29%3C%2Fscript%3E"
        "&bbs=board&key=1000000001");
    ASSERT_TRUE(post.ok);
    // The name file is the last thing the post recorder writes.
    ASSERT_TRUE(
        e2e::WaitFor([&] { return proxy_->home.Exists(std::string(kBoard) + "board.tmp"); }, 10s));
    // The name with its quote comes back escaped in the posting form.
    e2e::ClientReply again =
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1000000001/");
    ASSERT_TRUE(again.ok);
    EXPECT_NE(again.body.find("value=\"&quot;name"), std::string::npos);

    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> bad;   // markup that must not be there
        std::vector<std::string> good;  // the same text, inert
    };
    const Case kCases[] = {
        {"trace table with a script title",
         "/wlog/127.0.0.1/tracelog/tracelog_000000001.log",
         {"<script>alert"},
         {"&lt;script&gt;alert(&#39;title&#39;)&lt;/script&gt;", "class=\"kelmorsrvip\""}},
        {"stored thread with a script title",
         "/wlog/127.0.0.1/news.bbs.test/board/1000000001.dat",
         {"<script>alert"},
         {"&lt;script&gt;alert(&#39;title&#39;)&lt;/script&gt;"}},
        {"stored thread with a script body",
         "/wlog/127.0.0.1/news.bbs.test/board/1000000002.dat",
         {"<img", "<script>x"},
         {"&lt;img src=x onerror=alert(1)&gt;", "&lt;script&gt;x"}},
        {"post log with a script message",
         "/wlog/127.0.0.1/news.bbs.test/board/1000000001.txt",
         {"<script>alert"},
         {"&lt;script&gt;alert('post')&lt;/script&gt;"}},
    };
    for (const Case& c : kCases) {
        e2e::ClientReply r = Local(c.path);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.Status(), 200) << c.what;
        for (const std::string& b : c.bad)
            EXPECT_EQ(r.body.find(b), std::string::npos) << c.what << ": " << b;
        for (const std::string& g : c.good)
            EXPECT_NE(r.body.find(g), std::string::npos) << c.what << ": " << g << "\n" << r.body;
        const std::string csp = r.Header("Content-Security-Policy");
        EXPECT_EQ(csp.rfind("script-src 'self' http://127.0.0.1:1121 'unsafe-hashes' ", 0), 0u)
            << c.what << ": " << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << c.what;
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_NE(r.Header("Content-Type").find("charset="), std::string::npos) << c.what;
    }
}

// A host that only contains a BBS suffix is no BBS: relayed as it came,
// nothing archived, nothing traced.
TEST_F(Inert, EvilHostsAreNotTheBbs) {
    const char* kUrls[] = {
        "http://news.bbs.test.evil.example/board/dat/1000000003.dat",
        "http://xbbs.test/board/dat/1000000003.dat",
        "http://evil.example/news.bbs.test/board/dat/1000000003.dat",
    };
    for (const char* url : kUrls) {
        e2e::ClientReply r = e2e::ProxyRequest("GET", url);
        ASSERT_TRUE(r.ok) << url;
        EXPECT_EQ(r.body, Dat(2, "<script>alert('evil')</script>")) << url;
    }
    for (const std::string& f : proxy_->home.ListFiles())
        EXPECT_EQ(f.find("log/127.0.0.1/"), std::string::npos) << f;
    EXPECT_FALSE(proxy_->home.Exists(std::string(kTrace) + "tracelog_000000001.log"));
}

// A held BBS body that ends early builds no page, stores nothing, keeps the
// read count, and the browser gets 502; a streamed one is cut so the browser
// sees an error.
TEST(Hardening, BodiesThatBreakOffAreNeverWhole) {
    // Each path of the BBS ends its dat early in its own way.
    RawServer bbs([](int fd, const std::string& head) {
        const std::string dat = Dat(200);
        std::string half = dat.substr(0, dat.size() / 2);
        if (head.find("/board/dat/1000000001.dat") != std::string::npos) {
            // A Content-Length longer than what comes before the close.
            (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(dat.size()) +
                                  "\r\n\r\n" + half);
        } else if (head.find("/board/dat/1000000002.dat") != std::string::npos) {
            // Chunked without its last chunk.
            (void)SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  e2e::Hex(half.size()) + "\r\n" + half + "\r\n");
        } else if (head.find("/board/dat/1000000003.dat") != std::string::npos) {
            // Until close, then a reset instead of a close.
            (void)SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n" + half);
            std::this_thread::sleep_for(100ms);
            Reset(fd);
            std::this_thread::sleep_for(100ms);
        } else {
            // A page of another site, streamed, its length cut short by a reset.
            (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                                  std::string(1000, 'p'));
            std::this_thread::sleep_for(100ms);
            Reset(fd);
        }
    });
    e2e::ProxyHome home(e2e::MakeIni(bbs.Port()));
    // Each thread is stored already, 50 res read.
    for (const char* key : {"1000000001", "1000000002", "1000000003"}) {
        home.WriteFile(std::string(kBoard) + key + ".dat", e2e::WithCrLf(Dat(50)));
        home.WriteFile(std::string(kBoard) + key + ".red", "50\r\n");
    }
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home));
    for (const char* key : {"1000000001", "1000000002", "1000000003"}) {
        e2e::ClientReply r = e2e::ProxyRequest(
            "GET", std::string("http://news.bbs.test/test/read.cgi/board/") + key + "/");
        ASSERT_TRUE(r.ok) << key;
        EXPECT_EQ(r.Status(), 502) << key;
        EXPECT_EQ(home.ReadFile(std::string(kBoard) + key + ".dat"), e2e::WithCrLf(Dat(50))) << key;
        EXPECT_EQ(home.ReadFile(std::string(kBoard) + key + ".red"), "50\r\n") << key;
    }
    EXPECT_FALSE(home.Exists(std::string(kTrace) + "tracelog_000000001.log"));
    // The streamed page: the browser never sees a whole answer.
    e2e::ClientReply cut = e2e::ProxyRequest("GET", "http://plain.test/page");
    EXPECT_FALSE(cut.ok && cut.body.size() == 100000);
    EXPECT_TRUE(proxy.Running());
    ExpectNoSanitizerReport(proxy);
}

// Each time limit, shortened through the ini, ends its exchange: the browser
// gets 504 when nothing was sent yet, and the worker and its sockets go.
TEST(Hardening, EachTimeLimitEndsItsExchange) {
    // Takes the request and never answers, until the proxy gives up on it.
    RawServer silent([](int fd, const std::string&) { (void)Drain(fd, 20s); });
    RawServer answering([](int fd, const std::string&) {
        (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // A server whose backlog is full: connects to it hang until given up.
    RawServer full([](int, const std::string&) {}, false);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 3; i++)
        fillers.emplace_back(ConnectNoWait(full.Port()));
    std::this_thread::sleep_for(200ms);
    const std::string ini = e2e::MakeIni(0, "timeout_head=1\ntimeout_connect=1\n"
                                            "timeout_upstream=1\ntimeout_tunnel=1\n"
                                            "timeout_idle=5\ntunnel_allow=" +
                                                std::to_string(answering.Port()) + "\n");
    auto proxy = e2e::StartProxy(ini);
    ASSERT_TRUE(proxy);
    const int threadsBefore = ThreadCount(proxy->process.Pid());
    const int descriptorsBefore = DescriptorCount(proxy->process.Pid());
    auto get = [](int port) {
        std::string at = "127.0.0.1:" + std::to_string(port);
        return "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string send;
        const char* want;  // the start of what comes back before the close
    };
    const Case kCases[] = {
        {"timeout_head: a head that never ends", "GET http://x.test/ HTTP/1.1\r\nHost: x", ""},
        {"timeout_head: a connection that sends nothing", "", ""},
        {"timeout_upstream: a server that never answers", get(silent.Port()),
         "HTTP/1.1 504 Gateway Timeout\r\n"},
        {"timeout_connect: a server that takes no connection", get(full.Port()),
         "HTTP/1.1 504 Gateway Timeout\r\n"},
        {"timeout_tunnel: an idle tunnel",
         "CONNECT 127.0.0.1:" + std::to_string(answering.Port()) + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 Connection established\r\n"},
        {"timeout_idle: a kept-alive connection after its answer", get(answering.Port()),
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : kCases) {
        e2e::RawClient client;
        if (!c.send.empty()) {
            ASSERT_TRUE(client.Send(c.send)) << c.what;
        }
        // Well before the defaults (60 s, 30 s, 300 s, 3600 s) the proxy ends it
        // (timeout_idle is 5 s here: its default, 1 s, is the design's own).
        auto start = std::chrono::steady_clock::now();
        std::string got = client.ReadUntilClose(20s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.what;
        EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want) << c.what << ": " << got;
    }
    // Every worker is gone again, and every socket.
    EXPECT_TRUE(
        e2e::WaitFor([&] { return ThreadCount(proxy->process.Pid()) <= threadsBefore; }, 15s));
    EXPECT_TRUE(e2e::WaitFor(
        [&] { return DescriptorCount(proxy->process.Pid()) <= descriptorsBefore; }, 15s))
        << DescriptorCount(proxy->process.Pid()) << " > " << descriptorsBefore;
    EXPECT_TRUE(proxy->process.Running());
    ExpectNoSanitizerReport(proxy->process);
}

// An origin that answers every request with its path, so that each answer
// tells which request it belongs to.
e2e::OriginReply ServedPath(const e2e::OriginRequest& req) {
    e2e::OriginReply r;
    r.body = "served " + req.Path();
    return r;
}

// Kept-alive connections that wait for their next request, or for the rest of
// its head, hold no thread of their own: 500 of them leave the proxy with a
// few dozen threads; each is served when its request is whole, and
// timeout_idle still ends them all.
TEST(Hardening, IdleConnectionsWaitWithoutThreads) {
    constexpr int kHeld = 500;
    e2e::OriginServer origin(ServedPath);
    auto proxy = e2e::StartProxy(e2e::MakeIni(0, "timeout_idle=10\n"));
    ASSERT_TRUE(proxy);
    const pid_t pid = proxy->process.Pid();
    const int threadsBefore = ThreadCount(pid);
    const int descriptorsBefore = DescriptorCount(pid);
    const std::string at = "127.0.0.1:" + std::to_string(origin.Port());
    auto firstLine = [&](int i, int round) {
        return "GET http://" + at + "/" + std::to_string(i) + "/" + std::to_string(round) +
               " HTTP/1.1\r\n";
    };
    const std::string rest = "Host: " + at + "\r\n\r\n";
    auto wantBody = [&](int i, int round) {
        return "served /" + std::to_string(i) + "/" + std::to_string(round);
    };
    auto fewThreads = [&] {
        return e2e::WaitFor([&] { return ThreadCount(pid) <= threadsBefore + 70; }, 15s);
    };
    std::vector<std::unique_ptr<e2e::RawClient>> held;
    for (int i = 0; i < kHeld; i++) {
        held.push_back(std::make_unique<e2e::RawClient>());
        ASSERT_TRUE(held.back()->Send(firstLine(i, 1) + rest)) << i;
    }
    for (int i = 0; i < kHeld; i++) {
        e2e::ClientReply r = held[size_t(i)]->ReadReply(false, 20s);
        ASSERT_TRUE(r.ok) << i;
        ASSERT_EQ(r.body, wantBody(i, 1)) << i;
        ASSERT_FALSE(r.closedAfter) << i;
    }
    // All of them wait now, and the workers that served them are gone or
    // wait for work (at most 64 of those).
    EXPECT_TRUE(fewThreads()) << ThreadCount(pid) << " threads for " << kHeld << " idle";
    EXPECT_GE(DescriptorCount(pid), kHeld);  // every one still open
    // The next request, its first line only: they wait for the rest.
    for (int i = 0; i < kHeld; i++)
        ASSERT_TRUE(held[size_t(i)]->Send(firstLine(i, 2))) << i;
    std::this_thread::sleep_for(1s);  // the proxy has taken the lines in
    EXPECT_TRUE(fewThreads()) << ThreadCount(pid) << " threads for " << kHeld << " half heads";
    for (int i = 0; i < kHeld; i++)
        ASSERT_TRUE(held[size_t(i)]->Send(rest)) << i;
    for (int i = 0; i < kHeld; i++) {
        e2e::ClientReply r = held[size_t(i)]->ReadReply(false, 20s);
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.body, wantBody(i, 2)) << i;
    }
    // timeout_idle ends each, and with them the threads and sockets.
    for (int i = 0; i < kHeld; i++)
        EXPECT_TRUE(held[size_t(i)]->PeerClosed(40s)) << i;
    EXPECT_TRUE(e2e::WaitFor([&] { return ThreadCount(pid) <= threadsBefore; }, 15s))
        << ThreadCount(pid) << " > " << threadsBefore;
    EXPECT_TRUE(e2e::WaitFor([&] { return DescriptorCount(pid) <= descriptorsBefore; }, 15s))
        << DescriptorCount(pid) << " > " << descriptorsBefore;
    EXPECT_TRUE(proxy->process.Running());
    ExpectNoSanitizerReport(proxy->process);
}

// A kept-alive browser's next request is waited for on the worker a short
// while, then the connection is parked: a request (or the first part of its
// head) that comes before, at or after the end of that wait is served on the
// same connection, timeout_idle still ends it, and a CONNECT that comes after
// such a wait makes a tunnel that works after a silence of its own.
TEST(Hardening, RequestsAroundTheWaitForTheNextAreServed) {
    e2e::OriginServer origin(ServedPath);
    RawServer tunnelled([](int fd, const std::string&) {
        (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto proxy = e2e::StartProxy(
        e2e::MakeIni(0, "timeout_idle=2\ntunnel_allow=" + std::to_string(tunnelled.Port()) + "\n"));
    ASSERT_TRUE(proxy);
    const std::string at = "127.0.0.1:" + std::to_string(origin.Port());
    struct Case {
        int gapMs;       // after the last answer
        int splitGapMs;  // -1: the head at once; else between its first line and the rest
    };
    const Case kCases[] = {{0, -1},   {30, -1}, {95, -1}, {100, -1}, {105, -1},
                           {250, -1}, {0, 100}, {90, 20}, {150, 150}};
    e2e::RawClient client;
    int i = 0;
    for (const Case& c : kCases) {
        const std::string line = "GET http://" + at + "/" + std::to_string(i) + " HTTP/1.1\r\n";
        const std::string rest = "Host: " + at + "\r\n\r\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        if (c.splitGapMs < 0) {
            ASSERT_TRUE(client.Send(line + rest)) << i;
        } else {
            ASSERT_TRUE(client.Send(line)) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.splitGapMs));
            ASSERT_TRUE(client.Send(rest)) << i;
        }
        e2e::ClientReply r = client.ReadReply(false, 20s);
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.body, "served /" + std::to_string(i)) << i;
        ASSERT_FALSE(r.closedAfter) << i;
        i++;
    }
    EXPECT_TRUE(client.PeerClosed(20s));

    e2e::RawClient tunnel;
    ASSERT_TRUE(tunnel.Send("GET http://" + at + "/first HTTP/1.1\r\nHost: " + at + "\r\n\r\n"));
    e2e::ClientReply first = tunnel.ReadReply(false, 20s);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.body, "served /first");
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(
        tunnel.Send("CONNECT 127.0.0.1:" + std::to_string(tunnelled.Port()) + " HTTP/1.1\r\n\r\n"));
    e2e::ClientReply opened = tunnel.ReadReply(true, 20s);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.Status(), 200);
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(tunnel.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = tunnel.ReadUntilClose(20s);
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    EXPECT_TRUE(proxy->process.Running());
    ExpectNoSanitizerReport(proxy->process);
}

// Past max_connections a new connection is answered 503 and closed; the ones
// held keep working, and a connection after they went is served again.
TEST(Hardening, ConnectionCapAnswers503) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = "served";
        return r;
    });
    auto proxy =
        e2e::StartProxy(e2e::MakeIni(0, "max_connections=3\ntimeout_idle=30\ntimeout_head=30\n"));
    ASSERT_TRUE(proxy);
    const std::string at = "127.0.0.1:" + std::to_string(origin.Port());
    const std::string get = "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\n\r\n";
    std::vector<std::unique_ptr<e2e::RawClient>> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(std::make_unique<e2e::RawClient>());
        ASSERT_TRUE(held.back()->Send(get));
        ASSERT_TRUE(held.back()->ReadReply(false, 10s).ok);
    }
    for (int i = 0; i < 3; i++) {
        e2e::RawClient extra;
        (void)extra.Send(get);
        std::string got = extra.ReadUntilClose(10s);
        EXPECT_EQ(got.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << got;
    }
    ASSERT_TRUE(held[0]->Send(get));
    EXPECT_EQ(held[0]->ReadReply(false, 10s).body, "served");
    held.clear();
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            e2e::RawClient c;
            c.Send(get);
            return c.ReadReply(false, 5s).body == "served";
        },
        15s));
    ExpectNoSanitizerReport(proxy->process);
}

// A burst of connections that all stay open (each needs a thread of its own:
// none can reuse a finished worker) is served whole: every one is answered,
// and answered again on the same connection.
TEST(Hardening, BurstOfHeldConnectionsAllServed) {
    constexpr int kBurst = 300;
    e2e::OriginServer origin(ServedPath);
    auto proxy = e2e::StartProxy(e2e::MakeIni(0, "timeout_idle=30\ntimeout_head=30\n"));
    ASSERT_TRUE(proxy);
    const std::string at = "127.0.0.1:" + std::to_string(origin.Port());
    auto get = [&](int i) {
        return "GET http://" + at + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + at +
               "\r\n\r\n";
    };
    std::vector<std::unique_ptr<e2e::RawClient>> conns;
    for (int i = 0; i < kBurst; i++)
        conns.push_back(std::make_unique<e2e::RawClient>());
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < kBurst; i++)
            ASSERT_TRUE(conns[size_t(i)]->Send(get(i))) << i;
        for (int i = 0; i < kBurst; i++) {
            e2e::ClientReply r = conns[size_t(i)]->ReadReply(false, 30s);
            ASSERT_TRUE(r.ok) << "connection " << i << ", round " << round;
            EXPECT_EQ(r.body, "served /" + std::to_string(i)) << i;
        }
    }
    conns.clear();
    EXPECT_TRUE(proxy->process.Running());
    ExpectNoSanitizerReport(proxy->process);
}

// Past max_held_mb a BBS page goes to the browser unchanged (not rewritten)
// and a BBS post is refused with 413.
TEST(Hardening, HeldBytesCap) {
    const std::string page =
        "<a href=\"http://jump.bbs.test/http://x.test/\">x</a>" + std::string(3 << 20, 'p');
    e2e::OriginServer origin([&](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.body = page;
        return r;
    });
    auto proxy = e2e::StartProxy(e2e::MakeIni(origin.Port(), "max_held_mb=1\n"));
    ASSERT_TRUE(proxy);
    e2e::ClientReply r = e2e::ProxyRequest("GET", "http://news.bbs.test/board/index.html");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, page);  // the redirector link is still there: nothing was held
    e2e::ClientReply post = e2e::ProxyRequest("POST", "http://news.bbs.test/test/bbs.cgi?guid=ON",
                                              "", std::string(2 << 20, 'm'));
    ASSERT_TRUE(post.ok);
    EXPECT_EQ(post.Status(), 413);
    e2e::ClientReply small =
        e2e::ProxyRequest("POST", "http://news.bbs.test/test/bbs.cgi?guid=ON", "", "MESSAGE=hi");
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.Status(), 200);
    ExpectNoSanitizerReport(proxy->process);
}

// A CONNECT whose target cannot be reached is answered 502.
TEST(Hardening, UnreachableTunnelAnswers502) {
    int port = 0;
    {
        RawServer gone([](int, const std::string&) {});
        port = gone.Port();
    }
    auto proxy = e2e::StartProxy(e2e::MakeIni(0, "tunnel_allow=" + std::to_string(port) + "\n"));
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"));
    std::string got = c.ReadUntilClose(10s);
    EXPECT_EQ(got.substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n") << got;
}

// Temp files of an interrupted replace are removed at start (the files they
// were to replace stay), and the log browser follows no link out of the log
// folder.
TEST(Hardening, OrphanTempsAndLinksInTheArchive) {
    e2e::ProxyHome home(e2e::MakeIni());
    home.WriteFile(std::string(kBoard) + "1.dat", "kept\r\n");
    home.WriteFile(std::string(kBoard) + "1.dat.tmpAb12Cd", "half");
    home.WriteFile(std::string(kTrace) + "tracelog.tmp.tmpZZ9x0Q", "half");
    home.WriteFile(std::string(kTrace) + "tracelog.tmp", "1\r\n");
    home.WriteFile(std::string(kBoard) + "board.tmp", "name\r\nmail");
    home.WriteFile("secret.txt", "outside the archive");
    fs::create_symlink(home.Path("secret.txt"), home.Path(std::string(kBoard) + "link.txt"));
    fs::create_directories(home.Path("elsewhere"));
    home.WriteFile("elsewhere/x.txt", "outside too");
    fs::create_directory_symlink(home.Path("elsewhere"), home.Path("log/127.0.0.1/linked"));
    // Left by a run before this one.
    for (const char* old : {"1.dat.tmpAb12Cd"})
        fs::last_write_time(home.Path(std::string(kBoard) + old),
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(home.Path(std::string(kTrace) + "tracelog.tmp.tmpZZ9x0Q"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home));
    EXPECT_FALSE(home.Exists(std::string(kBoard) + "1.dat.tmpAb12Cd"));
    EXPECT_FALSE(home.Exists(std::string(kTrace) + "tracelog.tmp.tmpZZ9x0Q"));
    EXPECT_EQ(home.ReadFile(std::string(kBoard) + "1.dat"), "kept\r\n");
    EXPECT_TRUE(home.Exists(std::string(kTrace) + "tracelog.tmp"));
    EXPECT_TRUE(home.Exists(std::string(kBoard) + "board.tmp"));
    for (const char* path :
         {"/wlog/127.0.0.1/news.bbs.test/board/link.txt", "/wlog/127.0.0.1/linked/x.txt"}) {
        e2e::RawClient c;
        c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
        e2e::ClientReply r = c.ReadReply(false, 10s);
        ASSERT_TRUE(r.ok) << path;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << path;
    }
    ExpectNoSanitizerReport(proxy);
}

}  // namespace
