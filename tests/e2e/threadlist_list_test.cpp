// A board's thread list through the proxy: the listing view, the sorted table
// with the reading history from the archive, re-sorting by the header links,
// and the threadcnt limit. The origin stands as the upstream proxy and plays
// the BBS host news.bbs.test.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/harness/harness.h"

namespace {

constexpr const char* kListUrl = "http://news.bbs.test/board/subback.html";
constexpr const char* kBoardDir = "log/127.0.0.1/news.bbs.test/board/";

std::string Fixture(std::string_view name) {
    return e2e::ReadSourceFile("tests/e2e/fixtures/threadlist/" + std::string(name));
}

// The BBS: every path of the board's list gets the fixture page, whatever the
// query (the board itself ignores it).
e2e::OriginReply ServeBoard(const e2e::OriginRequest& req) {
    e2e::OriginReply r;
    // The board "real" writes its list as an independent server of the same
    // protocol does: no base element, links by their read.cgi URL.
    if (req.Host() == "news.bbs.test" && req.Path().rfind("/real/subback.html", 0) == 0) {
        r.headers = {{"Content-Type", "text/html; charset=Shift_JIS"}};
        r.body = Fixture("subback_real.html");
        return r;
    }
    if (req.Host() != "news.bbs.test" || req.Path().rfind("/board/subback.html", 0) != 0) {
        r.status = 404;
        r.reason = "Not Found";
        r.body = "no such page";
        return r;
    }
    r.headers = {{"Content-Type", "text/html; charset=Shift_JIS"}};
    r.body = Fixture("subback.html");
    return r;
}

// The history of the board as earlier visits and posts leave it: thread 1 read
// up to 100 with its data stored and two posts of our own, thread 2 read up to
// its end with a post log that holds no record, thread 3 never opened but with
// a post log, thread 4 opened with an empty read-count file and its data.
void WriteHistory(const e2e::ProxyHome& home) {
    const std::string dir = kBoardDir;
    home.WriteFile(dir + "1111111111.red", "100\r\n");
    home.WriteFile(dir + "1111111111.dat", "a<>b<>2009/05/17 15:04:05 ID:x<> c <>First\r\n");
    home.WriteFile(dir + "1111111111.txt",
                   "kelmor@[2009/05/17 PM 03:04:05 (Sunday)][FROM=][mail=][MESSAGE=one]\r\n"
                   "kelmor@[2009/05/18 AM 09:00:00 (Monday)][FROM=][mail=][MESSAGE=two\r\r\n"
                   "lines]\r\n");
    home.WriteFile(dir + "2222222222.red", "5\r\n");
    home.WriteFile(dir + "2222222222.txt", "not a record\r\n");
    home.WriteFile(dir + "3333333333.txt", "kelmor@[2009/05/17 PM 03:04:05 (Sunday)][][][]\r\n");
    home.WriteFile(dir + "4444444444.red", "");
    home.WriteFile(dir + "4444444444.dat", "a<>b<>2009/05/17 15:04:05 ID:x<> c <>Quiet\r\n");
}

// Position numbers of the table rows, in page order.
std::vector<int> RowNumbers(const std::string& page) {
    std::vector<int> out;
    static const std::regex num("<td class=\"num\">(\\d+)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), num);
         it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1].str()));
    return out;
}

// The target of the header link whose text ends in `labelEnding`.
std::string HeaderLink(const std::string& page, std::string_view labelEnding) {
    size_t end = page.find(std::string(labelEnding) + "</a></td>");
    if (end == std::string::npos)
        return "";
    size_t open = page.rfind("<td><a href=\"", end);
    if (open == std::string::npos)
        return "";
    open += 13;
    return page.substr(open, end - 2 - open);  // the link ends in "\">"
}

class ThreadList : public ::testing::Test {
  protected:
    void Start(std::string_view extraIni = "") {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(origin_.Port(), extraIni));
        ASSERT_TRUE(proxy_.Start(*home_)) << proxy_.Stderr();
    }
    void TearDown() override {
        if (home_) {  // no request may have ended the proxy
            EXPECT_TRUE(proxy_.Running()) << proxy_.Stderr();
        }
        std::string err = proxy_.Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    e2e::OriginServer origin_{ServeBoard};
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

TEST_F(ThreadList, ListingViewIsTheBoardsLinksRebuilt) {
    Start();
    e2e::ClientReply r = e2e::ProxyRequest("GET", kListUrl);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body, Fixture("listing.html"));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    ASSERT_FALSE(origin_.Requests().empty());
    EXPECT_EQ(origin_.Requests().back().Path(), "/board/subback.html");
}

TEST_F(ThreadList, ListingViewIgnoresTheHistory) {
    Start();
    WriteHistory(*home_);
    e2e::ClientReply r = e2e::ProxyRequest("GET", kListUrl);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, Fixture("listing.html"));
}

