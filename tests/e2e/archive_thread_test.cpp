// Thread pages through the proxy: the origin stands as the upstream proxy and
// plays the BBS host news.bbs.test; read.cgi requests come back as the proxy's
// own page, the thread is stored in the archive, the read count is kept and
// every visit is traced. Hostile names are relayed and write nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "base/config.h"
#include "tests/e2e/harness/harness.h"

namespace {

constexpr const char* kBoardDir = "log/127.0.0.1/news.bbs.test/board/";
constexpr const char* kTraceDir = "log/127.0.0.1/tracelog/";
constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 Gecko Firefox/99.0\r\n";
constexpr const char* kIe = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n";
constexpr const char* kOpera = "User-Agent: Opera/9.80 Presto\r\n";
constexpr const char* kPlainAgent = "User-Agent: curl/8\r\n";
// 過去ログ ★ in Shift_JIS.
const std::string kPastLogMarker = "\x89\xdf\x8b\x8e\x83\x8d\x83O \x81\x9a";
// 外部ログ and ローカルログ in Shift_JIS, as the page shows them without links.
const std::string kOutsidePlain = " \x8aO\x95\x94\x83\x8d\x83O";
const std::string kLocalPlain = " \x83\x8d\x81[\x83J\x83\x8b\x83\x8d\x83O";

std::string ResLine(int n, const std::string& name = "") {
    return (name.empty() ? "Anon" + std::to_string(n) : name) + "<><>2009/05/01 12:00:00 ID:id" +
           std::to_string(n % 1000) + "<>res " + std::to_string(n) +
           " <a href=\"../test/read.cgi/board/1234567890/1\" target=\"_blank\">&gt;&gt;1</a><>" +
           (n == 1 ? "Big thread" : "") + "\n";
}
std::string Dat(int count) {
    std::string d;
    for (int i = 1; i <= count; i++)
        d += ResLine(i);
    return d;
}
int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}
ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The BBS: a big thread whose size a test sets, the small fixture thread, a
// thread that moved to the past-log warehouse, and a dat for any other path.
class Bbs {
  public:
    Bbs() : origin_([this](const e2e::OriginRequest& r) { return Serve(r); }) {}
    int Port() const { return origin_.Port(); }
    std::vector<e2e::OriginRequest> Requests() { return origin_.Requests(); }
    void SetBig(int count) {
        std::lock_guard<std::mutex> lock(mu_);
        big_ = Dat(count);
    }

  private:
    e2e::OriginReply Serve(const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.headers = {{"Content-Type", "text/plain"}};
        const std::string path = req.Path();
        if (req.Host() != "news.bbs.test") {
            r.body = Dat(3);
        } else if (path == "/board/dat/1234567890.dat") {
            std::lock_guard<std::mutex> lock(mu_);
            r.body = big_;
        } else if (path == "/board/dat/1000000001.dat") {
            r.body = e2e::ReadSourceFile("tests/e2e/fixtures/archive/small_thread.dat");
        } else if (path == "/board/dat/1000000002.dat") {
            // The same thread in chunks, as a server that streams its dat sends it.
            std::string dat = Dat(5);
            r.headers.push_back({"Transfer-Encoding", "chunked"});
            r.body = "a\r\n" + dat.substr(0, 10) + "\r\n" + e2e::Hex(dat.size() - 10) + "\r\n" +
                     dat.substr(10) + "\r\n0\r\n\r\n";
        } else if (path == "/board/dat/1000000003.dat") {
            r.body = Dat(5);
            r.noLength = true;
        } else if (path == "/board/dat/1000000004.dat") {
            r.body =
                ResLine(1) + ResLine(2) + ResLine(3) + ResLine(4, "<b>" + kPastLogMarker + "</b>");
        } else {
            r.body = Dat(3);
        }
        return r;
    }
    std::mutex mu_;
    std::string big_ = Dat(300);
    e2e::OriginServer origin_;
};

