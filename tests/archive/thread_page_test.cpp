// The thread page service on real archive folders: range rules, the parse
// loop, the stored thread file, the past-log case, the form and the reply.
#include "archive/thread_page.h"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

#include <string>

#include "archive/redirector_links.h"
#include "archive/sjis_text.h"
#include "base/config.h"
#include "base/text_file.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kTarget = "http://news.bbs.test/board/dat/1234567890.dat";
// Where the thread of kTarget is stored, relative to the temporary folder: client, host and board.
// The "dat" part of the URL has no folder of its own.
constexpr const char* kBoardDir = "log/127.0.0.1/news.bbs.test/board/";

// Res n of a test thread: res 1 carries the title, each res anchors res 1.
std::string ResLine(int n, const std::string& name = "") {
    std::string nm = name.empty() ? "name" + std::to_string(n) : name;
    // Ends in LF alone, as a server sends it; the stored copy has CR LF, so tests compare it with
    // ToDiskText of this text and never with the text itself.
    return nm + "<>sage<>2009/05/01 12:00:00 ID:id" + std::to_string(n) + "<>body " +
           std::to_string(n) + " <a href=\"../test/read.cgi/board/1234567890/1\">&gt;&gt;1</a><>" +
           (n == 1 ? "Thread title" : "") + "\n";
}
// A shorter Dat is the exact beginning of a longer one. The tests for ranges and for grown threads
// rely on this: Dat(302) is Dat(300) with two more res, and a copy up to res 50 equals Dat(50).
// Zero lines give an empty text.
std::string Dat(int lines) {
    std::string d;
    for (int i = 1; i <= lines; i++)
        d += ResLine(i);
    return d;
}
int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}
// Shows whether a file was replaced by a new one, which its text alone cannot tell when both hold
// the same. Gives 0 when the file is not there.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What one call of BuildThreadPage leaves behind. Headers and body go in as the server's reply and
// are changed in place.
struct Visit {
    HeaderList headers;
    Body body;
    ThreadPageResult result;  // the read count for the post recorder
};

// Gives each test its own archive folder. Input reads logPath_ and trace_ at the time of the call,
// so a test that wants another folder, or none, must change them before it calls Input.
class ThreadPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing a file is how the client folder and its trace folder come to exist before the
        // first page is built.
        tmp_.Write("log/127.0.0.1/tracelog/.keep", "");
        logPath_ = tmp_.Path("log");
        trace_ = tmp_.Path("log/127.0.0.1/tracelog");
    }
    ThreadPageInput Input(int firefox, const std::string& range) {
        // The range is kept in a member because the argument may be a temporary, such as one made
        // from a literal, while the input is used after this function has returned.
        range_ = range;
        ThreadPageInput in;
        in.logPath = logPath_;
        in.traceFolder = trace_;
        in.clientAddress = "127.0.0.1";
        in.srvFamilyMode = "127.0.0.1";
        in.serverAddress = "127.0.0.1";
        in.host = "news.bbs.test";
        in.firefox = firefox;
        in.rangeText = range_;
        in.headInsert = "<!--head-->";
        return in;
    }
    Visit Run(const std::string& dat, const ThreadPageInput& in, const char* target = kTarget,
              bool withType = true) {
        Visit v;
        AddHeader(&v.headers, "Date", "today");
        // The name is in lower case, and without a Content-Length no page is built, so the tests
        // that use Run also need header lookup to ignore case.
        AddHeader(&v.headers, "content-length", std::to_string(dat.size()));
        if (withType)
            AddHeader(&v.headers, "Content-Type", "text/plain");
        v.body.data = dat;
        StartLine s{"GET", target, "HTTP/1.1"};
        BuildThreadPage(s, in, &v.headers, &v.body, &v.result);
        return v;
    }
    std::string Stored(bool* ok = nullptr) {
        // The flag tells a missing file from an empty one when a caller asks for it; both may read
        // as an empty text.
        return tmp_.Read(std::string(kBoardDir) + "1234567890.dat", ok);
    }
    TempFolder tmp_;
    std::string logPath_, trace_, range_;
};

