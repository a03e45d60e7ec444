// The log browser through the real program: trace tables newest row first,
// text files in a pre block, the stored-thread page, the requests that are not
// its business, the paths it must not open, and one archive per client in
// family mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/config.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "local/sjis_text.h"
#include "tests/e2e/harness/harness.h"

namespace {

// "<font color=red>dat取得失敗しています</font>" in Shift_JIS.
constexpr std::string_view kDatFailed =
    "<font "
    "color=red>dat\x8e\xe6\x93\xbe\x8e\xb8\x94s\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7</font>";
constexpr const char* kTrace = "log/127.0.0.1/tracelog/";
constexpr const char* kBoard = "log/127.0.0.1/news.bbs.test/demo/";
const std::string kPlainHead = "<html lang=\"ja\"><head><meta http-equiv=\"Content-Type\" "
                               "content=\"text/html; charset=shift_jis\"></head><pre>\r\n";

std::string Fixture(std::string_view name) {
    return e2e::ReadSourceFile("tests/e2e/fixtures/local/" + std::string(name));
}

// The table view's head for a file named `name` on the proxy at `server`.
std::string LogHead(std::string_view name, std::string_view server) {
    return "<html><head><title>" + std::string(name) + "</title>\r\n" +
           "<STYLE TYPE=\"text/css\">td {font-size:10pt}</STYLE>\r\n" +
           "<meta http-equiv=\"Content-Type\" content=\"text/html; "
           "charset=Shift_JIS\"></head>\r\n" +
           "<script type=\"text/javascript\" src=\"http://" + std::string(server) +
           ":1121/skin/kelmorserver.js\"></script>\r\n" + "<table width=2000px>";
}

std::string Row(std::string_view cell) { return "<tr><td>" + std::string(cell) + "</td></tr>\n"; }

class LogBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new e2e::ProxyHome(e2e::MakeIni());
        proxy_ = new e2e::ProxyProcess;
        ASSERT_TRUE(proxy_->Start(*home_)) << proxy_->Stderr();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete home_;
    }

    // Writes a text file of the archive as the proxy writes them: CR LF on disk.
    static void WriteArchive(const std::string& rel, std::string_view memoryText) {
        home_->WriteFile(rel, ToDiskText(memoryText));
    }

    static e2e::ClientReply Ask(std::string_view target, std::string_view extra = "") {
        e2e::RawClient c;
        EXPECT_TRUE(c.Connected());
        c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n" +
               std::string(extra) + "\r\n");
        e2e::ClientReply r = c.ReadReply();
        r.closedAfter = r.ok && c.PeerClosed();
        return r;
    }

    static void ExpectHtml200(const e2e::ClientReply& r, std::string_view what) {
        ASSERT_TRUE(r.ok) << what;
        EXPECT_EQ(r.rawHead, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                                 "\r\nContent-Type: text/html; charset=Shift_JIS\r\n" +
                                 OwnPageHeaders("127.0.0.1") + "Cache-Control: no-cache\r\n\r\n")
            << what;
        EXPECT_TRUE(r.closedAfter) << what;
    }

    static e2e::ProxyHome* home_;
    static e2e::ProxyProcess* proxy_;
};
e2e::ProxyHome* LogBrowser::home_;
e2e::ProxyProcess* LogBrowser::proxy_;

TEST_F(LogBrowser, TraceTableNewestRowFirst) {
    WriteArchive(std::string(kTrace) + "tracelog_000000001.log", Row("A") + Row("B") + Row("C"));
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/tracelog/tracelog_000000001.log");
    ExpectHtml200(r, "three rows");
    EXPECT_EQ(r.body, LogHead("tracelog_000000001.log", "127.0.0.1") + Row("C") + Row("B") +
                          Row("A") + "\r\n</table></html>");

    // A row appended meanwhile shows on the next request, on top.
    home_->WriteFile(std::string(kTrace) + "tracelog_000000001.log",
                     home_->ReadFile(std::string(kTrace) + "tracelog_000000001.log") +
                         ToDiskText(Row("D")));
    r = Ask("/wlog/127.0.0.1/tracelog/tracelog_000000001.log");
    EXPECT_EQ(r.body.substr(LogHead("tracelog_000000001.log", "127.0.0.1").size(), Row("D").size()),
              Row("D"));
}