class ArchiveThread : public ::testing::Test {
  protected:
    void Start(std::string_view extraIni = "") {
        std::string ini = e2e::MakeIni(bbs_.Port(), std::string("header_firefox=Firefox\n"
                                                                "header_ie=MSIE\n"
                                                                "header_other=Opera\n") +
                                                        std::string(extraIni));
        home_ = std::make_unique<e2e::ProxyHome>(ini);
        home_->WriteFile("skin/header_firefox.txt", "<!--firefox head-->\n");
        home_->WriteFile("skin/header_ie.txt", "<!--ie head-->\n");
        home_->WriteFile("skin/header_other.txt", "<!--other head-->\n");
        ASSERT_TRUE(proxy_.Start(*home_));
    }
    void TearDown() override {
        if (home_) {
            std::string err = proxy_.Stderr();
            EXPECT_EQ(SanitizerReport(err), "") << err;
        }
    }
    e2e::ClientReply Get(const std::string& url, const char* agent) {
        return e2e::ProxyRequest("GET", url, agent);
    }
    std::string Read(const std::string& rel, bool* ok = nullptr) {
        return home_->ReadFile(rel, ok);
    }
    // The read count is written after the page went out: wait for it (a stall
    // bound, not a timing assertion) and return what the file holds then.
    std::string ReadCount(const std::string& rel, const std::string& want) {
        std::string got;
        for (int i = 0; i < 500; i++) {
            got = Read(rel);
            if (got == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    }
    // A request for the proxy's own pages, as a browser sends it past its
    // proxy; without a User-Agent it has the default head insert.
    e2e::ClientReply LocalGet(const std::string& target) {
        e2e::RawClient c;
        if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"))
            return e2e::ClientReply{};
        return c.ReadReply();
    }

    Bbs bbs_;
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

// The page's one varying byte run, the form's time, checked and put back.
std::string WithTime(const std::string& expected, const std::string& page, long before,
                     long after) {
    const std::string mark = "name=time value=";
    size_t p = page.find(mark);
    if (p == std::string::npos)
        return "no time field";
    size_t end = page.find('>', p);
    std::string digits = page.substr(p + mark.size(), end - p - mark.size());
    long t = std::atol(digits.c_str());
    if (t < before || t > after)
        return "time " + digits + " out of range";
    std::string out = expected;
    size_t at = out.find("@TIME@");
    if (at != std::string::npos)
        out.replace(at, 6, digits);
    return out;
}

TEST_F(ArchiveThread, ExactPageForTheSmallThread) {
    Start();
    long before = long(std::time(nullptr));
    e2e::ClientReply ff = Get("http://news.bbs.test/test/read.cgi/board/1000000001/", kFirefox);
    e2e::ClientReply ie = Get("http://news.bbs.test/test/read.cgi/board/1000000001/1-2", kIe);
    long after = long(std::time(nullptr));
    ASSERT_TRUE(ff.ok);
    ASSERT_TRUE(ie.ok);
    EXPECT_EQ(ff.Status(), 200);
    EXPECT_EQ(ff.Header("Content-Type"), "text/html");
    EXPECT_EQ(ff.Header("Content-Length"), std::to_string(ff.body.size()));
    const std::string wantFf =
        e2e::ReadSourceFile("tests/e2e/fixtures/archive/small_thread_firefox.html");
    const std::string wantIe =
        e2e::ReadSourceFile("tests/e2e/fixtures/archive/small_thread_ie_1-2.html");
    ASSERT_FALSE(wantFf.empty());
    EXPECT_EQ(ff.body, WithTime(wantFf, ff.body, before, after));
    EXPECT_EQ(ie.body, WithTime(wantIe, ie.body, before, after));
    // The BBS was asked for the dat, by its absolute URL through the upstream proxy.
    std::vector<e2e::OriginRequest> reqs = bbs_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const e2e::OriginRequest& r : reqs) {
        EXPECT_EQ(r.startLine.word2, "http://news.bbs.test/board/dat/1000000001.dat");
        EXPECT_EQ(r.Header("Accept-Encoding"), "");
    }
    // The stored thread: the three lines as the BBS sent them, CR LF on disk.
    EXPECT_EQ(Read(std::string(kBoardDir) + "1000000001.dat"),
              e2e::WithCrLf(e2e::ReadSourceFile("tests/e2e/fixtures/archive/small_thread.dat")));

    // The same thread from the archive through the log browser: every res,
    // no range, links or form.
    e2e::ClientReply stored = LocalGet("/wlog/127.0.0.1/news.bbs.test/board/1000000001.dat");
    ASSERT_TRUE(stored.ok);
    EXPECT_EQ(stored.Status(), 200);
    EXPECT_EQ(stored.Header("Content-Type"), "text/html; charset=Shift_JIS");
    std::string wantStored =
        e2e::ReadSourceFile("tests/e2e/fixtures/archive/small_thread_stored.html");
    size_t head = wantStored.find("@HEAD@");
    ASSERT_NE(head, std::string::npos);
    wantStored.replace(head, 6, DefaultHeadInsert("127.0.0.1"));
    EXPECT_EQ(stored.body, wantStored);
}

// A dat without a Content-Length (chunked, or ended by the close) still
// becomes the thread page and is stored: the proxy holds it whole.
TEST_F(ArchiveThread, ChunkedAndCloseEndedDats) {
    Start();
    for (const char* key : {"1000000002", "1000000003"}) {
        e2e::ClientReply r =
            Get(std::string("http://news.bbs.test/test/read.cgi/board/") + key + "/", kFirefox);
        ASSERT_TRUE(r.ok) << key;
        EXPECT_FALSE(r.chunked) << key;
        EXPECT_EQ(r.Header("Content-Type"), "text/html") << key;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << key;
        EXPECT_EQ(CountOf(r.body, "class=\"resContainer resNew\""), 5) << key;
        EXPECT_EQ(Read(std::string(kBoardDir) + key + ".dat"), e2e::WithCrLf(Dat(5))) << key;
    }
}

TEST_F(ArchiveThread, RangesAndBrowserClasses) {
    Start();
    struct Case {
        const char* tail;
        const char* agent;
        int blocks;
        std::vector<int> shown;
        bool intoPage;  // anchors in "#res" form
        const char* head;
    };
    const Case kCases[] = {
        {"", kFirefox, 300, {1, 150, 300}, true, "<!--firefox head-->"},
        {"l50", kFirefox, 300, {1, 300}, true, "<!--firefox head-->"},
        {"", kIe, 300, {1, 300}, false, "<!--ie head-->"},
        {"50", kIe, 2, {1, 50}, false, "<!--ie head-->"},
        {"?st=50", kIe, 2, {1, 50}, false, "<!--ie head-->"},
        {"-30", kOpera, 32, {1, 270, 300}, false, "<!--other head-->"},
        {"100-", kPlainAgent, 202, {1, 100, 300}, false, "<meta http-equiv"},
        {"1-100", kFirefox, 100, {1, 100}, false, "<!--firefox head-->"},
        {"1000-1001", kFirefox, 0, {}, false, nullptr},  // nine characters: the raw dat
    };
    for (const Case& c : kCases) {
        e2e::ClientReply r = Get(
            std::string("http://news.bbs.test/test/read.cgi/board/1234567890/") + c.tail, c.agent);
        ASSERT_TRUE(r.ok) << c.tail;
        if (!c.head) {
            EXPECT_EQ(r.body, Dat(300)) << c.tail;
            EXPECT_EQ(r.Header("Content-Type"), "text/plain");
            continue;
        }
        EXPECT_EQ(CountOf(r.body, "<dl id=\"res"), c.blocks) << c.tail << " " << c.agent;
        for (int n : c.shown) {
            EXPECT_NE(r.body.find("<dl id=\"res" + std::to_string(n) + "\""), std::string::npos)
                << c.tail << " res " << n;
        }
        EXPECT_EQ(r.body.find("#res") != std::string::npos, c.intoPage) << c.tail << " " << c.agent;
        EXPECT_EQ(r.body.find("<html><head>" + std::string(c.head)), 0u) << c.tail;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
}

TEST_F(ArchiveThread, StoredThreadAndReadCount) {
    Start();
    const std::string stored = std::string(kBoardDir) + "1234567890.dat";
    const std::string red = std::string(kBoardDir) + "1234567890.red";
    // The board folder does not exist before the first visit of the board.
    EXPECT_FALSE(home_->Exists("log/127.0.0.1/news.bbs.test"));
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/", kFirefox).ok);
    EXPECT_EQ(Read(stored), e2e::WithCrLf(Dat(300)));
    EXPECT_EQ(ReadCount(red, "300\r\n"), "300\r\n");
    ino_t first = Inode(home_->Path(stored));

    // Nothing new: the stored thread is not written again.
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/", kIe).ok);
    EXPECT_EQ(Inode(home_->Path(stored)), first);
    EXPECT_EQ(ReadCount(red, "300\r\n"), "300\r\n");

    // A narrow range of a grown thread stores the whole thread, without a gap.
    bbs_.SetBig(320);
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/315", kIe).ok);
    EXPECT_EQ(ReadCount(red, "315\r\n"), "315\r\n");
    EXPECT_EQ(Read(stored), e2e::WithCrLf(Dat(315)));
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/", kIe).ok);
    EXPECT_EQ(ReadCount(red, "320\r\n"), "320\r\n");
    EXPECT_EQ(Read(stored), e2e::WithCrLf(Dat(320)));
    // A range that stops early does not shrink it.
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/1-10", kIe).ok);
    EXPECT_EQ(ReadCount(red, "320\r\n"), "320\r\n");
    EXPECT_EQ(Read(stored), e2e::WithCrLf(Dat(320)));

    // The log browser shows the stored copy with the same renderer.
    e2e::ClientReply wlog = LocalGet("/wlog/127.0.0.1/news.bbs.test/board/1234567890.dat");
    ASSERT_TRUE(wlog.ok);
    EXPECT_EQ(wlog.Status(), 200);
    EXPECT_EQ(CountOf(wlog.body, "<dl id=\"res"), 320);
    EXPECT_NE(wlog.body.find("<title>Big thread\n</title>"), std::string::npos);
}

TEST_F(ArchiveThread, PastLogNotice) {
    Start();
    e2e::ClientReply r = Get("http://news.bbs.test/test/read.cgi/board/1000000004/", kIe);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(kOutsidePlain + kLocalPlain + "<form"), std::string::npos);
    EXPECT_FALSE(home_->Exists(std::string(kBoardDir) + "1000000004.dat"));
}

TEST_F(ArchiveThread, PastLogNoticeWithLinks) {
    Start("urllog1=http://outside.test/kako/\n");
    home_->WriteFile(std::string(kBoardDir) + "1000000004.dat", "kept copy\r\n");
    e2e::ClientReply r = Get("http://news.bbs.test/test/read.cgi/board/1000000004/", kIe);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(" <a href=\"http://outside.test/kako/board/1000000004/\">"),
              std::string::npos);
    EXPECT_NE(r.body.find(" <a href=\"http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/board/"
                          "1000000004.dat\" target=_dat_board>"),
              std::string::npos);
    EXPECT_EQ(Read(std::string(kBoardDir) + "1000000004.dat"), "kept copy\r\n");
}

// Time texts of the rows replaced by a mark, so the rows compare exactly.
std::string NoTimes(const std::string& text) {
    static const std::regex time(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2} \((Sun|Mon|Tue|Wed|Thu|Fri|Sat)\))");
    return std::regex_replace(text, time, "@T@");
}

