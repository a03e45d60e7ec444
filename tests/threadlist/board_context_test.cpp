// Thread lines read into entries, with and without local history, and the
// board folder of a request.
#include "threadlist/board_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// A board folder of our own under /tmp, removed at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        std::string tmpl = "/tmp/kelmor_tl_XXXXXX";
        // mkdtemp puts the real name over the X's in tmpl itself, so path_ has to be copied from
        // tmpl after the call.
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = tmpl;
    }
    ~TempFolder() {
        // With an error code, remove_all reports a failure instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    void Write(const std::string& name, std::string_view bytes) const {
        // Binary mode, because the history rows spell out their own line ends ("\r\n" or a bare
        // "\n") and these bytes must reach the disk as they stand.
        std::ofstream f(path_ + "/" + name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }

  private:
    std::string path_;
};

// The rebuilt link joins the title with its blanks and then " (", so the
// title's trailing blank and the joined one stand side by side.
struct LineCase {
    const char* what;
    std::string_view body;
    // Offset in body where the line begins. The result is counted from the start of body too, not
    // from here: with start 7 and a line of 25 bytes, the line feed is at 7 + 25 = 32.
    long start;
    int mode;
    // Nonzero once a thread line has come before this one. In mode 0 the raw text is then no
    // longer kept, which is how the page's head survives and later lines do not.
    int sawThreadLine;
    // The offset of the line's own line feed, also for lines that are no thread line; -1 when no
    // line feed follows start.
    long want;    // result
    bool thread;  // a thread line: href found
    std::string_view href;
    std::string_view key;
    int number;
    std::string_view title;
    std::string_view resCount;
    std::string_view linkHtml;
    // False in the rows with mode 0 and sawThreadLine 1, and in those that have no line feed; the
    // listing view (mode 1) keeps the raw line of a thread line as well.
    bool keepsRawLine;
};

// In the first row the tag takes 25 bytes, "12: Some title (345)" 20 and "</a>" 4, so the line
// feed is at 49. The count is what follows the last "(", which leaves "(b)" in the title " a (b) c
// ". The rows with a second line hold the missing ":" or "/" just past the line feed: a search
// that ran on into the next line would wrongly find a thread there. The key is filled in mode 0
// and stays empty in mode 1.
const LineCase kLineCases[] = {
    {"sorted view, no files", "<a href=\"1234567890/l50\">12: Some title (345)</a>\n", 0, 0, 1, 49,
     true, "1234567890/", "1234567890", 12, " Some title ", "345", "", false},
    {"listing view", "<a href=\"1234567890/l50\">12: Some title (345)</a>\n", 0, 1, 1, 49, true,
     "1234567890/", "", 12, " Some title ", "345",
     "<a href=\"B/1234567890/\" target=b>12: Some title  (345)</a>  ", true},
    {"number written anew", "<a href=\"77/l50\">  007 : x (3)</a>\n", 0, 1, 0, 34, true, "77/", "",
     7, " x ", "3", "<a href=\"B/77/\" target=b>7: x  (3)</a>  ", true},
    {"( inside the title", "<a href=\"1/\">1: a (b) c (7)</a>\n", 0, 0, 0, 31, true, "1/", "1", 1,
     " a (b) c ", "7", "", true},
    {"head line kept before the first thread line", "<title>Board</title>\n", 0, 0, 0, 20, false,
     "", "", 0, "", "", "", true},
    {"head line dropped after it", "<title>Board</title>\n", 0, 0, 1, 20, false, "", "", 0, "", "",
     "", false},
    {"short line", "<br>\n", 0, 1, 0, 4, false, "", "", 0, "", "", "", true},
    {"javascript link", "<a href=\"javascript:void(0)\">1: x (2)</a>\n", 0, 0, 0, 41, false, "", "",
     0, "", "", "", true},
    {"upper-case tag", "<A HREF=\"123/\">1: title (5)</a>\n", 0, 0, 0, 31, false, "", "", 0, "", "",
     "", true},
    {"under 20 bytes", "<a href=\"1/\">1:(2)\n", 0, 0, 0, 18, false, "", "", 0, "", "", "", true},
    {"no (", "<a href=\"123/\">1: title without count</a>\n", 0, 0, 0, 41, false, "", "", 0, "", "",
     "", true},
    {"no ) after the last (", "<a href=\"123/\">1: title (5</a>\n", 0, 0, 0, 30, false, "", "", 0,
     "", "", "", true},
    {"no : after the link", "<a href=\"123/\">1 title (5)</a>\n", 0, 0, 0, 30, false, "", "", 0, "",
     "", "", true},
    {"no : in the line, one in the next", "<a href=\"123/\">1 title (5)</a>\nx: y (1)\n", 0, 0, 0,
     30, false, "", "", 0, "", "", "", true},
    {"no / in the line, one in the next", "<a href=\"123\">1: title (5)</a>\n/\n", 0, 0, 0, 30,
     false, "", "", 0, "", "", "", true},
    {"last ( before the :", "<a href=\"123/\">(5) 1: title</a>\n", 0, 0, 0, 31, false, "", "", 0,
     "", "", "", true},
    {"second line of a body", "<html>\n<a href=\"9/\">3: t (4)</a>\n", 7, 0, 1, 32, true, "9/", "9",
     3, " t ", "4", "", false},
    {"line feed at offset 0", "\n<a href=\"9/\">3: t (4)</a>\n", 0, 0, 0, 0, false, "", "", 0, "",
     "", "", true},
    {"no line feed", "<a href=\"9/\">3: t (4)</a>", 0, 1, 0, -1, false, "", "", 0, "", "", "",
     false},
    {"start past the end", "abc\n", 4, 1, 0, -1, false, "", "", 0, "", "", "", false},
};

