// The log browser's paths and pages, built from memory texts.
#include "local/log_browser.h"

#include <gtest/gtest.h>

#include "local/sjis_text.h"

namespace {

TEST(LogBrowserFilePath, Table) {
    struct Case {
        std::string_view target, logPath, family, client;
        int want;
        std::string_view path;
    };
    const Case kCases[] = {
        {"/wlog/127.0.0.1/tracelog/tracelog_main.log", "log", "127.0.0.1", "127.0.0.1", kLogPathOk,
         "log/127.0.0.1/tracelog/tracelog_main.log"},
        // Outside family mode every client shares the one folder.
        {"/wlog/shared/a.txt", "log", "shared", "shared", kLogPathOk, "log/shared/a.txt"},
        {"/wlog/other/a.txt", "log", "shared", "shared", kLogPathOk, "log/other/a.txt"},
        {"/wlog/127.0.0.1/x%41.log", "log", "127.0.0.1", "127.0.0.1", kLogPathOk,
         "log/127.0.0.1/x%41.log"},
        // "127.0.0.1" begins with "1" too: outside family mode the loopback
        // client's own folder is the only one.
        {"/wlog/x.log", "log", "127.0.0.1", "127.0.0.1", kLogPathMissing, ""},
        // One folder per client: only the client's own.
        {"/wlog/10.0.0.2/tracelog/tracelog.log", "log", "1", "10.0.0.2", kLogPathOk,
         "log/10.0.0.2/tracelog/tracelog.log"},
        {"/wlog/10.0.0.3/tracelog/tracelog.log", "log", "1", "10.0.0.2", kLogPathMissing, ""},
        {"/wlog/10.0.0.22/tracelog/tracelog.log", "log", "1", "10.0.0.2", kLogPathMissing, ""},
        {"/wlog/10.0.0.2.log", "log", "1", "10.0.0.2", kLogPathMissing, ""},
        {"/wlog/top.log", "log", "1yes", "10.0.0.2", kLogPathMissing, ""},
        {"/wlog/10.0.0.2/a.txt", "log", "1", "", kLogPathMissing, ""},
        // No log folder: nothing, rather than a path from the root.
        {"/wlog/etc/passwd.txt", "", "127.0.0.1", "127.0.0.1", kLogPathMissing, ""},
        {"/wlog/../skin/kelmor.txt", "log", "127.0.0.1", "127.0.0.1", kLogPathRefused, ""},
        {"/wlog/10.0.0.2/../10.0.0.3/a.txt", "log", "1", "10.0.0.2", kLogPathRefused, ""},
        {"/wlog/a\\..\\b.log", "log", "127.0.0.1", "127.0.0.1", kLogPathRefused, ""},
    };
    for (const Case& c : kCases) {
        std::string path = "stale";
        EXPECT_EQ(LogBrowserFilePath(c.target, c.logPath, c.family, c.client, &path), c.want)
            << c.target;
        EXPECT_EQ(path, c.path) << c.target;
    }
}

const std::string kLogHead =
    "<html><head><title>tracelog_000000001.log</title>\r\n"
    "<STYLE TYPE=\"text/css\">td {font-size:10pt}</STYLE>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head>\r\n"
    "<script type=\"text/javascript\" src=\"http://192.168.5.4:1121/skin/kelmorserver.js\">"
    "</script>\r\n<table width=2000px>";

TEST(BuildLogTablePage, NewestRowFirst) {
    std::string longRow = "<tr><td>" + std::string(5000, 'L') + "</td></tr>\n";
    struct Case {
        std::string text, rows;
    };
    const Case kCases[] = {
        {"A\nB\nC\n", "C\nB\nA\n"},
        {"", ""},
        {"A\n" + longRow + "C\n", "C\n" + longRow + "A\n"},
        // A row still being written comes first as far as it goes.
        {"A\nB\n<tr><td>par", "<tr><td>parB\nA\n"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(BuildLogTablePage("/wlog/127.0.0.1/tracelog/tracelog_000000001.log",
                                    "192.168.5.4", &c.text),
                  kLogHead + c.rows + "\r\n</table></html>");
    }
}

TEST(BuildLogTablePage, MissingFile) {
    std::string want =
        "<html lang=\"ja\"><head><meta http-equiv=\"Content-Type\" content=\"text/html;"
        " charset=shift_jis\"></head><pre>\r\n" +
        std::string(kLocLogNotFound) + "\r\n</pre></html>";
    EXPECT_EQ(BuildLogTablePage("/wlog/x.log", "127.0.0.1", nullptr), want);
}

// The post log is what the user typed: on the proxy's own address it is shown
// as text, its markup escaped (it once went into the page as it stood).
TEST(BuildTextViewPage, EscapedOrMissing) {
    std::string head =
        "<html lang=\"ja\"><head><meta http-equiv=\"Content-Type\" content=\"text/html;"
        " charset=shift_jis\"></head><pre>\r\n";
    std::string text = "kelmor@[1] <b>bold</b> & <script>\nsecond";
    EXPECT_EQ(BuildTextViewPage(&text),
              head + "kelmor@[1] &lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;\nsecond" +
                  "\r\n</pre></html>");
    std::string plain =
        "kelmor@[2026/12/01 AM 10:00:00 (Tuesday)][FROM=name][mail=sage][MESSAGE=hi]";
    EXPECT_EQ(BuildTextViewPage(&plain), head + plain + "\r\n</pre></html>");
    EXPECT_EQ(BuildTextViewPage(nullptr),
              head + std::string(kLocTxtNotFound) + "\r\n</pre></html>");
}

TEST(InertTraceCalls, OurCallsBecomeMarks) {
    const std::string open = "<script language=\"javascript\">javascript:kelmorsrvip('";
    const std::string close = "');</script>";
    struct Case {
        std::string in;
        std::string want;
    };
    const Case kCases[] = {
        {"<tr><td>1 T " + open + "/wlog', '/tracelog/tracelog.log', 'tracelog.log', 'logko" +
             close + "</td></tr>\n",
         "<tr><td>1 T <span class=\"kelmorsrvip\" data-base=\"/wlog\" "
         "data-path=\"/tracelog/tracelog.log\" data-text=\"tracelog.log\" "
         "data-kind=\"logko\"></span></td></tr>\n"},
        {"<td>" + open + "/wlog', '/news.bbs.test/b/1.dat', '12', 'datlog" + close + "</td><td>" +
             open + "/wlog', '/news.bbs.test/b/1.txt', '3', 'txtlog" + close + "</td>",
         "<td><span class=\"kelmorsrvip\" data-base=\"/wlog\" data-path=\"/news.bbs.test/b/1.dat\" "
         "data-text=\"12\" data-kind=\"datlog\"></span></td><td><span class=\"kelmorsrvip\" "
         "data-base=\"/wlog\" data-path=\"/news.bbs.test/b/1.txt\" data-text=\"3\" "
         "data-kind=\"txtlog\"></span></td>"},
        // Anything else stays as it is: the page's policy keeps it from running.
        {"<tr><td>" + open + "a', 'b\"><script>x</script>', 'c', 'd" + close + "</td></tr>\n",
         "<tr><td>" + open + "a', 'b\"><script>x</script>', 'c', 'd" + close + "</td></tr>\n"},
        {open + "a', 'b', 'c" + close, open + "a', 'b', 'c" + close},
        {open + "a', 'b', 'c', 'd', 'e" + close, open + "a', 'b', 'c', 'd', 'e" + close},
        {open + "a', 'b', 'c', 'd", open + "a', 'b', 'c', 'd"},
        {"<script>kelmorsrvip('a','b','c','d');</script>",
         "<script>kelmorsrvip('a','b','c','d');</script>"},
        {"<tr><td>plain</td></tr>\n", "<tr><td>plain</td></tr>\n"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(InertTraceCalls(c.in), c.want) << c.in;
}

}  // namespace
