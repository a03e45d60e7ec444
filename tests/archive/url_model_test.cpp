// The BBS URL model: dat requests, the read.cgi rewrite, thread URL fields,
// the name checks and the archive paths.
#include "archive/url_model.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/folders.h"

namespace {

TEST(UrlModel, IsBbsHost) {
    struct Case {
        const char* host;
        const char* suffix1;
        const char* suffix2;
        bool want;
    };
    const Case kCases[] = {
        {"news.bbs.test", ".bbs.test", ".bbs2.test", true},
        {"bbs.test", ".bbs.test", ".bbs2.test", true},
        {"a.b.bbs2.test", ".bbs.test", ".bbs2.test", true},
        {"NEWS.BBS.TEST.", ".bbs.test", ".bbs2.test", true},
        {"News.Bbs.Test", ".BBS.TEST", ".bbs2.test", true},
        {"news.bbs.test", "bbs.test", "", true},
        {"news.bbs.test", ".bbs.test.", "", true},
        {"news.bbs.test.evil.example", ".bbs.test", ".bbs2.test", false},
        {"xbbs.test", ".bbs.test", ".bbs2.test", false},
        {"evil.example/news.bbs.test", ".bbs.test", ".bbs2.test", false},
        {"evil.example", ".bbs.test", ".bbs2.test", false},
        {"http://news.bbs.test/", ".bbs.test", ".bbs2.test", false},
        {"news.bbs.test:80", ".bbs.test", ".bbs2.test", false},
        {"news.bbs.test..", ".bbs.test", ".bbs2.test", false},
        {".bbs.test", ".bbs.test", ".bbs2.test", false},
        {"a..bbs.test", ".bbs.test", ".bbs2.test", false},
        {"bbs2.test", ".bbs.test", ".bbs2.test", true},
        {"bbs.test", "", "", false},
        {"", ".bbs.test", ".bbs2.test", false},
        {".", ".bbs.test", ".bbs2.test", false},
        {"test", ".bbs.test", ".bbs2.test", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(IsBbsHost(c.host, c.suffix1, c.suffix2), c.want)
            << c.host << " " << c.suffix1 << " " << c.suffix2;
}

TEST(UrlModel, IsDatRequest) {
    struct Case {
        const char* target;
        bool want;
    };
    const Case kCases[] = {
        {"http://news.bbs.test/board/dat/1234567890.dat", true},
        {"http://news.bbs2.test/board/dat/1234567890.dat", true},
        {"http://news.bbs.test/board/dat/1234567890.DAT", false},
        {"/board/dat/1234567890.dat", false},
        {"http://news.bbs.test/board/dat/1234567890.dat?x=1", false},
        {"http://news.bbs.test/board/", false},
        {"http://news.bbs.test/test/read.cgi/board/123/", false},
        {"http://example.test/board/dat/1.dat", false},
        // The host decides, never a suffix elsewhere in the URL.
        {"http://evil.example/news.bbs.test/dat/1.dat", false},
        {"http://news.bbs.test.evil.example/board/dat/1.dat", false},
        {"http://xbbs.test/board/dat/1.dat", false},
        {"http://NEWS.BBS.TEST./board/dat/1.dat", true},
    };
    for (const Case& c : kCases) {
        StartLine s{"GET", c.target, "HTTP/1.1"};
        EXPECT_EQ(IsDatRequest(s), c.want) << c.target;
    }
}

TEST(UrlModel, RewriteReadUrl) {
    const std::string longTail(120, '7');
    struct Case {
        std::string sent;
        int firefox;
        std::string wantTarget;  // "" when the target must stay as it was
        std::string wantRange;
    };
    const Case kCases[] = {
        {"http://news.bbs.test/test/read.cgi/board/1234567890/1-100", 0,
         "http://news.bbs.test/board/dat/1234567890.dat", "1-100"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/1-100", 1,
         "http://news.bbs.test/board/dat/1234567890.dat", "1-100"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/50", 1,
         "http://news.bbs.test/board/dat/1234567890.dat", "50"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/l50", 1,
         "http://news.bbs.test/board/dat/1234567890.dat", ""},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/l50", 0,
         "http://news.bbs.test/board/dat/1234567890.dat", ""},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/?st=50", 0,
         "http://news.bbs.test/board/dat/1234567890.dat", "50"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/?st=50", 1,
         "http://news.bbs.test/board/dat/1234567890.dat", "?st=50"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/?st", 0,
         "http://news.bbs.test/board/dat/1234567890.dat", ""},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/", 0,
         "http://news.bbs.test/board/dat/1234567890.dat", ""},
        {"http://news.bbs.test/test/read.cgi/board/1234567890", 1,
         "http://news.bbs.test/board/dat/1234567890.dat", ""},
        {"http://news.bbs.test/test/read.cgi/board/1234567890.html", 1,
         "http://news.bbs.test/board/dat/1234567890.html", ""},
        {"http://ex.bbs2.test/test/read.cgi/b/77/5", 0, "http://ex.bbs2.test/b/dat/77.dat", "5"},
        {"http://news.bbs.test/test/read.cgi/board/1/" + longTail, 1,
         "http://news.bbs.test/board/dat/1.dat", longTail.substr(0, 100)},
        // Nothing after the board's slash, not the BBS, not read.cgi: unchanged.
        {"http://news.bbs.test/test/read.cgi/board/", 1, "", ""},
        {"http://news.bbs.test/test/read.cgi/board", 1, "", ""},
        {"http://example.test/test/read.cgi/board/123/", 1, "", ""},
        {"http://news.bbs.test/board/subback.html", 1, "", ""},
        {"http://evil.example/x.bbs.test/test/read.cgi/board/123/", 1, "", ""},
        {"http://news.bbs.test.evil.example/test/read.cgi/board/123/", 1, "", ""},
        {"http://news.bbs2.test/test/read.cgi/x.bbs.test/123/", 1,
         "http://news.bbs2.test/x.bbs.test/dat/123.dat", ""},
    };
    for (const Case& c : kCases) {
        StartLine s{"GET", "/original", "HTTP/1.1"};
        std::string range;
        RewriteReadUrl(&s, c.firefox, &range, c.sent);
        EXPECT_EQ(s.word2, c.wantTarget.empty() ? "/original" : c.wantTarget)
            << c.sent << " firefox " << c.firefox;
        EXPECT_EQ(range, c.wantRange) << c.sent << " firefox " << c.firefox;
        EXPECT_EQ(s.word1, "GET");
        EXPECT_EQ(s.rest, "HTTP/1.1");
    }
}

