// Search through the real program: threads read through the proxy are found
// by a word of a res and of a title, by two characters, within a board and a
// page at a time; an index that is gone is rebuilt at start, a broken one
// never breaks a thread page, each family client searches only its own
// archive, and whatever the query holds comes back escaped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/text_file.h"
#include "tests/e2e/harness/harness.h"

namespace {

// Shift_JIS: 検索テスト (a title word), 東京 (two characters).
const std::string kSjisTitleWord = "\x8c\x9f\x8d\xf5\x83\x65\x83\x58\x83\x67";
const std::string kSjisTokyo = "\x93\x8c\x8b\x9e";
// The same in UTF-8, URL-encoded as a browser sends them.
constexpr const char* kUrlTitleWord = "%E6%A4%9C%E7%B4%A2%E3%83%86%E3%82%B9%E3%83%88";
constexpr const char* kUrlTokyo = "%E6%9D%B1%E4%BA%AC";

std::string Res(int n, const std::string& body, const std::string& title = "") {
    char date[32];
    std::snprintf(date, sizeof date, "2009/05/01 %02d:%02d:00", 10 + n / 60, n % 60);
    return "Name" + std::to_string(n) + "<><>" + date + " ID:id" + std::to_string(n) + "<> " +
           body + " <>" + title + "\n";
}

// The BBS: three threads on two boards.
std::map<std::string, std::string> Threads() {
    std::map<std::string, std::string> t;
    t["/board/dat/1000000001.dat"] = Res(1, "first post with bodyword and " + kSjisTokyo,
                                         "Kelmor title words " + kSjisTitleWord) +
                                     Res(2, "&lt;b&gt;tagged&lt;/b&gt; text") +
                                     Res(3, "second bodyword <br> here");
    t["/other/dat/1000000002.dat"] = Res(1, "bodyword in another board", "Other board");
    std::string paging;
    for (int i = 1; i <= 120; i++)
        paging += Res(i, "pagingword " + std::to_string(i), i == 1 ? "Paging" : "");
    t["/board/dat/1000000003.dat"] = paging;
    return t;
}

class Bbs {
  public:
    Bbs()
        : threads_(Threads()), origin_([this](const e2e::OriginRequest& r) {
              e2e::OriginReply reply;
              reply.headers = {{"Content-Type", "text/plain"}};
              auto it = threads_.find(r.Path());
              reply.body = it == threads_.end() ? Res(1, "none", "None") : it->second;
              return reply;
          }) {}
    int Port() const { return origin_.Port(); }

  private:
    std::map<std::string, std::string> threads_;
    e2e::OriginServer origin_;
};

int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

e2e::ClientReply Ask(std::string_view target) {
    e2e::RawClient c;
    EXPECT_TRUE(c.Connected());
    c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
    return c.ReadReply();
}

void Visit(const std::string& board, const std::string& key) {
    e2e::ClientReply r =
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/" + board + "/" + key + "/");
    ASSERT_EQ(r.Status(), 200) << key;
    ASSERT_NE(r.body.find("<dl id=\"res1\""), std::string::npos) << key;
}

// The search page once the index has what `want` asks for.
std::string SearchWhen(std::string_view target, const std::string& want) {
    std::string body;
    e2e::WaitFor(
        [&] {
            body = Ask(target).body;
            return body.find(want) != std::string::npos;
        },
        std::chrono::seconds(30));
    return body;
}

constexpr const char* kThread1 = "/wlog/127.0.0.1/news.bbs.test/board/1000000001.dat";

class Search : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(bbs_.Port(), "search_index=1\n"));
        ASSERT_TRUE(proxy_.Start(*home_)) << proxy_.Stderr();
    }
    Bbs bbs_;
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