TEST(ThreadRange, Rules) {
    struct Case {
        const char* range;
        long long lines;
        int firefox;
        long long first, last;
        int linkOut;
    };
    // An open range ends at 1000 whatever the thread's length. "-30" counts back from the last
    // line: 300 - 30 = 270, so 31 res, and with 10 lines it starts at -20 without being clamped.
    // Text that is no number gives 0 to 0, and a reversed range stays reversed. linkOut is 0 only
    // for Firefox when the range starts at exactly 1 and reaches the last line, so 1001 lines
    // under the cap of 1000 give 1.
    const Case kCases[] = {
        {"", 300, 1, 1, 1000, 0},       {"", 300, 0, 1, 1000, 1},     {"", 1001, 1, 1, 1000, 1},
        {"50", 300, 1, 50, 50, 1},      {"1-100", 300, 1, 1, 100, 1}, {"1-300", 300, 1, 1, 300, 0},
        {"1-300", 300, 0, 1, 300, 1},   {"-30", 300, 0, 270, 300, 1}, {"-30", 10, 1, -20, 10, 1},
        {"100-", 300, 0, 100, 1000, 1}, {"1-", 300, 1, 1, 1000, 0},   {"abc", 300, 0, 0, 0, 1},
        {"-", 300, 1, 300, 300, 1},     {"20-10", 300, 0, 20, 10, 1},
    };
    for (const Case& c : kCases) {
        ThreadRange r = ComputeThreadRange(c.range, c.lines, c.firefox);
        EXPECT_EQ(r.first, c.first) << c.range << " of " << c.lines;
        EXPECT_EQ(r.last, c.last) << c.range << " of " << c.lines;
        EXPECT_EQ(r.linkOut, c.linkOut) << c.range << " of " << c.lines << " ff " << c.firefox;
    }
}

TEST_F(ThreadPageTest, WholeThreadFirefox) {
    const std::string dat = Dat(300);
    Visit v = Run(dat, Input(1, ""));
    EXPECT_EQ(CountOf(v.body.data, "<dl id=\"res"), 300);
    EXPECT_NE(v.body.data.find("<dl id=\"res300\""), std::string::npos);
    // A whole thread in Firefox: anchors point into the page.
    EXPECT_NE(v.body.data.find("href=\"#res2\" class=\"resPointer\">&gt;&gt;1</a>"),
              std::string::npos);
    EXPECT_EQ(v.body.data.find("target=\"_blank\">&gt;&gt;"), std::string::npos);
    // No read count is stored yet, so the whole thread is new.
    EXPECT_EQ(v.result.newReadCount, 300);
    EXPECT_TRUE(
        v.body.data.starts_with("<html><head><!--head--><title>Thread title</title>\n"
                                "</head><h1 id=\"h1Title\">Thread title</h1><dl id=\"res1\""));
    // The stored thread: every line as received, CR LF on disk.
    bool ok = false;
    EXPECT_EQ(Stored(&ok), ToDiskText(dat));
    EXPECT_TRUE(ok);
    // The reply: one live Content-Length with the page's length, text/html.
    EXPECT_EQ(*HeaderValue(v.headers, "Content-Length"), std::to_string(v.body.data.size()));
    EXPECT_EQ(*HeaderValue(v.headers, "Content-Type"), "text/html");
    EXPECT_EQ(*HeaderValue(v.headers, "Date"), "today");
    EXPECT_EQ(*HeaderValue(v.headers, "Cache-Control"), "no-cache");
    // Replaced headers stay in the list, marked as not live. Three came in; the old length and
    // type are retired, and a length, a type and Cache-Control are added: six entries, four of
    // them live.
    int live = 0;
    for (const HeaderEntry& e : v.headers.entries)
        live += e.live;
    EXPECT_EQ(live, 4);
    EXPECT_EQ(v.headers.entries.size(), 6u);
}

TEST_F(ThreadPageTest, WholeThreadOtherBrowser) {
    Visit v = Run(Dat(300), Input(0, ""));
    EXPECT_EQ(CountOf(v.body.data, "<dl id=\"res"), 300);
    EXPECT_NE(v.body.data.find("href=\"1\" target=\"_blank\">&gt;&gt;1</a>"), std::string::npos);
    // Without Firefox even a whole thread gets no links into the page; its anchors open a new
    // window.
    EXPECT_EQ(v.body.data.find("#res"), std::string::npos);
    EXPECT_EQ(v.result.newReadCount, 300);
}

// Over https every link of the page's own and the form say https, the trace
// keeps the https URL, and the archive is the same one file.
TEST_F(ThreadPageTest, HttpsPageLinksHttps) {
    const std::string dat = Dat(3);
    ThreadPageInput plain = Input(0, "");
    ThreadPageInput secure = Input(0, "");
    secure.https = true;
    Visit a = Run(dat, plain);
    // The second visit uses the same archive as the first, so the checks on the stored file and
    // the trace cover both.
    Visit b = Run(dat, secure);
    EXPECT_EQ(CountOf(b.body.data, "\"https://news.bbs.test/"), 4);
    EXPECT_EQ(CountOf(b.body.data, "\"http://news.bbs.test/"), 0);
    EXPECT_EQ(CountOf(a.body.data, "\"http://news.bbs.test/"), 4);
    EXPECT_NE(b.body.data.find("<form method=POST action=\"https://news.bbs.test/test/"
                               "bbs.cgi?guid=ON\">"),
              std::string::npos);
    // The same page but for the scheme (and the form's time, which may tick).
    const std::regex time("name=time value=[0-9]+");
    std::string https = std::regex_replace(a.body.data, time, "name=time value=T");
    for (size_t p = 0; (p = https.find("\"http://news.bbs.test/", p)) != std::string::npos;)
        https.replace(p, 8, "\"https://");
    EXPECT_EQ(std::regex_replace(b.body.data, time, "name=time value=T"), https);
    EXPECT_EQ(Stored(), ToDiskText(dat));
    std::string trace;
    // Gathers whatever lies in the trace folder, so the check does not depend on how the trace
    // files are named.
    for (const std::string& f : tmp_.Files())
        if (f.starts_with("log/127.0.0.1/tracelog/"))
            trace += tmp_.Read(f);
    EXPECT_NE(trace.find("<a href=\"https://news.bbs.test/test/read.cgi/board/1234567890\""),
              std::string::npos);
    EXPECT_NE(trace.find("<a href=\"http://news.bbs.test/test/read.cgi/board/1234567890\""),
              std::string::npos);
}

