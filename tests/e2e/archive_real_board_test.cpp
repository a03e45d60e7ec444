// Threads of a board written as an independent server of the same protocol
// writes them: anchors left as plain text, dats in UTF-8. The origin stands as
// the upstream proxy and plays the BBS host news.bbs.test, board "real".
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness/harness.h"

namespace {

constexpr const char* kRealDir = "log/127.0.0.1/news.bbs.test/real/";
constexpr const char* kIe = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n";
constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 Gecko Firefox/99.0\r\n";
const std::string kResOpen = "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
                             "onmouseover=\"b2rPopup.resPopup.mouseOver(event)\" ";

std::string Fixture(std::string_view name) {
    return e2e::ReadSourceFile("tests/e2e/fixtures/archive/" + std::string(name));
}
int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

e2e::OriginReply ServeRealBoard(const e2e::OriginRequest& req) {
    e2e::OriginReply r;
    r.headers = {{"Content-Type", "text/plain"}};
    const std::string path = req.Path();
    // Validators and expiry as a server under Apache sends them with a file.
    const std::vector<std::pair<std::string, std::string>> stale = {
        {"Last-Modified", "Tue, 01 Dec 2026 10:03:00 GMT"},
        {"ETag", "\"1f6-5d2\""},
        {"Expires", "Wed, 02 Dec 2026 10:03:00 GMT"},
        {"Cache-Control", "max-age=86400"},
        {"Age", "12"}};
    if (path.rfind("/real/subback.html", 0) == 0) {
        r.headers = {{"Content-Type", "text/html"}};
        r.headers.insert(r.headers.end(), stale.begin(), stale.end());
        r.body = e2e::ReadSourceFile("tests/e2e/fixtures/threadlist/subback_real.html");
    } else if (path == "/real/dat/1500000001.dat") {
        r.headers.insert(r.headers.end(), stale.begin(), stale.end());
        r.body = Fixture("real_thread.dat");
    } else if (path == "/real/dat/1500000002.dat") {
        r.body = Fixture("utf8_thread.dat");
    } else if (path == "/real/dat/1500000302.dat") {
        r.status = 302;
        r.reason = "Found";
        r.headers = {{"Location", "http://news.bbs.test/real/kako/1500000302.dat"},
                     {"Content-Type", "text/html"}};
        r.body = "<html>moved</html>";
    } else if (path == "/real/dat/1500000503.dat") {
        r.status = 503;
        r.reason = "Service Unavailable";
        r.headers = {{"Content-Type", "text/html"}, {"Retry-After", "60"}};
        r.body = "<html>busy</html>";
    } else {
        r.status = 404;
        r.reason = "Not Found";
        r.headers = {{"Content-Type", "text/html"}};
        r.body = "<html>not here</html>";
    }
    return r;
}

class RealBoard : public ::testing::Test {
  protected:
    void Start(std::string_view extraIni = "") {
        std::string ini = e2e::MakeIni(origin_.Port(), std::string("header_firefox=Firefox\n"
                                                                   "header_ie=MSIE\n") +
                                                           std::string(extraIni));
        home_ = std::make_unique<e2e::ProxyHome>(ini);
        ASSERT_TRUE(proxy_.Start(*home_)) << proxy_.Stderr();
    }
    void TearDown() override {
        if (home_) {
            EXPECT_TRUE(proxy_.Running()) << proxy_.Stderr();
            std::string err = proxy_.Stderr();
            EXPECT_EQ(SanitizerReport(err), "") << err;
        }
    }
    e2e::ClientReply LocalGet(const std::string& target) {
        e2e::RawClient c;
        if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"))
            return e2e::ClientReply{};
        return c.ReadReply();
    }
    e2e::OriginServer origin_{ServeRealBoard};
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

// Plain anchors of every shape get the pop-up markup of the classic form, in
// both anchor modes; numbers in the text and overlong anchors stay text.
TEST_F(RealBoard, PlainAnchorsBecomePopUpLinks) {
    Start("plain_anchors=1\n");
    const std::string url = "http://news.bbs.test/test/read.cgi/real/1500000001/";
    const std::string wide = "\x81\x84\x81\x84";  // ＞＞
    struct Case {
        const char* agent;
        std::vector<std::string> links;
    };
    auto out = [](const std::string& n, const std::string& text) {
        return kResOpen + "href=\"" + n + "\" target=\"_blank\">" + text + "</a>";
    };
    auto in = [](int res, const std::string& text) {
        return kResOpen + "href=\"#res" + std::to_string(res) + "\" class=\"resPointer\">" + text +
               "</a>";
    };
    const Case kCases[] = {
        {kIe,
         {out("1", "&gt;&gt;1"), out("1-3", "&gt;&gt;1-3"), out("1,2", "&gt;&gt;1,2"),
          out("2", wide + "2")}},
        {kFirefox,
         {in(2, "&gt;&gt;1"), in(2, "&gt;&gt;1-3"), in(3, "&gt;&gt;1,2"), in(3, wide + "2"),
          in(4, "&gt;&gt;1")}},
    };
    for (const Case& c : kCases) {
        e2e::ClientReply r = e2e::ProxyRequest("GET", url, c.agent);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 200);
        for (const std::string& link : c.links)
            EXPECT_NE(r.body.find(link), std::string::npos) << link;
        // Five anchors in all: four plain ones and the classic one of res 4.
        EXPECT_EQ(CountOf(r.body, kResOpen), 5) << c.agent;
        EXPECT_NE(r.body.find(" 03-1234-5678\x81\x41"
                              "100"),
                  std::string::npos);
        EXPECT_NE(r.body.find(" &gt;&gt;12345 "), std::string::npos);
        EXPECT_NE(r.body.find("\x81\x41&gt;3 "), std::string::npos);
    }
    EXPECT_EQ(home_->ReadFile(std::string(kRealDir) + "1500000001.dat"),
              e2e::WithCrLf(Fixture("real_thread.dat")));
}

// A UTF-8 dat: the page is UTF-8 (label, texts, form), its emoji intact; the
// stored thread keeps the server's bytes and shows as UTF-8 as well.
TEST_F(RealBoard, Utf8DatGivesAUtf8Page) {
    Start("plain_anchors=1\n");
    const std::string smile = "\xf0\x9f\x98\x80";  // 😀
    const std::string sushi = "\xf0\x9f\x8d\xa3";  // 🍣
    const std::string party = "\xf0\x9f\x8e\x89";  // 🎉
    e2e::ClientReply r =
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/real/1500000002/", kIe);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("<title>UTF-8 \xe3\x81\xae\xe6\x9d\xbf " + sushi + "</title>"),
              std::string::npos);
    EXPECT_EQ(CountOf(r.body, smile), 1);
    EXPECT_EQ(CountOf(r.body, party), 1);
    EXPECT_NE(r.body.find("accept-charset=\"UTF-8\""), std::string::npos);
    // 掲示板に戻る in UTF-8, and no Shift_JIS label left.
    EXPECT_NE(r.body.find("\xe6\x8e\xb2\xe7\xa4\xba\xe6\x9d\xbf\xe3\x81\xab\xe6\x88\xbb\xe3\x82"
                          "\x8b</a>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("Shift_JIS"), std::string::npos);
    EXPECT_EQ(CountOf(r.body, kResOpen), 2);  // &gt;&gt;1 and the full-width form in UTF-8
    EXPECT_EQ(home_->ReadFile(std::string(kRealDir) + "1500000002.dat"),
              e2e::WithCrLf(Fixture("utf8_thread.dat")));

    e2e::ClientReply stored = LocalGet("/wlog/127.0.0.1/news.bbs.test/real/1500000002.dat");
    ASSERT_TRUE(stored.ok);
    EXPECT_EQ(stored.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(CountOf(stored.body, smile), 1);
    EXPECT_EQ(CountOf(stored.body, sushi), 2);
    EXPECT_EQ(stored.body.find("Shift_JIS"), std::string::npos);
}

// Links through the redirector, in its path form and its query form, open
// their address directly on the pages Kelmor builds: the thread page and the
// stored thread in the log browser.
TEST_F(RealBoard, RedirectorLinksAreDirectOnBuiltPages) {
    Start();
    e2e::ClientReply page =
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/real/1500000001/", kIe);
    ASSERT_TRUE(page.ok);
    e2e::ClientReply stored = LocalGet("/wlog/127.0.0.1/news.bbs.test/real/1500000001.dat");
    ASSERT_TRUE(stored.ok);
    for (const e2e::ClientReply* r : {&page, &stored}) {
        EXPECT_NE(r->body.find("<a href=\"http://example.test/page\" target=\"_blank\">"
                               "http://jump.bbs.test/?http://example.test/page</a>"),
                  std::string::npos)
            << r->body;
        EXPECT_NE(r->body.find("<a href=\"http://example.test/old\" target=\"_blank\">"
                               "http://jump.bbs.test/example.test/old</a>"),
                  std::string::npos);
        EXPECT_EQ(r->body.find("href=\"http://jump.bbs.test/"), std::string::npos);
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    }
}

// Pages that Kelmor builds, and its own pages, come without the BBS's
// validators and expiry and with "Cache-Control: no-cache".
TEST_F(RealBoard, BuiltPagesAreFreshOnEveryVisit) {
    Start();
    e2e::ClientReply thread =
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/real/1500000001/", kIe);
    e2e::ClientReply list = e2e::ProxyRequest("GET", "http://news.bbs.test/real/subback.html");
    e2e::ClientReply sorted =
        e2e::ProxyRequest("GET", "http://news.bbs.test/real/subback.html?sort=0du0000");
    e2e::ClientReply stored = LocalGet("/wlog/127.0.0.1/news.bbs.test/real/1500000001.dat");
    e2e::ClientReply trace = LocalGet("/wlog/127.0.0.1/tracelog/tracelog_main.log");
    struct Page {
        const char* what;
        const e2e::ClientReply* reply;
    };
    const Page kPages[] = {{"thread page", &thread},
                           {"listing view", &list},
                           {"sorted view", &sorted},
                           {"stored thread", &stored},
                           {"log table", &trace}};
    for (const Page& p : kPages) {
        ASSERT_TRUE(p.reply->ok) << p.what;
        EXPECT_EQ(p.reply->Status(), 200) << p.what;
        for (const char* name : {"Last-Modified", "ETag", "Expires", "Age"})
            EXPECT_EQ(FindHeader(p.reply->headers, name), -1) << p.what << " " << name;
        int cacheControls = 0;
        for (const HeaderEntry& h : p.reply->headers.entries)
            cacheControls += EqualsNoCase(h.name, "Cache-Control") ? 1 : 0;
        EXPECT_EQ(cacheControls, 1) << p.what << "\n" << p.reply->rawHead;
        EXPECT_EQ(p.reply->Header("Cache-Control"), "no-cache") << p.what;
    }
}

// A thread the server does not have (404, 503) gives the server's status and
// a short page that says so, with a link to the stored copy when there is
// one; a redirect goes on as sent. Nothing is written: no trace row, the
// stored thread and the read count stay as they were.
TEST_F(RealBoard, MissingOrMovedThreadsWriteNothing) {
    Start();
    const std::string missing = "\x82\xb1\x82\xcc\x83X\x83\x8c\x83"
                                "b\x83h\x82\xcd\x83T"
                                "\x81[\x83o\x81[\x82\xc9\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
    home_->WriteFile(std::string(kRealDir) + "1500000404.dat", "old copy\r\n");
    home_->WriteFile(std::string(kRealDir) + "1500000404.red", "5\r\n");
    const std::vector<std::string> before = home_->ListFiles();
    // One connection for every request: the steps after a reply's relay are
    // done before the next request on the connection is read, so once the
    // last reply is in, nothing can still be writing.
    e2e::RawClient conn;
    auto ask = [&conn](const std::string& url, const std::string& extra) {
        conn.Send("GET " + url + " HTTP/1.1\r\nHost: news.bbs.test\r\n" + kIe + extra + "\r\n");
        return conn.ReadReply();
    };
    struct Case {
        const char* key;
        int status;
        bool storedLink;
    };
    const Case kCases[] = {
        {"1500000404", 404, true}, {"1500000405", 404, false}, {"1500000503", 503, false}};
    for (const Case& k : kCases) {
        e2e::ClientReply r =
            ask(std::string("http://news.bbs.test/test/read.cgi/real/") + k.key + "/",
                "If-Modified-Since: Tue, 01 Dec 2026 10:00:00 GMT\r\n");
        ASSERT_TRUE(r.ok) << k.key;
        EXPECT_EQ(r.Status(), k.status) << k.key;
        EXPECT_NE(r.body.find(missing), std::string::npos) << k.key;
        EXPECT_NE(r.body.find(k.status == 404 ? "(404 Not Found)" : "(503 Service Unavailable)"),
                  std::string::npos)
            << r.body;
        const std::string link = std::string("<a href=\"http://127.0.0.1:1121/wlog/127.0.0.1/"
                                             "news.bbs.test/real/") +
                                 k.key + ".dat\" target=_dat_real>";
        EXPECT_EQ(r.body.find(link) != std::string::npos, k.storedLink) << r.body;
        EXPECT_EQ(r.body.find("<form"), std::string::npos) << k.key;
        EXPECT_EQ(r.Header("Content-Type"), "text/html") << k.key;
        EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << k.key;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << k.key;
        EXPECT_EQ(origin_.Requests().back().Header("If-Modified-Since"), "") << k.key;
    }
    e2e::ClientReply moved = ask("http://news.bbs.test/test/read.cgi/real/1500000302/", "");
    ASSERT_TRUE(moved.ok);
    EXPECT_EQ(moved.Status(), 302);
    EXPECT_EQ(moved.Header("Location"), "http://news.bbs.test/real/kako/1500000302.dat");
    EXPECT_EQ(moved.body, "<html>moved</html>");
    ASSERT_TRUE(ask("http://news.bbs.test/real/index.html", "").ok);
    EXPECT_EQ(home_->ListFiles(), before);
    EXPECT_EQ(home_->ReadFile(std::string(kRealDir) + "1500000404.dat"), "old copy\r\n");
    EXPECT_EQ(home_->ReadFile(std::string(kRealDir) + "1500000404.red"), "5\r\n");
}

}  // namespace
