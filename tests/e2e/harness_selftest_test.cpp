// The harness's own origin server and client, talking directly: a wrong
// harness would make every end-to-end result meaningless.
#include <gtest/gtest.h>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/tls_origin.h"

namespace {

TEST(Harness, OriginAndClientFraming) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        if (req.Path() == "/chunked") {
            r.headers = {{"Transfer-Encoding", "chunked"}};
            r.body = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
        } else {
            r.body = "path=" + req.Path() + " host=" + req.Host() + " body=" + req.body;
        }
        return r;
    });
    e2e::RawClient c(origin.Port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("POST http://a.bbs.test/x?y HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                       "GET /chunked HTTP/1.1\r\nHost: h.test:81\r\n\r\n"));
    e2e::ClientReply a = c.ReadReply();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.body, "path=/x?y host=a.bbs.test body=abc");
    e2e::ClientReply b = c.ReadReply();
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.chunked);
    EXPECT_EQ(b.body, "abcde");
    EXPECT_EQ(origin.ConnectionCount(), 1);
    ASSERT_EQ(origin.Requests().size(), 2u);
    EXPECT_EQ(origin.Requests()[1].Host(), "h.test");
}

TEST(Harness, UntilCloseBodyAndStreaming) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        int left = 4;
        r.stream = [left](std::string* out) mutable {
            out->append(1000, char('a' + left));
            return --left > 0;
        };
        return r;
    });
    e2e::RawClient c(origin.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    e2e::ClientReply r = c.ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.closedAfter);
    EXPECT_EQ(r.body.size(), 4000u);
}

// The https BBS in front of the origin: curl through it as through a proxy,
// trusting the test CA only, with each kind of certificate it can show.
TEST(Harness, TlsOriginPlaysAnHttpsBbs) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.body = "path=" + req.Path() + " host=" + req.Host();
        return r;
    });
    e2e::TlsOrigin front(origin.Port());
    front.SetCert("bad.bbs.test", e2e::TestCert::Untrusted);
    front.SetCert("odd.bbs.test", e2e::TestCert::WrongName);
    struct Case {
        const char* url;
        int rc;            // curl's exit status
        const char* body;  // on success
    };
    const Case kCases[] = {
        {"https://news.bbs.test/a?b", 0, "path=/a?b host=news.bbs.test"},
        {"http://news.bbs.test/plain", 0, "path=/plain host=news.bbs.test"},
        {"https://bad.bbs.test/", 60, ""},
        {"https://odd.bbs.test/", 60, ""},
    };
    for (const Case& c : kCases) {
        std::string out;
        int rc = e2e::RunCommand(
            "curl -s --max-time 20 --proxy http://127.0.0.1:" + std::to_string(front.Port()) +
                " --cacert " + front.TrustFile() + " '" + c.url + "'",
            &out);
        EXPECT_EQ(rc, c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.body) << c.url;
        }
    }
    EXPECT_EQ(
        front.ConnectTargets(),
        (std::vector<std::string>{"news.bbs.test:443", "bad.bbs.test:443", "odd.bbs.test:443"}));
    // curl checks the name after the handshake, so only the untrusted one is
    // refused within it.
    std::vector<std::string> names = front.HandshakeNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "news.bbs.test");
    EXPECT_EQ(std::count(names.begin(), names.end(), "bad.bbs.test"), 0);
}

}  // namespace
