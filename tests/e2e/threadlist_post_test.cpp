// The user's own posts through the proxy: confirmed posts go to the thread's
// post log, the name and mail to the board's name/mail file, and visits keep
// the read count; posts that are not confirmed, new threads and names that
// cannot be folders record nothing. The origin stands as the upstream proxy
// and plays the BBS host news.bbs.test.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <set>

#include "tests/e2e/harness/harness.h"
#include "threadlist/sjis_text.h"

namespace {

constexpr const char* kBoardDir = "log/127.0.0.1/news.bbs.test/board/";
constexpr const char* kPostUrl = "http://news.bbs.test/test/bbs.cgi?guid=ON";
constexpr const char* kThreadUrl = "http://news.bbs.test/test/read.cgi/board/1234567890/";
constexpr const char* kFormHeaders = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string Path(std::string_view file) { return kBoardDir + std::string(file); }

std::string ResLine(int n, std::string_view body) {
    std::string line = "Anon<>";
    line += n == 1 ? "sage" : "";
    line += "<>2009/05/17 15:0" + std::to_string(n % 10) + ":00 ID:abcd123" +
            std::to_string(n % 10) + "<> ";
    line += body;
    line += " <>";
    line += n == 1 ? "Thread title" : "";
    line += "\n";
    return line;
}

// The BBS of the tests: one thread whose data grows as a test says, the
// posting script that confirms every post unless its message is "fail", and
// the board's list with that thread.
class Bbs {
  public:
    Bbs() : origin_([this](const e2e::OriginRequest& r) { return Serve(r); }) { SetRes(3); }
    int Port() const { return origin_.Port(); }
    std::vector<e2e::OriginRequest> Requests() { return origin_.Requests(); }
    void SetRes(int count, std::string_view lastBody = "") {
        std::string dat;
        for (int i = 1; i <= count; i++) {
            std::string body = "res " + std::to_string(i);
            if (i == count && !lastBody.empty())
                body = lastBody;
            dat += ResLine(i, body);
        }
        std::lock_guard<std::mutex> lock(mu_);
        dat_ = dat;
    }

  private:
    e2e::OriginReply Serve(const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.headers = {{"Content-Type", "text/html; charset=Shift_JIS"}};
        const std::string path = req.Path();
        if (req.startLine.word1 == "POST" && path == "/test/bbs.cgi?guid=ON") {
            if (req.body.find("MESSAGE=fail") != std::string::npos) {
                r.body = "<html><head><title>ERROR</title></head><body>no</body></html>";
            } else {
                r.body = "<html><head><title>";
                r.body += kPostedText;
                r.body += "</title></head><body>ok</body></html>";
            }
        } else if (path == "/board/dat/1234567890.dat") {
            r.headers = {{"Content-Type", "text/plain"}};
            std::lock_guard<std::mutex> lock(mu_);
            r.body = dat_;
        } else if (path.rfind("/board/subback.html", 0) == 0) {
            r.body = "<html>\n<head>\n<title>board</title>\n"
                     "<base href=\"http://news.bbs.test/test/read.cgi/board/\">\n</head>\n"
                     "<a href=\"1234567890/l50\">1: Thread title (6)</a>\n"
                     "<a href=\"1111111111/l50\">2: Other (2)</a>\n</html>\n";
        } else {
            r.status = 404;
            r.reason = "Not Found";
            r.body = "none";
        }
        return r;
    }

    std::mutex mu_;
    std::string dat_;
    e2e::OriginServer origin_;
};

// The post log's time stamp for `t`, as the proxy writes it.
std::string Stamp(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, "kelmor@[%Y/%m/%d %p %I:%M:%S (%A)]", &local);
    return std::string(buf, n);
}