TEST(ReadThreadListLine, LinesOfTheList) {
    BoardContext context;  // no board folder: no history lookups
    for (const LineCase& c : kLineCases) {
        ThreadListEntry e;
        e.postCount = "stale";  // the entry is reset first
        long got = ReadThreadListLine(context, c.body, &e, c.start, "http://L/", c.mode,
                                      c.sawThreadLine, "b", "B/");
        EXPECT_EQ(got, c.want) << c.what;
        // An empty href is the mark of a line that is no thread line; the other fields are
        // compared in both cases, so that nothing half-read is left behind.
        EXPECT_EQ(!e.href.empty(), c.thread) << c.what;
        EXPECT_EQ(e.href, c.href) << c.what;
        EXPECT_EQ(e.key, c.key) << c.what;
        EXPECT_EQ(e.number, c.number) << c.what;
        EXPECT_EQ(e.threadTitle, c.title) << c.what;
        EXPECT_EQ(e.resCount, c.resCount) << c.what;
        EXPECT_EQ(e.linkHtml, c.linkHtml) << c.what;
        // The raw line includes its line feed, hence the + 1: for "<title>Board</title>" with the
        // line feed at 20, 21 bytes are kept. A result of -1 is kept out of this length.
        if (c.keepsRawLine && got >= 0)
            EXPECT_EQ(e.rawLine, c.body.substr(size_t(c.start), size_t(got - c.start + 1)))
                << c.what;
        else
            EXPECT_EQ(e.rawLine, "") << c.what;
        // With no board folder the history fields stay at zero or empty, although a log address is
        // passed in.
        EXPECT_EQ(e.readCount, 0) << c.what;
        EXPECT_EQ(e.hasNew, 0) << c.what;
        EXPECT_EQ(e.datLink, "") << c.what;
        EXPECT_EQ(e.postLogLink, "") << c.what;
        EXPECT_EQ(e.postCount, "") << c.what;
    }
}

