// Reading features through the proxy: the res that are new since the last
// visit and the divider before them, NG files hiding res (and the replies to
// them), the NG page's form that only our own origin with the run's token may
// use, and one's own post marked on a revisit. The origin stands as the
// upstream proxy and plays the BBS host news.bbs.test.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <vector>

#include "archive/sjis_text.h"
#include "tests/e2e/harness/harness.h"
#include "threadlist/sjis_text.h"

namespace {

constexpr const char* kThreadUrl = "http://news.bbs.test/test/read.cgi/board/1234567890/";
constexpr const char* kPostUrl = "http://news.bbs.test/test/bbs.cgi?guid=ON";
constexpr const char* kAgent = "User-Agent: Opera/9.80\r\n";
// With ng_chain=1 a res that answers a hidden res is expected to be hidden as well, which the NG
// test checks with res 5 answering res 4.
constexpr const char* kKeys = "mark_new=1\nng_chain=1\n";
// 荒らし ("troll") in Shift_JIS.
const std::string kTroll = "\x8d\x72\x82\xe7\x82\xb5";

// "2026/12/18(Fri) 12:34:56.00 " for now, as a BBS stamps a res.
std::string Now() {
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y/%m/%d(%a) %H:%M:%S.00 ", std::localtime(&t));
    return buf;
}

// The same markup that Escaped gives to ">>N", for tests that add a res straight to the dat and so
// bypass the posting path.
std::string Anchor(int n) {
    return "<a href=\"../test/read.cgi/board/1234567890/" + std::to_string(n) +
           "\" target=\"_blank\">&gt;&gt;" + std::to_string(n) + "</a>";
}

// The BBS escapes a posted message as this one does: & < > " as entities,
// line ends as " <br> ", ">>N" as an anchor element.
std::string Escaped(std::string text) {
    // Each character is escaped before anchors are made, so the anchor elements are not escaped
    // themselves. Dropping CR lets a posted CR LF become one " <br> " through its LF.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\r')
            continue;
        else if (c == '\n')
            out += " <br> ";
        else
            out += c;
    }
    // Matches the already escaped form: ">>2" has become "&gt;&gt;2" by now, and $1 puts the 2
    // into both the address and the visible text.
    static const std::regex kAnchor("&gt;&gt;([0-9]+)");
    return std::regex_replace(out, kAnchor,
                              "<a href=\"../test/read.cgi/board/1234567890/$1\" "
                              "target=\"_blank\">&gt;&gt;$1</a>");
}

std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            // The two characters after '%' are read as hex, so "%3E" gives 62, which is '>'.
            // std::stoi throws when they do not start with a hex digit. A '%' with fewer than two
            // characters behind it takes the last branch and is copied as it is.
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One thread whose res a test adds; a confirmed post becomes a res of it.
class Bbs {
  public:
    // The thread starts with three res, so the first one a test adds or posts is res 4. The tests'
    // expected class lists count on this.
    Bbs() : origin_([this](const e2e::OriginRequest& r) { return Serve(r); }) {
        for (int i = 1; i <= 3; i++)
            Add("Anon", "res " + std::to_string(i));
    }
    int Port() const { return origin_.Port(); }
    // Takes mu_ itself, so a caller must not hold it: std::mutex is not recursive. The ID uses
    // count_ before it is raised, so res 1 gets id0, res 2 gets id1, and IDs repeat after ten res.
    // The title goes on the first line alone, where count_ is still 0.
    void Add(const std::string& name, const std::string& body) {
        std::lock_guard<std::mutex> lock(mu_);
        dat_ += name + "<><>" + Now() + "ID:id" + std::to_string(count_ % 10) + "<> " + body +
                " <>" + (count_ == 0 ? "Reading thread" : "") + "\n";
        count_++;
    }

