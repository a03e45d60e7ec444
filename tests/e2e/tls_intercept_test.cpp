// The BBS over https through the real proxy. Our TlsOrigin plays an https BBS
// (its certificate from a test CA that Kelmor trusts by SSL_CERT_FILE) and
// stands as the upstream proxy; curl and raw clients talk to Kelmor trusting
// Kelmor's own CA. Thread page, stored thread, trace, sorted list and a
// confirmed post over https; a non-BBS CONNECT stays a tunnel; a ClientHello
// with the wrong SNI is refused; a BBS with a bad certificate gives 502 and
// nothing is stored; http in, https out, on and off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/tls_origin.h"
#include "threadlist/sjis_text.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kThread = "https://news.bbs.test/test/read.cgi/board/1000000001/";
constexpr const char* kBoardDir = "log/127.0.0.1/news.bbs.test/board/";

std::string Dat(int count) {
    std::string d;
    for (int i = 1; i <= count; i++)
        d += "n" + std::to_string(i) + "<><>2009/05/01 12:00:00 ID:id" + std::to_string(i) +
             "<>res " + std::to_string(i) + " https://img.test/p" + std::to_string(i) +
             ".png <><>" + (i == 1 ? "Secure thread" : "") + "\n";
    return d;
}

// Set when the BBS's silent page may end its silence (the test is over).
std::atomic<bool> gSilenceEnds{false};
constexpr size_t kBigPage = 32u << 20;

// The BBS behind the TLS front: a thread, its board's list, posting; a page
// that never comes and a page larger than the sockets hold.
e2e::OriginReply Serve(const e2e::OriginRequest& req) {
    e2e::OriginReply r;
    r.headers = {{"Content-Type", "text/html; charset=Shift_JIS"}};
    const std::string path = req.Path();
    if (path == "/board/silent.html") {
        for (int i = 0; i < 300 && !gSilenceEnds.load(); i++)
            std::this_thread::sleep_for(50ms);
        r.body = "<html>late</html>";
        return r;
    }
    if (path == "/board/big.html") {
        r.body.assign(kBigPage, 'b');
        return r;
    }
    // A board that answers plain http only with a redirect to https.
    if (req.Host() == "up.bbs.test" && req.startLine.word2.rfind("http://", 0) == 0) {
        r.status = 301;
        r.reason = "Moved Permanently";
        r.headers.push_back({"Location", "https://up.bbs.test" + path});
        r.body = "<html>moved</html>";
        return r;
    }
    if (path == "/board/dat/1000000001.dat") {
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = Dat(3);
    } else if (path.rfind("/board/subback.html", 0) == 0) {
        r.body = e2e::ReadSourceFile("tests/e2e/fixtures/threadlist/subback.html");
    } else if (req.startLine.word1 == "POST" && path == "/test/bbs.cgi?guid=ON") {
        r.body = "<html><head><title>";
        r.body += kPostedText;
        r.body += "</title></head><body>ok</body></html>";
    } else {
        r.body = "<html>page " + path + "</html>";
    }
    return r;
}