// The Be link and the Be icon ("sssp://") of an https page are https too,
// so the page has no mixed content; over http they stay as they were.
TEST_F(ThreadPageTest, HttpsPageGivesTheBeLinkAndIconItsScheme) {
    const std::string dat = "name1<>sage<>2009/05/01 12:00:00 ID:id1 BE:424242-2BP(1000)<>"
                            "sssp://img.bbs.test/ico/a.gif body<>Thread title\n" +
                            ResLine(2);
    ThreadPageInput secure = Input(0, "");
    secure.https = true;
    const std::string a = Run(dat, Input(0, "")).body.data;
    const std::string b = Run(dat, secure).body.data;
    const std::string be = "href=\"http://" + gConfig.profileSite + "/test/p.php?i=424242&amp;";
    EXPECT_EQ(CountOf(a, be), 1) << a;
    EXPECT_EQ(CountOf(a, "<img src=\"http://img.bbs.test/ico/a.gif\">"), 1) << a;
    EXPECT_EQ(CountOf(b, "href=\"https://" + gConfig.profileSite + "/test/p.php?i=424242&amp;"), 1)
        << b;
    EXPECT_EQ(CountOf(b, "<img src=\"https://img.bbs.test/ico/a.gif\">"), 1) << b;
    // Broader than the four checks above: no quoted http address may be left on the https page,
    // whatever it belongs to.
    EXPECT_EQ(CountOf(b, "\"http://"), 0) << b;
}

TEST_F(ThreadPageTest, SecondVisitWritesNothingNew) {
    const std::string dat = Dat(300);
    Visit first = Run(dat, Input(1, ""));
    ASSERT_EQ(first.result.newReadCount, 300);
    // The post recorder writes the read count that the first visit handed on.
    tmp_.Write(std::string(kBoardDir) + "1234567890.red", "300\r\n");
    // Taken after the first visit has stored the thread, so a changed inode can only come from the
    // second visit.
    ino_t before = Inode(tmp_.Path(std::string(kBoardDir) + "1234567890.dat"));
    Visit second = Run(dat, Input(1, ""));
    // Zero stands for nothing new to record: the stored count is 300 and the thread still has 300
    // res.
    EXPECT_EQ(second.result.newReadCount, 0);
    EXPECT_EQ(Inode(tmp_.Path(std::string(kBoardDir) + "1234567890.dat")), before);
    // The pages may differ in the form's time, so the expected page joins the first page up to
    // that field with the second page from there on. Only the part before the field is really
    // compared.
    EXPECT_EQ(second.body.data, first.body.data.substr(0, first.body.data.find("name=time")) +
                                    second.body.data.substr(second.body.data.find("name=time")));
    // Grown by two res: stored again, the new count handed on.
    Visit grown = Run(Dat(302), Input(1, ""));
    // The count handed on is the new total, not the two res that were added.
    EXPECT_EQ(grown.result.newReadCount, 302);
    EXPECT_EQ(Stored(), ToDiskText(Dat(302)));
}

TEST_F(ThreadPageTest, RangesPickTheirRes) {
    struct Case {
        const char* range;
        int lines;
        std::vector<int> shown;  // first and last res shown after res 1, and how many in all
        int total;
        int count;
    };
    // Res 1 is shown on top of the range unless the range holds it already: "50" gives 2 res,
    // "-30" gives 31 + 1 = 32 and "100-" gives 201 + 1 = 202. The count is the last res reached,
    // not the number shown, so "50" counts 50. With 1001 lines both stop at 1000, and "0" ends
    // before res 1, so nothing is shown or counted.
    const Case kCases[] = {
        {"50", 300, {1, 50}, 2, 50},
        {"-30", 300, {1, 270, 300}, 32, 300},
        {"100-", 300, {1, 100, 300}, 202, 300},
        {"1-100", 300, {1, 2, 100}, 100, 100},
        {"", 1001, {1, 1000}, 1000, 1000},
        {"0", 300, {}, 0, 0},
    };
    for (const Case& c : kCases) {
        // Each case gets a fresh archive. A thread stored by an earlier case would change what the
        // next one stores and counts.
        TempFolder other;
        other.Write("log/127.0.0.1/tracelog/.keep", "");
        logPath_ = other.Path("log");
        trace_ = other.Path("log/127.0.0.1/tracelog");
        const std::string dat = Dat(c.lines);
        Visit v = Run(dat, Input(0, c.range));
        EXPECT_EQ(CountOf(v.body.data, "<dl id=\"res"), c.total) << c.range;
        for (int n : c.shown) {
            EXPECT_NE(v.body.data.find("<dl id=\"res" + std::to_string(n) + "\""),
                      std::string::npos)
                << c.range << " res " << n;
        }
        EXPECT_EQ(v.result.newReadCount, c.count) << c.range;
        // The stored copy is res 1 to count, whatever the range showed.
        std::string stored = other.Read(std::string(kBoardDir) + "1234567890.dat");
        EXPECT_EQ(stored, c.count > 0 ? ToDiskText(Dat(c.count)) : "") << c.range;
        // A missing file and an empty one may read the same, so the absence of the file is checked
        // on its own.
        if (c.count == 0) {
            EXPECT_FALSE(other.Exists(std::string(kBoardDir) + "1234567890.dat"));
        }
    }
}