TEST_F(ThreadList, SortedViewShowsTheHistory) {
    Start();
    WriteHistory(*home_);
    // The second and third lists are the page kept from the first, sent as it is.
    for (int visit = 0; visit < 3; visit++) {
        e2e::ClientReply r = e2e::ProxyRequest("GET", std::string(kListUrl) + "?sort=3uu0uuu");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 200);
        EXPECT_EQ(r.body, Fixture("sorted_3uu0uuu.html")) << visit;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Content-Type"), "text/html");
    }
    // The BBS is asked for its page with the query as the browser sent it.
    EXPECT_EQ(origin_.Requests().back().Path(), "/board/subback.html?sort=3uu0uuu");
}

TEST_F(ThreadList, HeaderLinksReSortTheTable) {
    Start();
    WriteHistory(*home_);
    const std::string url = kListUrl;
    // The listing view's link opens the table by position number, smaller first.
    e2e::ClientReply list = e2e::ProxyRequest("GET", url);
    ASSERT_TRUE(list.ok);
    ASSERT_NE(list.body.find("<a href=\"" + url + "?sort=0du0000\">"), std::string::npos);
    e2e::ClientReply byNumber = e2e::ProxyRequest("GET", url + "?sort=0du0000");
    ASSERT_TRUE(byNumber.ok);
    EXPECT_EQ(RowNumbers(byNumber.body), (std::vector<int>{1, 2, 3, 4}));

    // "読" (posts read) has direction "0" here: its link makes it active and
    // keeps the board's order.
    const std::string readDown = "\x93\xC7\x81\xA5";  // 読▼
    const std::string readUp = "\x93\xC7\x81\xA3";    // 読▲
    std::string link = HeaderLink(byNumber.body, readDown);
    ASSERT_EQ(link, url + "?sort=4du0000");
    e2e::ClientReply byRead = e2e::ProxyRequest("GET", link);
    ASSERT_TRUE(byRead.ok);
    EXPECT_EQ(RowNumbers(byRead.body), (std::vector<int>{1, 2, 3, 4}));

    // Clicking the active column turns its direction: read counts 100, 5, 0
    // and 1, larger first, then smaller first.
    link = HeaderLink(byRead.body, readDown);
    ASSERT_EQ(link, url + "?sort=4du00u0");
    e2e::ClientReply byReadUp = e2e::ProxyRequest("GET", link);
    ASSERT_TRUE(byReadUp.ok);
    EXPECT_EQ(RowNumbers(byReadUp.body), (std::vector<int>{1, 2, 4, 3}));
    link = HeaderLink(byReadUp.body, readUp);
    ASSERT_EQ(link, url + "?sort=4du00d0");
    e2e::ClientReply byReadDown = e2e::ProxyRequest("GET", link);
    ASSERT_TRUE(byReadDown.ok);
    EXPECT_EQ(RowNumbers(byReadDown.body), (std::vector<int>{3, 4, 2, 1}));

    // "総" (post count) keeps the read column's direction in its link.
    link = HeaderLink(byReadDown.body, "\x91\x8D\x81\xA5");  // 総▼
    ASSERT_EQ(link, url + "?sort=3du00d0");
    link = HeaderLink(e2e::ProxyRequest("GET", link).body, "\x91\x8D\x81\xA5");
    ASSERT_EQ(link, url + "?sort=3du0ud0");
    e2e::ClientReply byCount = e2e::ProxyRequest("GET", link);
    ASSERT_TRUE(byCount.ok);
    EXPECT_EQ(RowNumbers(byCount.body), (std::vector<int>{3, 1, 4, 2}));
}

TEST_F(ThreadList, ChamQueryGivesTheListingWithSortLinks) {
    Start();
    e2e::ClientReply r = e2e::ProxyRequest("GET", std::string(kListUrl) + "?cham=1uu0uuu");
    ASSERT_TRUE(r.ok);
    const std::string url = kListUrl;
    // The active column's own link turns its direction; the others keep theirs.
    EXPECT_NE(r.body.find("<td><a href=\"" + url +
                          "?cham=0uu0uuu\">no\x81\xA3</a></td>"
                          "<td><a href=\"" +
                          url + "?cham=1ud0uuu\">\x8DX\x81\xA3</a></td>"),
              std::string::npos);
    // The board's links keep the board's order inside one row.
    size_t one = r.body.find("target=board>1: First thread  (120)</a>  ");
    size_t four = r.body.find("target=board>4: Quiet  (9)</a>  ");
    EXPECT_NE(one, std::string::npos);
    EXPECT_NE(four, std::string::npos);
    EXPECT_LT(one, four);
    EXPECT_NE(r.body.find("<tr><td colspan=6>"), std::string::npos);
    EXPECT_TRUE(RowNumbers(r.body).empty());
}

