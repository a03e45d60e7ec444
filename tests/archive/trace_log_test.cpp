// The visit trace: counter rules as a table, and the rows the files receive on
// the first, second, 10001st and a damaged visit.
#include "archive/trace_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/text_file.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string kOpen = "<script language=\"javascript\">javascript:kelmorsrvip('";
const std::string kClose = "');</script>";
const std::string kTime = "2026/12/18 15:26 (Fri)";

std::string IndexOneCall() {
    return kOpen + "/wlog', '/tracelog/tracelog.log', 'tracelog.log', 'logko" + kClose;
}
std::string PageCall(const std::string& nine) {
    return kOpen + "/wlog', '/tracelog/tracelog_" + nine + ".log', 'tracelog_" + nine +
           ".log', 'logmain" + kClose;
}
std::string PageRow(int b, int count, const std::string& txt) {
    return "<tr><td>" + std::to_string(b) + "</td><td>" + kTime + "</td><td>" + kOpen +
           "/wlog', '/news.bbs.test/board/123.dat', '" + std::to_string(count) + "', 'datlog" +
           kClose + "</td><td>" + txt +
           "</td><td>board</td><td width=1680><a "
           "href=\"http://news.bbs.test/test/read.cgi/board/123\" target=_trace1>Title</a>"
           "</td></tr>\r\n";
}

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override { tmp_.Write("trace/.keep", ""); }
    void Visit(int count) {
        RecordVisitAt(tmp_.Path("trace"), "news.bbs.test", "board", "123", count, "Title",
                      "http://news.bbs.test/test/read.cgi/board/123", tmp_.Path("123.txt"), kTime);
    }
    std::string File(const std::string& name) { return tmp_.Read("trace/" + name); }
    TempFolder tmp_;
};

TEST(TraceCounters, Advance) {
    struct Case {
        TraceCounters in, want;
        bool restart;
    };
    const Case kCases[] = {
        {{1, 1, 1, 1, 1}, {1, 2, 1, 1, 1}, false},
        {{1, 9999, 1, 1, 1}, {1, 10000, 1, 1, 1}, false},
        // Visit 10001 starts page file 2, listed second in index file 1.
        {{1, 10000, 1, 1, 1}, {2, 1, 1, 2, 1}, false},
        {{7, 10000, 1, 10000, 1}, {8, 1, 2, 1, 1}, false},
        // A 0 as the visit number: a new page-file row, the same page file.
        {{3, 0, 1, 5, 1}, {3, 1, 1, 6, 1}, false},
        {{3, 0, 4, 10000, 1}, {3, 1, 5, 1, 1}, false},
        // A 0 as the index number: the file was damaged.
        {{5, 7, 0, 3, 4}, {6, 1, 2, 1, 4}, true},
        {{0, 0, 0, 0, 0}, {1, 1, 2, 1, 0}, true},
    };
    for (const Case& c : kCases) {
        TraceCounters t = c.in;
        EXPECT_EQ(AdvanceTraceCounters(&t), c.restart);
        EXPECT_EQ(t.a, c.want.a) << c.in.a << "," << c.in.b << "," << c.in.c << "," << c.in.d;
        EXPECT_EQ(t.b, c.want.b) << c.in.a << "," << c.in.b << "," << c.in.c << "," << c.in.d;
        EXPECT_EQ(t.c, c.want.c) << c.in.a << "," << c.in.b << "," << c.in.c << "," << c.in.d;
        EXPECT_EQ(t.d, c.want.d) << c.in.a << "," << c.in.b << "," << c.in.c << "," << c.in.d;
        EXPECT_EQ(t.e, c.want.e) << c.in.a << "," << c.in.b << "," << c.in.c << "," << c.in.d;
    }
}

TEST_F(TraceTest, ReadCounters) {
    TraceCounters c;
    EXPECT_FALSE(ReadTraceCounters(tmp_.Path("none.tmp"), &c));
    EXPECT_EQ(c.a + c.b + c.c + c.d, 4);
    EXPECT_EQ(c.e, 0);
    tmp_.Write("short.tmp", "4\r\n5\r\n");
    EXPECT_TRUE(ReadTraceCounters(tmp_.Path("short.tmp"), &c));
    EXPECT_EQ(c.a, 4);
    EXPECT_EQ(c.b, 5);
    EXPECT_EQ(c.c, 0);
    tmp_.Write("long.tmp", "1234567890123\n2\n3\n4\n5\n");
    EXPECT_TRUE(ReadTraceCounters(tmp_.Path("long.tmp"), &c));
    EXPECT_EQ(c.a, 123456789);
    EXPECT_EQ(c.e, 5);
    // A counters "file" that exists but does not open reads as zeros.
    mkdir(tmp_.Path("dir.tmp").c_str(), 0755);
    EXPECT_TRUE(ReadTraceCounters(tmp_.Path("dir.tmp"), &c));
    EXPECT_EQ(c.c, 0);
}

