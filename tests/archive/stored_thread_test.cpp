// The stored-thread page: built from a stored thread file and sent whole on a
// socket, as the log browser calls it.
#include "archive/stored_thread.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "archive/sjis_text.h"
#include "base/config.h"
#include "base/html_escape.h"
#include "tests/support/temp_folder.h"

namespace {

// One line as it lies on disk, ending in CR LF: name, an empty mail, date with id, message with an
// anchor to res 1, and a title that only res 1 carries. Line(2) has the name "n2", the message
// "m2" and an empty last field.
std::string Line(int n, const std::string& date = "2009/05/01 12:00:00 ID:abc") {
    return "n" + std::to_string(n) + "<><>" + date + "<>m" + std::to_string(n) +
           " <a href=\"../test/read.cgi/b/1/1\">&gt;&gt;1</a><>" + (n == 1 ? "Old thread" : "") +
           "\r\n";
}

// Runs ServeStoredThread on one end of a socket pair and returns what the
// other end received.
std::string Serve(const std::string& target, const std::string& path, int firefox) {
    int fds[2];
    // This text equals none of the expected answers, not even the empty one, so a failed setup
    // shows up as a failed check in the caller.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1)
        return "socketpair failed";
    StartLine s{"GET", target, "HTTP/1.1"};
    Body unused;
    SocketStream client(fds[0]);
    // Nothing reads the other end until this call returns, so on a blocking socket the answer has
    // to fit into the socket's buffer. Keep the threads served this way short.
    ServeStoredThread("127.0.0.1", client, path, s, unused, firefox, "<!--h-->");
    // The read loop below ends at end of file, which comes only once the writing end is closed.
    close(fds[0]);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fds[1], buf, sizeof buf);
        // Zero is the end of the stream and a negative value an error; both end the loop with what
        // has arrived so far.
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    close(fds[1]);
    return got;
}

// Counts overlapping matches too, as the search goes on one byte after each hit.
int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST(StoredThread, AnswerFramingAndTitle) {
    TempFolder tmp;
    tmp.Write("t.dat", Line(1) + Line(2));
    std::string got = Serve("/wlog/127.0.0.1/h.bbs.test/b/1.dat", tmp.Path("t.dat"), 1);
    size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The expected Content-Length is worked out from the bytes that arrived after the blank line,
    // so a page cut short or a wrong length both fail.
    std::string page = got.substr(headEnd + 4);
    EXPECT_EQ(got.substr(0, headEnd + 4),
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                  "\r\nContent-Type: text/html; charset=Shift_JIS\r\n" +
                  OwnPageHeaders("127.0.0.1") + "Cache-Control: no-cache\r\n\r\n");
    // The title keeps its line end, in the title element and the heading.
    EXPECT_TRUE(page.starts_with("<html><head><!--h--><title>Old thread\n</title></head>"
                                 "<h1 id=\"h1Title\">Old thread\n</h1><dl id=\"res1\""));
    EXPECT_TRUE(page.ends_with("</dd></dl><hr><br><br></html>"));
    EXPECT_EQ(CountOf(page, "<dl id=\"res"), 2);
    // Firefox: anchors point into the page.
    EXPECT_NE(page.find("href=\"#res2\" class=\"resPointer\""), std::string::npos);
    // The same file asked for by another browser: the anchor now opens res 1 by its number in a
    // new window, and no link into the page may be left.
    std::string other = Serve("/wlog/127.0.0.1/h.bbs.test/b/1.dat", tmp.Path("t.dat"), 0);
    EXPECT_NE(other.find("href=\"1\" target=\"_blank\">&gt;&gt;1</a>"), std::string::npos);
    EXPECT_EQ(other.find("#res"), std::string::npos);
}

TEST(StoredThread, AThousandResAtMost) {
    TempFolder tmp;
    std::string text;
    for (int i = 1; i <= 1200; i++)
        text += Line(i);
    tmp.Write("t.dat", text);
    std::string page = BuildStoredThreadPage("/wlog/x/1.dat", tmp.Path("t.dat"), 0, "");
    // Each res opens one block with this id prefix, so the count is the number of res shown.
    // Together with the block of res 1000 it shows that the first thousand are kept and the last
    // 200 dropped.
    EXPECT_EQ(CountOf(page, "<dl id=\"res"), 1000);
    EXPECT_NE(page.find("<dl id=\"res1000\""), std::string::npos);
}