TEST_F(ThreadPageTest, NarrowRangeKeepsAFullerStoredThread) {
    Visit full = Run(Dat(300), Input(0, ""));
    ASSERT_EQ(full.result.newReadCount, 300);
    tmp_.Write(std::string(kBoardDir) + "1234567890.red", "300\r\n");
    // The range reaches res 50, below the 300 already counted, so neither the count nor the longer
    // stored copy may be touched.
    Visit narrow = Run(Dat(300), Input(0, "50"));
    EXPECT_EQ(narrow.result.newReadCount, 0);
    EXPECT_EQ(Stored(), ToDiskText(Dat(300)));
    // A range that starts late on a grown thread stores the whole thread.
    Visit late = Run(Dat(320), Input(0, "310-"));
    EXPECT_EQ(late.result.newReadCount, 320);
    // Res 1 and the eleven from 310 to 320. The res skipped in between are not shown, yet they
    // must be in the stored copy.
    EXPECT_EQ(CountOf(late.body.data, "<dl id=\"res"), 12);
    EXPECT_EQ(Stored(), ToDiskText(Dat(320)));
}

TEST_F(ThreadPageTest, PreconditionsLeaveTheReplyAlone) {
    const std::string dat = Dat(5);
    struct Case {
        const char* what;
        std::string range;
        const char* target;
        bool withLength;
    };
    // Each case breaks one condition and keeps the others: a range one character longer than
    // "99999999", a reply without a length, and a target that does not end in ".dat".
    const Case kCases[] = {
        {"nine-character range", "1000-1001", kTarget, true},
        {"no Content-Length", "", kTarget, false},
        {"no .dat", "", "http://news.bbs.test/board/dat/1234567890", true},
    };
    for (const Case& c : kCases) {
        Visit v;
        if (c.withLength)
            AddHeader(&v.headers, "Content-Length", std::to_string(dat.size()));
        AddHeader(&v.headers, "Content-Type", "text/plain");
        v.body.data = dat;
        StartLine s{"GET", c.target, "HTTP/1.1"};
        ThreadPageInput in = Input(1, c.range);
        BuildThreadPage(s, in, &v.headers, &v.body, &v.result);
        EXPECT_EQ(v.body.data, dat) << c.what;
        EXPECT_EQ(v.result.newReadCount, 0) << c.what;
        // No header may be retired and, by the size check below, none added, so the browser gets
        // the server's own reply.
        for (const HeaderEntry& e : v.headers.entries)
            EXPECT_EQ(e.live, 1) << c.what;
        EXPECT_EQ(v.headers.entries.size(), c.withLength ? 2u : 1u) << c.what;
    }
    // Neither a board folder nor a trace entry may have been made; the file from SetUp is still
    // the only one.
    EXPECT_EQ(tmp_.Files(), std::vector<std::string>{"log/127.0.0.1/tracelog/.keep"});
}