class TlsIntercept : public ::testing::Test {
  protected:
    TlsIntercept() : origin_(Serve), front_(origin_.Port()), trust_(front_.TrustFile()) {
        front_.SetCert("bad.bbs.test", e2e::TestCert::Untrusted);
        front_.SetCert("odd.bbs.test", e2e::TestCert::WrongName);
    }
    void Start(std::string_view extra = "tls_intercept=1\n") {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(front_.Port(), extra));
        ASSERT_TRUE(proxy_.Start(*home_));
    }
    // curl through the proxy trusting `ca` (Kelmor's CA unless given);
    // returns curl's exit status, its output in *out.
    int Curl(const std::string& args, std::string* out, std::string ca = "") {
        if (ca.empty())
            ca = home_->Path("ca/kelmor-ca.pem");
        return e2e::RunCommand(
            "curl -s --max-time 20 --proxy http://127.0.0.1:1121 --cacert " + ca + " " + args, out);
    }
    std::vector<std::string> OriginPaths() {
        std::vector<std::string> paths;
        for (const e2e::OriginRequest& r : origin_.Requests())
            paths.push_back(r.Path());
        return paths;
    }

    e2e::OriginServer origin_;
    e2e::TlsOrigin front_;
    e2e::TrustOnlyFile trust_;
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// Every page of ours on one intercepted connection with one kept TLS link:
// the thread page, the skin from the page's own origin, the sorted list, a
// post; the archive, trace and post log fill as over http.
TEST_F(TlsIntercept, BbsPagesOverHttps) {
    Start("tls_intercept=1\nstyled_pages=1\n");
    ASSERT_TRUE(home_->Exists("ca/kelmor-ca.pem"));
    std::string out;
    const std::string sep = " -w '\\n=====\\n' ";
    int rc = Curl(sep + kThread + sep + "https://news.bbs.test/.kelmor/skin/style.css" + sep +
                      "'https://news.bbs.test/board/subback.html?sort=0du0000'" + sep +
                      "-H 'Referer: " + kThread +
                      "' --data 'FROM=n&mail=&MESSAGE=over+https&bbs=board&key=1000000001' "
                      "'https://news.bbs.test/test/bbs.cgi?guid=ON'" +
                      sep + "https://news.bbs.test/settle",
                  &out);
    ASSERT_EQ(rc, 0) << out << proxy_.Stderr();
    std::vector<std::string> parts;
    for (size_t p = 0, e; (e = out.find("\n=====\n", p)) != std::string::npos; p = e + 7)
        parts.push_back(out.substr(p, e - p));
    ASSERT_EQ(parts.size(), 5u) << out;

    const std::string& page = parts[0];
    EXPECT_NE(page.find("<h1 id=\"h1Title\">Secure thread</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<form method=POST action=\"https://news.bbs.test/test/bbs.cgi?guid=ON\">"),
              std::string::npos);
    EXPECT_EQ(Count(page, "\"https://news.bbs.test/"), 4);
    EXPECT_EQ(Count(page, "\"http://news.bbs.test/"), 0);
    EXPECT_EQ(Count(page, "href=\"/.kelmor/skin/"), 1) << page.substr(0, 600);
    EXPECT_EQ(page.find("http://127.0.0.1:1121/skin/"), std::string::npos);
    // https URLs in a res are linked, with the image pop-up.
    EXPECT_EQ(Count(page, "imagePopup.mouseOver(event)\" href=\"https://img.test/p"), 3);

    EXPECT_NE(parts[1].find("#h1Title"), std::string::npos) << parts[1].substr(0, 200);
    EXPECT_NE(parts[2].find("https://news.bbs.test/board/subback.html?sort="), std::string::npos);
    EXPECT_EQ(parts[2].find("http://news.bbs.test/board/subback.html?sort="), std::string::npos);
    EXPECT_NE(parts[2].find("href=\"/.kelmor/skin/style.css\""), std::string::npos) << parts[2];
    EXPECT_EQ(parts[2].find("127.0.0.1:1121/skin/"), std::string::npos);
    EXPECT_NE(parts[3].find(std::string(kPostedText)), std::string::npos);

    // The BBS saw each request inside TLS, in path form, never the skin's.
    std::vector<std::string> paths = OriginPaths();
    EXPECT_EQ(paths, (std::vector<std::string>{"/board/dat/1000000001.dat",
                                               "/board/subback.html?sort=0du0000",
                                               "/test/bbs.cgi?guid=ON", "/settle"}));
    for (const e2e::OriginRequest& r : origin_.Requests())
        EXPECT_EQ(r.Header("Host"), "news.bbs.test");
    EXPECT_EQ(front_.ConnectTargets(), (std::vector<std::string>{"news.bbs.test:443"}));
    EXPECT_EQ(front_.HandshakeNames(), (std::vector<std::string>{"news.bbs.test"}));

    // The archive: the same files as over http.
    EXPECT_TRUE(
        e2e::WaitFor([&] { return home_->Exists(std::string(kBoardDir) + "1000000001.txt"); }, 5s));
    std::string stored = home_->ReadFile(std::string(kBoardDir) + "1000000001.dat");
    std::string want = Dat(3);
    for (size_t p = 0; (p = want.find('\n', p)) != std::string::npos; p += 2)
        want.replace(p, 1, "\r\n");
    EXPECT_EQ(stored, want);
    EXPECT_NE(home_->ReadFile(std::string(kBoardDir) + "1000000001.txt").find("MESSAGE=over https"),
              std::string::npos);
    std::string trace;
    for (const std::string& f : home_->ListFiles())
        if (f.rfind("log/127.0.0.1/tracelog/tracelog_0", 0) == 0)
            trace += home_->ReadFile(f);
    EXPECT_NE(trace.find("<a href=\"https://news.bbs.test/test/read.cgi/board/1000000001\""),
              std::string::npos)
        << trace;
    EXPECT_EQ(proxy_.Stderr().find("PRIVATE"), std::string::npos);
}