TEST_F(LogBrowser, LongRowStaysWholeAndInPlace) {
    std::string longRow =
        Row(std::string(6000, 'x') + "<script>kelmorsrvip('a','b','c','d');</script>");
    WriteArchive(std::string(kTrace) + "long.log", Row("1") + longRow + Row("3"));
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/tracelog/long.log");
    ExpectHtml200(r, "long row");
    EXPECT_EQ(r.body, LogHead("long.log", "127.0.0.1") + Row("3") + longRow + Row("1") +
                          "\r\n</table></html>");
}

TEST_F(LogBrowser, EmptyAndMissingTraceTables) {
    home_->WriteFile(std::string(kTrace) + "empty.log", "");
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/tracelog/empty.log");
    ExpectHtml200(r, "empty");
    EXPECT_EQ(r.body, LogHead("empty.log", "127.0.0.1") + "\r\n</table></html>");

    r = Ask("/wlog/127.0.0.1/tracelog/none.log");
    ExpectHtml200(r, "missing");
    EXPECT_EQ(r.body, kPlainHead + std::string(kLocLogNotFound) + "\r\n</pre></html>");
}

// The post log holds what the user typed; on the proxy's own address its markup
// is shown as text (it once went into the page unescaped, script and all).
TEST_F(LogBrowser, TextViewEscapedInPre) {
    std::string text =
        "kelmor@[2026/12/01 AM 10:00:00 (Tuesday)][FROM=<b>x</b>][mail=][MESSAGE=a & b]\n"
        "<script>alert(1)</script>\nlast line without end";
    WriteArchive(std::string(kBoard) + "1234567890.txt", text);
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/1234567890.txt");
    ExpectHtml200(r, "text");
    EXPECT_EQ(r.body, kPlainHead +
                          "kelmor@[2026/12/01 AM 10:00:00 (Tuesday)][FROM=&lt;b&gt;x&lt;/b&gt;]"
                          "[mail=][MESSAGE=a &amp; b]\n&lt;script&gt;alert(1)&lt;/script&gt;\n"
                          "last line without end\r\n</pre></html>");

    r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/9999999999.txt");
    ExpectHtml200(r, "missing text");
    EXPECT_EQ(r.body, kPlainHead + std::string(kLocTxtNotFound) + "\r\n</pre></html>");
}

TEST_F(LogBrowser, OtherEndingsEndWithTheBanner) {
    WriteArchive(std::string(kBoard) + "1234567890.red", "12\n");
    for (std::string_view target :
         {"/wlog/127.0.0.1/news.bbs.test/demo/1234567890.red", "/wlog/127.0.0.1/index.html",
          "/wlog/127.0.0.1/tracelog/empty.log?1", "/wlog/127.0.0.1/tracelog/empty.LOG",
          "/WLOG/127.0.0.1/tracelog/empty.log"}) {
        e2e::ClientReply r = Ask(target);
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.rawHead.substr(0, 17), "HTTP/1.0 200 OK\r\n") << target;
        EXPECT_NE(r.body.find("KELMOR LOCAL PROXY"), std::string::npos) << target;
    }
}

