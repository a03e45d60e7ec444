// Parsers and header operations of the HTTP message records.
#include "base/http_message.h"

#include <gtest/gtest.h>

TEST(GetRSLine, SplitsWordsAndJoinsTheRest) {
    struct Case {
        std::string_view in;
        int want;
        std::string_view w1, w2, rest;
    };
    const Case kCases[] = {
        {"GET http://a.test/x HTTP/1.1", 1, "GET", "http://a.test/x", "HTTP/1.1"},
        {"HTTP/1.1 404 Not  Found", 1, "HTTP/1.1", "404", "Not Found"},
        {"HTTP/1.1 200", 1, "HTTP/1.1", "200", ""},
        {"GET \t /  HTTP/1.0\r", 1, "GET", "/", "HTTP/1.0"},
        {"GET", 0, "", "", ""},
        {"", 0, "", "", ""},
    };
    for (const Case& c : kCases) {
        StartLine s;
        s.word1 = "stale";
        EXPECT_EQ(GetRSLine(c.in, &s), c.want) << c.in;
        EXPECT_EQ(s.word1, c.w1) << c.in;
        EXPECT_EQ(s.word2, c.w2) << c.in;
        EXPECT_EQ(s.rest, c.rest) << c.in;
    }
}

TEST(AddHeaderLine, NameAndValueRules) {
    struct Case {
        std::string_view in;
        int want;
        std::string_view name, value;
    };
    const Case kCases[] = {
        {"Host: a.test:8080", 1, "Host", "a.test:8080"},
        {"X:   spaced  ", 1, "X", "spaced  "},
        {"Empty:", 1, "Empty", ""},
        {"Blank:   ", 1, "Blank", "   "},
        {"Name :v", 1, "Name ", "v"},
        {"no colon here", 0, "", ""},
        // A Shift_JIS lead byte takes the ':' after it as its trail byte.
        {"A\x81:B:c", 1, "A\x81:B", "c"},
        {"Sj: \x82\xa0", 1, "Sj", "\x82\xa0"},
    };
    for (const Case& c : kCases) {
        HeaderList list;
        EXPECT_EQ(AddHeaderLine(c.in, &list), c.want) << c.in;
        if (c.want == 1) {
            ASSERT_EQ(list.entries.size(), 1u);
            EXPECT_EQ(list.entries[0].name, c.name);
            EXPECT_EQ(list.entries[0].value, c.value);
        } else {
            EXPECT_TRUE(list.entries.empty());
        }
    }
}

TEST(SetHeader, MergeReplaceRemoveAndOrder) {
    HeaderList list;
    AddHeader(&list, "Host", "a.test");
    AddHeader(&list, "Via", "1.0 other");
    AddHeader(&list, "Accept-Encoding", "gzip");
    AddHeader(&list, "Accept", "*/*");
    SetHeader(&list, HeaderMode::Merge, "via", "HTTP/1.1 httpproxy");
    SetHeader(&list, HeaderMode::Remove, "Accept-Encoding", "");
    SetHeader(&list, HeaderMode::Replace, "X-New", "1");
    // Merging into a removed entry keeps it removed.
    SetHeader(&list, HeaderMode::Merge, "Accept-Encoding", "br");
    HttpMessage m;
    m.startLine = {"GET", "/", "HTTP/1.1"};
    m.headers = list;
    EXPECT_EQ(SerializeHead(m), "GET / HTTP/1.1\r\nHost:a.test\r\nVia:1.0 other,HTTP/1.1 "
                                "httpproxy\r\nAccept:*/*\r\nX-New:1\r\n\r\n");
    EXPECT_EQ(FindHeader(list, "content-length"), -1);
    AddHeader(&list, "Content-Length", " 42");
    EXPECT_EQ(GetContentLength(list), 42);
}

TEST(HeaderList, ManyEntriesKeepTheirContents) {
    // Names built by append: GCC 12 at -O2 warns falsely on "H" + std::string.
    auto name = [](const char* prefix, int i) {
        return std::string(prefix).append(std::to_string(i));
    };
    HeaderList list;
    for (int i = 0; i < 200; i++)
        AddHeader(&list, name("H", i), std::to_string(i * 7));
    for (int i : {0, 63, 64, 65, 199})
        EXPECT_EQ(list.entries[size_t(FindHeader(list, name("h", i)))].value,
                  std::to_string(i * 7));
}

TEST(SplitTokens, SeparatorsQuotesAndLeadBytes) {
    struct Case {
        std::string_view in;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"host=proxy.test", {"host", "proxy.test"}},
        {"host==\"a b\"\r\n", {"host", "a b"}},
        {"port='8080'", {"port", "8080"}},
        {"\"", {"\""}},
        {"a==", {"a"}},
        {std::string_view("x\0y", 3), {"x", "y"}},
        {"\x81=b=c", {"\x81=b", "c"}},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(SplitTokens(c.in, "=\r\n"), c.want) << c.in;
}

TEST(AppendBody, SumOfPieces) {
    Body b;
    std::string piece(1024, 'x');
    for (int i = 0; i < 37; i++)
        AppendBody(&b, piece);
    AppendBody(&b, std::string_view("\0z", 2));
    EXPECT_EQ(b.data.size(), 37u * 1024 + 2);
    EXPECT_EQ(b.data[37 * 1024], '\0');
}