// A loopback echo server: whatever comes goes back.
class Echo {
  public:
    Echo() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c == -1)
                return;
            char buf[4096];
            for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
                (void)send(c, buf, size_t(n), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~Echo() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Any other CONNECT is the blind tunnel: a site's own certificate comes
// through untouched, and bytes go both ways as they are.
TEST_F(TlsIntercept, OtherConnectsStayTunnels) {
    Echo echo;
    Start("tls_intercept=1\ntunnel_allow=443," + std::to_string(echo.Port()) + "\n");
    std::string out;
    EXPECT_EQ(Curl("https://www.site.test/x", &out, front_.TrustFile()), 0);
    EXPECT_EQ(out, "<html>page /x</html>");
    EXPECT_EQ(Curl("https://www.site.test/x", &out), 60);  // Kelmor's CA vouches for nothing here
    // Both went to the site through the tunnel; only the first finished its handshake.
    EXPECT_EQ(front_.ConnectTargets(),
              (std::vector<std::string>{"www.site.test:443", "www.site.test:443"}));
    EXPECT_EQ(front_.HandshakeNames(), (std::vector<std::string>{"www.site.test"}));

    e2e::RawClient c;
    std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    e2e::ClientReply r = c.ReadReply(true);
    ASSERT_EQ(r.Status(), 200);
    std::string bytes("\x16\x03\x01\x00\x05hello\0\xff\r\n\r\nGET / HTTP/1.1\r\n", 30);
    ASSERT_TRUE(c.Send(bytes));
    std::string back;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            char buf[256];
            pollfd p{c.Fd(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
                if (n > 0)
                    back.append(buf, size_t(n));
            }
            return back.size() >= bytes.size();
        },
        5s));
    EXPECT_EQ(back, bytes);
}

// A ClientHello without SNI or naming another host than the CONNECT: the
// tunnel closes and no certificate is shown; the next connection is served.
TEST_F(TlsIntercept, WrongSniIsRefused) {
    Start();
    struct Case {
        const char* what;
        const char* sni;  // nullptr: none
        const char* logged;
    };
    const Case kCases[] = {
        {"another host", "other.bbs.test", "SNI other.bbs.test is not the CONNECT host"},
        {"no SNI", nullptr, "no SNI in the ClientHello"},
    };
    for (const Case& c : kCases) {
        e2e::RawClient raw;
        ASSERT_TRUE(
            raw.Send("CONNECT news.bbs.test:443 HTTP/1.1\r\nHost: news.bbs.test:443\r\n\r\n"));
        e2e::ClientReply r = raw.ReadReply(true);
        ASSERT_EQ(r.Status(), 200) << c.what;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, raw.Fd());
        if (c.sni)
            SSL_set_tlsext_host_name(ssl, c.sni);
        EXPECT_NE(SSL_connect(ssl), 1) << c.what;
        EXPECT_EQ(SSL_get_peer_certificate(ssl), nullptr) << c.what;
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        EXPECT_TRUE(raw.PeerClosed()) << c.what;
        EXPECT_TRUE(
            e2e::WaitFor([&] { return proxy_.Stderr().find(c.logged) != std::string::npos; }, 5s))
            << c.what << ": " << proxy_.Stderr();
    }
    std::string out;
    EXPECT_EQ(Curl(std::string("-o /dev/null -w '%{http_code}' ") + kThread, &out), 0);
    EXPECT_EQ(out, "200");
}