// Lines of the post log that begin a record.
int RecordCount(const std::string& log) {
    int n = 0;
    for (size_t at = 0; at < log.size();) {
        if (log.compare(at, 8, "kelmor@[") == 0)
            n++;
        size_t lf = log.find('\n', at);
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
    return n;
}

class Posts : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(bbs_.Port()));
        ASSERT_TRUE(proxy_.Start(*home_)) << proxy_.Stderr();
    }
    void TearDown() override {
        EXPECT_TRUE(proxy_.Running()) << proxy_.Stderr();  // no request ended it
        std::string err = proxy_.Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    // The proxy records a post after its reply has gone out, before it reads
    // the next request of the connection: the answer to a second request on
    // the same connection shows that the first one's recording is done.
    e2e::ClientReply Settled(std::string_view method, std::string_view url,
                             std::string_view headers = "", std::string_view body = "") {
        std::string req = std::string(method) + " " + std::string(url) +
                          " HTTP/1.1\r\nHost: news.bbs.test\r\n" + std::string(headers);
        if (method == "POST")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + std::string(body);
        e2e::RawClient c;
        if (!c.Send(req))
            return e2e::ClientReply{};
        e2e::ClientReply reply = c.ReadReply();
        if (!reply.ok || reply.closedAfter ||
            !c.Send("GET http://news.bbs.test/settle HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n") ||
            !c.ReadReply().ok)
            return e2e::ClientReply{};
        return reply;
    }
    e2e::ClientReply Post(std::string_view referer, std::string_view form) {
        std::string headers = kFormHeaders;
        if (!referer.empty())
            headers += "Referer: " + std::string(referer) + "\r\n";
        return Settled("POST", kPostUrl, headers, form);
    }
    e2e::ClientReply Visit() { return Settled("GET", kThreadUrl); }
    std::string Read(std::string_view rel, bool* ok = nullptr) {
        return home_->ReadFile(Path(rel), ok);
    }
    bool Has(std::string_view rel) { return home_->Exists(Path(rel)); }
    std::set<std::string> Files() {
        std::vector<std::string> all = home_->ListFiles();
        return std::set<std::string>(all.begin(), all.end());
    }

    Bbs bbs_;
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

TEST_F(Posts, ConfirmedPostFromTheThreadPage) {
    const std::string form = "FROM=%96%BC+x&mail=sage&MESSAGE=hello%0D%0Aworld&bbs=board"
                             "&key=1234567890&time=1242540245&submit=%8F%91%82%AB%8D%9E%82%DE";
    std::time_t before = std::time(nullptr);
    e2e::ClientReply r = Post(std::string(kThreadUrl) + "l50", form);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(kPostedText), std::string::npos);
    // The post itself goes on to the BBS unchanged.
    std::vector<std::string> posted;
    for (const e2e::OriginRequest& q : bbs_.Requests())
        if (q.startLine.word1 == "POST")
            posted.push_back(q.body);
    EXPECT_EQ(posted, std::vector<std::string>{form});

    std::string log = Read("1234567890.txt");
    size_t close = log.find(']');
    ASSERT_NE(close, std::string::npos) << log;
    std::string stamp = log.substr(0, close + 1);
    bool inTime = false;
    for (std::time_t t = before; t <= after && !inTime; t++)
        inTime = stamp == Stamp(t);
    EXPECT_TRUE(inTime) << stamp;
    // The message's CR LF comes back from the form; on disk each LF is CR LF.
    EXPECT_EQ(log.substr(close + 1), "[FROM=\x96\xBC x][mail=sage][MESSAGE=hello\r\r\nworld]\r\n");
    EXPECT_EQ(Read("board.tmp"), "\x96\xBC x\r\nsage");
    EXPECT_EQ(Read("1234567890.red"), "1\r\n");

    // A second post appends; a read count already there keeps its number.
    home_->WriteFile(Path("1234567890.red"), "40\r\n");
    r = Post(std::string(kThreadUrl) + "l50", "FROM=Taro&mail=&MESSAGE=again&bbs=board");
    ASSERT_TRUE(r.ok);
    log = Read("1234567890.txt");
    EXPECT_EQ(RecordCount(log), 2) << log;
    EXPECT_NE(log.find("][FROM=Taro][mail=][MESSAGE=again]\r\n"), std::string::npos) << log;
    EXPECT_EQ(Read("board.tmp"), "Taro\r\n");
    EXPECT_EQ(Read("1234567890.red"), "40\r\n");
}

TEST_F(Posts, ConfirmationPageGivesBoardAndKeyInTheForm) {
    // The key is the form's last field: it runs to the end of the form.
    e2e::ClientReply r = Post("http://news.bbs.test/test/bbs.cgi?guid=ON",
                              "FROM=&mail=&MESSAGE=yes&bbs=board&key=1234567890");
    ASSERT_TRUE(r.ok);
    std::string log = Read("1234567890.txt");
    EXPECT_EQ(RecordCount(log), 1) << log;
    EXPECT_NE(log.find("][FROM=][mail=][MESSAGE=yes]\r\n"), std::string::npos) << log;
    EXPECT_EQ(Read("board.tmp"), "\r\n");
    EXPECT_EQ(Read("1234567890.red"), "1\r\n");
}

TEST_F(Posts, NewThreadFromTheIndexPageRecordsNothing) {
    std::set<std::string> before = Files();
    e2e::ClientReply r = Post("http://news.bbs.test/board/index.html",
                              "subject=New&FROM=n&mail=&MESSAGE=first&bbs=board&time=1");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(kPostedText), std::string::npos);
    EXPECT_EQ(Files(), before);
}

TEST_F(Posts, UnconfirmedPostRecordsNothing) {
    home_->WriteFile(Path("1234567890.red"), "7\r\n");
    std::set<std::string> before = Files();
    e2e::ClientReply r = Post(kThreadUrl, "FROM=n&mail=m&MESSAGE=fail&bbs=board&key=1234567890");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("ERROR"), std::string::npos);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Read("1234567890.red"), "7\r\n");
}

