// The res renderer: the line parser, the three body passes and the res block,
// each as a table of cases whose expected HTML is put together from the
// renderer's literal pieces.
#include "archive/res_renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/config.h"

namespace {

const std::string kVideoOpen = "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
                               "onmouseover=\"b2rPopup.videoPopup.mouseOver(event)\" href=\"";
const std::string kImageOpen = "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
                               "onmouseover=\"b2rPopup.imagePopup.mouseOver(event)\" href=\"";
const std::string kResOpen = "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
                             "onmouseover=\"b2rPopup.resPopup.mouseOver(event)\" ";
const std::string kIdOpen = "<span onmouseout=\"b2rPopup.mouseOut(event)\" "
                            "onmouseover=\"b2rPopup.idPopup.mouseOver(event)\" class=\"resID\">";
const std::string kBlank = "\" target=\"_blank\">";
const std::string kOutLink = "\" class=\"outLink\">";
// 金 and あ in Shift_JIS.
const std::string kFri = "\x8b\xe0";
const std::string kA = "\x82\xa0";

std::string Plain(const std::string& u, const std::string& h = "") {
    return "<a href=\"" + h + u + kBlank + u + "</a>";
}
std::string Image(const std::string& u, const std::string& tail, const std::string& h = "") {
    return kImageOpen + h + u + tail + u + "</a>";
}
std::string Video(const std::string& u, const std::string& tail, const std::string& h = "") {
    return kVideoOpen + h + u + tail + u + "</a>";
}
std::string IdSpan(const std::string& id) {
    return kIdOpen + "<span class=\"id_" + id + "\">ID:</span></span>" + id;
}

TEST(ResRenderer, UrlTokenLength) {
    struct Case {
        std::string text;
        long start;
        long want;
    };
    const Case kCases[] = {
        {"http://a/b c", 0, 10}, {"http://a/b<br>", 0, 10},
        {"ab\"c", 0, 2},         {"ab[c", 0, 2},
        {"ab]c", 0, 2},          {"ab" + kA, 0, 2},
        {"ab\xe0\x40", 0, 2},    {"ab\xfc\x40", 0, 2},
        {"ab\xa0 ", 0, 3},       {"a b", 1, 0},
        {"abc", 0, -1},          {"abc", 3, -1},
        {"abc", 9, -1},          {"", 0, -1},
        {"x y", -1, -1},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(UrlTokenLength(c.text, c.start), c.want) << c.text << " from " << c.start;
}

TEST(ResRenderer, Links) {
    const std::string longPath(2047 - 14, 'p');  // "http://x.test/" + path = 2047 bytes
    struct Case {
        std::string in;
        int firefox;
        std::string want;
    };
    const Case kCases[] = {
        {"no link here", 0, "no link here"},
        {"ttp://example/a.jpg ", 0, Image("ttp://example/a.jpg", kBlank, "h") + " "},
        {"ttp://example/a.jpg ", 1, Image("ttp://example/a.jpg", kOutLink, "h") + " "},
        {"see http://x.test/a.Jpeg now", 0,
         "see " + Image("http://x.test/a.Jpeg", kBlank) + " now"},
        {"http://x.test/a.PNG ", 1, Image("http://x.test/a.PNG", kOutLink) + " "},
        {"http://x.test/a.gif ", 0, Image("http://x.test/a.gif", kBlank) + " "},
        {"http://x.test/a.bmp ", 0, Image("http://x.test/a.bmp", kBlank) + " "},
        {"http://x.test/a.jpe ", 0, Plain("http://x.test/a.jpe") + " "},
        {"http://x.test/a.jpe ", 1, Plain("http://x.test/a.jpe") + " "},
        {"sssp://img.example/i.gif ", 0, "<img src=\"http://img.example/i.gif\"> "},
        {"sssp://img.example/page ", 1, "<img src=\"http://img.example/page\"> "},
        {"http://x.test/p<br>next", 0, Plain("http://x.test/p") + "<br>next"},
        {"http://x.test/p" + kA + " ", 0, Plain("http://x.test/p") + kA + " "},
        {"[http://x.test/q]", 0, "[" + Plain("http://x.test/q") + "]"},
        {"ttp://x.test/q ", 0, Plain("ttp://x.test/q", "h") + " "},
        {"http://www.vid.test/watch?v=abc ", 0,
         Video("http://www.vid.test/watch?v=abc", kBlank) + " "},
        {"http://www.vid.test/watch?v=abc ", 1,
         Video("http://www.vid.test/watch?v=abc", kOutLink) + " "},
        {"ttp://www.vid.test/watch?v=1 ", 0,
         Video("ttp://www.vid.test/watch?v=1", kBlank, "h") + " "},
        // The suffix must lie within the first 23 bytes of the URL.
        {"http://aaaaaaaaaaaaaaaa.vid.test/ ", 0, Plain("http://aaaaaaaaaaaaaaaa.vid.test/") + " "},
        // A short URL is never a video link.
        {"http://vid.test/ ", 0, Plain("http://vid.test/") + " "},
        // Capitals are no URL start; a URL that runs to the end stays text.
        {"HTTP://x.test/ ", 0, "HTTP://x.test/ "},
        {"go http://x.test/p", 0, "go http://x.test/p"},
        {"http://a.test/x http://b.test/y", 0, Plain("http://a.test/x") + " http://b.test/y"},
        {"a http://a.test/1 b ttp://b.test/2 c", 0,
         "a " + Plain("http://a.test/1") + " b " + Plain("ttp://b.test/2", "h") + " c"},
        {"http://x.test/" + longPath + " ", 0, Plain("http://x.test/" + longPath) + " "},
        {"http://x.test/" + longPath + "p ", 0, "http://x.test/" + longPath + "p "},
        {"http://x.test/" + longPath + "p http://y.test/ ", 0,
         "http://x.test/" + longPath + "p " + Plain("http://y.test/") + " "},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RenderResLinks(c.in, c.firefox), c.want) << c.in.substr(0, 80);
}

// The https forms, asked for: linked like the http ones; not asked for, text
// as before; http forms the same bytes either way.
TEST(ResRenderer, HttpsLinks) {
    struct Case {
        std::string in;
        int firefox;
        std::string want;  // with httpsLinks
        std::string without;
    };
    const Case kCases[] = {
        {"https://x.test/p ", 0, Plain("https://x.test/p") + " ", "https://x.test/p "},
        {"ttps://x.test/p ", 0, Plain("ttps://x.test/p", "h") + " ", "ttps://x.test/p "},
        {"https://x.test/a.jpg ", 1, Image("https://x.test/a.jpg", kOutLink) + " ",
         "https://x.test/a.jpg "},
        {"ttps://x.test/a.PNG ", 0, Image("ttps://x.test/a.PNG", kBlank, "h") + " ",
         "ttps://x.test/a.PNG "},
        {"https://www.vid.test/watch?v=abc ", 0,
         Video("https://www.vid.test/watch?v=abc", kBlank) + " ",
         "https://www.vid.test/watch?v=abc "},
        {"ttps://www.vid.test/watch?v=1 ", 1,
         Video("ttps://www.vid.test/watch?v=1", kOutLink, "h") + " ",
         "ttps://www.vid.test/watch?v=1 "},
        // The same window after the scheme as for http.
        {"https://aaaaaaaaaaaaaaaa.vid.test/ ", 0,
         Plain("https://aaaaaaaaaaaaaaaa.vid.test/") + " ", "https://aaaaaaaaaaaaaaaa.vid.test/ "},
        {"a http://a.test/1 b https://b.test/2 c ttps://c.test/3 d", 0,
         "a " + Plain("http://a.test/1") + " b " + Plain("https://b.test/2") + " c " +
             Plain("ttps://c.test/3", "h") + " d",
         "a " + Plain("http://a.test/1") + " b https://b.test/2 c ttps://c.test/3 d"},
        {"go https://x.test/p", 0, "go https://x.test/p", "go https://x.test/p"},
        {"HTTPS://x.test/ ", 0, "HTTPS://x.test/ ", "HTTPS://x.test/ "},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(RenderResLinks(c.in, c.firefox, true), c.want) << c.in;
        EXPECT_EQ(RenderResLinks(c.in, c.firefox, false), c.without) << c.in;
        EXPECT_EQ(RenderResLinks(c.in, c.firefox), c.without) << c.in;
    }
}

TEST(ResRenderer, Ids) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case kCases[] = {
        {"plain", "plain"},
        {"ID:Ab3dE6gH0<br>", IdSpan("Ab3dE6gH0") + "<br>"},
        {"x ID:abc y ID:def <br>", "x " + IdSpan("abc") + " y " + IdSpan("def") + " <br>"},
        {"ID: y", IdSpan("") + " y"},
        // Ten or more ID characters stop the pass: the rest stays as it is.
        {"ID:Ab3dE6gH01<br>ID:abc ", "ID:Ab3dE6gH01<br>ID:abc "},
        {"ID:ok ID:Ab3dE6gH01 ID:x ", IdSpan("ok") + " ID:Ab3dE6gH01 ID:x "},
        // An ID that runs to the end of the text stays as it is.
        {"a ID:abc", "a ID:abc"},
        {"ID:abc" + kA, IdSpan("abc") + kA},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RenderResIds(c.in), c.want) << c.in;
}

TEST(ResRenderer, Anchors) {
    const std::string bbs12 =
        "<a href=\"../test/read.cgi/board/123/12\" target=\"_blank\">&gt;&gt;12</a>";
    const std::string in12 = kResOpen + "href=\"#res5\" class=\"resPointer\">&gt;&gt;12</a>";
    const std::string out12 = kResOpen + "href=\"12\" target=\"_blank\">&gt;&gt;12</a>";
    const std::string img = Image("http://x.test/a.jpg", kBlank);
    struct Case {
        std::string in;
        int linkOut;
        std::string want;
    };
    const Case kCases[] = {
        {"text", 0, "text"},
        {bbs12, 0, in12},
        {bbs12, 1, out12},
        {"a " + bbs12 + "<br>b", 0, "a " + in12 + "<br>b"},
        {bbs12 + bbs12, 1, out12 + out12},
        {"<a href=\"x\">&gt;&gt;1-5</a>", 1,
         kResOpen + "href=\"1-5\" target=\"_blank\">&gt;&gt;1-5</a>"},
        {"<a href=\"x\">&gt;&gt;123456789</a>", 1,
         kResOpen + "href=\"123456789\" target=\"_blank\">&gt;&gt;123456789</a>"},
        // Ten characters, no number, a "&gt;&gt;" past the anchor: unchanged.
        {"<a href=\"x\">&gt;&gt;1234567890</a>", 0, "<a href=\"x\">&gt;&gt;1234567890</a>"},
        {"<a href=\"x\">&gt;&gt;</a>", 0, "<a href=\"x\">&gt;&gt;</a>"},
        {"<a href=\"x\">link</a> &gt;&gt;5", 0, "<a href=\"x\">link</a> &gt;&gt;5"},
        {"<a href=\"x\">&gt;&gt;5", 0, "<a href=\"x\">&gt;&gt;5"},
        // Links of the first pass are passed over, and the next anchor is taken.
        {img + " " + bbs12, 0, img + " " + in12},
        {"<A ONMOUSEOUT=\"f\" href=\"y\">&gt;&gt;3</a>", 0,
         "<A ONMOUSEOUT=\"f\" href=\"y\">&gt;&gt;3</a>"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RenderResAnchors(c.in, 5, c.linkOut), c.want) << c.in;
}

// Anchors that the BBS left as text, as a real board stores them.
TEST(ResRenderer, PlainAnchors) {
    auto out = [](const std::string& n, const std::string& text) {
        return kResOpen + "href=\"" + n + kBlank + text + "</a>";
    };
    auto in = [](const std::string& text) {
        return kResOpen + "href=\"#res5\" class=\"resPointer\">" + text + "</a>";
    };
    const std::string wide = "\x81\x84\x81\x84";              // ＞＞ in Shift_JIS
    const std::string wideUtf8 = "\xef\xbc\x9e\xef\xbc\x9e";  // ＞＞ in UTF-8
    const std::string classic = kResOpen + "href=\"3\" target=\"_blank\">&gt;&gt;3</a>";
    struct Case {
        std::string in;
        int linkOut;
        int utf8;
        std::string want;
    };
    const Case kCases[] = {
        {"&gt;&gt;1<br>", 1, 0, out("1", "&gt;&gt;1") + "<br>"},
        {"&gt;&gt;1<br>", 0, 0, in("&gt;&gt;1") + "<br>"},
        {"re &gt;&gt;2-5 ok", 1, 0, "re " + out("2-5", "&gt;&gt;2-5") + " ok"},
        {"&gt;&gt;3,7", 1, 0, out("3,7", "&gt;&gt;3,7")},
        {"&gt;&gt;1-3,5,9-10 x", 1, 0, out("1-3,5,9-10", "&gt;&gt;1-3,5,9-10") + " x"},
        {"&gt;&gt;1000", 1, 0, out("1000", "&gt;&gt;1000")},
        {"a&gt;&gt;12b", 1, 0, "a" + out("12", "&gt;&gt;12") + "b"},
        {"&gt;&gt;&gt;4", 1, 0, "&gt;" + out("4", "&gt;&gt;4")},
        {wide + "8 " + wide + "9", 1, 0, out("8", wide + "8") + " " + out("9", wide + "9")},
        {wideUtf8 + "8", 1, 1, out("8", wideUtf8 + "8")},
        // A separator without a sound number after it stays text.
        {"&gt;&gt;3, and", 1, 0, out("3", "&gt;&gt;3") + ", and"},
        {"&gt;&gt;3-", 1, 0, out("3", "&gt;&gt;3") + "-"},
        {"&gt;&gt;1-23456", 1, 0, out("1", "&gt;&gt;1") + "-23456"},
        // Longer numbers, a single mark, no number, numbers in text: text.
        {"&gt;&gt;12345", 1, 0, "&gt;&gt;12345"},
        {"&gt;5 and &gt; 6", 1, 0, "&gt;5 and &gt; 6"},
        {"&gt;&gt; 5", 1, 0, "&gt;&gt; 5"},
        {"&gt;&gt;", 1, 0, "&gt;&gt;"},
        {"call 0120-1234, room 12", 1, 0, "call 0120-1234, room 12"},
        {"\x81\x84"
         "5",
         1, 0,
         "\x81\x84"
         "5"},
        // The UTF-8 pair means nothing in a Shift_JIS text, and the other way.
        {wideUtf8 + "8", 1, 0, wideUtf8 + "8"},
        {wide + "8", 1, 1, wide + "8"},
        // Bytes 0x81 0x84 that are the second half of one character and the
        // first of the next are no mark.
        {"\x83\x81\x84\x81\x84"
         "5",
         1, 0,
         "\x83\x81\x84\x81\x84"
         "5"},
        // Inside a tag or an anchor element the text is not touched.
        {"<img alt=\"&gt;&gt;1\"> &gt;&gt;2", 1, 0,
         "<img alt=\"&gt;&gt;1\"> " + out("2", "&gt;&gt;2")},
        {"<a href=\"x\">see &gt;&gt;1</a> &gt;&gt;2", 1, 0,
         "<a href=\"x\">see &gt;&gt;1</a> " + out("2", "&gt;&gt;2")},
        {"<A HREF=\"x\">&gt;&gt;1</A>&gt;&gt;2", 1, 0,
         "<A HREF=\"x\">&gt;&gt;1</A>" + out("2", "&gt;&gt;2")},
        {"<abbr>&gt;&gt;1</abbr>", 1, 0, "<abbr>" + out("1", "&gt;&gt;1") + "</abbr>"},
        {"<a href=\"x\">&gt;&gt;1", 1, 0, "<a href=\"x\">&gt;&gt;1"},
        {"x <b &gt;&gt;1", 1, 0, "x <b &gt;&gt;1"},
        {classic + " &gt;&gt;4", 1, 0, classic + " " + out("4", "&gt;&gt;4")},
        {"plain", 1, 0, "plain"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RenderPlainAnchors(c.in, 5, c.linkOut, c.utf8), c.want) << c.in;
}

TEST(ResRenderer, ParseLineLinksPlainAnchors) {
    // The classic form and the plain one give the same markup.
    const std::string text = "n<><>d ID:a<><a href=\"../test/read.cgi/b/1/2\">&gt;&gt;2</a> "
                             "&gt;&gt;2 tel 03-1234<>\n";
    ResRecord rec;
    ASSERT_GT(ParseResLine(text, &rec, 0, 7, 0, 1, 1, kRenderPlainAnchors), 0);
    const std::string link = kResOpen + "href=\"2\" target=\"_blank\">&gt;&gt;2</a>";
    EXPECT_EQ(rec.body.value_or(""), link + " " + link + " tel 03-1234");
    // Without the option the plain form stays text, as on the classic board.
    ASSERT_GT(ParseResLine(text, &rec, 0, 7, 0, 1, 1), 0);
    EXPECT_EQ(rec.body.value_or(""), link + " &gt;&gt;2 tel 03-1234");
}

TEST(ResRenderer, ParseLine) {
    struct Want {
        const char* name;  // nullptr: absent
        const char* mail;
        std::string date;
        const char* id;
        const char* beNumber;
        const char* beSuffix;
        const char* body;
        const char* title;
    };
    struct Case {
        std::string text;
        Want want;
    };
    const std::string beField = "2009/05/01(" + kFri + ") 12:34:56 ID:Ab3dE6gH BE:123456-2BP(1000)";
    const Case kCases[] = {
        {"nm<>sage<>" + beField + "<>hello <>\n",
         {"nm", "sage", "2009/05/01(" + kFri + ") 12:34:56 ", "Ab3dE6gH ", "123456", "2BP(1000)",
          "hello ", "\n"}},
        {"<b>N</b><><>2009/05/01 12:00 ID:x1<>first<>Title\n",
         {"<b>N</b>", "", "2009/05/01 12:00 ", "x1", nullptr, nullptr, "first", "Title\n"}},
        // Exactly three separators: the message becomes the title, no body.
        {"a<>b<>d ID:x<>tail\n", {"a", "b", "d ", "x", nullptr, nullptr, nullptr, "tail\n"}},
        // Fewer than three: no ID, so no res.
        {"a<>b\n", {"a", nullptr, "", nullptr, nullptr, nullptr, nullptr, "b\n"}},
        {"plain text\n",
         {nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, "plain text\n"}},
        // Boards without IDs: the whole field is the date, the ID is empty.
        {"a<><>2009/05/01 12:00<>m<>\n",
         {"a", "", "2009/05/01 12:00", "", nullptr, nullptr, "m", "\n"}},
        // A "BE" before "ID:" is part of the date; the one after the ID counts.
        {"a<><>BE:1-2 ID:abc BE:99-x<>m<>\n", {"a", "", "BE:1-2 ", "abc ", "99", "x", "m", "\n"}},
        {"a<><>BE:1-2 ID:abc<>m<>\n", {"a", "", "BE:1-2 ", "abc", nullptr, nullptr, "m", "\n"}},
        {"a<><>d ID:abc BE:123<>m<>\n", {"a", "", "d ", "abc ", nullptr, nullptr, "m", "\n"}},
        {"a<><>d ID:abc BE<>m<>\n", {"a", "", "d ", "abc ", nullptr, nullptr, "m", "\n"}},
        {"a<><>xID<>m<>\n", {"a", "", "x", "", nullptr, nullptr, "m", "\n"}},
        // A line ending right after the last separator has no title.
        {"a<>b<>ID:c<>m<>", {}},
    };
    for (const Case& c : kCases) {
        ResRecord rec;
        long lf = ParseResLine(c.text, &rec, 0, 1, 0, 1, 1);
        if (c.text.back() != '\n') {
            EXPECT_EQ(lf, -1) << c.text;
            continue;
        }
        ASSERT_EQ(lf, long(c.text.size()) - 1) << c.text;
        auto check = [&](const auto& got, const char* want, const char* what) {
            if (!want) {
                EXPECT_FALSE(got.has_value()) << what << " of " << c.text;
            } else {
                EXPECT_EQ(got.value_or("<absent>"), want) << what << " of " << c.text;
            }
        };
        check(rec.name, c.want.name, "name");
        check(rec.mail, c.want.mail, "mail");
        if (c.want.id) {
            EXPECT_EQ(rec.date.value_or("<absent>"), c.want.date) << c.text;
        }
        check(rec.id, c.want.id, "id");
        check(rec.beNumber, c.want.beNumber, "beNumber");
        check(rec.beSuffix, c.want.beSuffix, "beSuffix");
        check(rec.body, c.want.body, "body");
        check(rec.title, c.want.title, "title");
        EXPECT_EQ(rec.line.value_or(""), c.text);
        ReleaseResRecord(&rec);
        EXPECT_FALSE(rec.line || rec.name || rec.id || rec.body);
    }
}

TEST(ResRenderer, ParseLineWalksAndSkips) {
    const std::string text = "a<><>ID:1<>one<>T\nb<><>ID:2<>two<>\nc<><>ID:3<>three<>\nrest";
    ResRecord rec;
    long first = ParseResLine(text, &rec, 0, 1, 0, 1, 3);
    ASSERT_GT(first, 0);
    EXPECT_EQ(rec.body.value_or(""), "one");
    // Res 2 lies before the range start: skipped, the record is not touched.
    rec.name = "kept";
    long second = ParseResLine(text, &rec, first + 1, 2, 0, 1, 3);
    EXPECT_EQ(text[size_t(second)], '\n');
    EXPECT_EQ(rec.name.value_or(""), "kept");
    EXPECT_EQ(rec.body.value_or(""), "one");
    long third = ParseResLine(text, &rec, second + 1, 3, 0, 1, 3);
    EXPECT_EQ(rec.body.value_or(""), "three");
    EXPECT_EQ(rec.name.value_or(""), "c");
    // The last line has no line end, and a start past the text has nothing.
    EXPECT_EQ(ParseResLine(text, &rec, third + 1, 4, 0, 1, 3), -1);
    EXPECT_EQ(ParseResLine(text, &rec, long(text.size()), 4, 0, 1, 3), -1);
    EXPECT_EQ(ParseResLine(text, &rec, long(text.size()) + 10, 4, 0, 1, 3), -1);
    EXPECT_EQ(ParseResLine("\nx", &rec, 0, 1, 0, 1, 1), 0);
}

TEST(ResRenderer, ParseLineRendersTheBody) {
    const std::string text =
        "n<><>d ID:a<>http://x.test/a.jpg ID:q1 <a href=\"../t/1\">&gt;&gt;1</a><>\n";
    ResRecord rec;
    ASSERT_GT(ParseResLine(text, &rec, 0, 7, 1, 0, 1), 0);
    const std::string want = Image("http://x.test/a.jpg", kOutLink) + " " + IdSpan("q1") + " " +
                             kResOpen + "href=\"#res7\" class=\"resPointer\">&gt;&gt;1</a>";
    EXPECT_EQ(rec.body.value_or(""), want);
}

// One record for a whole dat, as the thread page uses it: each res's message
// goes through the passes in the record's own buffers, a pass with nothing to
// do passes its text on as it is, and a short message after a long one keeps
// nothing of it.
TEST(ResRenderer, ParseLineBodiesInOneRecord) {
    const std::string anchor = "<a href=\"../t/1\">&gt;&gt;1</a>";
    const std::string toRes7 = kResOpen + "href=\"#res7\" class=\"resPointer\">&gt;&gt;1</a>";
    struct Case {
        std::string message;
        int options;
        std::string want;
    };
    const Case kCases[] = {
        {"a long message with nothing to render in it at all", 0,
         "a long message with nothing to render in it at all"},
        {"x", 0, "x"},
        {"http://x.test/a.jpg ID:q1 " + anchor, 0,
         Image("http://x.test/a.jpg", kOutLink) + " " + IdSpan("q1") + " " + toRes7},
        {"ID:q2 ", 0, IdSpan("q2") + " "},
        {"ttp://x.test/p ", 0, Plain("ttp://x.test/p", "h") + " "},
        {anchor + " &gt;&gt;3", kRenderPlainAnchors,
         toRes7 + " " + kResOpen + "href=\"#res7\" class=\"resPointer\">&gt;&gt;3</a>"},
        {"http://x.test/q &gt;&gt;4", kRenderPlainAnchors,
         Plain("http://x.test/q") + " " + kResOpen +
             "href=\"#res7\" class=\"resPointer\">&gt;&gt;4</a>"},
        {"&gt;&gt;5", 0, "&gt;&gt;5"},
        {"", 0, ""},
        {"y", kRenderPlainAnchors, "y"},
    };
    std::string dat;
    for (const Case& c : kCases)
        dat += "n<><>d ID:a<>" + c.message + "<>\n";
    ResRecord rec;
    long start = 0;
    for (const Case& c : kCases) {
        long lf = ParseResLine(dat, &rec, start, 7, 1, 0, 1, c.options);
        ASSERT_GT(lf, start) << c.message;
        EXPECT_EQ(rec.body.value_or("<absent>"), c.want) << c.message;
        EXPECT_EQ(rec.line.value_or(""), "n<><>d ID:a<>" + c.message + "<>\n");
        start = lf + 1;
    }
}

// The one-pass scan of a line (32 bytes at a time) and the byte searches
// find the same fields and render the same message, wherever the LF, the
// separators and the marks the passes look for ("://", "ID:", "<a") fall
// against the scan's blocks, and near the end of the dat.
TEST(ResRenderer, LineScanAgreesWithByteSearches) {
    std::mt19937 random(2024);
    const char* pieces[] = {"<",
                            ">",
                            "://",
                            ":/",
                            "ID:",
                            "ID",
                            "<a",
                            "<a href=\"x\">",
                            "</a>",
                            "&gt;&gt;12",
                            "http://x.test/a.jpg ",
                            "ttp://y.test/ ",
                            " ",
                            "\x82\xa0",
                            "abcdefghij"};
    std::string dat;
    auto some = [&](int most) {
        std::string text;
        for (int k = int(random() % unsigned(most + 1)); k > 0; k--)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        return text;
    };
    for (int line = 0; line < 600; line++) {
        // Most lines are res (four separators or more), with fields of any length.
        const int fields = line % 5 == 0 ? int(random() % 4) : 4 + int(random() % 2);
        for (int f = 0; f < fields; f++)
            dat += some(f == 3 ? 30 : 3) + "<>";
        dat += some(3) + "\n";
    }
    // Each mark alone at every offset of a message, the message ending at
    // every offset after it.
    for (const char* mark : {"http://x.test/a ", "ID:ab ", "<a href=\"../1\">&gt;&gt;1</a>"})
        for (size_t before = 0; before < 70; before += 3)
            for (size_t after : {0, 1, 2, 5, 31, 32, 33})
                dat += "n<><>d ID:q<>" + std::string(before, 'x') + mark + std::string(after, 'y') +
                       "<>\n";
    dat += "n<><>d ID:x<>http://end.test/ ID:e <a>&gt;&gt;1</a><>\n";
    for (int options : {0, kRenderPlainAnchors}) {
        ResRecord byScan, bySearch;
        long start = 0;
        for (int res = 1;; res++) {
            UseResLineScan(true);
            const long a =
                ParseResLine(dat, &byScan, start, res, res % 2, res % 3 == 0, 1, options);
            UseResLineScan(false);
            const long b =
                ParseResLine(dat, &bySearch, start, res, res % 2, res % 3 == 0, 1, options);
            UseResLineScan(true);
            ASSERT_EQ(a, b) << "res " << res;
            if (a <= 0)
                break;
            const std::string where =
                "res " + std::to_string(res) + ": " + std::string(bySearch.line.value_or(""));
            EXPECT_EQ(byScan.line, bySearch.line) << where;
            EXPECT_EQ(byScan.name, bySearch.name) << where;
            EXPECT_EQ(byScan.mail, bySearch.mail) << where;
            EXPECT_EQ(byScan.date, bySearch.date) << where;
            EXPECT_EQ(byScan.id, bySearch.id) << where;
            EXPECT_EQ(byScan.body, bySearch.body) << where;
            EXPECT_EQ(byScan.title, bySearch.title) << where;
            // A line the scan saw without "://" has none.
            if (!byScan.lineScheme) {
                EXPECT_EQ(bySearch.line.value_or("").find("://"), std::string_view::npos) << where;
            }
            start = a + 1;
        }
    }
}

TEST(ResRenderer, Block) {
    ResRecord rec;
    rec.name = "<b>N</b>";
    rec.mail = "sage";
    rec.date = "2009/05/01 12:34:56 ";
    rec.id = "Ab3dE6gH ";
    rec.beNumber = "123456";
    rec.beSuffix = "2BP(1000)";
    rec.body = "hello<br>";
    const std::string head =
        "<dl id=\"res7\" class=\"resContainer resNew\"><dt class=\"resHeader\"><span "
        "class=\"resNumber\">7</span>&nbsp;<span "
        "class=\"resName\"><b><b>N</b></b></span>&nbsp;[<span "
        "class=\"resMail\">sage</span>]&nbsp;Date:<span class=\"resDate\">2009/05/01 12:34:56 "
        "</span>&nbsp;" +
        IdSpan("Ab3dE6gH ") + " &nbsp;Be:<span class=\"resBeID\">";
    const std::string tail = "</span></dt><dd class=\"resBody\">hello<br></dd></dl>";
    const std::string be = "<a href=\"http://" + gConfig.profileSite +
                           "/test/p.php?i=123456&amp;u=d:/wlog/127.0.0.1/h/b/1234567890/7\">"
                           "123456</a>2BP(1000)";
    EXPECT_EQ(RenderResBlock(rec, 7, "/wlog/127.0.0.1/h/b/1234567890"), head + be + tail);

    rec.beNumber.reset();
    rec.beSuffix.reset();
    EXPECT_EQ(RenderResBlock(rec, 7, "/stem"), head + tail);

    // Absent fields are empty text.
    ResRecord empty;
    const std::string bare =
        "<dl id=\"res1\" class=\"resContainer resNew\"><dt class=\"resHeader\"><span "
        "class=\"resNumber\">1</span>&nbsp;<span class=\"resName\"><b></b></span>&nbsp;[<span "
        "class=\"resMail\"></span>]&nbsp;Date:<span class=\"resDate\"></span>&nbsp;" +
        IdSpan("") +
        " &nbsp;Be:<span class=\"resBeID\"></span></dt><dd class=\"resBody\"></dd></dl>";
    EXPECT_EQ(RenderResBlock(empty, 1, "/s"), bare);
}

}  // namespace