// A BBS whose certificate does not verify: the CONNECT itself gets 502 with
// the host and the verifier's text, and nothing is asked of it or stored.
TEST_F(TlsIntercept, BadUpstreamCertificateGives502) {
    Start();
    struct Case {
        const char* host;
        const char* reason;
    };
    const Case kCases[] = {
        {"bad.bbs.test", "unable to get local issuer certificate"},
        {"odd.bbs.test", "hostname mismatch"},
    };
    for (const Case& c : kCases) {
        e2e::RawClient raw;
        std::string target = std::string(c.host) + ":443";
        ASSERT_TRUE(raw.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        e2e::ClientReply r = raw.ReadReply();
        EXPECT_EQ(r.Status(), 502) << c.host;
        EXPECT_NE(r.body.find(c.host), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
        EXPECT_NE(proxy_.Stderr().find(std::string("tls: ") + c.host + ":443: " + c.reason),
                  std::string::npos)
            << proxy_.Stderr();
    }
    EXPECT_TRUE(origin_.Requests().empty());
    for (const std::string& f : home_->ListFiles())
        EXPECT_EQ(f.rfind("log/", 0), std::string::npos) << f;
}

// A CA file that does not read: the stderr line names it and why, the file
// stays as it was, and interception is off (a BBS CONNECT is a tunnel again).
TEST_F(TlsIntercept, UnreadableCaLeavesInterceptionOff) {
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot a certificate\n";
    home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(front_.Port(), "tls_intercept=1\n"));
    home_->WriteFile("ca/kelmor-ca.pem", garbage);
    home_->WriteFile("ca/kelmor-ca.key", "junk");
    ASSERT_TRUE(proxy_.Start(*home_));
    std::string out;
    EXPECT_EQ(
        Curl(std::string("-o /dev/null -w '%{http_code}' ") + kThread, &out, front_.TrustFile()),
        0);
    EXPECT_EQ(out, "200");  // the test CA's own certificate came through the tunnel
    EXPECT_NE(proxy_.Stderr().find("ca/kelmor-ca.pem: no certificate"), std::string::npos)
        << proxy_.Stderr();
    EXPECT_EQ(home_->ReadFile("ca/kelmor-ca.pem"), garbage);
    EXPECT_EQ(home_->ReadFile("ca/kelmor-ca.key"), "junk");
    e2e::ClientReply r = e2e::ProxyRequest("GET", "http://127.0.0.1:1121/kelmor-ca.pem");
    EXPECT_EQ(r.Status(), 404);
}

// http in, https out: with the key a plain-http BBS request is fetched over
// TLS on port 443 (the page's links stay http); without it, as it came.
TEST_F(TlsIntercept, HttpInHttpsOut) {
    struct Case {
        const char* ini;
        bool overTls;
    };
    const Case kCases[] = {
        {"bbs_upstream_https=1\n", true},
        {"bbs_upstream_https=0\n", false},
        {"tls_intercept=1\n", false},
    };
    for (const Case& c : kCases) {
        size_t connectsBefore = front_.ConnectTargets().size();
        size_t requestsBefore = origin_.Requests().size();
        e2e::ProxyHome home(e2e::MakeIni(front_.Port(), c.ini));
        e2e::ProxyProcess proxy;
        ASSERT_TRUE(proxy.Start(home)) << c.ini;
        e2e::ClientReply r =
            e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1000000001/");
        ASSERT_EQ(r.Status(), 200) << c.ini;
        EXPECT_NE(r.body.find("<form method=POST action=\"http://news.bbs.test/"),
                  std::string::npos)
            << c.ini;
        std::vector<std::string> connects = front_.ConnectTargets();
        EXPECT_EQ(connects.size() - connectsBefore, c.overTls ? 1u : 0u) << c.ini;
        std::vector<e2e::OriginRequest> requests = origin_.Requests();
        ASSERT_EQ(requests.size(), requestsBefore + 1) << c.ini;
        // Over TLS the BBS gets the path; through the upstream proxy the whole URL.
        EXPECT_EQ(requests.back().startLine.word2,
                  c.overTls ? "/board/dat/1000000001.dat"
                            : "http://news.bbs.test/board/dat/1000000001.dat")
            << c.ini;
        EXPECT_NE(proxy.Signal(SIGTERM), -1) << c.ini;
    }
}

// A board that redirects plain http to the same URL in https: Kelmor, which
// can verify it, follows once over TLS and the browser gets Kelmor's page;
// without that the browser gets the redirect as it came.
TEST_F(TlsIntercept, SameUrlHttpsRedirectIsFollowed) {
    struct Case {
        const char* ini;
        int status;
    };
    const Case kCases[] = {{"tls_intercept=1\n", 200}, {"tls_intercept=0\n", 301}};
    for (const Case& c : kCases) {
        e2e::ProxyHome home(e2e::MakeIni(front_.Port(), c.ini));
        e2e::ProxyProcess proxy;
        ASSERT_TRUE(proxy.Start(home)) << c.ini;
        size_t connects = front_.ConnectTargets().size();
        e2e::ClientReply r =
            e2e::ProxyRequest("GET", "http://up.bbs.test/test/read.cgi/board/1000000001/");
        EXPECT_EQ(r.Status(), c.status) << c.ini;
        if (c.status == 200) {
            EXPECT_NE(r.body.find("<h1 id=\"h1Title\">Secure thread</h1>"), std::string::npos);
            EXPECT_EQ(front_.ConnectTargets().size(), connects + 1);
            EXPECT_EQ(front_.ConnectTargets().back(), "up.bbs.test:443");
        } else {
            EXPECT_EQ(r.Header("Location"), "https://up.bbs.test/board/dat/1000000001.dat");
        }
        EXPECT_NE(proxy.Signal(SIGTERM), -1) << c.ini;
    }
}

// A browser's intercepted connection, made by hand: the CONNECT to the BBS
// host, then TLS with its SNI (Kelmor's certificate is not checked here).
class TlsBrowser {
  public:
    explicit TlsBrowser(const char* host = "news.bbs.test") {
        std::string target = std::string(host) + ":443";
        if (!raw_.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"))
            return;
        connectAnswer_ = raw_.ReadReply(true).Status();
        if (connectAnswer_ != 200)
            return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, raw_.Fd());
        SSL_set_tlsext_host_name(ssl_, host);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~TlsBrowser() {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
    }
    bool Ok() const { return ok_; }
    int ConnectAnswer() const { return connectAnswer_; }
    bool Send(std::string_view bytes) {
        return bytes.empty() ||
               SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // The decrypted bytes until the proxy ends the connection or `limit` passes;
    // *closed says whether it ended it.
    std::string ReadUntilClose(std::chrono::milliseconds limit, bool* closed) {
        std::string got;
        *closed = false;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (SSL_pending(ssl_) == 0) {
                pollfd p{raw_.Fd(), POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
            }
            char buf[16384];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ)
                continue;
            *closed = true;
            break;
        }
        return got;
    }

  private:
    e2e::RawClient raw_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int connectAnswer_ = 0;
    bool ok_ = false;
};

int ThreadCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        n++;
    return n;
}

int DescriptorCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        n++;
    return n;
}