TEST_F(TraceTest, FirstAndSecondVisit) {
    Visit(12);
    EXPECT_EQ(File("tracelog_main.log"),
              "<tr><td>1 " + kTime + " " + IndexOneCall() + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog.log"),
              "<tr><td>01-0001 " + kTime + " " + PageCall("000000001") + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog_000000001.log"), PageRow(1, 12, ""));
    EXPECT_EQ(File("tracelog.tmp"), "1\r\n1\r\n1\r\n1\r\n1\r\n");

    Visit(15);
    EXPECT_EQ(File("tracelog_main.log"),
              "<tr><td>1 " + kTime + " " + IndexOneCall() + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog.log"),
              "<tr><td>01-0001 " + kTime + " " + PageCall("000000001") + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog_000000001.log"), PageRow(1, 12, "") + PageRow(2, 15, ""));
    EXPECT_EQ(File("tracelog.tmp"), "1\r\n2\r\n1\r\n1\r\n1\r\n");
}

TEST_F(TraceTest, VisitTenThousandAndOneStartsPageFileTwo) {
    Visit(1);
    tmp_.Write("trace/tracelog.tmp", "1\r\n10000\r\n1\r\n1\r\n1\r\n");
    Visit(9);
    EXPECT_EQ(File("tracelog_main.log"),
              "<tr><td>1 " + kTime + " " + IndexOneCall() + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog.log"), "<tr><td>01-0001 " + kTime + " " + PageCall("000000001") +
                                        "</td></tr>\r\n" + "<tr><td>01-0002 " + kTime + " " +
                                        PageCall("000000002") + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog_000000001.log"), PageRow(1, 1, ""));
    EXPECT_EQ(File("tracelog_000000002.log"), PageRow(1, 9, ""));
    EXPECT_EQ(File("tracelog.tmp"), "2\r\n1\r\n1\r\n2\r\n1\r\n");
}

TEST_F(TraceTest, NewIndexFileAndDamagedCounters) {
    tmp_.Write("trace/tracelog.tmp", "9\r\n10000\r\n1\r\n10000\r\n1\r\n");
    Visit(3);
    const std::string chd2 = kOpen +
                             "/wlog', '/tracelog/tracelog_chd0002.log', 'tracelog_chd0002.log', "
                             "'logko" +
                             kClose;
    EXPECT_EQ(File("tracelog_main.log"), "<tr><td>2 " + kTime + " " + chd2 + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog_chd0002.log"),
              "<tr><td>02-0001 " + kTime + " " + PageCall("000000010") + "</td></tr>\r\n");
    EXPECT_EQ(File("tracelog.tmp"), "10\r\n1\r\n2\r\n1\r\n2\r\n");

    TempFolder other;
    other.Write("trace/tracelog.tmp", "garbage\r\n");
    RecordVisitAt(other.Path("trace"), "news.bbs.test", "board", "123", 4, "Title",
                  "http://news.bbs.test/test/read.cgi/board/123", other.Path("none.txt"), kTime);
    EXPECT_EQ(other.Read("trace/tracelog_main.log"), "<tr><td>1 " + kTime + " " + IndexOneCall() +
                                                         "</td></tr>\r\n<tr><td>2 " + kTime + " " +
                                                         chd2 + "</td></tr>\r\n");
    EXPECT_EQ(other.Read("trace/tracelog_chd0002.log"),
              "<tr><td>02-0001 " + kTime + " " + PageCall("000000001") + "</td></tr>\r\n");
    EXPECT_EQ(other.Read("trace/tracelog_000000001.log"), PageRow(1, 4, ""));
    EXPECT_EQ(other.Read("trace/tracelog.tmp"), "1\r\n1\r\n2\r\n1\r\n2\r\n");
}

TEST_F(TraceTest, OwnPostsCell) {
    tmp_.Write("123.txt", "kelmor@[1] a\r\nkelmor@[2] b\r\nnot a post\r\nkelmor@[3] c");
    EXPECT_EQ(CountOwnPosts(tmp_.Path("123.txt")), 3);
    EXPECT_EQ(CountOwnPosts(tmp_.Path("missing.txt")), 0);
    Visit(20);
    const std::string txt = kOpen + "/wlog', '/news.bbs.test/board/123.txt', '3', 'txtlog" + kClose;
    EXPECT_EQ(File("tracelog_000000001.log"), PageRow(1, 20, txt));
    // A line over 1023 bytes is read in pieces; only pieces with the marker count.
    tmp_.Write("long.txt", "kelmor@[" + std::string(2000, 'x') + "\r\n");
    EXPECT_EQ(CountOwnPosts(tmp_.Path("long.txt")), 1);
}

TEST_F(TraceTest, PageFileThatDoesNotOpenKeepsTheCounters) {
    Visit(1);
    std::string before = File("tracelog.tmp");
    // Page file 1 is a folder now: the row cannot go in, so nothing is counted.
    tmp_.Write("trace/tracelog.tmp", "2\r\n5\r\n1\r\n2\r\n1\r\n");
    mkdir(tmp_.Path("trace/tracelog_000000002.log").c_str(), 0755);
    Visit(2);
    EXPECT_EQ(File("tracelog.tmp"), "2\r\n5\r\n1\r\n2\r\n1\r\n");
    EXPECT_EQ(before, "1\r\n1\r\n1\r\n1\r\n1\r\n");
}

TEST(TraceTime, Format) {
    std::string t = TraceTimeText(0);
    // "YYYY/MM/DD HH:MM (Day)" with an English weekday.
    ASSERT_EQ(t.size(), 22u) << t;
    EXPECT_EQ(t[4], '/');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
    EXPECT_EQ(t[16], ' ');
    EXPECT_EQ(t[17], '(');
    const std::string days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    EXPECT_NE(std::find(std::begin(days), std::end(days), t.substr(18, 3)), std::end(days)) << t;
}

}  // namespace