struct HistoryCase {
    const char* what;
    // Put in place of RES in the test's line, so it is the number of posts the board lists.
    std::string_view resCount;
    // A missing file and an empty one are different cases: without the file the read count is 0,
    // with an empty file it is 1.
    std::optional<std::string_view> red;  // disk bytes of key.red, or no file
    bool dat;                             // key.dat exists
    std::optional<std::string_view> txt;  // disk bytes of key.txt, or no file
    int readCount;
    // 1 when the read count is above 0 and the listed count is higher: 120 against 100 gives 1,
    // while 100 or 90 against 100 gives 0. A read count of 0 gives 0, whatever is listed.
    int hasNew;
    // Not the same as dat: the row with stored data but no read-count file expects no link.
    bool datLink;
    // "" means that no post log was counted, "0" that one was read and held no record. A post log
    // without a read-count file also gives "".
    std::string_view postCount;
};

// The listed counts too large for a long long must still compare the right way: far below gives 0,
// far above gives 1. Posts are counted by their "kelmor@[" records and not by lines, so a message
// broken over two lines is one post. The last two cut-off rows fix the edge: a final piece of
// eight bytes, "kelmor@[", is not counted, and one of nine, "kelmor@[a", is.
const HistoryCase kHistoryCases[] = {
    {"nothing stored", "345", std::nullopt, false, std::nullopt, 0, 0, false, ""},
    {"read 100 of 120", "120", "100\r\n", false, std::nullopt, 100, 1, false, ""},
    {"read to the end", "100", "100\r\n", true, std::nullopt, 100, 0, true, ""},
    {"read more than listed", "90", "100\r\n", false, std::nullopt, 100, 0, false, ""},
    {"empty read-count file", "5", "", true, std::nullopt, 1, 1, true, ""},
    {"only a line end", "5", "\r\n", true, std::nullopt, 0, 0, true, ""},
    {"not a number", "5", "abc\r\n", false, std::nullopt, 0, 0, false, ""},
    {"blanks and a tail", "50", "  42abc\r\n7\r\n", false, std::nullopt, 42, 1, false, ""},
    {"bare line feed", "50", "12\n", false, std::nullopt, 12, 1, false, ""},
    {"listed count far below", "-9223372036854775807", "3\r\n", false, std::nullopt, 3, 0, false,
     ""},
    {"listed count far above", "99999999999999999999999", "3\r\n", false, std::nullopt, 3, 1, false,
     ""},
    {"stored data without read count", "5", std::nullopt, true, std::nullopt, 0, 0, false, ""},
    {"three posts", "10", "3\r\n", false,
     "kelmor@[2009/05/17 PM 03:04:05 (Sunday)][FROM=a][mail=][MESSAGE=x]\r\n"
     "kelmor@[a]\r\nkelmor@[2009/05/18 AM 01:00:00 (Monday)][FROM=][mail=][MESSAGE=y]\r\n",
     3, 1, false, "3"},
    {"a message over two lines", "10", "3\r\n", false,
     "kelmor@[2009/05/17 PM 03:04:05 (Sunday)][FROM=][mail=][MESSAGE=one\r\ntwo]\r\n", 3, 1, false,
     "1"},
    {"no record", "10", "3\r\n", false, "something else\r\n", 3, 1, false, "0"},
    {"empty post log", "10", "3\r\n", false, "", 3, 1, false, "0"},
    {"last piece cut short", "10", "3\r\n", false, "kelmor@[a]\r\nkelmor@[", 3, 1, false, "1"},
    {"last piece of nine bytes", "10", "3\r\n", false, "kelmor@[a", 3, 1, false, "1"},
    {"post log without read-count file", "10", std::nullopt, false, "kelmor@[a]\r\n", 0, 0, false,
     ""},
};

