// The proxy's front door through the real program: the auto-config file with
// the proxy's address filled in and the requests that are not it, and the
// banner page for every request to the proxy's own address that no other
// local answer takes.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/config.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "local/sjis_text.h"
#include "tests/e2e/harness/harness.h"

namespace {

// "<html>ｶｶｯと KELMOR LOCAL PROXY βver1.0.13" in Shift_JIS.
constexpr std::string_view kBannerLead =
    "<html>\xB6\xB6\xAF\x82\xC6 KELMOR LOCAL PROXY \x83\xC0ver1.0.13";
// "<br>バグ報告等、" in Shift_JIS.
constexpr std::string_view kReportLead = "<br>\x83o\x83O\x95\xF1\x8D\x90\x93\x99\x81\x41";

class PacBanner : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        origin_ = new e2e::OriginServer([](const e2e::OriginRequest& req) {
            e2e::OriginReply r;
            r.body = "origin:" + req.Host() + req.Path();
            return r;
        });
        home_ = new e2e::ProxyHome(e2e::MakeIni(origin_->Port()));
        proxy_ = new e2e::ProxyProcess;
        ASSERT_TRUE(proxy_->Start(*home_)) << proxy_->Stderr();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete home_;
        delete origin_;
    }

    // One request on a connection of its own; origin form with a Host header
    // unless the target is absolute.
    static e2e::ClientReply Ask(std::string_view method, std::string_view target,
                                std::string_view host = "127.0.0.1:1121") {
        e2e::RawClient c;
        EXPECT_TRUE(c.Connected());
        c.Send(std::string(method) + " " + std::string(target) +
               " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        e2e::ClientReply r = c.ReadReply();
        r.closedAfter = r.ok && c.PeerClosed();
        return r;
    }

    static void ExpectBanner(const e2e::ClientReply& r, std::string_view what) {
        ASSERT_TRUE(r.ok) << what;
        EXPECT_EQ(r.rawHead.substr(0, 17), "HTTP/1.0 200 OK\r\n") << what;
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=Shift_JIS") << what;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << what;
        EXPECT_EQ(r.body.substr(0, kBannerLead.size()), kBannerLead) << what;
        EXPECT_NE(r.body.find(kReportLead), std::string::npos) << what;
        EXPECT_EQ(r.body.substr(r.body.size() - 13), "<br></html>\r\n") << what;
        EXPECT_EQ(r.body, kLocBannerBody) << what;
        EXPECT_TRUE(r.closedAfter) << what;
    }

    static e2e::OriginServer* origin_;
    static e2e::ProxyHome* home_;
    static e2e::ProxyProcess* proxy_;
};
e2e::OriginServer* PacBanner::origin_;
e2e::ProxyHome* PacBanner::home_;
e2e::ProxyProcess* PacBanner::proxy_;

TEST_F(PacBanner, AutoConfigHasTheProxyAddressFilledIn) {
    std::string tmpl = e2e::ReadSourceFile("skin/proxy2.pac");
    ASSERT_NE(tmpl.find("KELMOR_SERVER_IP"), std::string::npos);
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
        e2e::ClientReply r = Ask(method, "/proxy2.pac");
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.Status(), 200);
        EXPECT_EQ(r.rawHead, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                                 "\r\nContent-Type: text/plain; charset=Shift_JIS\r\n" +
                                 OwnPageHeaders("127.0.0.1") + "\r\n");
        EXPECT_EQ(r.body, ReplaceAll(ToMemoryText(tmpl), "KELMOR_SERVER_IP", "127.0.0.1"));
        EXPECT_NE(r.body.find("PROXY 127.0.0.1:1121"), std::string::npos);
        EXPECT_TRUE(r.closedAfter);
    }
}

TEST_F(PacBanner, AutoConfigTemplateReadAfreshEachRequest) {
    std::string saved = home_->ReadFile("skin/proxy2.pac");
    // Two markers on a line, a line without any, CR LF line ends, a last line
    // without a line end.
    home_->WriteFile(
        "skin/proxy2.pac",
        "a KELMOR_SERVER_IP b KELMOR_SERVER_IP\r\nplain 100% line\r\nKELMOR_SERVER_IP");
    e2e::ClientReply r = Ask("GET", "/proxy2.pac");
    EXPECT_EQ(r.body, "a 127.0.0.1 b 127.0.0.1\nplain 100% line\n127.0.0.1");

    home_->WriteFile("skin/proxy2.pac", "");
    r = Ask("GET", "/proxy2.pac");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Length"), "0");
    home_->WriteFile("skin/proxy2.pac", saved);
}

TEST_F(PacBanner, MissingTemplateSendsNothing) {
    std::string saved = home_->ReadFile("skin/proxy2.pac");
    ASSERT_EQ(std::remove(home_->Path("skin/proxy2.pac").c_str()), 0);
    e2e::RawClient c;
    c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
    EXPECT_EQ(c.ReadUntilClose(), "");
    EXPECT_TRUE(c.PeerClosed());
    home_->WriteFile("skin/proxy2.pac", saved);
}

TEST_F(PacBanner, NearMissesOfTheAutoConfigGetTheBanner) {
    ExpectBanner(Ask("GET", "/proxy2.pac?1"), "query string");
    ExpectBanner(Ask("GET", "/PROXY2.PAC"), "capitals");
    ExpectBanner(Ask("GET", "/proxy2.pac/"), "trailing slash");
    ExpectBanner(Ask("GET", "http://127.0.0.1:1121/proxy2.pac"), "absolute URL");
}

TEST_F(PacBanner, EveryOtherOwnAddressRequestGetsTheBanner) {
    ExpectBanner(Ask("GET", "/"), "root");
    ExpectBanner(Ask("GET", "/favicon.ico"), "favicon");
    ExpectBanner(Ask("POST", "/anything"), "post");
    ExpectBanner(Ask("GET", "/skin/"), "skin folder");
    ExpectBanner(Ask("GET", "/wlog/"), "log folder");
    ExpectBanner(Ask("GET", "http://127.0.0.1:1121/"), "absolute root");
    // The marker stands for the proxy itself.
    ExpectBanner(Ask("GET", "http://KELMOR_SERVER_IP:1121/"), "marker host");
    ExpectBanner(Ask("GET", "/", "KELMOR_SERVER_IP:1121"), "marker Host header");
}

TEST_F(PacBanner, OtherHostsNeverGetTheBanner) {
    size_t before = origin_->Requests().size();
    e2e::ClientReply r = Ask("GET", "http://news.bbs.test/proxy2.pac", "news.bbs.test");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "origin:news.bbs.test/proxy2.pac");
    r = Ask("GET", "http://www.example.test/", "www.example.test");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "origin:www.example.test/");
    EXPECT_EQ(origin_->Requests().size(), before + 2);
}

}  // namespace
