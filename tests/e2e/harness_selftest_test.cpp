// The harness's own origin server and client, talking directly: a wrong
// harness would make every end-to-end result meaningless.
#include <gtest/gtest.h>

#include "tests/e2e/harness/harness.h"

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

}  // namespace