TEST(ReadThreadListLine, LocalHistory) {
    const std::string_view line = "<a href=\"1234567890/l50\">12: Some title (RES)</a>\n";
    for (const HistoryCase& c : kHistoryCases) {
        // A new folder for each row, since all rows use the same key and files left from one would
        // change the next.
        TempFolder folder;
        BoardContext context;
        context.boardFolder = folder.Path();
        if (c.red)
            folder.Write("1234567890.red", *c.red);
        if (c.dat)
            folder.Write("1234567890.dat", "a<>b<>c<>d<>title\r\n");
        if (c.txt)
            folder.Write("1234567890.txt", *c.txt);
        std::string body(line);
        // The listed count varies in length, so the expected result is worked out from the body
        // and not written as a number.
        body.replace(body.find("RES"), 3, c.resCount);
        ThreadListEntry e;
        // Mode 0, because the listing view looks up no history.
        long got = ReadThreadListLine(context, body, &e, 0, "http://L/log/", 0, 1, "b", "");
        EXPECT_EQ(got, long(body.size() - 1)) << c.what;
        EXPECT_EQ(e.key, "1234567890") << c.what;
        EXPECT_EQ(e.readCount, c.readCount) << c.what;
        EXPECT_EQ(e.hasNew, c.hasNew) << c.what;
        EXPECT_EQ(e.datLink, c.datLink ? "http://L/log/1234567890.dat" : "") << c.what;
        EXPECT_EQ(e.postCount, c.postCount) << c.what;
        // The link to the post log goes with the count, and a count of "0" still has its link.
        EXPECT_EQ(e.postLogLink, c.postCount.empty() ? "" : "http://L/log/1234567890.txt")
            << c.what;
    }
}

// The files stored for key 1 would give a read count of 4 and one post in mode 0. In mode 1 both
// stay unset, and so does the key, which shows that the lookup was skipped and did not just fail
// to find them.
TEST(ReadThreadListLine, ListingViewLooksUpNothing) {
    TempFolder folder;
    folder.Write("1.red", "4\r\n");
    folder.Write("1.txt", "kelmor@[a]\r\n");
    BoardContext context;
    context.boardFolder = folder.Path();
    ThreadListEntry e;
    std::string_view body = "<a href=\"1/\">1: title (5)</a>\n";
    EXPECT_EQ(ReadThreadListLine(context, body, &e, 0, "http://L/", 1, 0, "b", ""), 29);
    EXPECT_EQ(e.readCount, 0);
    EXPECT_EQ(e.postCount, "");
    EXPECT_EQ(e.key, "");
}