TEST_F(ArchiveThread, TraceFilesAfterTwoVisits) {
    Start();
    const std::string open = "<script language=\"javascript\">javascript:kelmorsrvip('";
    const std::string close = "');</script>";
    const std::string mainRow = "<tr><td>1 @T@ " + open +
                                "/wlog', '/tracelog/tracelog.log', 'tracelog.log', 'logko" + close +
                                "</td></tr>\r\n";
    const std::string indexRow = "<tr><td>01-0001 @T@ " + open +
                                 "/wlog', '/tracelog/tracelog_000000001.log', "
                                 "'tracelog_000000001.log', 'logmain" +
                                 close + "</td></tr>\r\n";
    auto pageRow = [&](int b, int count, const std::string& key, const std::string& title) {
        return "<tr><td>" + std::to_string(b) + "</td><td>@T@</td><td>" + open +
               "/wlog', '/news.bbs.test/board/" + key + ".dat', '" + std::to_string(count) +
               "', 'datlog" + close +
               "</td><td></td><td>board</td><td width=1680><a "
               "href=\"http://news.bbs.test/test/read.cgi/board/" +
               key + "\" target=_trace1>" + title + "</a></td></tr>\r\n";
    };
    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1234567890/", kFirefox).ok);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog_main.log")), mainRow);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog.log")), indexRow);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog_000000001.log")),
              pageRow(1, 300, "1234567890", "Big thread"));
    EXPECT_EQ(Read(std::string(kTraceDir) + "tracelog.tmp"), "1\r\n1\r\n1\r\n1\r\n1\r\n");

    ASSERT_TRUE(Get("http://news.bbs.test/test/read.cgi/board/1000000001/50", kIe).ok);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog_main.log")), mainRow);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog.log")), indexRow);
    EXPECT_EQ(NoTimes(Read(std::string(kTraceDir) + "tracelog_000000001.log")),
              pageRow(1, 300, "1234567890", "Big thread") +
                  pageRow(2, 3, "1000000001", "Small thread"));
    EXPECT_EQ(Read(std::string(kTraceDir) + "tracelog.tmp"), "1\r\n2\r\n1\r\n1\r\n1\r\n");

    // The log browser lists the page file's rows newest first.
    e2e::ClientReply list = LocalGet("/wlog/127.0.0.1/tracelog/tracelog_000000001.log");
    ASSERT_TRUE(list.ok);
    size_t small = list.body.find("Small thread");
    size_t big = list.body.find("Big thread");
    ASSERT_NE(small, std::string::npos);
    ASSERT_NE(big, std::string::npos);
    EXPECT_LT(small, big);
}