TEST_F(LogBrowser, ParentFoldersOpenNothing) {
    home_->WriteFile("secret.txt", "outside the log folder\n");
    home_->WriteFile("secret.log", "<tr><td>outside</td></tr>\n");
    home_->WriteFile("secret.dat", "a<>b<>c ID:d<>outside<>t\n");
    for (std::string_view target :
         {"/wlog/../secret.txt", "/wlog/127.0.0.1/../../secret.txt", "/wlog/..\\secret.txt"}) {
        e2e::ClientReply r = Ask(target);
        ExpectHtml200(r, target);
        EXPECT_EQ(r.body, kPlainHead + std::string(kLocTxtNotFound) + "\r\n</pre></html>")
            << target;
    }
    e2e::ClientReply r = Ask("/wlog/../secret.log");
    EXPECT_EQ(r.body, kPlainHead + std::string(kLocLogNotFound) + "\r\n</pre></html>");
    // A thread file outside the log folder: no page at all.
    e2e::RawClient c;
    c.Send("GET /wlog/../secret.dat HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
    EXPECT_EQ(c.ReadUntilClose(), "");
    EXPECT_TRUE(c.PeerClosed());
}

TEST_F(LogBrowser, StoredThreadPageExactBytes) {
    WriteArchive(std::string(kBoard) + "1234567890.dat", Fixture("stored_thread.dat"));
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/1234567890.dat");
    ExpectHtml200(r, "stored thread");
    EXPECT_EQ(r.body, Fixture("stored_thread_page.html"));
}

TEST_F(LogBrowser, StoredThreadForFirefoxPointsIntoThePage) {
    WriteArchive(std::string(kBoard) + "1234567890.dat", Fixture("stored_thread.dat"));
    e2e::ClientReply r = Ask(
        "/wlog/127.0.0.1/news.bbs.test/demo/1234567890.dat",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n");
    ExpectHtml200(r, "firefox");
    std::string headFile = ReplaceAll(ToMemoryText(e2e::ReadSourceFile("skin/header_firefox.txt")),
                                      "KELMOR_SERVER_IP", "127.0.0.1");
    EXPECT_EQ(r.body.substr(0, 12 + headFile.size()), "<html><head>" + headFile);
    EXPECT_NE(r.body.find("href=\"#res2\" class=\"resPointer\">&gt;&gt;1</a>"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"http://img.test/a.png\" class=\"outLink\">"), std::string::npos);
    EXPECT_EQ(r.body.find("target=\"_blank\""), std::string::npos);
}

TEST_F(LogBrowser, StoredThreadShowsAtMostAThousandRes) {
    std::string dat;
    for (int i = 1; i <= 1200; i++)
        dat += "n<>m<>2026/12/01 10:00:00.00 ID:id" + std::to_string(i % 10) + "<> res " +
               std::to_string(i) + " <>" + (i == 1 ? "Big" : "") + "\n";
    WriteArchive(std::string(kBoard) + "1111111111.dat", dat);
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/1111111111.dat");
    ExpectHtml200(r, "big");
    size_t count = 0;
    for (size_t p = r.body.find("<dl id=\"res"); p != std::string::npos;
         p = r.body.find("<dl id=\"res", p + 1))
        count++;
    EXPECT_EQ(count, 1000u);
    EXPECT_NE(r.body.find("<dl id=\"res1000\""), std::string::npos);
    EXPECT_NE(r.body.find("> res 1000 </dd>"), std::string::npos);
    EXPECT_EQ(r.body.find("<dl id=\"res1001\""), std::string::npos);
    EXPECT_EQ(r.body.find("> res 1001 </dd>"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 19), "<hr><br><br></html>");
}

TEST_F(LogBrowser, StoredThreadBeLinkCarriesTheLogBrowserStem) {
    WriteArchive(std::string(kBoard) + "2222222222.dat",
                 "a<><>d ID:x<>1<>T\nb<><>d ID:y<>2<>\nc<><>d ID:z<>3<>\nd<><>d ID:w<>4<>\n"
                 "e<><>d ID:v<>5<>\nf<><>d ID:u<>6<>\ng<><>d ID:t BE:4242-PLT(2000)<>7<>\n");
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/2222222222.dat");
    ExpectHtml200(r, "be");
    EXPECT_NE(r.body.find("<a href=\"http://be.bbs.test/test/p.php?i=4242&amp;u=d:/wlog/127.0.0.1/"
                          "news.bbs.test/demo/2222222222/7\">4242</a>PLT(2000)"),
              std::string::npos);
}

TEST_F(LogBrowser, MissingStoredThreadSaysSo) {
    e2e::ClientReply r = Ask("/wlog/127.0.0.1/news.bbs.test/demo/3333333333.dat");
    ExpectHtml200(r, "missing dat");
    EXPECT_NE(r.body.find("<title></title>"), std::string::npos);
    EXPECT_NE(r.body.find(kDatFailed), std::string::npos);
}

// ---- family mode: one archive per client ----

// This machine's address as the proxy publishes it in family mode.
std::string PublishedAddress() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == -1)
        return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return "127.0.0.1";
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, dotted,
              sizeof dotted);
    freeaddrinfo(list);
    return dotted;
}

// One request from the loopback address `from` (127.0.0.x), read to the close.
// Returns the body, "" when nothing came; *head gets the head.
std::string AskFrom(const char* from, std::string_view target, std::string* head = nullptr) {
    std::string all = e2e::RequestFrom(from, target);
    size_t end = all.find("\r\n\r\n");
    if (head)
        *head = end == std::string::npos ? all : all.substr(0, end + 4);
    return end == std::string::npos ? "" : all.substr(end + 4);
}

