// The styled thread list: the page that RewriteThreadList builds, in both
// views, gets the style sheet, a viewport and header cells, and a closed
// header row; pages of another shape stay as they are.
#include <gtest/gtest.h>

#include <string>

#include "threadlist/board_context.h"
#include "threadlist/styled_list.h"
#include "threadlist/thread_list_page.h"

namespace {

std::string Built(const std::string& path, const std::string& board) {
    BoardContext context;
    StartLine request{"GET", path, "HTTP/1.1"};
    HeaderList headers;
    Body body;
    body.data = board;
    RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                      "news.bbs.test");
    return body.data;
}

int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST(StyledList, BothViewsGetStyleSheetViewportAndHeaderCells) {
    const std::string withTitle =
        "<html><head><title>Board</title></head>\n"
        "<a href=\"1/l50\">1: t (2)</a>\n<a href=\"2/l50\">2: u (3)</a>\n";
    const std::string noTitle = "<html>\n<a href=\"1/l50\">1: t (2)</a>\n";
    struct Case {
        const char* what;
        std::string path, board;
        int headerCells;
    };
    const Case kCases[] = {
        {"listing view", "/board/subback.html", withTitle, 1},
        {"listing view with sort links", "/board/subback.html?cham=0du0000", withTitle, 6},
        {"sorted view", "/board/subback.html?sort=0du0000", withTitle, 6},
        {"sorted view without a title", "/board/subback.html?sort=3uu0uuu", noTitle, 6},
    };
    for (const Case& c : kCases) {
        std::string page = Built(c.path, c.board);
        const std::string plain = page;
        ASSERT_EQ(StyleThreadListPage(&page, "192.168.1.20"), 0) << c.what;
        EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"ja\"><head>", 0), 0u) << c.what;
        EXPECT_EQ(Count(page, "</head>"), 1) << c.what;
        EXPECT_LT(page.find("<meta name=\"viewport\""), page.find("</head>")) << c.what;
        EXPECT_NE(page.find("<link rel=\"stylesheet\" type=\"text/css\" "
                            "href=\"http://192.168.1.20:1121/skin/style.css\"></head>"
                            "<body class=\"kelmorList\">"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(page.find("font-size:10pt"), std::string::npos) << c.what;
        EXPECT_EQ(Count(page, "<th scope=\"col\">"), c.headerCells) << c.what;
        EXPECT_EQ(Count(page, "</th>"), c.headerCells) << c.what;
        EXPECT_NE(page.find("</th></tr>\n"), std::string::npos) << c.what;
        // The rows and links are the design's.
        size_t rows = plain.find("<base href=");
        ASSERT_NE(rows, std::string::npos);
        EXPECT_NE(page.find(plain.substr(rows)), std::string::npos) << c.what;
        if (c.board.find("<title>") != std::string::npos) {
            EXPECT_NE(page.find("<title>Board</title>"), std::string::npos) << c.what;
        }
    }
}

TEST(StyledList, OtherPagesAndTheReplyLength) {
    for (const char* other : {"", "<html>\n<a href=\"1/l50\">x</a>", "<html><head><body>"}) {
        std::string page = other;
        EXPECT_EQ(StyleThreadListPage(&page, "127.0.0.1"), -1) << other;
        EXPECT_EQ(page, other);
    }
    HeaderList headers;
    AddHeader(&headers, "Content-Type", "text/html");
    AddHeader(&headers, "Content-Length", "1");
    Body body;
    body.data = Built("/board/subback.html", "<html>\n<a href=\"1/l50\">1: t (2)</a>\n");
    StyleThreadListReply(&headers, &body, "127.0.0.1");
    EXPECT_EQ(headers.entries[1].value, std::to_string(body.data.size()));
    EXPECT_EQ(body.data.rfind("<!DOCTYPE html>", 0), 0u);
}

}  // namespace