// Every time limit holds on an intercepted connection as on a plain one: a
// head that stops, a connection that sends nothing after the handshake, a
// BBS that never answers (504), a kept-alive connection after its answer, a
// browser that stops reading; then no worker and no socket is left.
TEST_F(TlsIntercept, TimeLimitsHoldOverTls) {
    Start("tls_intercept=1\ntimeout_head=1\ntimeout_upstream=1\ntimeout_idle=2\n");
    const int threadsBefore = ThreadCount(proxy_.Pid());
    const int descriptorsBefore = DescriptorCount(proxy_.Pid());
    auto get = [](const char* path) {
        return std::string("GET ") + path + " HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string send;
        const char* want;  // the start of what comes back before the close
        bool whole;        // the whole answer comes (else the browser stops reading)
    };
    const Case kCases[] = {
        {"timeout_head: a head that never ends", "GET /board/ HTTP/1.1\r\nHost: news", "", true},
        {"timeout_head: nothing after the handshake", "", "", true},
        {"timeout_upstream: a BBS that never answers", get("/board/silent.html"),
         "HTTP/1.1 504 Gateway Timeout\r\n", true},
        {"timeout_idle: a kept-alive connection after its answer", get("/board/page.html"),
         "HTTP/1.1 200 OK\r\n", true},
        {"timeout_upstream: a browser that stops reading", get("/board/big.html"),
         "HTTP/1.1 200 OK\r\n", false},
    };
    for (const Case& c : kCases) {
        TlsBrowser browser;
        ASSERT_TRUE(browser.Ok()) << c.what << ": " << proxy_.Stderr();
        ASSERT_TRUE(browser.Send(c.send)) << c.what;
        if (!c.whole) {
            // Kelmor cannot hand the page on; its worker goes all the same.
            EXPECT_TRUE(
                e2e::WaitFor([&] { return ThreadCount(proxy_.Pid()) <= threadsBefore; }, 15s))
                << c.what;
        }
        // Well before the defaults (60 s, 300 s) the proxy ends it.
        bool closed = false;
        auto start = std::chrono::steady_clock::now();
        std::string got = browser.ReadUntilClose(20s, &closed);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.what;
        EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want)
            << c.what << ": " << got.substr(0, 200);
        if (!c.whole) {
            EXPECT_LT(got.size(), kBigPage) << c.what;
        }
    }
    gSilenceEnds = true;
    EXPECT_TRUE(e2e::WaitFor([&] { return ThreadCount(proxy_.Pid()) <= threadsBefore; }, 15s));
    EXPECT_TRUE(
        e2e::WaitFor([&] { return DescriptorCount(proxy_.Pid()) <= descriptorsBefore; }, 15s))
        << DescriptorCount(proxy_.Pid()) << " > " << descriptorsBefore;
    EXPECT_TRUE(proxy_.Running());
    // The silent page was asked once; nothing of it was stored.
    for (const std::string& f : home_->ListFiles())
        EXPECT_EQ(f.find("silent"), std::string::npos) << f;
}

