// Sort states, the sort of the table's entries, and the reply headers of a
// rewritten thread list.
#include "threadlist/thread_list_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/temp_folder.h"

namespace {

struct StateCase {
    std::string_view in;
    std::string_view want;
};

const StateCase kStateCases[] = {
    {"0du0000", "0du0000"}, {"3uu0uuu", "3uu0uuu"}, {"5d0ddud", "5d0ddud"}, {"ort=9xx", "0u00000"},
    {"9xxxxxx", "0u00000"}, {"6dx0u1d", "0d00u0d"}, {"/000000", "0000000"}, {"3", "3u00000"},
    {"", "0u00000"},        {"4U D uu", "4u000uu"},
};

TEST(CorrectSortState, CharacterByCharacter) {
    for (const StateCase& c : kStateCases) {
        EXPECT_EQ(CorrectSortState(c.in), c.want) << c.in;
    }
}

ThreadListEntry Entry(int number, int hasNew, std::string_view resCount, int readCount,
                      std::string_view postCount) {
    ThreadListEntry e;
    e.number = number;
    e.hasNew = hasNew;
    e.resCount = resCount;
    e.readCount = readCount;
    e.postCount = postCount;
    return e;
}

// Page order of the test board; no two entries share a key in columns 0, 3,
// 4 and 5, "9" against "12" shows that counts compare as numbers, and the
// empty post count sorts as 0.
std::vector<ThreadListEntry> PageOrder() {
    return {Entry(3, 0, "9", 0, ""), Entry(1, 1, "120", 100, "2"), Entry(4, 0, "12", 12, "1"),
            Entry(2, 1, "1000", 5, "11")};
}

struct SortCase {
    int column;
    std::string_view state;
    std::vector<int> wantNumbers;  // entries by position number after the sort
};

const std::vector<SortCase> kSortCases = {
    {0, "0u00000", {4, 3, 2, 1}}, {0, "0d00000", {1, 2, 3, 4}}, {0, "0000000", {3, 1, 4, 2}},
    {3, "3000u00", {2, 1, 4, 3}}, {3, "3000d00", {3, 4, 1, 2}}, {4, "40000u0", {1, 4, 2, 3}},
    {4, "40000d0", {3, 2, 4, 1}}, {5, "500000u", {2, 1, 4, 3}}, {5, "500000d", {3, 4, 1, 2}},
    {2, "2uuuuuu", {3, 1, 4, 2}}, {2, "2dddddd", {3, 1, 4, 2}}, {3, "3uuu0uu", {3, 1, 4, 2}},
};

TEST(SortThreadList, EachColumnAndDirection) {
    for (const SortCase& c : kSortCases) {
        BoardContext context;
        context.threadEntries = PageOrder();
        SortThreadList(&context, c.column, c.state);
        std::vector<int> got;
        for (const ThreadListEntry& e : context.threadEntries)
            got.push_back(e.number);
        EXPECT_EQ(got, c.wantNumbers) << c.state;
    }
}

TEST(SortThreadList, NewPostsMarkGroupsTheMarkedThreads) {
    // Only two key values: the order within a group is left open, so only the
    // grouping is checked.
    for (std::string_view state : {"01u0000", "01d0000"}) {
        BoardContext context;
        context.threadEntries = PageOrder();
        SortThreadList(&context, 1, state);
        std::vector<int> marks;
        for (const ThreadListEntry& e : context.threadEntries)
            marks.push_back(e.hasNew);
        std::vector<int> want =
            state[2] == 'u' ? std::vector<int>{1, 1, 0, 0} : std::vector<int>{0, 0, 1, 1};
        EXPECT_EQ(marks, want) << state;
    }
}

HeaderList Headers(std::vector<std::pair<std::string, std::string>> list) {
    HeaderList h;
    for (auto& [name, value] : list)
        AddHeader(&h, name, value);
    return h;
}

// The live headers as "name:value" lines, in order.
std::vector<std::string> Live(const HeaderList& h) {
    std::vector<std::string> out;
    for (const HeaderEntry& e : h.entries)
        if (e.live)
            out.push_back(e.name + ":" + e.value);
    return out;
}

struct HeaderCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> wantNames;  // live headers after, "LEN" for the new length
};

const std::vector<HeaderCase> kHeaderCases = {
    {"length and type",
     {{"Date", "x"}, {"Content-Type", "text/html; charset=Shift_JIS"}, {"Content-Length", "99"}},
     {"Date:x", "Cache-Control:no-cache", "Content-Length:LEN", "Content-Type:text/html"}},
    {"lower-case names",
     {{"content-length", "99"}, {"content-type", "text/plain"}, {"Server", "s"}},
     {"Server:s", "Cache-Control:no-cache", "Content-Length:LEN", "Content-Type:text/html"}},
    {"a doubled length",
     {{"Content-Length", "99"}, {"CONTENT-LENGTH", "98"}},
     {"Cache-Control:no-cache", "Content-Length:LEN"}},
    {"no length",
     {{"Content-Type", "text/html"}, {"Connection", "close"}},
     {"Connection:close", "Cache-Control:no-cache", "Content-Type:text/html"}},
    {"neither", {{"Connection", "close"}}, {"Connection:close", "Cache-Control:no-cache"}},
};

