// The proxy's own address in the forms a browser writes it: the server-address
// marker as the host, with or without a port, and the absolute URL that a
// browser with a manual proxy setting sends for the proxy's own pages.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness/harness.h"

namespace {

class OwnAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(origin_.Port()));
        home_->WriteFile("log/127.0.0.1/tracelog/tracelog_main.log", "<tr><td>row</td></tr>\r\n");
        ASSERT_TRUE(proxy_.Start(*home_)) << proxy_.Stderr();
    }
    void TearDown() override {
        EXPECT_TRUE(proxy_.Running()) << proxy_.Stderr();
        std::string err = proxy_.Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    // Every request that reaches the origin is one that went past the proxy.
    e2e::OriginServer origin_{[](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.body = "origin:" + req.Host() + req.Path();
        return r;
    }};
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

TEST_F(OwnAddress, MarkerHostAndAbsoluteFormReachTheProxy) {
    struct Case {
        const char* what;
        const char* target;
        const char* host;   // nullptr: no Host header
        const char* type;   // the answer's Content-Type
        const char* holds;  // a piece of the answer's body
    };
    const Case kCases[] = {
        {"marker host without a port", "/skin/style.css", "KELMOR_SERVER_IP", "text/css", "{"},
        {"marker host with another port", "/skin/style.css", "KELMOR_SERVER_IP:8080", "text/css",
         "{"},
        {"marker in an absolute URL, no Host", "http://KELMOR_SERVER_IP/skin/style.css", nullptr,
         "text/css", "{"},
        {"absolute form, log table",
         "http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog_main.log", "127.0.0.1:1121",
         "text/html", "<tr><td>row</td></tr>"},
        {"absolute form, skin file", "http://127.0.0.1:1121/skin/style.css", "127.0.0.1:1121",
         "text/css", "{"},
        {"absolute form with the marker", "http://KELMOR_SERVER_IP:1121/skin/style.css",
         "KELMOR_SERVER_IP:1121", "text/css", "{"},
    };
    for (const Case& c : kCases) {
        e2e::RawClient conn;
        ASSERT_TRUE(conn.Connected());
        std::string head = std::string("GET ") + c.target + " HTTP/1.1\r\n";
        if (c.host)
            head += std::string("Host: ") + c.host + "\r\n";
        conn.Send(head + "\r\n");
        e2e::ClientReply r = conn.ReadReply();
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.Status(), 200) << c.what;
        EXPECT_EQ(r.Header("Content-Type").rfind(c.type, 0), 0u) << c.what;
        EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.what;
        EXPECT_EQ(r.body.find("origin:"), std::string::npos) << c.what;
    }
    EXPECT_TRUE(origin_.Requests().empty());
}

}  // namespace
