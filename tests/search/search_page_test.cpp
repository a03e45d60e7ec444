// The search page as bytes: what a target asks for, the form, the hits with
// their links into the stored threads, paging, and everything escaped.
#include "search/search_page.h"

#include <gtest/gtest.h>

#include "base/html_escape.h"

namespace {

// A target belongs to the search page only if its path is exactly /search; a longer name or
// another folder before it is refused.
TEST(SearchPage, ParsesTargets) {
    struct Case {
        std::string_view target;
        bool mine;
        std::string_view words, board, id, name, from;
        int page;
    };
    // Values are percent-decoded, with "+" as a blank, then cleaned: blanks around the name go,
    // the byte FF becomes U+FFFD and the trailing line feed disappears. The page is held between 1
    // and 1000, so 0 gives 1 and 99999 gives 1000. A key without "=" counts as empty, and a
    // fragment ends the query.
    const Case kCases[] = {
        {"/search", true, "", "", "", "", "", 1},
        {"/search?q=a+b&board=news&page=3", true, "a b", "news", "", "", "", 3},
        {"/search?q=%E6%9D%B1%E4%BA%AC&id=Ab3&name=%20Taro%20&from=2009-05-01", true,
         "\xe6\x9d\xb1\xe4\xba\xac", "", "Ab3", "Taro", "2009-05-01", 1},
        {"/search?q=%3Cb%3E%FF%0A&page=0", true, "<b>\xef\xbf\xbd", "", "", "", "", 1},
        {"/search?page=99999&q", true, "", "", "", "", "", 1000},
        {"/search?q=x#frag", true, "x", "", "", "", "", 1},
        {"/searchx", false, "", "", "", "", "", 1},
        {"/skin/search", false, "", "", "", "", "", 1},
    };
    for (const Case& c : kCases) {
        SearchQuery q;
        ASSERT_EQ(ParseSearchTarget(c.target, &q), c.mine) << c.target;
        // For a refused target only the return value counts; what q holds then is not part of the
        // contract.
        if (!c.mine)
            continue;
        EXPECT_EQ(q.words, c.words) << c.target;
        EXPECT_EQ(q.board, c.board) << c.target;
        EXPECT_EQ(q.id, c.id) << c.target;
        EXPECT_EQ(q.name, c.name) << c.target;
        EXPECT_EQ(q.from, c.from) << c.target;
        EXPECT_EQ(q.page, c.page) << c.target;
    }
}

// Terms are matched against the raw text and each piece is escaped afterwards. That is why "<b>"
// can be marked as a whole, while the tags around it stay real markup.
TEST(SearchPage, HighlightsAndEscapes) {
    struct Case {
        std::string_view text;
        std::vector<std::string> terms;
        std::string_view want;
    };
    // Case is ignored when matching, but the text keeps its own: "world" marks "World".
    const Case kCases[] = {
        {"Hello World", {"world"}, "Hello <mark>World</mark>"},
        {"a<b>&\"'", {"<b>"}, "a<mark>&lt;b&gt;</mark>&amp;&quot;&#39;"},
        {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xb8",
         {"\xe4\xba\xac"},
         "\xe6\x9d\xb1<mark>\xe4\xba\xac</mark>\xe3\x81\xb8"},
        {"none", {}, "none"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(HighlightTerms(c.text, c.terms), c.want) << c.text;
    std::string text = std::string(100, 'x') + "needle" + std::string(200, 'y');
    std::string s = SnippetHtml(text, {"needle"});
    EXPECT_EQ(s.substr(0, 3), "\xe2\x80\xa6");
    // This check and the next fix the lead at exactly 40 characters before the match: 40 x must be
    // there, 41 must not.
    EXPECT_NE(s.find(std::string(40, 'x') + "<mark>needle</mark>"), std::string::npos);
    EXPECT_EQ(s.find(std::string(41, 'x')), std::string::npos);
    // The ellipsis is three bytes in UTF-8, at this end as at the start, and shows that text was
    // cut off on both sides.
    EXPECT_EQ(s.substr(s.size() - 3), "\xe2\x80\xa6");
    // A short text is kept whole, without ellipses, and its line break becomes a blank.
    EXPECT_EQ(SnippetHtml("line one\nline two", {"two"}), "line one line <mark>two</mark>");
}

TEST(SearchPage, FormHitsLinksAndPaging) {
    SearchQuery q;
    // Words and board hold characters that would break out of an element or an attribute, so each
    // place that repeats them must escape them.
    q.words = "<script>x";
    q.board = "news\"";
    q.page = 2;
    // A null result means that no search was made: the form alone, with no list.
    std::string form = BuildSearchPage(q, nullptr);
    EXPECT_NE(form.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(form.find("name=\"q\" size=\"40\" value=\"&lt;script&gt;x\">"), std::string::npos);
    EXPECT_NE(form.find("value=\"news&quot;\""), std::string::npos);
    EXPECT_EQ(form.find("<script"), std::string::npos);
    EXPECT_EQ(form.find("<ol class=\"searchHits\""), std::string::npos);

    SearchResults r;
    // Makes the page offer a link to the one after it.
    r.more = true;
    SearchHit h;
    h.client = "127.0.0.1";
    h.host = "news.bbs.test";
    h.board = "board";
    h.key = "1234567890";
    h.title = "Title <i>";
    h.number = 7;
    h.name = "<b>n</b>";
    h.id = "Ab3";
    h.date = "2009/05/01 12:00:00";
    h.text = "say <script>x now";
    r.hits.push_back(h);
    std::string page = BuildSearchPage(q, &r);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Numbering goes on across pages: page 2 at 50 hits a page starts at 51.
    EXPECT_NE(page.find("<ol class=\"searchHits\" start=\"51\">"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/wlog/127.0.0.1/news.bbs.test/board/1234567890.dat#res7\">"
                        "Title &lt;i&gt;</a>"),
              std::string::npos);
    EXPECT_NE(page.find("say <mark>&lt;script&gt;x</mark> now"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;n&lt;/b&gt;"), std::string::npos);
    // The link back to page 1 carries no page parameter. Values are percent-encoded for the URL
    // first, then the "&" between them is escaped for the attribute.
    EXPECT_NE(page.find("href=\"/search?q=%3Cscript%3Ex&amp;board=news%22\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/search?q=%3Cscript%3Ex&amp;board=news%22&amp;page=3\""),
              std::string::npos);

    // With a status other than 0 the list is left out altogether, not shown empty.
    r.status = 1;
    r.hits.clear();
    EXPECT_EQ(BuildSearchPage(q, &r).find("<ol class=\"searchHits\""), std::string::npos);
    const std::string answer = SearchAnswer("abc", "127.0.0.1");
    // The length counts the body's bytes, 3 for "abc", and the headers shared by own pages come
    // last before the blank line.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/html; "
                      "charset=UTF-8\r\n" +
                          OwnPageHeaders("127.0.0.1") + "\r\nabc");
}

}  // namespace