TEST(RewriteThreadList, ReplacesLengthAndTypeWhateverTheirCase) {
    for (const HeaderCase& c : kHeaderCases) {
        BoardContext context;
        StartLine request{"GET", "/board/subback.html", "HTTP/1.1"};
        HeaderList headers = Headers(c.in);
        Body body;
        body.data = "<html>\n<a href=\"1/l50\">1: t (2)</a>\n";
        RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1",
                          "127.0.0.1", "news.bbs.test");
        ASSERT_NE(body.data.find("<a href=\"1/\" target=board>1: t  (2)</a>  "), std::string::npos)
            << c.what;
        // A rewritten list carries no read count: the body holds its bytes
        // only, owned or shared (the thread page's count rides in
        // RequestContext::newReadCount).
        static_assert(sizeof(Body) ==
                      sizeof(std::string) + sizeof(std::shared_ptr<const std::string>));
        std::vector<std::string> want;
        for (const std::string& w : c.wantNames)
            want.push_back(w == "Content-Length:LEN"
                               ? "Content-Length:" + std::to_string(body.data.size())
                               : w);
        EXPECT_EQ(Live(headers), want) << c.what;
    }
}

TEST(RewriteThreadList, HttpsListLinksItselfOverHttps) {
    for (bool https : {false, true}) {
        BoardContext context;
        StartLine request{"GET", "/board/subback.html?sort=0du0000", "HTTP/1.1"};
        HeaderList headers = Headers({{"Content-Length", "1"}});
        Body body;
        body.data = "<html>\n<a href=\"1/l50\">1: t (2)</a>\n";
        RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1",
                          "127.0.0.1", "news.bbs.test", https);
        const std::string own = https ? "https://news.bbs.test/board/subback.html?"
                                      : "http://news.bbs.test/board/subback.html?";
        const std::string other = https ? "http://news.bbs.test/" : "https://news.bbs.test/";
        EXPECT_NE(body.data.find(own), std::string::npos) << https;
        EXPECT_EQ(body.data.find(other), std::string::npos) << https;
    }
}

struct UntouchedCase {
    const char* what;
    std::string path;
};

TEST(RewriteThreadList, LeavesOtherRepliesAlone) {
    const UntouchedCase cases[] = {
        {"another page", "/board/index.html"},
        {"no board name", "/subback.html"},
        {"path over 2048 bytes", "/board/subback.html?sort=0du0000" + std::string(2030, 'x')},
    };
    for (const UntouchedCase& c : cases) {
        BoardContext context;
        context.threadEntries.push_back(ThreadListEntry{});
        StartLine request{"GET", c.path, "HTTP/1.1"};
        HeaderList headers = Headers({{"Content-Length", "36"}});
        Body body;
        body.data = "<html>\n<a href=\"1/l50\">1: t (2)</a>\n";
        RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1",
                          "127.0.0.1", "news.bbs.test");
        EXPECT_EQ(body.data, "<html>\n<a href=\"1/l50\">1: t (2)</a>\n") << c.what;
        EXPECT_EQ(Live(headers), std::vector<std::string>{"Content-Length:36"}) << c.what;
        EXPECT_TRUE(context.threadEntries.empty()) << c.what;
    }
}

// A board that serves UTF-8: the list is a UTF-8 page, its own texts UTF-8,
// the board's titles (an emoji among them) as they came.
TEST(RewriteThreadList, Utf8BoardGivesAUtf8List) {
    const std::string smile = "\xf0\x9f\x98\x80";                                    // 😀
    const std::string titleU8 = "\xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab";  // タイトル
    const std::string page =
        "<html>\n<title>B</title>\n<a href=\"1/l50\">1: \xe3\x81\x82 " + smile + "(2)</a>\n";
    struct Case {
        const char* what;
        const char* type;
        std::string body;
        bool utf8;
    };
    const Case kCases[] = {
        {"UTF-8 bytes", "text/html", page, true},
        {"charset in the reply", "text/html; charset=utf-8", "<html>\n<a href=\"1/\">1: t(2)</a>\n",
         true},
        {"Shift_JIS", "text/html", "<html>\n<a href=\"1/\">1: \x82\xa0(2)</a>\n", false},
    };
    for (const Case& c : kCases) {
        for (const char* query : {"", "?sort=0du0000"}) {
            BoardContext context;
            StartLine request{"GET", std::string("/board/subback.html") + query, "HTTP/1.1"};
            HeaderList headers = Headers({{"Content-Type", c.type}, {"Content-Length", "1"}});
            Body body;
            body.data = c.body;
            RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1",
                              "127.0.0.1", "news.bbs.test");
            EXPECT_EQ(body.data.find("charset=UTF-8\">") != std::string::npos, c.utf8) << c.what;
            EXPECT_EQ(body.data.find("charset=Shift_JIS\">") != std::string::npos, !c.utf8)
                << c.what;
            EXPECT_EQ(body.data.find(titleU8) != std::string::npos, c.utf8) << c.what;
            EXPECT_EQ(*HeaderValue(headers, "Content-Type"),
                      c.utf8 ? "text/html; charset=UTF-8" : "text/html")
                << c.what;
            if (c.body == page) {
                EXPECT_NE(body.data.find("\xe3\x81\x82 " + smile), std::string::npos) << query;
            }
        }
    }
}

