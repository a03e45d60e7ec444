// The log browser's styled pages: header cells per trace table, the rows
// newest first as in the plain view, the link to the newest visits, and
// escaped names.
#include <gtest/gtest.h>

#include <string>

#include "local/styled_pages.h"
#include "tests/support/temp_folder.h"

namespace {

int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST(StyledPages, LogTables) {
    const std::string rows = "<tr><td>A</td></tr>\n<tr><td>B</td></tr>\n<tr><td>C</td></tr>\n";
    struct Case {
        const char* target;
        int headerCells;
        bool latest;
    };
    const Case kCases[] = {
        {"/wlog/127.0.0.1/tracelog/tracelog_000000001.log", 6, false},
        {"/wlog/127.0.0.1/tracelog/tracelog_main.log", 1, true},
        {"/wlog/127.0.0.1/tracelog/tracelog.log", 1, false},
        {"/wlog/127.0.0.1/tracelog/tracelog_chd0002.log", 1, false},
        {"/wlog/127.0.0.1/other.log", 0, false},
    };
    for (const Case& c : kCases) {
        std::string page =
            BuildStyledLogTablePage(c.target, "127.0.0.1", &rows, "tracelog_000000003.log");
        EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"ja\"><head>", 0), 0u) << c.target;
        EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos) << c.target;
        EXPECT_NE(page.find("/skin/style.css\">"), std::string::npos) << c.target;
        EXPECT_NE(page.find("/skin/kelmorserver.js\"></script>"), std::string::npos) << c.target;
        EXPECT_EQ(page.find("width=2000px"), std::string::npos) << c.target;
        EXPECT_EQ(Count(page, "<th scope=\"col\">"), c.headerCells) << c.target;
        EXPECT_NE(page.find("<tr><td>C</td></tr>\n<tr><td>B</td></tr>\n<tr><td>A</td></tr>\n"),
                  std::string::npos)
            << c.target;
        EXPECT_EQ(page.find("<a href=\"tracelog_000000003.log\">") != std::string::npos, c.latest)
            << c.target;
    }
    std::string missing = BuildStyledLogTablePage("/wlog/x/<b>.log", "127.0.0.1", nullptr, "");
    EXPECT_EQ(missing.find("<b>"), std::string::npos);
    EXPECT_NE(missing.find("&lt;b&gt;.log"), std::string::npos);
    EXPECT_EQ(missing.find("kelmorserver.js"), std::string::npos);
    std::string text = "line <b>\n";
    std::string view = BuildStyledTextViewPage("/wlog/x/1.txt", "127.0.0.1", &text);
    EXPECT_NE(view.find("<pre>\r\nline &lt;b&gt;\n\r\n</pre></body></html>"), std::string::npos);
    // Trace rows carry no inline script: their calls become marks.
    const std::string call = "<tr><td>1 <script language=\"javascript\">javascript:kelmorsrvip("
                             "'/wlog', '/tracelog/tracelog.log', 'tracelog.log', 'logko');"
                             "</script></td></tr>\n";
    std::string inert =
        BuildStyledLogTablePage("/wlog/x/tracelog_main.log", "127.0.0.1", &call, "");
    EXPECT_EQ(inert.find("<script language"), std::string::npos);
    EXPECT_NE(inert.find("kelmorsrvip"), std::string::npos);
}

TEST(StyledPages, LatestTracePageFile) {
    TempFolder dir;
    const std::string main = dir.Path("tracelog/tracelog_main.log");
    EXPECT_EQ(LatestTracePageFile(main), "");
    dir.Write("tracelog/tracelog.tmp", "2\r\n5\r\n1\r\n2\r\n1\r\n");
    EXPECT_EQ(LatestTracePageFile(main), "");  // page file 2 is not there
    dir.Write("tracelog/tracelog_000000002.log", "");
    EXPECT_EQ(LatestTracePageFile(main), "tracelog_000000002.log");
    dir.Write("tracelog/tracelog.tmp", "x\n");
    EXPECT_EQ(LatestTracePageFile(main), "");
}

}  // namespace
