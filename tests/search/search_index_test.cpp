// The search index on a real SQLite file: incremental updates add only the
// new res, a shrunk or replaced thread is indexed anew, a rebuild reads the
// archive, and searches find words, titles, short terms and filters.
#include "search/search_index.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/text_file.h"
#include "search/plain_text.h"
#include "search/search_indexer.h"
#include "tests/support/temp_folder.h"

namespace {

// Builds one line of a stored thread: name, an empty mail field, date with ID, body and title,
// parted by "<>" and closed by a newline. The body goes in raw, so a test can pass markup,
// entities or Shift_JIS bytes. Without an id each res gets its own, "id7" for res 7, so a search
// by ID can't match other res by accident.
std::string Res(int n, std::string_view body, std::string_view title = "",
                std::string_view id = "") {
    // Keeps the day between 1 and 28, so every date exists in May. Res 1 falls on the 2nd, res 27
    // on the 28th and res 28 on the 1st again: dates don't rise with the res number, and res 28
    // apart share one date and time.
    const int day = n % 28 + 1;
    return "Name" + std::to_string(n) + "<><>2009/05/" + (day < 10 ? "0" : "") +
           std::to_string(day) +
           " 12:00:00 ID:" + (id.empty() ? "id" + std::to_string(n) : std::string(id)) + "<>" +
           std::string(body) + "<>" + std::string(title) + "\n";
}
// Thread(5) is byte for byte the start of Thread(10), which is what lets the update tests tell
// growth from replacement. The word with the number glued on, such as "word3", gives each res a
// term of its own, and only res 1 carries the title.
std::string Thread(int count, std::string_view title = "Title") {
    std::string t;
    for (int i = 1; i <= count; i++)
        t += Res(i, "body " + std::to_string(i) + " word" + std::to_string(i), i == 1 ? title : "");
    return t;
}

// Runs a query on the index's own connection and returns the first column of its first row. A
// statement that fails to prepare or yields no row gives -1, which can't pass for a row count.
long long Count(SearchIndex& index, const char* sql) {
    SqliteStmt st;
    if (st.Prepare(index.Db(), sql) != SQLITE_OK || st.Step() != SQLITE_ROW)
        return -1;
    return st.Int(0);
}

// Goes through the file path, not through a SearchIndex, so a test sees what a separate reader
// finds in the file while its own index is still open. An empty board means no filter, and pages
// count from 1.
SearchResults Search(const std::string& path, std::string_view words, std::string_view board = "",
                     int page = 1) {
    SearchQuery q;
    q.words = words;
    q.board = board;
    q.page = page;
    SearchResults r;
    SearchArchive(path, q, &r);
    return r;
}

const ThreadRef kRef{"127.0.0.1", "news.bbs.test", "board", "1234567890"};

// The steps share one index, and each starts from what the one before it left, so their order is
// part of the test.
TEST(SearchIndex, IncrementalUpdateAddsOnlyNewRes) {
    TempFolder tmp;
    SearchIndex index;
    ASSERT_EQ(index.Open(tmp.Path("index.sqlite3")), 1);  // new
    // The count in added is for that one call, while rows is the total afterwards: growing from 5
    // to 10 res adds 5 and leaves 10 rows.
    struct Step {
        std::string text;
        int added;
        bool reindexed;
        long long rows;
    };
    const std::string ten = Thread(10);
    std::string replaced = ten;
    // Swaps six bytes for six, so the text is as long as ten and only res 3 differs. Its step
    // follows the seven-res one, so the text is longer than what is indexed; the changed res 3,
    // inside the part already read, is all that sets it apart from plain growth.
    replaced.replace(replaced.find("body 3"), 6, "BODY 3");
    const Step kSteps[] = {
        {Thread(5), 5, false, 5},
        {Thread(5), 0, false, 5},             // unchanged
        {ten, 5, false, 10},                  // grown: res 6 to 10 only
        {ten + "half a line", 0, false, 10},  // a last line not yet ended waits
        {Thread(7), 7, true, 7},              // shrunk
        {replaced, 10, true, 10},             // same length, other bytes
    };
    for (const Step& s : kSteps) {
        UpdateStats stats;
        ASSERT_EQ(index.UpdateThread(kRef, s.text, 100, (long long)s.text.size(), 1, &stats),
                  IndexResult::Ok);
        EXPECT_EQ(stats.added, s.added) << s.text.size();
        EXPECT_EQ(stats.reindexed, s.reindexed) << s.text.size();
        EXPECT_EQ(Count(index, "SELECT count(*) FROM res"), s.rows);
        // The thread row keeps its own res count, which must agree with the rows in res after
        // every step. Reading one row is enough, as this index holds a single thread.
        EXPECT_EQ(Count(index, "SELECT res_count FROM thread"), s.rows);
    }
    // With ten rows after the last step, ten distinct numbers mean that reindexing left no res
    // stored twice.
    EXPECT_EQ(Count(index, "SELECT count(DISTINCT no) FROM res"), 10);
    // The FTS index follows: the replaced word is found, the old one not.
    EXPECT_EQ(Search(tmp.Path("index.sqlite3"), "BODY 3").hits.size(), 1u);
    EXPECT_EQ(Search(tmp.Path("index.sqlite3"), "word3").hits.size(), 1u);
    EXPECT_EQ(Search(tmp.Path("index.sqlite3"), "word10").hits.size(), 1u);
    EXPECT_EQ(Search(tmp.Path("index.sqlite3"), "word11").hits.size(), 0u);
}

// Two threads in one index: 120 res on board "board" and two on board "b". Every res of the first
// and res 1 of the second contain "common", which makes 121 matches for the paging cases.
TEST(SearchIndex, SearchesWordsTitlesShortTermsAndFilters) {
    TempFolder tmp;
    const std::string path = tmp.Path("index.sqlite3");
    SearchIndex index;
    ASSERT_EQ(index.Open(path), 1);
    UpdateStats stats;
    // 120 res in board "a", a thread of board "b" with a Japanese title.
    std::string big;
    for (int i = 1; i <= 120; i++)
        big += Res(i, "common text " + std::to_string(i), i == 1 ? "Big one" : "");
    ASSERT_EQ(index.UpdateThread(kRef, big, 1, 1, 1, &stats), IndexResult::Ok);
    ThreadRef other{"127.0.0.1", "news.bbs.test", "b", "1111111111"};
    // 日本語のスレ as title, 東京 in the body (UTF-8 in the index, Shift_JIS on disk).
    const std::string jp = Res(1, "\x93\x8c\x8b\x9e\x82\xc9\x8d\x73\x82\xad common",
                               "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x58\x83\x8c", "XYZ") +
                           Res(2, "<b>&lt;mark&gt;</b> 100%_done", "", "XYZ");
    ASSERT_EQ(index.UpdateThread(other, jp, 1, 1, 1, &stats), IndexResult::Ok);

    // The fallback flag is set where a term has fewer than three characters. Characters count, not
    // bytes: the two-character Japanese word is six bytes long and still needs the fallback, the
    // three-character one doesn't.
    struct Case {
        std::string_view words, board;
        int page;
        size_t hits;
        bool more;
        bool fallback;
    };
    // 121 matches fill two pages of 50 and leave 21 for the third, where more turns false. The
    // board must match whole: "b" finds one res and "a" none, though "board" contains both
    // letters. "text 11" needs both terms in one res, which holds for 11 and 110 to 119, so 11
    // hits. As wildcards "%_" would match nearly everything; as text it is only in "100%_done".
    const Case kCases[] = {
        {"common", "", 1, 50, true, false},
        {"common", "", 2, 50, true, false},
        {"common", "", 3, 21, false, false},
        {"common", "a", 1, 0, false, false},
        {"common", "b", 1, 1, false, false},
        {"Big one", "", 1, 1, false, false},                               // title, as res 1
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "", 1, 1, false, false},  // 日本語
        {"\xe6\x9d\xb1\xe4\xba\xac", "", 1, 1, false, true},               // 東京: two characters
        {"%_", "", 1, 1, false, true},  // LIKE wildcards are text
        {"<mark>", "", 1, 1, false, false},
        {"text 11", "", 1, 11, false, true},  // "11" is short
        {"nothing here", "", 1, 0, false, false},
    };
    for (const Case& c : kCases) {
        SearchResults r = Search(path, c.words, c.board, c.page);
        // Finding nothing is no error: the status is 0 for the case without hits too.
        EXPECT_EQ(r.status, 0) << c.words;
        EXPECT_EQ(r.hits.size(), c.hits) << c.words << " page " << c.page;
        EXPECT_EQ(r.more, c.more) << c.words << " page " << c.page;
        EXPECT_EQ(r.usedFallback, c.fallback) << c.words;
    }
    // Newest first: res 120 of the big thread has the latest date of its board.
    SearchResults r = Search(path, "common", "board");
    // The order check below would pass on an empty list, so the hits must be there first.
    ASSERT_FALSE(r.hits.empty());
    // Equal keys are allowed, since res 4 and res 32, for instance, carry the same date and time.
    for (size_t i = 1; i < r.hits.size(); i++)
        EXPECT_GE(DateSortKey(r.hits[i - 1].date), DateSortKey(r.hits[i].date));
    SearchQuery q;
    q.id = "XYZ";
    // An ID alone is a full query, without words. r still holds the hits of the search before, so
    // a count of 2 also shows that a search replaces its results and doesn't append to them.
    SearchArchive(path, q, &r);
    EXPECT_EQ(r.hits.size(), 2u);
    // Starts from an empty query, or the ID filter would still apply.
    q = SearchQuery{};
    q.words = "common";
    // The two bounds use different separators on purpose, as both forms are accepted. They name
    // the same day, and res posted at 12:00 on it must be found, so the last day counts in full.
    // Res 4, 32, 60, 88 and 116 fall on it.
    q.from = "2009-05-05";
    q.to = "2009/05/05";
    SearchArchive(path, q, &r);
    for (const SearchHit& h : r.hits)
        EXPECT_EQ(h.date.substr(0, 10), "2009/05/05");
    EXPECT_FALSE(r.hits.empty());
    q = SearchQuery{};
    q.words = "common";
    q.client = "192.168.0.2";
    SearchArchive(path, q, &r);
    EXPECT_TRUE(r.hits.empty());
}