// One sorted list of the board in `folder`: its bytes and live headers.
struct ListReply {
    std::string bytes;
    std::vector<std::string> headers;
    bool shared = false;  // the bytes were the kept page itself
};

ListReply SortedList(const std::string& folder, const std::string& page, const char* type,
                     bool share) {
    BoardContext context;
    context.boardFolder = folder;
    StartLine request{"GET", "/board/subback.html?sort=4uu0uuu", "HTTP/1.1"};
    HeaderList headers = Headers({{"Content-Type", type}, {"Content-Length", "1"}});
    Body body;
    body.data = page;
    RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                      "news.bbs.test", false, share);
    ListReply r{std::string(BodyBytes(body)), Live(headers), body.shared != nullptr};
    if (r.shared && !body.data.empty())
        r.bytes = "shared and owned at once";
    return r;
}

// The kept page, shared or copied, is the page built the first time: bytes,
// length and type, in Shift_JIS and in UTF-8.
TEST(RewriteThreadList, KeptPageSharedIsThePageBuilt) {
    const std::string sjis = "<html>\n<a href=\"1/l50\">1: \x82\xa0(2)</a>\n"
                             "<a href=\"2/l50\">2: t(3)</a>\n";
    const std::string utf8 = "<html>\n<a href=\"1/l50\">1: \xe3\x81\x82(2)</a>\n";
    struct Case {
        const char* what;
        std::string page;
        const char* type;
    };
    const Case kCases[] = {{"Shift_JIS", sjis, "text/html"},
                           {"UTF-8 bytes", utf8, "text/html"},
                           {"UTF-8 by the header", sjis, "text/html; charset=UTF-8"}};
    for (const Case& c : kCases) {
        TempFolder folder;
        folder.Write("1.red", "4\r\n");
        folder.Write("2.red", "9\r\n");
        const ListReply built = SortedList(folder.Dir(), c.page, c.type, false);
        ASSERT_NE(built.bytes.find(">4</td>"), std::string::npos) << c.what;
        for (bool share : {true, false, true}) {
            const ListReply again = SortedList(folder.Dir(), c.page, c.type, share);
            EXPECT_EQ(again.shared, share) << c.what;
            EXPECT_EQ(again.bytes, built.bytes) << c.what << share;
            EXPECT_EQ(again.headers, built.headers) << c.what << share;
        }
        // Another board page is another list.
        const ListReply other =
            SortedList(folder.Dir(), c.page + "<a href=\"3/\">3: u(1)</a>\n", c.type, true);
        EXPECT_NE(other.bytes, built.bytes) << c.what;
    }
}

// Lists asked for from many threads while the history changes under them:
// each answer is whole, the page of the history before or after a change.
TEST(RewriteThreadList, SharedPagesStayWholeWhileReplaced) {
    TempFolder folder;
    const std::string page =
        "<html>\n<a href=\"1/l50\">1: t(2)</a>\n<a href=\"2/l50\">2: u(3)</a>\n";
    const char* type = "text/html";
    folder.Write("1.red", "4\r\n");
    const std::string four = SortedList(folder.Dir(), page, type, true).bytes;
    folder.Write("1.red.tmp", "7\r\n");
    std::filesystem::rename(folder.Path("1.red.tmp"), folder.Path("1.red"));
    const std::string seven = SortedList(folder.Dir(), page, type, true).bytes;
    ASSERT_NE(four, seven);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; i++) {
                ListReply r = SortedList(folder.Dir(), page, type, true);
                if (r.bytes != four && r.bytes != seven)
                    wrong++;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; !stop; i++) {
            folder.Write("1.red.tmp", i % 2 == 0 ? "4\r\n" : "7\r\n");
            std::filesystem::rename(folder.Path("1.red.tmp"), folder.Path("1.red"));
            std::this_thread::yield();
        }
    });
    for (std::thread& t : readers)
        t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