TEST(UrlModel, ThreadUrlField) {
    struct Case {
        const char* url;
        const char* board;  // "<keep>" when the buffer must stay untouched
        const char* key;
    };
    const Case kCases[] = {
        {"http://news.bbs.test/board/dat/1234567890.dat", "board", "1234567890"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/50", "board", "1234567890"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890/", "board", "1234567890"},
        {"http://news.bbs.test/test/read.cgi/board/1234567890", "board", "1234567890"},
        {"http://ex.bbs2.test/b/dat/77.dat", "b", "77"},
        {"http://news.bbs.test/board", "", ""},
        {"http://news.bbs.test/board/dat/123", "board", ""},
        {"http://example.test/board/dat/1.dat", "<keep>", "<keep>"},
        {".bbs.test/board/dat/1.dat", "<keep>", "<keep>"},
        {"http://evil.example/.bbs.test/board/dat/1.dat", "<keep>", "<keep>"},
        {"http://news.bbs.test.evil.example/board/dat/1.dat", "<keep>", "<keep>"},
        {"http://NEWS.BBS.TEST/board/dat/1.dat", "board", "1"},
        {"http://news.bbs.test./board/dat/1.dat", "board", "1"},
        {"http://news.bbs.test:8080/board/dat/1.dat", "board", "1"},
        {"http://news.bbs2.test/b/dat/x.bbs.test.dat", "b", "x"},
    };
    for (const Case& c : kCases) {
        std::string board = "<keep>", key = "<keep>";
        ThreadUrlField(c.url, &board, 0);
        ThreadUrlField(c.url, &key, 1);
        EXPECT_EQ(board, c.board) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
}

TEST(UrlModel, ThreadUrlFieldTime) {
    std::string now;
    long before = long(std::time(nullptr));
    ThreadUrlField("http://news.bbs.test/board/dat/1.dat", &now, 2);
    long after = long(std::time(nullptr));
    ASSERT_EQ(now.size(), 10u);
    for (char c : now)
        EXPECT_TRUE(c >= '0' && c <= '9') << now;
    long value = std::stol(now);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

TEST(UrlModel, NameChecks) {
    struct Case {
        std::string name;
        bool host, board, key;
    };
    const Case kCases[] = {
        {"news.bbs.test", true, true, true},
        {"1234567890", true, true, true},
        {"my_board", false, true, true},
        {"a-b", true, true, true},
        {"", false, false, false},
        {".", false, false, false},
        {"..", false, false, false},
        {"a..b", false, false, false},
        {"a/b", false, false, false},
        {"a\\b", false, false, false},
        {"a b", false, false, false},
        {"a\"b", false, false, false},
        {"a'b", false, false, false},
        {"a<b", false, false, false},
        {"a:1", false, false, false},
        {"%2e%2e", false, false, false},
        {std::string(23, 'k'), true, true, true},
        {std::string(24, 'k'), true, true, false},
        {std::string(35, 'b'), true, true, false},
        {std::string(36, 'b'), true, false, false},
        {std::string(255, 'h'), true, false, false},
        {std::string(256, 'h'), false, false, false},
        {std::string("a\0b", 3), false, false, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(IsSafeHost(c.name), c.host) << c.name;
        EXPECT_EQ(IsSafeName(c.name, kMaxBoardBytes), c.board) << c.name;
        EXPECT_EQ(IsSafeName(c.name, kMaxKeyBytes), c.key) << c.name;
    }
}

TEST(UrlModel, ClientFolderName) {
    EXPECT_EQ(ClientFolderName("10.0.0.2", "1"), "10.0.0.2");
    EXPECT_EQ(ClientFolderName("10.0.0.2", "1x"), "10.0.0.2");
    EXPECT_EQ(ClientFolderName("10.0.0.2", "shared"), "shared");
    EXPECT_EQ(ClientFolderName("10.0.0.3", "shared"), "shared");
    // Outside family mode the value is "127.0.0.1", and so is every client.
    EXPECT_EQ(ClientFolderName("127.0.0.1", "127.0.0.1"), "127.0.0.1");
}

TEST(UrlModel, MakeThreadPaths) {
    ThreadPaths p;
    ASSERT_EQ(MakeThreadPaths("log", "127.0.0.1", "news.bbs.test", "board", "123", &p), 0);
    EXPECT_EQ(p.hostFolder, "log/127.0.0.1/news.bbs.test");
    EXPECT_EQ(p.boardFolder, "log/127.0.0.1/news.bbs.test/board");
    EXPECT_EQ(p.nameMail, "log/127.0.0.1/news.bbs.test/board/board.tmp");
    EXPECT_EQ(p.readCount, "log/127.0.0.1/news.bbs.test/board/123.red");
    EXPECT_EQ(p.stored, "log/127.0.0.1/news.bbs.test/board/123.dat");
    EXPECT_EQ(p.postLog, "log/127.0.0.1/news.bbs.test/board/123.txt");

    struct Refused {
        std::string logPath, host, board, key;
    };
    const Refused kRefused[] = {
        {"", "news.bbs.test", "board", "123"},
        {"log", "..", "board", "123"},
        {"log", "news.bbs.test", "..", "123"},
        {"log", "news.bbs.test", "board", "../../x"},
        {"log", "news.bbs.test", "board", ""},
        // A path the join would refuse (and end the process for) is refused here.
        {std::string(kMaxPathChars - 40, 'L'), std::string(30, 'h'), "board", "123"},
    };
    for (const Refused& r : kRefused) {
        ThreadPaths q;
        q.stored = "stale";
        EXPECT_EQ(MakeThreadPaths(r.logPath, "127.0.0.1", r.host, r.board, r.key, &q), -1)
            << r.host << " " << r.board << " " << r.key;
        EXPECT_TRUE(q.stored.empty());
    }
}

}  // namespace