TEST(StoredThread, LastLineWithoutLineEndAndNonResLines) {
    TempFolder tmp;
    // Four lines give two res. The line without separators is skipped and uses up no number, so n2
    // is res 2. The last line has its separators but no line end, so it does not count as a res
    // and its message must not appear.
    tmp.Write("t.dat", Line(1) + "no separators here\r\n" + Line(2) + "n3<><>d ID:x<>m3<>");
    std::string page = BuildStoredThreadPage("/wlog/x/1.dat", tmp.Path("t.dat"), 0, "");
    EXPECT_EQ(CountOf(page, "<dl id=\"res"), 2);
    EXPECT_NE(page.find("<span class=\"resName\"><b>n2</b>"), std::string::npos);
    EXPECT_NE(page.find("<dl id=\"res2\""), std::string::npos);
    EXPECT_EQ(page.find("m3"), std::string::npos);
}

TEST(StoredThread, MissingFile) {
    TempFolder tmp;
    // Two ways to have no file: a name that is not in the folder, and an empty path.
    for (const std::string& path : {tmp.Path("missing.dat"), std::string()}) {
        std::string got = Serve("/wlog/127.0.0.1/h.bbs.test/b/1.dat", path, 0);
        // A missing thread is still answered with 200; the failure text stands in the page where
        // the res would be, under an empty title and heading.
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        std::string page = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(page, "<html><head><!--h--><title></title></head><h1 id=\"h1Title\"></h1>" +
                            std::string(kArcDatFailed) + "<hr><br><br></html>");
    }
}

TEST(StoredThread, BeLinkCarriesTheLogBrowserStem) {
    TempFolder tmp;
    std::string text;
    // Only res 7 has a Be id, so the number at the end of the link must come from the position of
    // the res and cannot be right by chance, as it could be with res 1.
    for (int i = 1; i <= 7; i++)
        text += Line(i, i == 7 ? "2009/05/01 ID:abc BE:424242-2BP(1000)" : "d ID:x");
    tmp.Write("t.dat", text);
    std::string page = BuildStoredThreadPage("/wlog/127.0.0.1/host/board/1234567890.dat",
                                             tmp.Path("t.dat"), 0, "");
    // The link carries the target without its ".dat", then a slash and the res number:
    // ".../1234567890/7".
    EXPECT_NE(page.find("<a href=\"http://" + gConfig.profileSite +
                        "/test/p.php?i=424242&amp;u=d:/wlog/127.0.0.1/host/board/1234567890/7\">"
                        "424242</a>2BP(1000)"),
              std::string::npos);
}

// The page is served from the proxy's own address: nothing of the dat may
// become markup that runs there. Each hostile field, alone in res 2 of a thread,
// must come out with none of its "bad" texts and with its "good" text (a title
// case stands as res 1, where the title is taken from).
TEST(StoredThread, HostileFieldsRenderInert) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<std::string> bad;
        std::string good;
    };
    const Case kCases[] = {
        {"script title",
         "n<><>d ID:a<>m<><script>alert(1)</script>\r\n",
         {"<script"},
         "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"script name",
         "<img src=x onerror=alert(1)><><>d ID:a<>m<>\r\n",
         {"<img"},
         "&lt;img src=x onerror=alert(1)&gt;"},
        {"script body",
         "n<><>d ID:a<><script>alert(1)</script> text<>\r\n",
         {"<script"},
         "&lt;script&gt;alert(1)&lt;/script&gt; text"},
        {"handler in a kept tag",
         "n<><>d ID:a<><b onmouseover=\"alert(1)\">x</b><>\r\n",
         {"alert(1)"},
         "<b>x</b>"},
        {"script link",
         "n<><>d ID:a<><a href=\"javascript:alert(1)\">x</a><>\r\n",
         {"javascript"},
         "<a>x</a>"},
        {"quote in mail",
         "n<>\"><script>x</script><>d ID:a<>m<>\r\n",
         {"<script"},
         "&quot;&gt;&lt;script&gt;"},
        {"quote in the id",
         "n<><>d ID:a\"onmouseover=\"alert(1)<>m<>\r\n",
         {"\"onmouseover=\"alert"},
         "id_a&quot;onmouseover=&quot;alert(1)"},
        {"link inside an href",
         "n<><>d ID:a<><a href=\"http://x.test/\"onclick=\"y\">z</a><>\r\n",
         {"<a href=\"http://x.test/\"onclick"},
         "&lt;a href="},
        {"quote in an http link",
         "n<><>d ID:a<><a href=\"http://x.test/ onmouseover=alert(1)//\">z</a><>\r\n",
         {" onmouseover=alert(1)// target"},
         "http&#58;//x.test/"},
    };
    for (const Case& c : kCases) {
        TempFolder tmp;
        // The title case is picked by its label, so renaming that entry in the table would move
        // its line to res 2, where no title is read.
        bool title = std::string(c.what) == "script title";
        tmp.Write("t.dat", title ? c.line + Line(2) : Line(1) + c.line);
        std::string page =
            BuildStoredThreadPage("/wlog/x/h.bbs.test/b/1.dat", tmp.Path("t.dat"), 0, "");
        // Both res have to be there; otherwise a page that simply dropped the line would pass the
        // checks for the unwanted texts.
        EXPECT_EQ(CountOf(page, "<dl id=\"res"), 2) << c.what;
        for (const std::string& bad : c.bad)
            EXPECT_EQ(page.find(bad), std::string::npos) << c.what << ": " << bad << "\n" << page;
        EXPECT_NE(page.find(c.good), std::string::npos) << c.what << "\n" << page;
    }
}

