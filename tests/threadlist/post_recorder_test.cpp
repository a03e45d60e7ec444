// Form decoding, and the files that one confirmed post or one visit writes.
#include "threadlist/post_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "threadlist/sjis_text.h"

namespace {

namespace fs = std::filesystem;

struct DecodeCase {
    std::string_view in;
    std::string_view want;
};

const DecodeCase kDecodeCases[] = {
    {"FROM=%96%BC+x", "FROM=\x96\xBC x"},
    {"abc", "abc"},
    {"", ""},
    {"a+b++c", "a b  c"},
    {"%41%62%7e%7E", "Ab~~"},
    {"x%4", "x"},
    {"x%", "x"},
    {"%zz1", "z1"},
    {"%%41", "41"},
    {"%0D%0Aline", "\r\nline"},
    {"%00z", std::string_view("\0z", 2)},
    {"100%25", "100%"},
    {"%2B+", "+ "},
};

TEST(UrlDecode, FormTexts) {
    for (const DecodeCase& c : kDecodeCases)
        EXPECT_EQ(UrlDecode(c.in), c.want) << c.in;
}

TEST(HexPairValue, DigitsOfEitherCase) {
    struct Case {
        char high, low;
        unsigned char want;
    };
    const Case cases[] = {{'0', '0', 0x00}, {'9', '9', 0x99}, {'a', 'F', 0xAF},
                          {'F', 'c', 0xFC}, {'7', 'e', 0x7E}, {'B', '0', 0xB0}};
    for (const Case& c : cases)
        EXPECT_EQ(HexPairValue(c.high, c.low), c.want) << c.high << c.low;
}

class TempFolder {
  public:
    TempFolder() {
        std::string tmpl = "/tmp/kelmor_pr_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Root() const { return path_; }
    std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string Read(std::string_view name, bool* ok = nullptr) const {
        std::ifstream f(Path(name), std::ios::binary);
        if (ok)
            *ok = bool(f);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Write(std::string_view name, std::string_view bytes) const {
        std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }

  private:
    std::string path_;
};

Body Confirmed() {
    Body b;
    b.data = "<html><head><title>";
    b.data.append(kPostedText);
    b.data.append("</title></head></html>");
    return b;
}

struct FormCase {
    const char* what;
    std::string_view form;
    std::string_view fields;    // the record after its time stamp, line end excluded
    std::string_view nameMail;  // the name/mail file as on disk
};

const FormCase kFormCases[] = {
    {"the usual three", "FROM=a&mail=sage&MESSAGE=hi", "[FROM=a][mail=sage][MESSAGE=hi]",
     "a\r\nsage"},
    {"a whole form", "submit=%8F%91&FROM=%96%BC+x&mail=&MESSAGE=one%0D%0Atwo&bbs=b&key=1",
     "[FROM=\x96\xBC x][mail=][MESSAGE=one\r\ntwo]", "\x96\xBC x\r\n"},
    {"message last", "bbs=b&key=1&FROM=&mail=m&MESSAGE=a+b", "[FROM=][mail=m][MESSAGE=a b]",
     "\r\nm"},
    {"no mail", "FROM=n&MESSAGE=x", "[FROM=n][][MESSAGE=x]", "\r\n"},
    {"nothing", "time=1", "[][][]", "\r\n"},
    {"MESSAGE before mail", "MESSAGE=x&FROM=n&mail=m", "[FROM=n][mail=m][]", "n\r\n"},
};

TEST(WritePostLog, RecordAndNameMailOfAForm) {
    const std::regex stamp("kelmor@\\[\\d{4}/\\d{2}/\\d{2} (AM|PM) \\d{2}:\\d{2}:\\d{2} "
                           "\\((Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday)\\)\\]");
    for (const FormCase& c : kFormCases) {
        TempFolder f;
        StartLine post{"POST", "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
        Body form;
        form.data = c.form;
        WritePostLog(f.Path("1.txt"), f.Path("1.red"), f.Path("b.tmp"), "1", post, form,
                     Confirmed());
        std::string log = f.Read("1.txt");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, stamp)) << c.what << ": " << log;
        EXPECT_EQ(m.position(0), 0) << c.what;
        std::string want = std::string(c.fields);
        // Every LF in memory is CR LF on disk.
        std::string disk;
        for (char ch : want) {
            if (ch == '\n')
                disk.push_back('\r');
            disk.push_back(ch);
        }
        EXPECT_EQ(log.substr(size_t(m.length(0))), disk + "\r\n") << c.what;
        EXPECT_EQ(f.Read("b.tmp"), c.nameMail) << c.what;
        EXPECT_EQ(f.Read("1.red"), "1\r\n") << c.what;
    }
}

// A board that serves UTF-8 confirms a post in UTF-8: the post is recorded.
TEST(FindPostedText, EitherEncoding) {
    const std::string utf8 = "\xe6\x9b\xb8\xe3\x81\x8d\xe3\x81\x93\xe3\x81\xbf\xe3\x81"
                             "\xbe\xe3\x81\x97\xe3\x81\x9f";  // 書きこみました
    const std::string sjis(kPostedText);
    struct Case {
        std::string page;
        size_t want;
    };
    const Case kCases[] = {
        {"<title>" + sjis, 7},
        {"<b>" + utf8, 3},
        {utf8 + sjis, 0},
        {"xx" + sjis + utf8, 2},
        {"nothing here", std::string::npos},
        {"", std::string::npos},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(FindPostedText(c.page), c.want) << c.page;

    TempFolder f;
    StartLine post{"POST", "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
    Body form;
    form.data = "FROM=%F0%9F%98%80&mail=&MESSAGE=hi";
    Body reply;
    reply.data = "<html><title>" + utf8 + "</title></html>";
    WritePostLog(f.Path("1.txt"), f.Path("1.red"), f.Path("b.tmp"), "1", post, form, reply);
    EXPECT_NE(f.Read("1.txt").find("[FROM=\xf0\x9f\x98\x80][mail=][MESSAGE=hi]"),
              std::string::npos);
}

TEST(WritePostLog, RecordsAppendAndAKeptCountStays) {
    TempFolder f;
    f.Write("1.red", "40\r\n");
    f.Write("1.txt", "kelmor@[old]\r\n");
    StartLine post{"POST", "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
    Body form;
    form.data = "FROM=a&mail=b&MESSAGE=c";
    WritePostLog(f.Path("1.txt"), f.Path("1.red"), f.Path("b.tmp"), "1", post, form, Confirmed());
    std::string log = f.Read("1.txt");
    EXPECT_EQ(log.rfind("kelmor@[old]\r\nkelmor@[", 0), 0u) << log;
    EXPECT_NE(log.find("][FROM=a][mail=b][MESSAGE=c]\r\n"), std::string::npos) << log;
    EXPECT_EQ(f.Read("1.red"), "40\r\n");
}

struct CountCase {
    const char* what;
    std::string_view method;
    bool confirmed;
    int newReadCount;
    bool redBefore;
    std::string_view wantRed;  // "" for no file
    bool wantLog;
};

const CountCase kCountCases[] = {
    {"visit with a new count", "GET", false, 250, false, "250\r\n", false},
    {"visit replaces the count", "GET", false, 250, true, "250\r\n", false},
    {"visit without a count", "GET", false, 0, false, "", false},
    {"visit keeps the count", "GET", false, 0, true, "9\r\n", false},
    {"visit page quoting the confirmation", "GET", true, 30, false, "30\r\n", false},
    {"unconfirmed post", "POST", false, 0, false, "", false},
    {"unconfirmed post keeps the count", "POST", false, 0, true, "9\r\n", false},
    {"confirmed post", "POST", true, 0, false, "1\r\n", true},
};

TEST(WritePostLog, ReadCountFile) {
    for (const CountCase& c : kCountCases) {
        TempFolder f;
        if (c.redBefore)
            f.Write("1.red", "9\r\n");
        StartLine request{std::string(c.method), "http://news.bbs.test/b/dat/1.dat", "HTTP/1.1"};
        Body form;
        form.data = c.method == "POST" ? "FROM=a&mail=b&MESSAGE=c" : "";
        Body reply = c.confirmed ? Confirmed() : Body{};
        if (!c.confirmed)
            reply.data = "<html>ERROR</html>";
        WritePostLog(f.Path("1.txt"), f.Path("1.red"), f.Path("b.tmp"), "1", request, form, reply,
                     c.newReadCount);
        bool redOk = false;
        std::string red = f.Read("1.red", &redOk);
        EXPECT_EQ(redOk, !c.wantRed.empty()) << c.what;
        EXPECT_EQ(red, c.wantRed) << c.what;
        EXPECT_EQ(fs::exists(f.Path("1.txt")), c.wantLog) << c.what;
        EXPECT_EQ(fs::exists(f.Path("b.tmp")), c.wantLog) << c.what;
    }
}

TEST(WritePostLog, PostLogThatDoesNotOpenStopsEverything) {
    TempFolder f;
    StartLine post{"POST", "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
    Body form;
    form.data = "FROM=a&mail=b&MESSAGE=c";
    Body reply = Confirmed();
    WritePostLog(f.Path("missing/1.txt"), f.Path("1.red"), f.Path("b.tmp"), "1", post, form, reply,
                 12);
    EXPECT_FALSE(fs::exists(f.Path("1.red")));
    EXPECT_FALSE(fs::exists(f.Path("b.tmp")));
}

}  // namespace

namespace {

struct ThreadCase {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string form;
    bool confirmed;
    int enabled;
    std::string_view wantFolder;  // board folder below the log folder, "" for nothing written
    std::string_view wantKey;
};

const std::vector<ThreadCase> kThreadCases = {
    {"thread page Referer",
     "POST",
     {{"Referer", "http://news.bbs.test/test/read.cgi/board/1234567890/l50"}},
     "FROM=&mail=&MESSAGE=x",
     true,
     1,
     "shared/news.bbs.test/board",
     "1234567890"},
    {"confirmation page: from the form",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=1234567890&time=1",
     true,
     1,
     "shared/news.bbs.test/board",
     "1234567890"},
    {"index page: from the form, key last",
     "POST",
     {{"Referer", "http://news.bbs.test/board/index.html"}},
     "bbs=board&FROM=&mail=&MESSAGE=x&key=1234567890",
     true,
     1,
     "shared/news.bbs.test/board",
     "1234567890"},
    {"new thread: no key",
     "POST",
     {{"Referer", "http://news.bbs.test/board/index.html"}},
     "subject=s&FROM=&mail=&MESSAGE=x&bbs=board&time=1",
     true,
     1,
     "",
     ""},
    {"a form-less Referer, then a thread page one",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"},
      {"Referer", "http://news.bbs.test/test/read.cgi/other/42/"}},
     "FROM=&mail=&MESSAGE=x",
     true,
     1,
     "shared/news.bbs.test/other",
     "42"},
    {"Referer name in lower case",
     "POST",
     {{"referer", "http://news.bbs.test/test/read.cgi/board/1234567890/"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=1",
     true,
     1,
     "",
     ""},
    {"no Referer", "POST", {}, "FROM=&mail=&MESSAGE=x&bbs=board&key=1", true, 1, "", ""},
    {"not confirmed",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=1",
     false,
     1,
     "",
     ""},
    {"not a POST",
     "GET",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=1",
     true,
     1,
     "",
     ""},
    {"not enabled",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=1",
     true,
     0,
     "",
     ""},
    {"board climbing out",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=../../up&key=1",
     true,
     1,
     "",
     ""},
    {"key climbing out",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=../1",
     true,
     1,
     "",
     ""},
    {"key too long",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=board&key=" + std::string(3000, '1'),
     true,
     1,
     "",
     ""},
    {"empty board",
     "POST",
     {{"Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON"}},
     "FROM=&mail=&MESSAGE=x&bbs=&key=1",
     true,
     1,
     "",
     ""},
};

TEST(RecordPost, FindsTheThreadOfAPost) {
    for (const ThreadCase& c : kThreadCases) {
        TempFolder log;
        StartLine request{c.method, "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
        HeaderList headers;
        for (const auto& [name, value] : c.headers)
            AddHeader(&headers, name, value);
        Body form;
        form.data = c.form;
        Body reply = c.confirmed ? Confirmed() : Body{};
        BoardContext context;
        RecordPost(&context, request, headers, form, reply, log.Root(), "10.1.1.1", "shared",
                   "news.bbs.test", c.enabled, 0);
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(log.Root()))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), log.Root()).string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> want;
        if (!c.wantFolder.empty()) {
            std::string dir(c.wantFolder);
            std::string board = dir.substr(dir.rfind('/') + 1);
            want = {dir + "/" + std::string(c.wantKey) + ".red",
                    dir + "/" + std::string(c.wantKey) + ".txt", dir + "/" + board + ".tmp"};
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(files, want) << c.what;
    }
}

TEST(RecordPost, HostsThatAreNotFoldersOfTheArchive) {
    for (std::string_view host : {"example.test", "a..bbs.test", "", "x/y.bbs.test"}) {
        TempFolder log;
        StartLine request{"POST", "/test/bbs.cgi?guid=ON", "HTTP/1.1"};
        HeaderList headers;
        AddHeader(&headers, "Referer", "http://news.bbs.test/test/bbs.cgi?guid=ON");
        Body form;
        form.data = "FROM=&mail=&MESSAGE=x&bbs=board&key=1";
        BoardContext context;
        RecordPost(&context, request, headers, form, Confirmed(), log.Root(), "10.1.1.1", "shared",
                   host, 1, 0);
        EXPECT_TRUE(fs::is_empty(log.Root())) << host;
        EXPECT_EQ(context.boardFolder, "") << host;
    }
}

TEST(RecordPost, DatRequestWritesOnlyTheReadCount) {
    TempFolder log;
    StartLine request{"GET", "http://news.bbs.test/board/dat/1234567890.dat", "HTTP/1.1"};
    Body reply = Confirmed();  // a thread page that quotes the confirmation
    BoardContext context;
    RecordPost(&context, request, HeaderList{}, Body{}, reply, log.Root(), "10.1.1.1", "1",
               "news.bbs.test", 1, 1, 250);
    EXPECT_EQ(log.Read("10.1.1.1/news.bbs.test/board/1234567890.red"), "250\r\n");
    EXPECT_FALSE(fs::exists(log.Path("10.1.1.1/news.bbs.test/board/1234567890.txt")));
    EXPECT_FALSE(fs::exists(log.Path("10.1.1.1/news.bbs.test/board/board.tmp")));
    EXPECT_EQ(context.boardFolder, log.Path("10.1.1.1/news.bbs.test/board"));
}

}  // namespace