  private:
    e2e::OriginReply Serve(const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.headers = {{"Content-Type", "text/plain"}};
        const std::string path = req.Path();
        if (req.startLine.word1 == "POST" && path == "/test/bbs.cgi?guid=ON") {
            // The 8 is the length of "MESSAGE=". In the own-post test's form, "MESSAGE=" is at 16
            // and the next '&' at 49, so 49 - 16 - 8 = 25 characters are taken from position 24.
            size_t m = req.body.find("MESSAGE=");
            size_t end = req.body.find('&', m);
            Add("Me", Escaped(UrlDecode(req.body.substr(m + 8, end - m - 8))));
            r.headers = {{"Content-Type", "text/html; charset=Shift_JIS"}};
            r.body = "<html><head><title>" + std::string(kPostedText) + "</title></head></html>";
        } else if (path == "/board/dat/1234567890.dat") {
            // Locked in this branch rather than for the whole function, because the POST branch
            // calls Add, which takes the same mutex.
            std::lock_guard<std::mutex> lock(mu_);
            r.body = dat_;
        } else {
            // The settle request sent by Settled ends here too; it needs a complete reply, not a
            // 200.
            r.status = 404;
            r.reason = "Not Found";
        }
        return r;
    }
    std::mutex mu_;
    std::string dat_;
    int count_ = 0;
    // Declared last, so mu_, dat_ and count_ are built before the server that calls Serve and are
    // destroyed after it.
    e2e::OriginServer origin_;
};

class ArchiveReading : public ::testing::Test {
  protected:
    void Start(std::string_view keys) {
        home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(bbs_.Port(), keys));
        ASSERT_TRUE(proxy_.Start(*home_));
    }
    // Runs after a failed assertion in the test body as well. The two strings are what the
    // undefined behaviour and address sanitizers print in their reports.
    void TearDown() override {
        std::string err = proxy_.Stderr();
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    // A request whose after-relay work (the read count, the post log) is done
    // when this returns: the proxy finishes it before it reads the next
    // request of the connection, which a second request shows.
    e2e::ClientReply Settled(const std::string& method, const std::string& url,
                             const std::string& headers = "", const std::string& body = "") {
        std::string req =
            method + " " + url + " HTTP/1.1\r\nHost: news.bbs.test\r\n" + kAgent + headers;
        if (method == "POST")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        e2e::RawClient c;
        if (!c.Send(req))
            return e2e::ClientReply{};
        e2e::ClientReply reply = c.ReadReply();
        // The second request must travel on the same connection to prove anything, so a reply that
        // closes it counts as a failure. Each failure returns a default reply in place of the real
        // one.
        if (!reply.ok || reply.closedAfter ||
            !c.Send("GET http://news.bbs.test/settle HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n") ||
            !c.ReadReply().ok)
            return e2e::ClientReply{};
        return reply;
    }
    // Goes through Settled so that the read count is stored before the next visit, which decides
    // from it which res are new.
    std::string Visit() { return Settled("GET", kThreadUrl).body; }
    // Takes a path instead of a full URL and names the proxy's own address as Host, so Kelmor
    // answers with its own pages. Each call opens a new connection and does not wait for work done
    // after the reply.
    e2e::ClientReply Local(const std::string& method, const std::string& target,
                           const std::string& headers = "", const std::string& body = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n" + headers;
        if (method == "POST")
            req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        e2e::RawClient c;
        if (!c.Send(req))
            return e2e::ClientReply{};
        return c.ReadReply();
    }

    Bbs bbs_;
    std::unique_ptr<e2e::ProxyHome> home_;
    e2e::ProxyProcess proxy_;
};