TEST_F(ArchiveThread, HostileNamesWriteNothing) {
    Start();
    const std::string tooLongHost = std::string(250, 'h') + ".bbs.test";
    const std::string urls[] = {
        "http://news.bbs.test/test/read.cgi/../../../etc/1/",
        "http://news.bbs.test/test/read.cgi/..%2f..%2fx/1234567890/",
        "http://news.bbs.test/test/read.cgi/board/..%2f..%2f..%2fpasswd/",
        "http://news.bbs.test/test/read.cgi/bo\"ard/1234567890/",
        "http://news.bbs.test/test/read.cgi/" + std::string(36, 'b') + "/1234567890/",
        "http://news.bbs.test/test/read.cgi/board/" + std::string(24, '1') + "/",
        "http://news_bad.bbs.test/test/read.cgi/board/1234567890/",
        "http://" + tooLongHost + "/test/read.cgi/board/1234567890/",
        "http://news.bbs.test/../../board/dat/1234567890.dat",
        "http://news.bbs.test//dat/1.dat",
        "http://news.bbs.test/board/dat/.dat",
    };
    for (const std::string& url : urls) {
        e2e::ClientReply r = Get(url, kFirefox);
        EXPECT_TRUE(r.ok) << url;
        // Relayed as the BBS sent it.
        EXPECT_EQ(r.body, Dat(3)) << url;
        EXPECT_TRUE(proxy_.Running()) << url;
    }
    for (const std::string& f : home_->ListFiles()) {
        EXPECT_TRUE(f.rfind("skin/", 0) == 0 || f == "stderr.log" || f == "stdout.log") << f;
    }
    // And the proxy still serves a sound thread afterwards.
    e2e::ClientReply ok = Get("http://news.bbs.test/test/read.cgi/board/1234567890/5", kIe);
    EXPECT_EQ(CountOf(ok.body, "<dl id=\"res"), 2);
}

}  // namespace