TEST_F(Search, FindsWhatWasReadAndLinksIntoTheStoredThread) {
    // The form alone, before anything was read.
    e2e::ClientReply form = Ask("/search");
    ASSERT_EQ(form.Status(), 200);
    EXPECT_EQ(form.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_NE(form.Header("Content-Security-Policy"), "");
    EXPECT_NE(form.body.find("<form class=\"searchForm\" method=\"get\" action=\"/search\""),
              std::string::npos);
    EXPECT_EQ(form.body.find("<script"), std::string::npos);

    Visit("board", "1000000001");
    Visit("other", "1000000002");
    Visit("board", "1000000003");
    // The writer takes the threads in order: the last one found means all are.
    std::string page = SearchWhen("/search?q=pagingword", "1000000003.dat#res120\"");

    struct Case {
        std::string target;
        std::vector<std::string> want;
        int hits;
    };
    const std::string link1 = std::string("<a href=\"") + kThread1;
    const Case kCases[] = {
        // A word of a res body, in two boards.
        {"/search?q=bodyword",
         {link1 + "#res3\">", link1 + "#res1\">",
          "<a href=\"/wlog/127.0.0.1/news.bbs.test/other/1000000002.dat#res1\">",
          "second <mark>bodyword</mark> here"},
         3},
        {"/search?q=bodyword&board=other", {"another board"}, 1},
        // Title words, in ASCII and in Japanese: res 1 of the thread.
        {"/search?q=title+words",
         {link1 + "#res1\">Kelmor <mark>title</mark> <mark>words</mark>"},
         1},
        {std::string("/search?q=") + kUrlTitleWord, {link1 + "#res1\">"}, 1},
        // Two characters: the scan without the index.
        {std::string("/search?q=") + kUrlTokyo,
         {link1 + "#res1\">", "<mark>\xe6\x9d\xb1\xe4\xba\xac</mark>"},
         1},
        // Paging: 120 hits, 50 a page, newest first.
        {"/search?q=pagingword", {"rel=\"next\" href=\"/search?q=pagingword&amp;page=2\""}, 50},
        {"/search?q=pagingword&page=2", {"rel=\"prev\"", "rel=\"next\"", "start=\"51\""}, 50},
        {"/search?q=pagingword&page=3", {"rel=\"prev\"", "pagingword</mark> 1<"}, 20},
        {"/search?q=nowhere", {}, 0},
    };
    for (const Case& c : kCases) {
        e2e::ClientReply r = Ask(c.target);
        ASSERT_EQ(r.Status(), 200) << c.target;
        EXPECT_EQ(CountOf(r.body, "<li>"), c.hits) << c.target;
        for (const std::string& w : c.want)
            EXPECT_NE(r.body.find(w), std::string::npos) << c.target << " wants " << w;
    }
    EXPECT_EQ(Ask("/search?q=pagingword&page=3").body.find("rel=\"next\""), std::string::npos);
    // The newest res of the paging thread comes first.
    page = Ask("/search?q=pagingword").body;
    EXPECT_LT(page.find("1000000003.dat#res120\""), page.find("1000000003.dat#res119\""));

    // Following a hit opens the stored thread with that res in it.
    e2e::ClientReply stored = Ask(kThread1);
    ASSERT_EQ(stored.Status(), 200);
    EXPECT_NE(stored.body.find("<dl id=\"res3\""), std::string::npos);
}

TEST_F(Search, MarkupInTheQueryAndTheTextComesBackEscaped) {
    Visit("board", "1000000001");
    // The res text "<b>tagged</b>" (entities in the dat) and a query with markup.
    std::string page = SearchWhen("/search?q=%3Cb%3Etagged", "<li>");
    EXPECT_NE(page.find("<mark>&lt;b&gt;tagged</mark>&lt;/b&gt; text"), std::string::npos);
    EXPECT_NE(page.find("value=\"&lt;b&gt;tagged\""), std::string::npos);
    EXPECT_EQ(page.find("<b>tagged"), std::string::npos);
    page = Ask("/search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E&name=%22%3E%3Cimg").body;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("\"><img"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(Search, AMissingIndexIsRebuiltAtStart) {
    Visit("board", "1000000001");
    SearchWhen("/search?q=bodyword", "<li>");
    ASSERT_EQ(proxy_.Signal(SIGTERM), 0);
    for (const std::string& f : home_->ListFiles())
        if (f.rfind("log/index.sqlite3", 0) == 0)
            std::remove(home_->Path(f).c_str());
    ASSERT_FALSE(home_->Exists("log/index.sqlite3"));
    e2e::ProxyProcess again;
    ASSERT_TRUE(again.Start(*home_)) << again.Stderr();
    std::string page = SearchWhen("/search?q=bodyword", "<li>");
    EXPECT_EQ(CountOf(page, "<li>"), 2);
    EXPECT_NE(again.Stderr().find("search: no index at log/index.sqlite3, building it\n"),
              std::string::npos);
    EXPECT_NE(again.Stderr().find("search: index rebuilt: 1 threads, 3 res"), std::string::npos);
}

TEST_F(Search, ABrokenIndexNeverBreaksAThreadPage) {
    ASSERT_EQ(proxy_.Signal(SIGTERM), 0);
    home_->WriteFile("log/index.sqlite3", std::string(4096, 'x'));
    e2e::ProxyProcess again;
    ASSERT_TRUE(again.Start(*home_)) << again.Stderr();
    Visit("board", "1000000001");
    // One line says what happened; the index is made anew and finds the thread.
    std::string page = SearchWhen("/search?q=bodyword", "<li>");
    EXPECT_EQ(CountOf(page, "<li>"), 2);
    EXPECT_EQ(CountOf(again.Stderr(), "is broken, rebuilding it"), 1) << again.Stderr();
}

// ---- family mode: each client searches its own archive ----

TEST(SearchFamily, EachClientFindsOnlyItsOwnThreads) {
    e2e::ProxyHome home("srv_mode=1\nsrv_familymode=1\nlogpath=log\nsearch_index=1\n");
    home.WriteFile("log/127.0.0.2/news.bbs.test/board/1000000001.dat",
                   ToDiskText(Res(1, "shared word of two", "Two's thread")));
    home.WriteFile("log/127.0.0.3/news.bbs.test/board/1000000002.dat",
                   ToDiskText(Res(1, "shared word of three", "Three's thread")));
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    std::string two, three;
    e2e::WaitFor(
        [&] {
            two = e2e::RequestFrom("127.0.0.2", "/search?q=shared+word");
            return two.find("<li>") != std::string::npos;
        },
        std::chrono::seconds(30));
    three = e2e::RequestFrom("127.0.0.3", "/search?q=shared+word");
    EXPECT_EQ(CountOf(two, "<li>"), 1);
    EXPECT_NE(two.find("/wlog/127.0.0.2/news.bbs.test/board/1000000001.dat#res1"),
              std::string::npos);
    EXPECT_EQ(two.find("127.0.0.3"), std::string::npos);
    EXPECT_EQ(CountOf(three, "<li>"), 1);
    EXPECT_NE(three.find("/wlog/127.0.0.3/news.bbs.test/board/1000000002.dat#res1"),
              std::string::npos);
    EXPECT_EQ(three.find("127.0.0.2"), std::string::npos);
}

TEST(SearchOff, WithoutItsKeyTheSearchPageIsTheBanner) {
    e2e::ProxyHome home(e2e::MakeIni());
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    e2e::ClientReply r = Ask("/search?q=x");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("KELMOR LOCAL PROXY"), std::string::npos);
    EXPECT_FALSE(home.Exists("log/index.sqlite3"));
}

}  // namespace

namespace {

TEST(SearchReindex, TheFlagRebuildsTheIndexAndEnds) {
    // A second BBS suffix of the ini's own: its hosts' folders count too.
    e2e::ProxyHome home(e2e::MakeIni(0, "search_index=1\nbbs_suffix2=.forum.test\n"));
    home.WriteFile("log/127.0.0.1/news.bbs.test/board/1000000001.dat",
                   ToDiskText(Res(1, "reindexed words", "Old thread")));
    home.WriteFile("log/127.0.0.1/talk.forum.test/board/1000000002.dat",
                   ToDiskText(Res(1, "reindexed words", "Forum thread")));
    std::string out;
    const int status =
        e2e::RunCommand("cd '" + home.Dir() + "' && '" + KELMOR_BIN + "' --reindex 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("search: rebuilding the index: 2/2 threads, 2 res\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("search: index rebuilt: 2 threads, 2 res in "), std::string::npos) << out;
    ASSERT_TRUE(home.Exists("log/index.sqlite3"));
    // The proxy then uses it as it is.
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    std::string page = SearchWhen("/search?q=reindexed", "<li>");
    EXPECT_EQ(CountOf(page, "<li>"), 2);
    EXPECT_NE(page.find("/wlog/127.0.0.1/talk.forum.test/board/1000000002.dat#res1"),
              std::string::npos);
    EXPECT_EQ(proxy.Stderr().find("rebuilding"), std::string::npos) << proxy.Stderr();
}

}  // namespace

namespace {

TEST_F(Search, ALockedIndexNeverHoldsUpAPageAndTheUpdateFollows) {
    Visit("board", "1000000001");
    SearchWhen("/search?q=bodyword", "<li>");
    // Another program holds the index's write lock for a few seconds.
    e2e::ChildProcess locker;
    locker.Start({"python3", "-c",
                  "import sqlite3, sys, time\n"
                  "c = sqlite3.connect('log/index.sqlite3', isolation_level=None)\n"
                  "c.execute('BEGIN IMMEDIATE')\n"
                  "open('locked', 'w').close()\n"
                  "time.sleep(4)\n"
                  "c.execute('ROLLBACK')\n"},
                 home_->Dir(), {}, home_->Path("locker.log"));
    ASSERT_TRUE(e2e::WaitFor([&] { return home_->Exists("locked"); }, std::chrono::seconds(10)))
        << home_->ReadFile("locker.log");
    Visit("other", "1000000002");
    Visit("board", "1000000003");
    // Once the lock is gone the two threads are found.
    std::string page = SearchWhen("/search?q=bodyword&board=other", "<li>");
    EXPECT_EQ(CountOf(page, "<li>"), 1);
    page = SearchWhen("/search?q=pagingword", "<li>");
    EXPECT_EQ(CountOf(page, "<li>"), 50);
    EXPECT_LE(CountOf(proxy_.Stderr(), "stays locked"), 1) << proxy_.Stderr();
    EXPECT_EQ(proxy_.Stderr().find("rebuilding it"), std::string::npos) << proxy_.Stderr();
}

}  // namespace