TEST_F(ThreadPageTest, HostileNamesAreRelayedAndWriteNothing) {
    const std::string dat = Dat(3);
    struct Case {
        const char* host;
        const char* target;
    };
    // Host, board and thread name become parts of a path. The cases try parent folders, plain and
    // percent-encoded, a slash inside the host, a host that would share the trace folder, a quote
    // that would end up in markup, names that are empty and names that are too long.
    const Case kCases[] = {
        {"..", "http://news.bbs.test/board/dat/123.dat"},
        {"news.bbs.test/../..", "http://news.bbs.test/board/dat/123.dat"},
        {"tracelog", "http://tracelog/x.bbs.test/tracelog.log/123.dat"},
        {"news.bbs.test", "http://news.bbs.test/../dat/123.dat"},
        {"news.bbs.test", "http://news.bbs.test/bo%2f..%2fard/dat/123.dat"},
        {"news.bbs.test", "http://news.bbs.test/board/dat/..%2f..%2fetc.dat"},
        {"news.bbs.test", "http://news.bbs.test/board/dat/1\"onload=x.dat"},
        {"news.bbs.test", "http://news.bbs.test/board/dat/123456789012345678901234.dat"},
        {"news.bbs.test", "http://news.bbs.test/b234567890123456789012345678901234567/dat/123.dat"},
        {"news.bbs.test", "http://news.bbs.test/board/dat/.dat"},
        {"news.bbs.test", "http://news.bbs.test//dat/1.dat"},
    };
    for (const Case& c : kCases) {
        Visit v;
        AddHeader(&v.headers, "Content-Length", std::to_string(dat.size()));
        v.body.data = dat;
        StartLine s{"GET", c.target, "HTTP/1.1"};
        ThreadPageInput in = Input(1, "");
        // The builder is given the host apart from the target, so a case can spoil either one and
        // leave the other plain.
        in.host = c.host;
        BuildThreadPage(s, in, &v.headers, &v.body, &v.result);
        EXPECT_EQ(v.body.data, dat) << c.host << " " << c.target;
        // Only the length was sent, so one entry means that no page header was added.
        EXPECT_EQ(v.headers.entries.size(), 1u) << c.target;
    }
    EXPECT_EQ(tmp_.Files(), std::vector<std::string>{"log/127.0.0.1/tracelog/.keep"});
}

TEST_F(ThreadPageTest, PastLogNotice) {
    // The notice is told by its shape: exactly four res, with the marker text in the name of the
    // fourth.
    const std::string notice = ResLine(1) + ResLine(2) + ResLine(3) +
                               ResLine(4, "<b>" + std::string(kArcPastLogMarker) + "</b>");
    // A stored copy from earlier visits, and the outside log base set.
    tmp_.Write(std::string(kBoardDir) + "1234567890.dat", "old copy\r\n");
    ThreadPageInput in = Input(0, "");
    in.urlLog1 = "http://outside.test/log/";
    Visit v = Run(notice, in);
    EXPECT_EQ(Stored(), "old copy\r\n");
    // The four res are counted as read although the notice is not stored over the earlier copy.
    EXPECT_EQ(v.result.newReadCount, 4);
    // Searched for as one piece, which also fixes the order: the end of the whole-thread link, the
    // outside log, the local log, then the form at once. The outside address is the base with
    // board and thread added; the local one leads to the proxy's own page for the stored file.
    const std::string links =
        std::string(kArcWholeThreadTail) + " <a href=\"http://outside.test/log/board/1234567890/" +
        std::string(kArcOutsideLogTail) +
        " <a href=\"http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/board/1234567890.dat\" "
        "target=_dat_board" +
        std::string(kArcLocalLogTail) + "<form method=POST";
    EXPECT_NE(v.body.data.find(links), std::string::npos);

    // Neither the base nor a stored copy: both as plain text.
    TempFolder bare;
    // A folder without a stored copy is needed here, as the copy in tmp_ would bring the local
    // link back.
    bare.Write("log/127.0.0.1/tracelog/.keep", "");
    logPath_ = bare.Path("log");
    trace_ = bare.Path("log/127.0.0.1/tracelog");
    Visit plain = Run(notice, Input(0, ""));
    const std::string plainText = std::string(kArcWholeThreadTail) +
                                  std::string(kArcOutsideLogPlain) +
                                  std::string(kArcLocalLogPlain) + "<form method=POST";
    EXPECT_NE(plain.body.data.find(plainText), std::string::npos);
    EXPECT_FALSE(bare.Exists(std::string(kBoardDir) + "1234567890.dat"));

    // The same names in a thread of five res are no notice.
    Visit five = Run(notice + ResLine(5), Input(0, ""));
    EXPECT_EQ(five.body.data.find(std::string(kArcOutsideLogPlain)), std::string::npos);
    // With a fifth res the thread is an ordinary one again and is stored, marker or not.
    EXPECT_TRUE(bare.Exists(std::string(kBoardDir) + "1234567890.dat"));
}

TEST_F(ThreadPageTest, NameMailAndNoContentType) {
    tmp_.Write(std::string(kBoardDir) + "board.tmp", "Taro\r\nsage");
    Visit v = Run(Dat(2), Input(1, ""), kTarget, false);
    // The stored name keeps its line end as a single LF, with the CR dropped. The mail is the last
    // line of the file and has no line end, so none appears in its field.
    EXPECT_NE(v.body.data.find(std::string(kArcNameField) + "Taro\n\">" +
                               std::string(kArcMailField) + "sage\"><br>"),
              std::string::npos);
    // A reply that came without a type gets none added, while its length is still renewed.
    EXPECT_EQ(HeaderValue(v.headers, "Content-Type"), nullptr);
    EXPECT_EQ(*HeaderValue(v.headers, "Content-Length"), std::to_string(v.body.data.size()));
}