TEST(SearchIndex, RebuildReadsTheArchiveAndBrokenFilesAreReported) {
    TempFolder tmp;
    tmp.Write("log/127.0.0.1/news.bbs.test/board/1234567890.dat", ToDiskText(Thread(30)));
    tmp.Write("log/127.0.0.1/news.bbs.test/board/1234567891.dat", ToDiskText(Thread(3, "Other")));
    tmp.Write("log/10.0.0.2/news.bbs.test/board/1234567890.dat", ToDiskText(Thread(2)));
    tmp.Write("log/127.0.0.1/news.bbs.test/board/1234567890.red", "30\r\n");
    tmp.Write("log/127.0.0.1/tracelog/tracelog.log", "<tr><td>x</td></tr>\r\n");
    tmp.Write("log/127.0.0.1/elsewhere.example/board/1.dat", ToDiskText(Thread(2)));
    std::vector<StoredFile> files;
    ListStoredThreads(tmp.Path("log"), &files);
    // Three of the six files count. The same host, board and key under another client is a thread
    // of its own, not a duplicate.
    EXPECT_EQ(files.size(), 3u);

    ASSERT_EQ(ReindexArchive(tmp.Path("log")), 0);
    const std::string path = IndexPath(tmp.Path("log"));
    SearchIndex index;
    // Open tells three cases apart: 1 for a file it had to create, 0 for an index already there,
    // -1 for a broken one. Here 0 shows that the rebuild left its index at this path.
    ASSERT_EQ(index.Open(path), 0);
    EXPECT_EQ(Count(index, "SELECT count(*) FROM thread"), 3);
    // 30, 3 and 2 res from the three threads.
    EXPECT_EQ(Count(index, "SELECT count(*) FROM res"), 35);
    EXPECT_EQ(Search(path, "Other").hits.size(), 1u);
    // After a rebuild, a visit adds only what is new.
    UpdateStats stats;
    const std::string grown = Thread(33);
    // The text comes without ToDiskText, while the rebuild read a file written with it. The update
    // must still take it as the same thread grown by three, not as another text to index anew.
    ASSERT_EQ(index.UpdateThread(kRef, grown, 1, 1, 1, &stats), IndexResult::Ok);
    EXPECT_EQ(stats.added, 3);
    EXPECT_FALSE(stats.reindexed);
    // Let go of the file before it is overwritten. The -wal and -shm files are removed as well,
    // because SQLite would otherwise pair them with the new content.
    index.Close();

    // Not a database: Open says broken, a search says broken, nothing throws.
    tmp.Write("log/index.sqlite3", std::string(8192, 'x'));
    (void)unlink((path + "-wal").c_str());
    (void)unlink((path + "-shm").c_str());
    EXPECT_EQ(index.Open(path), -1);
    EXPECT_EQ(Search(path, "Other").status, -1);
    index.Close();
    // The background writer rebuilds it at start.
    SearchIndexer indexer;
    indexer.Start(tmp.Path("log"));
    // The rebuild runs in the background, so a search before the writer is idle could still meet
    // the broken file.
    ASSERT_TRUE(indexer.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(Search(path, "Other").hits.size(), 1u);
    // A stored thread that grew is added through the queue.
    tmp.Write("log/127.0.0.1/news.bbs.test/board/1234567891.dat",
              ToDiskText(Thread(3, "Other") + Res(4, "fresh words here")));
    // True only means that the job was taken. The new res can be searched once the queue has been
    // worked off, hence the second wait.
    ASSERT_TRUE(
        indexer.Enqueue(IndexJob{ThreadRef{"127.0.0.1", "news.bbs.test", "board", "1234567891"},
                                 tmp.Path("log/127.0.0.1/news.bbs.test/board/1234567891.dat"), 5}));
    ASSERT_TRUE(indexer.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(Search(path, "fresh words").hits.size(), 1u);
    indexer.Stop();
}

TEST(SearchTerms, SplitAtBlanksAndIdeographicSpace) {
    std::vector<std::string> terms;
    // The literal is split after \x80 because a hex escape takes every hex digit that follows, and
    // "def" would become part of it.
    SplitSearchTerms("  a bc\xe3\x80\x80"
                     "def\t",
                     &terms);
    EXPECT_EQ(terms, (std::vector<std::string>{"a", "bc", "def"}));
    SplitSearchTerms(std::string(100, 'x'), &terms);
    // One term, not four: the call clears what the vector held before.
    ASSERT_EQ(terms.size(), 1u);
    // A term is cut at 64 bytes, not dropped.
    EXPECT_EQ(terms[0].size(), 64u);
}

}  // namespace