TEST(StoredThread, TargetWithoutDatSendsNothing) {
    TempFolder tmp;
    tmp.Write("t.dat", Line(1));
    // The file exists, so it is the target alone that stops the answer: not even a status line is
    // sent.
    EXPECT_EQ(Serve("/wlog/127.0.0.1/h.bbs.test/b/1.txt", tmp.Path("t.dat"), 0), "");
}

// A stored thread of a UTF-8 board is shown as a UTF-8 page, emoji intact.
TEST(StoredThread, Utf8ThreadIsAUtf8Page) {
    TempFolder tmp;
    const std::string smile = "\xf0\x9f\x98\x80";  // 😀
    tmp.Write("t.dat", "n<><>d ID:x<>" + smile + " &gt;&gt;1<>T " + smile + "\r\n");
    std::string got = Serve("/wlog/127.0.0.1/h.bbs.test/b/1.dat", tmp.Path("t.dat"), 0);
    EXPECT_NE(got.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
    // The message shows the emoji once, and the title shows it twice, in the title element and in
    // the heading.
    EXPECT_EQ(CountOf(got, smile), 3);
    // Starts at a value that neither outcome gives, so the check below proves that the call wrote
    // it.
    int utf8 = -1;
    std::string page = BuildStoredThreadPage("/wlog/x/1.dat", tmp.Path("t.dat"), 0,
                                             "<meta charset=Shift_JIS>", &utf8, 1);
    EXPECT_EQ(utf8, 1);
    EXPECT_NE(page.find("<meta charset=UTF-8>"), std::string::npos);
    // The anchor in the message is bare text without a link of its own; with 1 as the last
    // argument it still gets the popup handler.
    EXPECT_NE(page.find("resPopup.mouseOver"), std::string::npos);
    tmp.Write("s.dat", Line(1));
    page = BuildStoredThreadPage("/wlog/x/1.dat", tmp.Path("s.dat"), 0, "", &utf8);
    // Plain ASCII is valid UTF-8 too, but alone it does not make a UTF-8 page. The variable held 1
    // from the call before, so 0 has to be written anew.
    EXPECT_EQ(utf8, 0);
    // A host listed in utf8_boards makes its threads UTF-8 whatever the bytes.
    const Config saved = gConfig;
    Config config = saved;
    config.utf8Boards = "u.bbs.test";
    InstallConfig(config);
    // The host is taken from the target. This call and the next read the same ASCII file and
    // differ in the host alone, so the result follows the list.
    page = BuildStoredThreadPage("/wlog/127.0.0.1/u.bbs.test/b/1.dat", tmp.Path("s.dat"), 0, "",
                                 &utf8);
    EXPECT_EQ(utf8, 1);
    page = BuildStoredThreadPage("/wlog/127.0.0.1/x.bbs.test/b/1.dat", tmp.Path("s.dat"), 0, "",
                                 &utf8);
    EXPECT_EQ(utf8, 0);
    // The configuration is shared by the whole process, so it is put back for the tests that run
    // later. The checks above are expectations, which do not leave the test early and skip this.
    InstallConfig(saved);
}

}  // namespace