// The class attribute of every res block, in page order.
std::vector<std::string> Classes(const std::string& page) {
    static const std::regex kBlock("<dl id=\"res[0-9]+\" class=\"([^\"]*)\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(page.begin(), page.end(), kBlock), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

const std::string kNew = "resContainer resNew";
const std::string kOld = "resContainer resOld";

TEST_F(ArchiveReading, ASecondVisitMarksTheNewResAndOpensAtTheDivider) {
    Start(kKeys);
    std::string first = Visit();
    // The home is new and holds no read count, so all three res count as new.
    EXPECT_EQ(Classes(first), (std::vector<std::string>{kNew, kNew, kNew}));
    EXPECT_EQ(first.find(kArcNewDivider), std::string::npos) << "first visit: nothing to divide";

    bbs_.Add("Anon", "res 4");
    bbs_.Add("Anon", "res 5");
    std::string second = Visit();
    // The first visit left a read count of 3, so res 4 and 5 are the new ones.
    EXPECT_EQ(Classes(second), (std::vector<std::string>{kOld, kOld, kOld, kNew, kNew}));
    size_t divider = second.find(kArcNewDivider);
    ASSERT_NE(divider, std::string::npos);
    EXPECT_EQ(second.find("<dl id=\"res4\""), divider + kArcNewDivider.size());
    // The thread page declares its language and standards mode only when asked.
    EXPECT_EQ(second.rfind("<html>", 0), 0u);

    std::string third = Visit();
    EXPECT_EQ(Classes(third), std::vector<std::string>(5, kOld));
    EXPECT_EQ(third.find(kArcNewDivider), std::string::npos);
}

TEST_F(ArchiveReading, StyledPagesDeclareTheirLanguage) {
    Start("styled_pages=1\n");
    std::string page = Visit();
    // rfind with position 0 can match at the very start only, which makes this a "starts with"
    // check.
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"ja\"><head>", 0), 0u);
    EXPECT_EQ(Classes(page), std::vector<std::string>(3, kNew));
}

TEST_F(ArchiveReading, NgFilesHideResAndTheRepliesToThem) {
    Start(kKeys);
    bbs_.Add("Anon", "the " + kTroll + " speaks");  // res 4
    bbs_.Add("Anon", Anchor(4) + " answer");        // res 5, chained
    bbs_.Add("Anon", Anchor(2) + " fine");          // res 6
    EXPECT_EQ(Classes(Visit()), std::vector<std::string>(6, kNew));

    // One entry a line, Shift_JIS and CR LF, as Kelmor keeps its files.
    home_->WriteFile("ng/words.txt", kTroll + "\r\n");
    // The proxy has been running since Start, so this visit also shows that a changed NG file
    // takes effect without a restart. The visit before it read all six res, hence kOld.
    std::string page = Visit();
    std::vector<std::string> classes = Classes(page);
    ASSERT_EQ(classes.size(), 6u);
    EXPECT_EQ(classes[3], kOld + " resNG");
    EXPECT_EQ(classes[4], kOld + " resNG");
    EXPECT_EQ(classes[5], kOld);
    // The two searches below start here, so markup of an earlier res cannot satisfy them.
    size_t res4 = page.find("<dl id=\"res4\"");
    EXPECT_NE(page.find("<b>" + std::string(kArcAbon) + "</b>", res4), std::string::npos);
    EXPECT_NE(page.find("<details class=\"resNGShow\">", res4), std::string::npos);

    // The stored thread keeps every res; its page hides the same res.
    EXPECT_NE(home_->ReadFile("log/127.0.0.1/news.bbs.test/board/1234567890.dat").find(kTroll),
              std::string::npos);
    e2e::ClientReply stored = Local("GET", "/wlog/127.0.0.1/news.bbs.test/board/1234567890.dat");
    ASSERT_EQ(stored.Status(), 200);
    classes = Classes(stored.body);
    ASSERT_EQ(classes.size(), 6u);
    EXPECT_EQ(classes[3], kOld + " resNG");
    EXPECT_EQ(classes[4], kOld + " resNG");

    // By ID and by name; an emptied list hides nothing.
    home_->WriteFile("ng/words.txt", "");
    // Add numbers IDs from id0, so id1 belongs to res 2 and to no other of the six. Res 6 is
    // hidden through its anchor to res 2, while res 4 shows again because the word list is now
    // empty.
    home_->WriteFile("ng/ids.txt", "id1\r\n");  // res 2
    classes = Classes(Visit());
    EXPECT_EQ(classes[1], kOld + " resNG");
    EXPECT_EQ(classes[3], kOld);
    EXPECT_EQ(classes[5], kOld + " resNG");  // it answers res 2
    home_->WriteFile("ng/ids.txt", "");
    EXPECT_EQ(Classes(Visit()), std::vector<std::string>(6, kOld));
}