// Every form in which boards write a thread line: the key, the history and
// the rebuilt link come out the same way.
TEST(ReadThreadListLine, ThreadLinkForms) {
    struct Case {
        const char* what;
        std::string_view line;
        // The target cut after the slash that follows the key, so "l50" is gone. Where the key
        // itself ends the link, nothing is cut and no slash is added.
        std::string_view href;
        std::string_view link;  // the rebuilt link's target with baseHref "B/"
    };
    // Two things vary here: whether the base goes in front of the target, and whether a blank
    // stands before the count. Targets with a scheme or a leading "/" stand alone; a bare key and
    // "../" get "B/" in front.
    const Case kCases[] = {
        {"relative to the base", "<a href=\"1234567890/l50\">12: Title (8)</a>\n", "1234567890/",
         "B/1234567890/"},
        {"relative, no tail, no blank before the count",
         "<a href=\"1234567890/\">12: Title(8)</a>\n", "1234567890/", "B/1234567890/"},
        {"absolute",
         "<a href=\"http://news.bbs.test/test/read.cgi/board/1234567890/l50\">12: "
         "Title(8)</a>\n",
         "http://news.bbs.test/test/read.cgi/board/1234567890/",
         "http://news.bbs.test/test/read.cgi/board/1234567890/"},
        {"absolute with a blank",
         "<a href=\"http://news.bbs.test/test/read.cgi/board/1234567890/l50\">12: "
         "Title (8)</a>\n",
         "http://news.bbs.test/test/read.cgi/board/1234567890/",
         "http://news.bbs.test/test/read.cgi/board/1234567890/"},
        {"absolute https",
         "<a href=\"https://news.bbs.test/test/read.cgi/board/1234567890/\">12: "
         "Title(8)</a>\n",
         "https://news.bbs.test/test/read.cgi/board/1234567890/",
         "https://news.bbs.test/test/read.cgi/board/1234567890/"},
        {"absolute, the key ends the link",
         "<a href=\"http://news.bbs.test/test/read.cgi/board/"
         "1234567890\">12: Title(8)</a>\n",
         "http://news.bbs.test/test/read.cgi/board/1234567890",
         "http://news.bbs.test/test/read.cgi/board/1234567890"},
        {"relative to the page",
         "<a href=\"../test/read.cgi/board/1234567890/l50\">12: Title(8)</a>\n",
         "../test/read.cgi/board/1234567890/", "B/../test/read.cgi/board/1234567890/"},
        {"relative to the host",
         "<a href=\"/test/read.cgi/board/1234567890/l50\">12: Title(8)</a>\n",
         "/test/read.cgi/board/1234567890/", "/test/read.cgi/board/1234567890/"},
        {"with a target attribute",
         "<a href=\"http://news.bbs.test/test/read.cgi/board/1234567890/l50\" "
         "target=\"body\">12: Title(8)</a>\n",
         "http://news.bbs.test/test/read.cgi/board/1234567890/",
         "http://news.bbs.test/test/read.cgi/board/1234567890/"},
    };
    // One folder serves all forms, because each must lead to the same key and so to the same three
    // files.
    TempFolder folder;
    folder.Write("1234567890.red", "5\r\n");
    folder.Write("1234567890.dat", "a<>b<>c<>d<>title\r\n");
    folder.Write("1234567890.txt", "kelmor@[a]\r\n");
    BoardContext context;
    context.boardFolder = folder.Path();
    for (const Case& c : kCases) {
        ThreadListEntry e;
        ASSERT_EQ(ReadThreadListLine(context, c.line, &e, 0, "http://L/log/", 0, 1, "b", "B/"),
                  long(c.line.size() - 1))
            << c.what;
        EXPECT_EQ(e.href, c.href) << c.what;
        EXPECT_EQ(e.key, "1234567890") << c.what;
        EXPECT_EQ(e.number, 12) << c.what;
        EXPECT_EQ(e.resCount, "8") << c.what;
        EXPECT_EQ(e.readCount, 5) << c.what;
        // 8 posts listed against 5 read.
        EXPECT_EQ(e.hasNew, 1) << c.what;
        EXPECT_EQ(e.datLink, "http://L/log/1234567890.dat") << c.what;
        EXPECT_EQ(e.postCount, "1") << c.what;
        EXPECT_EQ(ThreadLinkHref("B/", e.href), c.link) << c.what;
        // Read a second time in mode 1, since mode 0 does not write linkHtml.
        ThreadListEntry listed;
        ASSERT_GT(ReadThreadListLine(context, c.line, &listed, 0, "http://L/log/", 1, 1, "b", "B/"),
                  0);
        // The title is taken from the entry because its trailing blank depends on the form: "Title
        // (8)" comes out as "Title  (8)" with two blanks, "Title(8)" as "Title (8)" with one.
        EXPECT_EQ(listed.linkHtml, "<a href=\"" + std::string(c.link) +
                                       "\" target=b>12:" + listed.threadTitle + " (8)</a>  ")
            << c.what;
    }
}

