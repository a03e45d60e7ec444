// HTML escaping and the BBS markup allowlist.
#include "base/html_escape.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view in;
    std::string_view want;
};

TEST(HtmlEscape, EscapeHtml) {
    const Case kCases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b \"q\" 'r'", "a&amp;b &quot;q&quot; &#39;r&#39;"},
        {"&gt;", "&amp;gt;"},
        // Shift_JIS "表" (0x95 0x5C) and "ソ" (0x83 0x5C): the trail byte stays.
        {"\x95\x5c\x83\x5c", "\x95\x5c\x83\x5c"},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(EscapeHtml(c.in), c.want) << c.in;
}

TEST(HtmlEscape, AppendEscapedHtmlText) {
    const Case kCases[] = {
        {"client two's \"post\"", "client two's \"post\""},
        {"<script>a & b</script>", "&lt;script&gt;a &amp; b&lt;/script&gt;"},
    };
    for (const Case& c : kCases) {
        std::string out = "x";
        AppendEscapedHtmlText(&out, c.in);
        EXPECT_EQ(out, "x" + std::string(c.want)) << c.in;
    }
}

TEST(HtmlEscape, EscapeHtmlKeepEntities) {
    const Case kCases[] = {
        {"title &gt; &amp; &#62; &#x3e;", "title &gt; &amp; &#62; &#x3e;"},
        {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
        {"a & b &gt &#; &#x; &;", "a &amp; b &amp;gt &amp;#; &amp;#x; &amp;;"},
        {"\"onload='x'", "&quot;onload=&#39;x&#39;"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(EscapeHtmlKeepEntities(c.in), c.want) << c.in;
}

TEST(HtmlEscape, IsSafeHref) {
    struct HrefCase {
        std::string_view href;
        bool want;
    };
    const HrefCase kCases[] = {
        {"http://news.bbs.test/", true},
        {"HTTPS://example.test/a?b=1&amp;c=2", true},
        {"../test/read.cgi/board/123/1", true},
        {"/wlog/x.dat", true},
        {"?x=1", true},
        {"#r1", true},
        {"", true},
        {"page.html", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {" javascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"javascript&#58;alert(1)", false},
        {"&#106;avascript:alert(1)", false},
        {"data:text/html,<script>", false},
        {"vbscript:x", false},
        {"ftp://x.test/", false},
    };
    for (const HrefCase& c : kCases)
        EXPECT_EQ(IsSafeHref(c.href), c.want) << c.href;
}

TEST(HtmlEscape, SanitizeBbsMarkup) {
    const Case kCases[] = {
        // What a dat body really holds stays byte for byte.
        {" text <br> more <br> &gt;&gt;1 ", " text <br> more <br> &gt;&gt;1 "},
        {"<a href=\"../test/read.cgi/news/123/1\" target=\"_blank\">&gt;&gt;1</a>",
         "<a href=\"../test/read.cgi/news/123/1\" target=\"_blank\">&gt;&gt;1</a>"},
        {"<b>bold</b><i>it</i><hr><BR>", "<b>bold</b><i>it</i><hr><BR>"},
        {"<font color=\"#FF0000\">red</font>", "<font color=\"#FF0000\">red</font>"},
        {"<font color=red>x</font>", "<font color=\"red\">x</font>"},
        {"<a href='http://a.test/?x=1&amp;y=2'>a</a>",
         "<a href=\"http&#58;//a.test/?x=1&amp;y=2\">a</a>"},
        {"<br/>", "<br>"},
        // Everything else is inert.
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"<b onclick=\"alert(1)\">x</b>", "<b>x</b>"},
        {"<a href=\"javascript:alert(1)\" onmouseover=\"x()\">y</a>", "<a>y</a>"},
        {"<a href=\"java&#115;cript:alert(1)\">y</a>", "<a>y</a>"},
        {"<a href=\"http://a.test/\"onclick=\"x\">y</a>",
         "&lt;a href=\"http://a.test/\"onclick=\"x\"&gt;y</a>"},
        {"<a href=\"x\" href=\"javascript:y\">z</a>", "<a href=\"x\">z</a>"},
        {"<font color=\"red;background:url(x)\">x</font>", "<font>x</font>"},
        {"<font face=\"x\" style=\"x\">x</font>", "<font>x</font>"},
        {"<a href=\"x\">", "<a href=\"x\">"},
        {"<a href=\"a\"b\">", "&lt;a href=\"a\"b\"&gt;"},
        {"<a href=\"unterminated>", "&lt;a href=\"unterminated&gt;"},
        {"<br", "&lt;br"},
        {"</br>", "&lt;/br&gt;"},
        {"</b x>", "&lt;/b x&gt;"},
        {"<!-- c -->", "&lt;!-- c --&gt;"},
        {"<svg/onload=alert(1)>", "&lt;svg/onload=alert(1)&gt;"},
        {"<br\x0bonload=x>", "&lt;br\x0bonload=x&gt;"},
        {"a & b &amp; &#169; &#xA9; &bogus", "a &amp; b &amp; &#169; &#xA9; &amp;bogus"},
        {"<a href=\"x\" title=\"<script>\">t</a>", "<a href=\"x\">t</a>"},
        {"<a href=\"?a=<b>\">t</a>", "<a href=\"?a=&lt;b&gt;\">t</a>"},
        // Shift_JIS: a two-byte character is never split; a lead byte before an
        // ASCII "<" does not hide the tag (a browser reads the "<" on its own).
        {"\x95\x5c<br>\x83\x5c", "\x95\x5c<br>\x83\x5c"},
        {"\x81<script>", "\x81&lt;script&gt;"},
        {"\x81", "\x81"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(SanitizeBbsMarkup(c.in), c.want) << c.in;
}

TEST(HtmlEscape, OwnPageHeaders) {
    EXPECT_EQ(OwnPageHeaders("10.0.0.5"),
              "Content-Security-Policy: script-src 'self' http://10.0.0.5:1121 'unsafe-hashes' "
              "'sha256-LirAujv9nssgOvBSp+Klqi8jvDkrK9kSOMtWoLucXc4=' "
              "'sha256-e3/lzf1i2o0mFemVHv95/3yHhgJz2xh9Cws+ZnubEa4=' "
              "'sha256-7P56AFKWyA8Hsg2sQN/uTVNKpmy4Yz1jmlaHol346A4=' "
              "'sha256-+LSnfrLRUUJ0ca18DPtiu0d0QHk6PsVirUUMW37QafI=' "
              "'sha256-+Gw4llRh8N07HVjFfC6HV6uzjM62msnHM/3AjHkV2Ug='; object-src 'none'; "
              "base-uri 'none'\r\nX-Content-Type-Options: nosniff\r\n");
}

}  // namespace