TEST_F(ArchiveReading, TheNgPageTakesOnlyOurOwnFormWithTheToken) {
    Start(kKeys);
    e2e::ClientReply page = Local("GET", "/ng");
    ASSERT_EQ(page.Status(), 200);
    std::smatch m;
    // The smatch points into page.body, so page has to stay alive until the token is copied out of
    // it.
    ASSERT_TRUE(
        std::regex_search(page.body, m, std::regex("name=\"token\" value=\"([0-9a-f]{32})\"")));
    const std::string token = m[1];
    // "res+2" is the form encoding of "res 2", the text of the second res, so the later visit can
    // show the entry at work.
    const std::string form = "token=" + token + "&op=add&kind=word&entry=res+2";
    struct Case {
        const char* what;
        std::string headers, body;
        int status;
    };
    // The first case has the right origin without a token; the others carry the valid token but a
    // foreign or absent origin. Neither half is enough by itself.
    const Case kCases[] = {
        {"no token", "Origin: http://127.0.0.1:1121\r\n", "op=add&kind=word&entry=res+2", 403},
        {"another site", "Origin: http://evil.test\r\n", form, 403},
        {"another site's referer", "Referer: http://evil.test/ng\r\n", form, 403},
        {"neither origin nor referer", "", form, 403},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Local("POST", "/ng", c.headers, c.body).Status(), c.status) << c.what;
        // The home starts without this file, so its presence would mean that a refused request had
        // still been stored.
        EXPECT_FALSE(home_->Exists("ng/words.txt")) << c.what;
    }
    e2e::ClientReply added = Local("POST", "/ng", "Origin: http://127.0.0.1:1121\r\n", form);
    EXPECT_EQ(added.Status(), 303);
    EXPECT_EQ(added.Header("Location"), "http://127.0.0.1:1121/ng");
    EXPECT_EQ(home_->ReadFile("ng/words.txt"), "res 2\r\n");
    EXPECT_NE(Local("GET", "/ng").body.find("<td>res 2</td>"), std::string::npos);
    std::vector<std::string> classes = Classes(Visit());
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[1], kNew + " resNG");

    // This request sends a Referer and no Origin, so it also shows that the Referer alone can
    // prove the form is our own.
    const std::string remove = "token=" + token + "&op=remove&kind=word&entry=res+2";
    EXPECT_EQ(Local("POST", "/ng", "Referer: http://127.0.0.1:1121/ng\r\n", remove).Status(), 303);
    EXPECT_EQ(home_->ReadFile("ng/words.txt"), "");
}

TEST_F(ArchiveReading, OwnPostAndTheReplyToItStandOutOnARevisit) {
    Start(kKeys);
    // Sets the read count to 3, so everything from the post onwards appears as new later.
    Visit();
    // Decodes to "my own words", CR LF and ">>2". The BBS stores it as res 4 with a " <br> " and
    // an anchor to res 2.
    const std::string form = "FROM=&mail=sage&MESSAGE=my+own+words%0D%0A%3E%3E2&bbs=board"
                             "&key=1234567890&time=1&submit=x";
    // Settled returns after the post log is written, which the file check below depends on.
    e2e::ClientReply posted = Settled("POST", kPostUrl,
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Referer: " +
                                          std::string(kThreadUrl) + "\r\n",
                                      form);
    ASSERT_TRUE(posted.ok);
    ASSERT_NE(posted.body.find(kPostedText), std::string::npos);
    ASSERT_NE(home_->ReadFile("log/127.0.0.1/news.bbs.test/board/1234567890.txt").find("my own"),
              std::string::npos);
    bbs_.Add("Anon", Anchor(4) + " welcome");            // res 5 answers our res 4
    bbs_.Add("Anon", "my own words <br> " + Anchor(2));  // the same text later: not ours
    std::vector<std::string> classes = Classes(Visit());
    // Res 4 is the post and res 5 answers it. Res 6 has the same text and the same anchor to res
    // 2, yet stays unmarked, so equal text alone must not make a res ours.
    const std::vector<std::string> want = {kOld, kOld, kOld, kNew + " resMine", kNew + " resToMe",
                                           kNew};
    EXPECT_EQ(classes, want);
}

}  // namespace
