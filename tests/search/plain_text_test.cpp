// What the search index keeps of a res: Shift_JIS to UTF-8, markup removed,
// entities decoded, dates as sort keys, and res numbered as the stored-thread
// page numbers them.
#include "search/plain_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ShiftJisToUtf8, DecodesAndSurvivesBrokenBytes) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case kCases[] = {
        {"plain ascii", "plain ascii"},
        {"\x82\xa0\x82\xa2", "\xe3\x81\x82\xe3\x81\x84"},                      // あい
        {"\x83\x65\x83\x58\x83\x67", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"},  // テスト
        {"\xb1\xb2", "\xef\xbd\xb1\xef\xbd\xb2"},  // ｱｲ (half-width)
        {"\x87\x40", "\xe2\x91\xa0"},              // ① (CP932 only)
        // A byte that is no character: U+FFFD, and the rest still decodes.
        {"\x82\xa0\xff\x82\xa2", "\xe3\x81\x82\xef\xbf\xbd\xe3\x81\x84"},
        {"a\x80"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        // A lead byte cut off at the end.
        {"\x82\xa0\x82", "\xe3\x81\x82\xef\xbf\xbd"},
        {"", ""},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ShiftJisToUtf8(c.in), c.want) << c.in;
}

TEST(HtmlToPlainText, RemovesMarkupAndDecodesEntities) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case kCases[] = {
        {" hello <br> world ", "hello\nworld"},
        {"<a href=\"../test/read.cgi/b/1/1\" target=\"_blank\">&gt;&gt;1</a> yes", ">>1 yes"},
        {"<b>bold</b> name", "bold name"},
        {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a & b <c> \"d\" 'e'"},
        {"&#12354;&#x3044;", "\xe3\x81\x82\xe3\x81\x84"},
        {"&hearts;&nbsp;x", "\xe2\x99\xa5\xc2\xa0x"},
        {"&unknown; &amp", "&unknown; &amp"},
        {"&#0; &#xD800;", "\xef\xbf\xbd \xef\xbf\xbd"},
        {"1 < 2 and 3<4", "1 < 2 and 3<4"},
        {"<BR>up<br/>down<br />", "up\ndown"},
        {"cut <a href=\"x", "cut"},
        {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(HtmlToPlainText(c.in), c.want) << c.in;
}

TEST(DateSortKey, ReadsBbsDates) {
    struct Case {
        std::string_view in;
        long long want;
    };
    const Case kCases[] = {
        {"2009/05/01(\x8b\xe0) 12:34:56.78 ", 20090501123456},
        {"2026/12/01 10:00:00.00", 20261201100000},
        {"09/05/01 01:02", 20090501010200},
        {"99/12/31(Fri) 23:59:59", 19991231235959},
        {"2009/05/01", 20090501000000},
        {"\x82\xa0\x82\xa0", 0},
        {"", 0},
        {"2009/13/01 00:00:00", 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(DateSortKey(c.in), c.want) << c.in;
}

TEST(ScanStoredThread, NumbersResAsTheStoredPageDoes) {
    // Res 1 (Shift_JIS title and body), a line that is no res, res 2 with
    // markup and a Be field, res 3 with three separators only, and a last
    // line without its line end.
    const std::string text =
        "<b>Taro</b><>sage<>2009/05/01(\x8b\xe0) 12:34:56 ID:Ab3dE6gH BE:123-2BP<> \x83\x65\x83\x58"
        "\x83\x67 &amp; <br> two <>\x83\x5e\x83\x43\x83\x67\x83\x8b\n"
        "not a res line\n"
        "Hanako<><>2009/05/02 00:00:00 ID:xyz<><a href=\"x\">&gt;&gt;1</a> ok<>\n"
        "Jiro<><>2009/05/03 00:00:00 ID:q<>only three\n"
        "Cut<><>2009/05/04 ID:z<>no line end<>";
    ThreadScan scan;
    ScanStoredThread(text, 0, 1, &scan);
    ASSERT_EQ(scan.res.size(), 3u);
    EXPECT_EQ(scan.title, "\xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab");  // タイトル
    EXPECT_EQ(scan.res[0].number, 1);
    EXPECT_EQ(scan.res[0].name, "Taro");
    EXPECT_EQ(scan.res[0].id, "Ab3dE6gH");
    EXPECT_EQ(scan.res[0].date, "2009/05/01(\xe9\x87\x91) 12:34:56");  // 金
    EXPECT_EQ(scan.res[0].text, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 &\ntwo");
    EXPECT_EQ(scan.res[0].posted, 20090501123456);
    EXPECT_EQ(scan.res[1].number, 2);
    EXPECT_EQ(scan.res[1].text, ">>1 ok");
    EXPECT_EQ(scan.res[2].number, 3);
    EXPECT_EQ(scan.res[2].text, "");
    EXPECT_EQ(scan.lastNumber, 3);
    // The cut last line is not read: the next update starts at it.
    EXPECT_EQ(scan.endOffset, text.rfind("Cut<>"));

    ThreadScan more;
    ScanStoredThread(text + "\n", scan.endOffset, scan.lastNumber + 1, &more);
    ASSERT_EQ(more.res.size(), 1u);
    EXPECT_EQ(more.res[0].number, 4);
    EXPECT_EQ(more.res[0].text, "no line end");
    EXPECT_EQ(more.title, "");
}

TEST(ScanStoredThread, TakesAUtf8ThreadAsItStands) {
    // テスト in UTF-8, and a byte that is no UTF-8.
    const std::string text = "n<><>2009/05/01 ID:a<>\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 \xff<>T\n";
    ThreadScan scan;
    ScanStoredThread(text, 0, 1, &scan, true);
    ASSERT_EQ(scan.res.size(), 1u);
    EXPECT_EQ(scan.res[0].text, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 \xef\xbf\xbd");
    EXPECT_EQ(ValidUtf8("a\xc0\xaf\xed\xa0\x80z"),
              "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(ScanStoredThread, StopsAtAThousandAndAtAnEmptyFirstLine) {
    std::string text;
    for (int i = 1; i <= 1005; i++)
        text += "n<><>2009/05/01 ID:a<>res " + std::to_string(i) + "<>\n";
    ThreadScan scan;
    ScanStoredThread(text, 0, 1, &scan);
    EXPECT_EQ(scan.res.size(), 1000u);
    EXPECT_EQ(scan.lastNumber, 1000);

    ScanStoredThread("\n" + text, 0, 1, &scan);
    EXPECT_TRUE(scan.res.empty());
}

}  // namespace