TEST_F(ThreadList, ThreadCountLimitsTheLinesOfTheTable) {
    Start("threadcnt=10\n");
    // Ten lines and one more: eight head lines and the first three threads.
    e2e::ClientReply sorted = e2e::ProxyRequest("GET", std::string(kListUrl) + "?sort=0du0000");
    ASSERT_TRUE(sorted.ok);
    EXPECT_EQ(RowNumbers(sorted.body), (std::vector<int>{1, 2, 3}));
    // The listing view reads the whole page and names the limit.
    e2e::ClientReply list = e2e::ProxyRequest("GET", kListUrl);
    ASSERT_TRUE(list.ok);
    EXPECT_NE(list.body.find("?sort=0du0000\">\x8F\xE3\x88\xCA[10]\x8C\x8F"), std::string::npos)
        << list.body;  // 上位[10]件
    EXPECT_NE(list.body.find("4: Quiet  (9)"), std::string::npos);
}

TEST_F(ThreadList, ThreadCountOutOfRangeMeansAThousand) {
    Start("threadcnt=-3\n");
    e2e::ClientReply sorted = e2e::ProxyRequest("GET", std::string(kListUrl) + "?sort=0du0000");
    ASSERT_TRUE(sorted.ok);
    EXPECT_EQ(RowNumbers(sorted.body), (std::vector<int>{1, 2, 3, 4}));
    e2e::ClientReply list = e2e::ProxyRequest("GET", kListUrl);
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.body, Fixture("listing.html"));
}

// A board that links its threads by their read.cgi URL, absolute or relative
// to the page, without a blank before the count: every row has its key, its
// history and a link that opens the thread.
TEST_F(ThreadList, ReadCgiLinksGiveKeyHistoryAndLink) {
    Start();
    const std::string dir = "log/127.0.0.1/news.bbs.test/real/";
    for (const char* key : {"1500000001", "1500000002", "1500000003", "1500000004"}) {
        home_->WriteFile(dir + key + ".red", "1\r\n");
        home_->WriteFile(dir + key + ".dat", "a<>b<>2009/05/17 15:04:05 ID:x<> c <>T\r\n");
        home_->WriteFile(dir + key + ".txt", "kelmor@[a]\r\n");
    }
    const std::string url = "http://news.bbs.test/real/subback.html";
    e2e::ClientReply sorted = e2e::ProxyRequest("GET", url + "?sort=0du0000");
    ASSERT_TRUE(sorted.ok);
    EXPECT_EQ(sorted.body, Fixture("sorted_real_0du0000.html"));
    EXPECT_EQ(RowNumbers(sorted.body), (std::vector<int>{1, 2, 3, 4}));
    e2e::ClientReply list = e2e::ProxyRequest("GET", url);
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.body, Fixture("listing_real.html"));
    struct Row {
        const char* link;
        const char* key;
    };
    const Row kRows[] = {
        {"http://news.bbs.test/test/read.cgi/real/1500000001/", "1500000001"},
        {"https://news.bbs.test/test/read.cgi/real/1500000002/", "1500000002"},
        {"../test/read.cgi/real/1500000003/", "1500000003"},
        {"/test/read.cgi/real/1500000004/", "1500000004"},
    };
    const std::string wlog = "http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/real/";
    for (const Row& row : kRows) {
        const std::string link = std::string("<a href=\"") + row.link + "\" target=real>";
        EXPECT_NE(sorted.body.find("<td class=\"title\">" + link), std::string::npos) << row.key;
        EXPECT_NE(list.body.find(link), std::string::npos) << row.key;
        EXPECT_NE(sorted.body.find("<a href=\"" + wlog + row.key + ".dat\" target=real_w>1</a>"),
                  std::string::npos)
            << row.key;
        EXPECT_NE(sorted.body.find("<a href=\"" + wlog + row.key + ".txt\" target=real_w>1</a>"),
                  std::string::npos)
            << row.key;
    }
}

// The BBS writes its header names in lower case: the old length must not stay
// in front of the page that replaces the board's.
TEST(ThreadListHeaders, LowerCaseLengthIsReplaced) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        std::string page = Fixture("subback.html");
        e2e::OriginReply r;
        r.raw = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page;
        return r;
    });
    e2e::ProxyHome home(e2e::MakeIni(origin.Port()));
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    e2e::ClientReply r = e2e::ProxyRequest("GET", kListUrl);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, Fixture("listing.html"));
    int lengths = 0;
    int types = 0;
    for (const HeaderEntry& h : r.headers.entries) {
        lengths += EqualsNoCase(h.name, "Content-Length");
        types += EqualsNoCase(h.name, "Content-Type");
    }
    EXPECT_EQ(lengths, 1) << r.rawHead;
    EXPECT_EQ(types, 1) << r.rawHead;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// A list path without a board between its first two "/" is relayed as the
// BBS sent it.
TEST(ThreadListHeaders, PathWithoutBoardIsRelayed) {
    e2e::OriginServer origin([](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = Fixture("subback.html");
        return r;
    });
    e2e::ProxyHome home(e2e::MakeIni(origin.Port()));
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    e2e::ClientReply r = e2e::ProxyRequest("GET", "http://news.bbs.test/subback.html");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, Fixture("subback.html"));
    EXPECT_TRUE(proxy.Running());
}

}  // namespace