// An upstream proxy that takes connections and reads, and then, after
// `answer` (when not empty), says nothing more until it goes.
class MuteProxy {
  public:
    explicit MuteProxy(std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c == -1)
                    return;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    held_.push_back(c);
                }
                char buf[4096];
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    head.append(buf, size_t(n));
                }
                if (!answer_.empty())
                    (void)send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~MuteProxy() {
        shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int c : held_)
                shutdown(c, SHUT_RDWR);
        }
        thread_.join();
        close(fd_);
        for (int c : held_)
            close(c);
    }
    int Port() const { return port_; }

  private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

// A BBS that cannot be reached within its time limit: the CONNECT to it gets
// 504 (as a tunnel would), not a wait — no connection within
// timeout_connect, no answer of the upstream proxy or no handshake of the
// server within timeout_upstream. No worker and no socket is left.
TEST_F(TlsIntercept, ConnectTimeLimitsAnswer504) {
    // A listener whose backlog is full: connects to it hang until given up.
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    socklen_t len = sizeof a;
    getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(200ms);
    MuteProxy noAnswer("");
    MuteProxy noHandshake("HTTP/1.1 200 Connection established\r\n\r\n");
    struct Case {
        const char* what;
        int upstreamPort;
        const char* logged;
    };
    const Case kCases[] = {
        {"timeout_connect: no connection", ntohs(a.sin_port),
         "tls: news.bbs.test:443: connect to the upstream proxy timed out"},
        {"timeout_upstream: no answer to CONNECT", noAnswer.Port(),
         "tls: news.bbs.test:443: upstream proxy: no answer to CONNECT within timeout_upstream"},
        {"timeout_upstream: no handshake", noHandshake.Port(), "tls: news.bbs.test:443: timed out"},
    };
    for (const Case& c : kCases) {
        e2e::ProxyHome home(e2e::MakeIni(
            c.upstreamPort, "tls_intercept=1\ntimeout_connect=1\ntimeout_upstream=1\n"));
        e2e::ProxyProcess proxy;
        ASSERT_TRUE(proxy.Start(home)) << c.what;
        const int threadsBefore = ThreadCount(proxy.Pid());
        const int descriptorsBefore = DescriptorCount(proxy.Pid());
        {
            e2e::RawClient raw;
            ASSERT_TRUE(
                raw.Send("CONNECT news.bbs.test:443 HTTP/1.1\r\nHost: news.bbs.test:443\r\n\r\n"));
            auto start = std::chrono::steady_clock::now();
            std::string got = raw.ReadUntilClose(20s);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.what;
            const std::string want = "HTTP/1.1 504 Gateway Timeout\r\n";
            EXPECT_EQ(got.substr(0, want.size()), want) << c.what << ": " << got;
        }
        EXPECT_NE(proxy.Stderr().find(c.logged), std::string::npos)
            << c.what << ": " << proxy.Stderr();
        EXPECT_TRUE(e2e::WaitFor([&] { return ThreadCount(proxy.Pid()) <= threadsBefore; }, 15s))
            << c.what;
        EXPECT_TRUE(
            e2e::WaitFor([&] { return DescriptorCount(proxy.Pid()) <= descriptorsBefore; }, 15s))
            << c.what;
        EXPECT_NE(proxy.Signal(SIGTERM), -1) << c.what;
    }
    for (int f : fillers)
        close(f);
    close(full);
}