TEST_F(ThreadPageTest, NotADat) {
    const std::string page = "<html><body>error 404</body></html>\n";
    Visit v = Run(page, Input(1, ""));
    // The text has no line that parses as a res, so the page is only a frame with an empty title
    // and heading. Nothing is counted, and no file is made that a later visit could take for a
    // thread.
    EXPECT_EQ(CountOf(v.body.data, "<dl id=\"res"), 0);
    EXPECT_TRUE(v.body.data.starts_with("<html><head><!--head--><title></title>\n</head>"
                                        "<h1 id=\"h1Title\"></h1><hr>"));
    EXPECT_EQ(v.result.newReadCount, 0);
    EXPECT_FALSE(tmp_.Exists(std::string(kBoardDir) + "1234567890.dat"));
}

TEST_F(ThreadPageTest, NoLogFolderBuildsThePageOnly) {
    // Has to come before Input, which copies the empty path into the request.
    logPath_.clear();
    Visit v = Run(Dat(3), Input(1, ""));
    EXPECT_EQ(CountOf(v.body.data, "<dl id=\"res"), 3);
    // The count does not depend on storing: three res were shown, so three are handed on. The
    // trace folder is still set, but nothing is written there either.
    EXPECT_EQ(v.result.newReadCount, 3);
    EXPECT_EQ(tmp_.Files(), std::vector<std::string>{"log/127.0.0.1/tracelog/.keep"});
}

TEST_F(ThreadPageTest, FirstVisitCreatesTheBoardFolder) {
    // Makes sure that the folder found later was made by the visit and not by SetUp.
    EXPECT_FALSE(tmp_.Exists("log/127.0.0.1/news.bbs.test"));
    Visit v = Run(Dat(2), Input(1, ""));
    EXPECT_EQ(Stored(), ToDiskText(Dat(2)));
    EXPECT_TRUE(tmp_.Exists("log/127.0.0.1/tracelog/tracelog.tmp"));
    EXPECT_TRUE(tmp_.Exists("log/127.0.0.1/tracelog/tracelog_000000001.log"));
}

}  // namespace

namespace {

TEST_F(ThreadPageTest, HugeRangeOfAHugeReplyStaysBounded) {
    std::string dat;
    for (int i = 1; i <= 150000; i++)
        dat += "n<><>d ID:" + std::to_string(i) + "<>m<>\n";
    // The range has eight characters, so it passes the length rule and really asks for more res
    // than the reply holds. An explicit end is not held to 1000 as an open one is, so another
    // bound has to stop the page.
    Visit v = Run(dat, Input(0, "1-200000"));
    const int blocks = CountOf(v.body.data, "<dl id=\"res");
    // The exact place where the page stops is left open. The test asks only that it comes after
    // 50000 res, before the end of the reply, and below 70 MB.
    EXPECT_GT(blocks, 50000);
    EXPECT_LT(blocks, 150000);
    EXPECT_LT(v.body.data.size(), size_t(70) * 1024 * 1024);
    // The res shown are the res counted and stored.
    EXPECT_EQ(v.result.newReadCount, blocks);
    // Each stored line ends in one CR LF, so this counts the stored res. Res cut from the page
    // must not be recorded as read, or they would never count as new later.
    EXPECT_EQ(CountOf(Stored(), "\r\n"), blocks);
}

}  // namespace

namespace {

TEST(ThreadPageFamily, OneArchivePerClientOrShared) {
    struct Case {
        const char* family;
        const char* client;
        const char* folder;
    };
    // With "1" the folder follows the client's address; with "shared" both clients use the one
    // folder of that name.
    const Case kCases[] = {
        {"1", "10.0.0.2", "10.0.0.2"},
        {"1", "10.0.0.3", "10.0.0.3"},
        {"shared", "10.0.0.2", "shared"},
        {"shared", "10.0.0.3", "shared"},
    };
    // One folder serves all four visits, so the second "shared" visit meets the file left by the
    // first.
    TempFolder tmp;
    for (const Case& c : kCases) {
        // The dispatcher makes the client folder and its trace folder.
        tmp.Write(std::string("log/") + c.folder + "/tracelog/.keep", "");
        ThreadPageInput in;
        std::string logPath = tmp.Path("log");
        std::string trace = tmp.Path(std::string("log/") + c.folder + "/tracelog");
        in.logPath = logPath;
        in.traceFolder = trace;
        in.clientAddress = c.client;
        in.srvFamilyMode = c.family;
        in.serverAddress = "192.168.0.5";
        in.host = "news.bbs.test";
        HeaderList headers;
        std::string dat = "a<><>d ID:x<>m<>T\n";
        AddHeader(&headers, "Content-Length", std::to_string(dat.size()));
        Body body;
        body.data = dat;
        StartLine s{"GET", "http://news.bbs.test/board/dat/1.dat", "HTTP/1.1"};
        // The result argument is left out here, so this call also covers a caller that has no use
        // for the read count.
        BuildThreadPage(s, in, &headers, &body);
        EXPECT_EQ(tmp.Read(std::string("log/") + c.folder + "/news.bbs.test/board/1.dat"),
                  "a<><>d ID:x<>m<>T\r\n")
            << c.family << " " << c.client;
    }
    std::vector<std::string> stored;
    for (const std::string& f : tmp.Files())
        if (f.ends_with("1.dat"))
            stored.push_back(f);
    // Four visits leave three files. The list is compared in the order in which Files returns the
    // paths.
    EXPECT_EQ(stored, (std::vector<std::string>{"log/10.0.0.2/news.bbs.test/board/1.dat",
                                                "log/10.0.0.3/news.bbs.test/board/1.dat",
                                                "log/shared/news.bbs.test/board/1.dat"}));
}

}  // namespace