TEST(LogBrowserFamily, EachClientSeesOnlyItsOwnFolder) {
    e2e::ProxyHome home("srv_mode=1\nsrv_familymode=1\nlogpath=log\n");
    home.WriteFile("log/127.0.0.2/posts.txt", ToDiskText("client two's post\n"));
    home.WriteFile("log/127.0.0.3/posts.txt", ToDiskText("client three's post\n"));
    home.WriteFile("log/127.0.0.2/tracelog/tracelog_main.log", ToDiskText(Row("two")));
    home.WriteFile("log/127.0.0.3/tracelog/tracelog_main.log", ToDiskText(Row("three")));
    home.WriteFile("log/127.0.0.3/news.bbs.test/demo/1234567890.dat",
                   ToDiskText(Fixture("stored_thread.dat")));
    home.WriteFile("log/top.txt", ToDiskText("shared by nobody\n"));
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    const std::string server = PublishedAddress();
    const std::string txtMissing = kPlainHead + std::string(kLocTxtNotFound) + "\r\n</pre></html>";
    const std::string logMissing = kPlainHead + std::string(kLocLogNotFound) + "\r\n</pre></html>";

    EXPECT_EQ(AskFrom("127.0.0.2", "/wlog/127.0.0.2/posts.txt"),
              kPlainHead + "client two's post\n\r\n</pre></html>");
    EXPECT_EQ(AskFrom("127.0.0.3", "/wlog/127.0.0.3/posts.txt"),
              kPlainHead + "client three's post\n\r\n</pre></html>");
    // Another client's files, or files outside every client folder, are missing.
    EXPECT_EQ(AskFrom("127.0.0.2", "/wlog/127.0.0.3/posts.txt"), txtMissing);
    EXPECT_EQ(AskFrom("127.0.0.2", "/wlog/top.txt"), txtMissing);
    EXPECT_EQ(AskFrom("127.0.0.3", "/wlog/127.0.0.2/tracelog/tracelog_main.log"), logMissing);
    // The table's script line names the published address.
    EXPECT_EQ(AskFrom("127.0.0.2", "/wlog/127.0.0.2/tracelog/tracelog_main.log"),
              LogHead("tracelog_main.log", server) + Row("two") + "\r\n</table></html>");

    // The stored thread of client three: a page for three, the failure line for two.
    std::string mine = AskFrom("127.0.0.3", "/wlog/127.0.0.3/news.bbs.test/demo/1234567890.dat");
    EXPECT_NE(mine.find("<dl id=\"res4\""), std::string::npos);
    std::string theirs = AskFrom("127.0.0.2", "/wlog/127.0.0.3/news.bbs.test/demo/1234567890.dat");
    EXPECT_NE(theirs.find(kDatFailed), std::string::npos);
    EXPECT_EQ(theirs.find("<dl id=\"res"), std::string::npos);

    // kelmorserver.js names each client's own folder and the published address.
    std::string js2 = AskFrom("127.0.0.2", "/skin/kelmorserver.js");
    std::string js3 = AskFrom("127.0.0.3", "/skin/kelmorserver.js");
    EXPECT_NE(js2.find("'127.0.0.2'"), std::string::npos);
    EXPECT_NE(js3.find("'127.0.0.3'"), std::string::npos);
    EXPECT_NE(js2.find("'http://" + server + ":1121'"), std::string::npos);
}

TEST(LogBrowserNoFolder, WithoutALogFolderNothingIsShown) {
    e2e::ProxyHome home("srv_mode=0\n");
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home)) << proxy.Stderr();
    // Without a log folder the file would be looked for from the root.
    std::string head;
    std::string body = AskFrom("127.0.0.1", "/wlog/etc/hostname.txt", &head);
    EXPECT_EQ(body, kPlainHead + std::string(kLocTxtNotFound) + "\r\n</pre></html>");
    body = AskFrom("127.0.0.1", "/wlog/etc/hostname.log", &head);
    EXPECT_EQ(body, kPlainHead + std::string(kLocLogNotFound) + "\r\n</pre></html>");
}

}  // namespace
