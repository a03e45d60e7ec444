// Tests for archive/redirector_links.cpp.
#include "archive/redirector_links.h"

#include <gtest/gtest.h>

#include <string>

#include "base/config.h"

// The length n decides how much of the body is kept. A value from 0 up to the body size cuts
// there, and a larger one keeps everything. A negative one means unknown, and the body then ends
// before "</html>" if it has that tag.
TEST(ReplaceInBody, LengthRules) {
    struct Case {
        const char* what;
        std::string body;
        long long n;
        std::string want;
    };
    const std::string link = "<a href=\"http://jump.test/x.test/\">";
    // In the first case the 11 stands for "</html>" (7) plus "tail" (4), so n covers the whole
    // body before any link is shortened.
    const Case kCases[] = {
        {"two links, length given", "A" + link + link + "</html>tail",
         (long long)(1 + 2 * link.size() + 11),
         "A<a href=\"http://x.test/\"><a href=\"http://x.test/\"></html>tail"},
        {"no length: cut before </html>", "A" + link + "</html>tail", -1,
         "A<a href=\"http://x.test/\">"},
        {"no length, no </html>", "plain" + link, -1, "plain<a href=\"http://x.test/\">"},
        {"length shorter than the body", "abcdef", 3, "abc"},
        {"length beyond the body", "abc", 99, "abc"},
        {"negative length", "abc", -5, "abc"},
    };
    for (const Case& c : kCases) {
        Body b;
        b.data = c.body;
        // The search text starts with the quote, so only an address that opens an attribute value
        // is replaced, not one in running text.
        ReplaceInBody(&b, "\"http://jump.test/", "\"http://", c.n);
        EXPECT_EQ(b.data, c.want) << c.what;
        // The read count is no longer the body's (ThreadPageResult, then
        // RequestContext::newReadCount): a body holds its bytes only (owned
        // or shared), so the rewrite has no read count to lose.
        static_assert(sizeof(Body) ==
                      sizeof(std::string) + sizeof(std::shared_ptr<const std::string>));
    }
}

TEST(RewriteRedirectorLinks, FramingFollowsTheBody) {
    // The redirector host isn't an argument of RewriteRedirectorLinks. The default config supplies
    // it, so it must be installed before the first call.
    InstallConfig(Config{});
    const std::string link = "<a href=\"http://jump.bbs.test/x.test/\">x</a>";
    const std::string direct = "<a href=\"http://x.test/\">x</a>";
    const std::string page = "<html>" + link + link + "</html>\n";
    {
        HttpMessage r;
        AddHeader(&r.headers, "Content-Length", std::to_string(page.size()));
        r.body.data = page;
        RewriteRedirectorLinks(&r, 1);
        EXPECT_EQ(r.body.data, "<html>" + direct + direct + "</html>\n");
        // The header has to follow the shortened body, or the client would wait for bytes that
        // never come.
        EXPECT_EQ(GetContentLength(r.headers), (long long)r.body.data.size());
        // Each link loses "jump.bbs.test/", 13 + 1 bytes, so the two links together lose 28.
        EXPECT_EQ(page.size() - r.body.data.size(), 2 * (std::string("jump.bbs.test").size() + 1));
    }
    {
        HttpMessage r;
        r.body.data = page;
        RewriteRedirectorLinks(&r, 1);
        // Without a length or chunked header the end of the body counts as unknown, so it is cut
        // before "</html>", and no Content-Length is added.
        EXPECT_EQ(r.body.data, "<html>" + direct + direct);
        EXPECT_EQ(FindHeader(r.headers, "Content-Length"), -1);
    }
    {
        HttpMessage r;
        AddHeader(&r.headers, "Transfer-Encoding", "chunked");
        r.body.data = page;
        RewriteRedirectorLinks(&r, 1);
        EXPECT_EQ(r.body.data, "<html>" + direct + direct + "</html>\n");
        // The body is held here without chunk framing, so the header would misdescribe it. Unlike
        // in the case before, "</html>" is kept.
        EXPECT_EQ(HeaderValue(r.headers, "Transfer-Encoding"), nullptr);
    }
    {
        HttpMessage r;
        r.body.data = page;
        RewriteRedirectorLinks(&r, 0);
        // With 0 the body stays byte for byte, so the cut before "</html>" doesn't happen either.
        EXPECT_EQ(r.body.data, page);
    }
}

TEST(DirectRedirectorLinks, BothForms) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case kCases[] = {
        {"<a href=\"http://jump.test/x.test/p\">", "<a href=\"http://x.test/p\">"},
        {"<a href=\"http://jump.test/?http://x.test/p?q=1\">", "<a href=\"http://x.test/p?q=1\">"},
        {"<a href=\"http://jump.test/?https://x.test/\">", "<a href=\"https://x.test/\">"},
        // A query that is no address keeps the path form's rule.
        {"<a href=\"http://jump.test/?x=1\">", "<a href=\"http://?x=1\">"},
        {"\"http://jump.test/a\" \"http://jump.test/?http://b\"", "\"http://a\" \"http://b\""},
        // Text without the quote, another host, an empty text: unchanged.
        {"see http://jump.test/?http://x.test/", "see http://jump.test/?http://x.test/"},
        {"<a href=\"http://jumpx.test/?http://x\">", "<a href=\"http://jumpx.test/?http://x\">"},
        {"", ""},
    };
    for (const Case& c : kCases) {
        // Starts at -1 so that a call which leaves it unset fails, even where 0 is expected.
        long long removed = -1;
        EXPECT_EQ(DirectRedirectorLinks(c.in, "jump.test", &removed), c.want) << c.in;
        EXPECT_EQ(removed, (long long)(c.in.size() - c.want.size())) << c.in;
    }
    // An empty host turns the rewrite off, and the count may be left out.
    EXPECT_EQ(DirectRedirectorLinks("\"http://jump.test/x", ""), "\"http://jump.test/x");
}

TEST(RewriteRedirectorLinks, QueryFormKeepsTheLengthRight) {
    InstallConfig(Config{});
    const std::string page = "<html><a href=\"http://jump.bbs.test/?http://x.test/\">x</a></html>";
    HttpMessage r;
    AddHeader(&r.headers, "Content-Length", std::to_string(page.size()));
    r.body.data = page;
    RewriteRedirectorLinks(&r, 1);
    EXPECT_EQ(r.body.data, "<html><a href=\"http://x.test/\">x</a></html>");
    EXPECT_EQ(GetContentLength(r.headers), (long long)r.body.data.size());
}