TEST(ReadThreadListLine, ReadCgiTargets) {
    struct Case {
        std::string_view target;
        bool ok;
        std::string_view href;
        std::string_view key;
    };
    // A target is taken when a board name and then a key of digits follow "read.cgi/"; what comes
    // after the key's slash is dropped. The refused rows lack the read.cgi path, the board or the
    // key, or have something else in the key's place, such as ".." or "1?x".
    const Case kCases[] = {
        {"http://h.bbs.test/test/read.cgi/b/123/l50", true,
         "http://h.bbs.test/test/read.cgi/b/123/", "123"},
        {"../test/read.cgi/b/123/", true, "../test/read.cgi/b/123/", "123"},
        {"/test/read.cgi/b/123", true, "/test/read.cgi/b/123", "123"},
        {"123/l50", false, "", ""},
        {"http://h.bbs.test/test/read.cgi/b/", false, "", ""},
        {"http://h.bbs.test/test/read.cgi//123/", false, "", ""},
        {"http://h.bbs.test/test/read.cgi/b/../x", false, "", ""},
        {"http://h.bbs.test/test/read.cgi/b", false, "", ""},
        {"http://h.bbs.test/test/read.cgi/b/1?x/", false, "", ""},
    };
    for (const Case& c : kCases) {
        // Both start empty in each round, so a refused target must leave them empty or set them
        // so.
        std::string_view href, key;
        EXPECT_EQ(ReadCgiThreadLink(c.target, &href, &key), c.ok) << c.target;
        EXPECT_EQ(href, c.href) << c.target;
        EXPECT_EQ(key, c.key) << c.target;
    }
    // Classic targets keep the base in front, whatever they look like.
    EXPECT_EQ(ThreadLinkHref("B/", "/"), "B//");
    // Looks like the start of an absolute address but has no read.cgi path, so the base still goes
    // in front.
    EXPECT_EQ(ThreadLinkHref("B/", "http:/"), "B/http:/");
}

struct FolderCase {
    const char* what;
    std::string_view path;
    std::string_view logPath;
    std::string_view clientAddress;
    // Chooses the folder below the log folder: a value that begins with "1" stands for the
    // client's address, another one is used as the name itself, and an empty one gives no folder.
    std::string_view familyMode;
    std::string_view host;
    // Log folder, client or shared name, host and board joined by "/", or "" when one of the parts
    // is refused.
    std::string_view want;
};

// The board is the piece between the first and second slash of the path. In "/subback.html?x=/y"
// the second slash belongs to the query, so there is no board. Parts that would change the depth
// of the path, such as "..", an empty board or a host with a slash, give no folder at all.
const FolderCase kFolderCases[] = {
    // "127.0.0.1" begins with "1": the client's own address names the folder.
    {"default client folder", "/board/subback.html", "log", "10.0.0.7", "127.0.0.1",
     "news.bbs.test", "log/10.0.0.7/news.bbs.test/board"},
    {"family mode", "/board/subback.html?sort=0du0000", "log", "10.0.0.7", "1", "news.bbs.test",
     "log/10.0.0.7/news.bbs.test/board"},
    {"shared folder", "/b2/", "/var/k", "10.0.0.7", "shared", "a.bbs2.test",
     "/var/k/shared/a.bbs2.test/b2"},
    {"family mode without a folder name", "/board/subback.html", "log", "10.0.0.7", "",
     "news.bbs.test", ""},
    {"no second slash", "/subback.html", "log", "1.2.3.4", "127.0.0.1", "news.bbs.test", ""},
    {"empty board", "//subback.html", "log", "1.2.3.4", "127.0.0.1", "news.bbs.test", ""},
    {"dot-dot board", "/../subback.html", "log", "1.2.3.4", "127.0.0.1", "news.bbs.test", ""},
    {"query in the board", "/subback.html?x=/y", "log", "1.2.3.4", "127.0.0.1", "news.bbs.test",
     ""},
    {"host with a slash", "/board/subback.html", "log", "1.2.3.4", "127.0.0.1", "a/b.bbs.test", ""},
    {"host of dots", "/board/subback.html", "log", "1.2.3.4", "127.0.0.1", "..", ""},
    {"no log folder", "/board/subback.html", "", "1.2.3.4", "127.0.0.1", "news.bbs.test", ""},
};