TEST_F(Posts, NamesThatCannotBeFoldersAreRelayedNotRecorded) {
    const std::string longKey(3000, '7');
    struct Case {
        const char* what;
        std::string referer;
        std::string form;
    };
    const Case cases[] = {
        {"board climbing out", kPostUrl, "FROM=&mail=&MESSAGE=x&bbs=../../out&key=1"},
        {"encoded climb", kPostUrl, "FROM=&mail=&MESSAGE=x&bbs=%2E%2E&key=1"},
        {"key with a slash", kPostUrl, "FROM=&mail=&MESSAGE=x&bbs=board&key=1/../../2"},
        {"key past every path limit", kPostUrl, "FROM=&mail=&MESSAGE=x&bbs=board&key=" + longKey},
        {"dot-dot board in the thread URL", "http://news.bbs.test/test/read.cgi/../1234567890/",
         "FROM=&mail=&MESSAGE=x"},
        {"long board in the thread URL",
         "http://news.bbs.test/test/read.cgi/" + std::string(2500, 'b') + "/1234567890/",
         "FROM=&mail=&MESSAGE=x"},
    };
    std::set<std::string> before = Files();
    for (const Case& c : cases) {
        e2e::ClientReply r = Post(c.referer, c.form);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_NE(r.body.find(kPostedText), std::string::npos) << c.what;
        EXPECT_TRUE(proxy_.Running()) << c.what << proxy_.Stderr();
        EXPECT_EQ(Files(), before) << c.what;
    }
}

TEST_F(Posts, VisitWritesTheReadCount) {
    e2e::ClientReply r = Visit();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(Read("1234567890.red"), "3\r\n");

    // The thread grew; its newest res quotes the BBS's confirmation, which a
    // visit must not take for a post of the user's.
    std::string quote = "quoting ";
    quote += kPostedText;
    bbs_.SetRes(5, quote);
    r = Visit();
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(kPostedText), std::string::npos);
    EXPECT_EQ(Read("1234567890.red"), "5\r\n");
    EXPECT_FALSE(Has("1234567890.txt"));
    EXPECT_FALSE(Has("board.tmp"));

    // Nothing new to read: the count stays as it is.
    home_->WriteFile(Path("1234567890.red"), "9\r\n");
    r = Visit();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Read("1234567890.red"), "9\r\n");
}

TEST_F(Posts, NameAndMailPrefillTheNextThreadPage) {
    ASSERT_TRUE(Visit().ok);
    e2e::ClientReply r = Post(std::string(kThreadUrl) + "l50",
                              "FROM=%96%BC+x&mail=sage&MESSAGE=hi&bbs=board&key=1234567890");
    ASSERT_TRUE(r.ok);
    e2e::ClientReply page = Visit();
    ASSERT_TRUE(page.ok);
    EXPECT_NE(page.body.find("name=FROM size=19; value=\"\x96\xBC x"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("name=mail size=19; value=\"sage\""), std::string::npos) << page.body;
}

TEST_F(Posts, VisitsAndPostsShowInTheThreadList) {
    ASSERT_TRUE(Visit().ok);  // makes the board's folder
    bbs_.SetRes(5);
    ASSERT_TRUE(Visit().ok);  // stores the thread, read 5
    ASSERT_TRUE(Post(kThreadUrl, "FROM=&mail=&MESSAGE=mine").ok);
    EXPECT_TRUE(Has("1234567890.dat"));

    e2e::ClientReply list =
        e2e::ProxyRequest("GET", "http://news.bbs.test/board/subback.html?sort=0du0000");
    ASSERT_TRUE(list.ok);
    const std::string log = "http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/board/";
    const std::string base = "http://news.bbs.test/test/read.cgi/board/";
    const std::string rows =
        "<base href=\"" + base +
        "\" target=\"body\">"
        "<tr bgcolor=#ffffff><td class=\"num\">1</td><td>v</td><td class=\"title\"><a href=\"" +
        base + "1234567890/\" target=board> Thread title </a></td><td>6</td><td><a href=\"" + log +
        "1234567890.dat\" target=board_w>5</a></td><td><font color=red><a href=\"" + log +
        "1234567890.txt\" target=board_w>1</a></font></td></tr>"
        "<tr bgcolor=#ffffff><td class=\"num\">2</td><td> </td><td class=\"title\"><a href=\"" +
        base +
        "1111111111/\" target=board> Other </a></td><td>2</td><td></td><td>"
        "<font color=red></font></td></tr></table>\n";
    EXPECT_NE(list.body.find(rows), std::string::npos) << list.body;
}

}  // namespace