namespace {

TEST(ThreadPageFolders, AFileWhereTheBoardFolderGoesIsNoEnd) {
    TempFolder tmp;
    tmp.Write("log/127.0.0.1/tracelog/.keep", "");
    // Creating the board folder would fail and end the process; the page is
    // built all the same and nothing is stored.
    tmp.Write("log/127.0.0.1/news.bbs.test/board", "a file");
    ThreadPageInput in;
    std::string logPath = tmp.Path("log");
    std::string trace = tmp.Path("log/127.0.0.1/tracelog");
    in.logPath = logPath;
    in.traceFolder = trace;
    in.clientAddress = "127.0.0.1";
    in.srvFamilyMode = "127.0.0.1";
    in.host = "news.bbs.test";
    HeaderList headers;
    std::string dat = "a<><>d ID:x<>m<>T\n";
    AddHeader(&headers, "Content-Length", std::to_string(dat.size()));
    Body body;
    body.data = dat;
    StartLine s{"GET", "http://news.bbs.test/board/dat/1.dat", "HTTP/1.1"};
    BuildThreadPage(s, in, &headers, &body);
    // The blocked folder costs only the stored copy. The page is built, the file in the way keeps
    // its text, and the visit is still traced.
    EXPECT_NE(body.data.find("<dl id=\"res1\""), std::string::npos);
    EXPECT_EQ(tmp.Read("log/127.0.0.1/news.bbs.test/board"), "a file");
    EXPECT_TRUE(tmp.Exists("log/127.0.0.1/tracelog/tracelog_000000001.log"));
}

// A board that serves UTF-8: the page is a UTF-8 page whose own texts are
// UTF-8, the emoji of the dat stay as they are, and the stored thread keeps
// the server's bytes.
TEST_F(ThreadPageTest, Utf8DatGivesAUtf8Page) {
    const std::string smile = "\xf0\x9f\x98\x80";                     // 😀
    const std::string aiUtf8 = "\xe3\x81\x82\xe3\x81\x84";            // あい
    const std::string back = "\xe6\x8e\xb2\xe7\xa4\xba\xe6\x9d\xbf";  // 掲示板
    const std::string dat = aiUtf8 + "<>sage<>2009/05/01 12:00:00 ID:u1<>" + smile +
                            " &gt;&gt;1<>Title " + smile + "\n" + "n2<><>d ID:u2<>" + aiUtf8 +
                            " \xef\xbc\x9e\xef\xbc\x9e"
                            "1<>\n";
    ThreadPageInput in = Input(0, "");
    in.plainAnchors = 1;
    // The head insert names Shift_JIS; on a UTF-8 page that has to be rewritten, or the browser
    // would be told two different character sets.
    in.headInsert = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">";
    Visit v = Run(dat, in);
    const std::string& page = v.body.data;
    EXPECT_NE(page.find("<title>Title " + smile + "</title>"), std::string::npos);
    EXPECT_NE(page.find("charset=UTF-8\">"), std::string::npos);
    EXPECT_EQ(page.find("Shift_JIS"), std::string::npos);
    EXPECT_NE(page.find("/index.html\">" + back), std::string::npos);
    // The constant holds the Shift_JIS bytes of the link text. They must be gone, with the same
    // words in UTF-8 in their place, as the check above shows.
    EXPECT_EQ(page.find(std::string(kArcBoardLinkTail)), std::string::npos);
    EXPECT_NE(page.find("/test/bbs.cgi?guid=ON\" accept-charset=\"UTF-8\">"), std::string::npos);
    // Once in the message of res 1 and twice from the title, which stands in the title element and
    // in the heading.
    EXPECT_EQ(CountOf(page, smile), 3);
    // Both anchor forms of a UTF-8 board are linked.
    EXPECT_EQ(CountOf(page, "resPopup.mouseOver"), 2);
    // Read by position: the new type must be the last header added, and appending another one
    // after it would break this check and the one on the Shift_JIS page below.
    EXPECT_EQ(v.headers.entries.back().name, "Content-Type");
    EXPECT_EQ(v.headers.entries.back().value, "text/html; charset=UTF-8");
    EXPECT_EQ(Stored(), ToDiskText(dat));

    // The reply's charset alone makes the page UTF-8, and a Shift_JIS dat
    // stays a Shift_JIS page.
    Visit ascii;
    AddHeader(&ascii.headers, "Content-Length", "20");
    AddHeader(&ascii.headers, "Content-Type", "text/plain; charset=utf-8");
    // Nothing but ASCII, so the bytes give no hint and the charset in the header decides alone.
    ascii.body.data = "a<><>d ID:x<>m<>T\n";
    StartLine s{"GET", kTarget, "HTTP/1.1"};
    BuildThreadPage(s, in, &ascii.headers, &ascii.body, &ascii.result);
    EXPECT_NE(ascii.body.data.find("accept-charset=\"UTF-8\""), std::string::npos);
    Visit sjis = Run(Dat(3), in);
    // Neither the bytes, the reply nor the host speak for UTF-8 here, so the head insert keeps its
    // Shift_JIS and the type is sent without a charset.
    EXPECT_EQ(sjis.body.data.find("UTF-8"), std::string::npos);
    EXPECT_EQ(sjis.headers.entries.back().value, "text/html");
}

// The page looks for the redirector's links while it is written, part by
// part. Wherever a link through it stands (a field of a res, its message, a
// Be link, the title, the head insert, the page's own links to the board),
// the page is the one the rewrite of the whole page gives: the page built
// without a redirector, made direct.
TEST_F(ThreadPageTest, RedirectorLinksWhereverTheyStand) {
    // Begins with a quote, so in the fields of a res it also tests links whose quote may be
    // escaped on the way into the page.
    const std::string jump = "\"http://jump.bbs.test/";
    const std::string plain = "n<><>2009/05/01 12:00:00 ID:p<>plain words<>\n";
    struct Case {
        const char* what;
        std::string line;  // a res between two plain ones
        std::string redirector;
        std::string head;
        // Keeps the comparison from being empty: if the rewrite never took place, both pages would
        // be equal and the first check would pass for the wrong reason.
        bool rewritten;  // the page differs from the one without a redirector
    };
    const Case kCases[] = {
        {"message", "n<><>d ID:a<>see <a href=" + jump + "?http://x.test/\">x</a><>\n",
         "jump.bbs.test", "", true},
        {"plain url", "n<><>d ID:a<> http://jump.bbs.test/http://x.test/y <>\n", "jump.bbs.test",
         "", true},
        {"name", "n" + jump + "q<><>d ID:a<>m<>\n", "jump.bbs.test", "", true},
        {"mail", "n<>" + jump + "?http://m.test/<>d ID:a<>m<>\n", "jump.bbs.test", "", true},
        {"date", "n<><>" + jump + " ID:a<>m<>\n", "jump.bbs.test", "", true},
        {"id", "n<><>d ID:" + jump + "<>m<>\n", "jump.bbs.test", "", true},
        {"be link", "n<><>d ID:a BE:123-2BP(1)<>no address<>\n", "be.bbs.test", "", true},
        {"board links", plain, "news.bbs.test", "", true},
        {"head insert", plain, "jump.bbs.test", "<link href=" + jump + "s.css\">", true},
        {"none", plain, "jump.bbs.test", "", false},
        {"scheme only", "n<><>d ID:a<>http://other.test/ \"http://jump.bbs.test<>\n",
         "jump.bbs.test", "", false},
        {"markup in the redirector", "n\"http://j<b>/x<><>d ID:a<>m<>\n", "j<b>", "", true},
    };
    const Config saved = gConfig;
    for (const Case& c : kCases) {
        // The line under test is always res 2, with a plain res on either side, so the link is met
        // after some of the page has been written and before its end.
        const std::string dat = ResLine(1) + c.line + plain;
        ThreadPageInput in = Input(0, "");
        // Without a log path nothing is stored, so the second build of a case cannot be affected
        // by the first.
        in.logPath = "";
        in.headInsert = c.head;
        Config config = saved;
        // Gives the Be link a known host, so that the "be link" case can name that same host as
        // its redirector.
        config.profileSite = "be.bbs.test";
        config.redirector = "";
        InstallConfig(config);
        // Built while the redirector is empty, so its links are untouched. It is the input for the
        // expected page and must come before the second InstallConfig.
        const std::string raw = Run(dat, in).body.data;
        config.redirector = c.redirector;
        InstallConfig(config);
        const std::string page = Run(dat, in).body.data;
        // The expected page comes from the rewrite of the finished page in one go, so the test
        // ties the part-by-part way to the simple one without listing the results by hand.
        const std::string want =
            HasRedirectorLink(raw, c.redirector) ? DirectRedirectorLinks(raw, c.redirector) : raw;
        EXPECT_EQ(page, want) << c.what;
        EXPECT_EQ(page != raw, c.rewritten) << c.what;
    }
    // Puts the shared configuration back, as profileSite and redirector would otherwise stay
    // changed for tests that run later.
    InstallConfig(saved);
}

}  // namespace