TEST(BuildBoardFolder, FolderOfTheRequest) {
    for (const FolderCase& c : kFolderCases) {
        BoardContext context;
        // A refused request must clear the folder of an earlier one; otherwise its history would
        // be looked up for the wrong board.
        context.boardFolder = "stale";
        StartLine request{"GET", std::string(c.path), "HTTP/1.1"};
        BuildBoardFolder(&context, request, c.logPath, c.clientAddress, c.familyMode, c.host);
        EXPECT_EQ(context.boardFolder, c.want) << c.what;
    }
}

TEST(BuildBoardFolder, OverlongPathIsNotBuilt) {
    // A log folder near the limit: joining the board would pass it, and the
    // request must not end the process.
    std::string logPath(1980, 'l');
    BoardContext context;
    StartLine request{"GET", "/board/subback.html", "HTTP/1.1"};
    BuildBoardFolder(&context, request, logPath, "1.2.3.4", "127.0.0.1", "news.bbs.test");
    EXPECT_EQ(context.boardFolder, "");
}

}  // namespace

namespace {

// Thread lines bent by random edits with the bytes the reader looks for:
// whatever the line, the reader stays inside it and every field is a piece
// of it.
TEST(ReadThreadListLine, BentLinesStayInsideTheLine) {
    // Holds the marks that delimit the fields, a byte outside ASCII, and the line feed, so that an
    // edit can also split the line in two.
    const std::string_view alphabet = "<a href=\"/:()>x1 \x81\n";
    const std::string_view shape = "<a href=\"123/l50\">12: title (34)</a>\n";
    // A fixed seed makes each run bend the same lines, so a failure can be repeated.
    unsigned state = 12345;
    auto next = [&state] {
        // The product wraps around, which is well defined for unsigned. The upper bits are used
        // because the low bits of such a generator repeat after a short period; the result is 0 to
        // 32767.
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    };
    // No board folder, so the rounds do not touch the disk.
    BoardContext context;
    int threadLines = 0;
    int otherLines = 0;
    for (int round = 0; round < 20000; round++) {
        std::string body(shape);
        // Zero to four edits; with zero the line stays a proper thread line.
        for (unsigned edits = next() % 5; edits > 0; edits--) {
            // May be one past the last byte: the insertion then appends, while the other two edits
            // have nothing to work on and check for it.
            size_t at = next() % (body.size() + 1);
            char c = alphabet[next() % alphabet.size()];
            switch (next() % 3) {
            case 0:
                body.insert(at, 1, c);
                break;
            case 1:
                if (at < body.size())
                    body.erase(at, 1);
                break;
            default:
                if (at < body.size())
                    body[at] = c;
                break;
            }
        }
        for (int mode = 0; mode <= 1; mode++) {
            ThreadListEntry e;
            long got = ReadThreadListLine(context, body, &e, 0, "L/", mode, 0, "t", "B/");
            // Reading starts at offset 0, so the result has to be the first line feed, even if an
            // edit put it in the middle of the link.
            size_t lf = body.find('\n');
            ASSERT_EQ(got, lf == std::string::npos ? -1 : long(lf)) << body;
            if (got < 0)
                continue;
            std::string_view line = std::string_view(body).substr(0, size_t(got) + 1);
            // An empty field is found in any line, so this tests the filled ones. linkHtml is left
            // out because it is rebuilt and need not occur in the line.
            for (const std::string* field : {&e.href, &e.key, &e.threadTitle, &e.resCount}) {
                ASSERT_NE(line.find(*field), std::string_view::npos) << body;
            }
            if (e.href.empty()) {
                otherLines++;
                continue;
            }
            threadLines++;
            // Neither the shape nor the alphabet has a ".", so no read.cgi target can arise, and
            // with it no href that ends in the key instead of a slash.
            ASSERT_EQ(e.href.back(), '/') << body;
            // The title lies between the link's ":" and the count's "(".
            ASSERT_NE(line.find(e.threadTitle + "(" + e.resCount + ")"), std::string_view::npos)
                << body;
        }
    }
    // The edits leave both kinds of line in good numbers.
    EXPECT_GT(threadLines, 5000);
    EXPECT_GT(otherLines, 5000);
}

}  // namespace