// A request that strict framing refuses is answered over the intercepted
// stream, in TLS, and nothing of it reaches the BBS.
TEST_F(TlsIntercept, FramingRefusalsOverTls) {
    Start();
    struct Case {
        const char* what;
        std::string send;
        const char* want;
    };
    const std::string post = "POST /test/bbs.cgi?guid=ON HTTP/1.1\r\nHost: news.bbs.test\r\n";
    const Case kCases[] = {
        {"Content-Length and Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"two Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "HTTP/1.1 400 "},
        {"a last coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 400 "},
        {"an unknown coding", post + "Transfer-Encoding: identity\r\n\r\nabc", "HTTP/1.1 501 "},
        {"a NUL in a header",
         std::string("GET /board/ HTTP/1.1\r\nHost: news.bbs.test\r\nX-A: a\0b\r\n\r\n", 55),
         "HTTP/1.1 400 "},
    };
    for (const Case& c : kCases) {
        TlsBrowser browser;
        ASSERT_TRUE(browser.Ok()) << c.what << ": " << proxy_.Stderr();
        ASSERT_TRUE(browser.Send(c.send)) << c.what;
        bool closed = false;
        std::string got = browser.ReadUntilClose(10s, &closed);
        EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want) << c.what << ": " << got;
        EXPECT_TRUE(closed) << c.what;
    }
    EXPECT_TRUE(origin_.Requests().empty());
}

}  // namespace
