// The NG page: the form is taken from our own origin with this run's token
// only, entries shown are escaped, and the lists change as the form says.
#include <gtest/gtest.h>

#include <string>

#include "local/ng_page.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

HttpMessage Request(const std::string& method, const std::string& body,
                    std::initializer_list<std::pair<const char*, const char*>> headers) {
    HttpMessage m;
    m.startLine.word1 = method;
    m.startLine.word2 = "/ng";
    m.startLine.rest = "HTTP/1.1";
    for (const auto& h : headers)
        AddHeader(&m.headers, h.first, h.second);
    m.body.data = body;
    return m;
}

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(NgPage, Targets) {
    for (const char* t : {"/ng", "/ng?x=1"})
        EXPECT_TRUE(IsNgPageTarget(t)) << t;
    for (const char* t : {"/ngx", "/ng/", "/NG", "/skin/ng", ""})
        EXPECT_FALSE(IsNgPageTarget(t)) << t;
    EXPECT_EQ(NgPageToken().size(), 32u);
    EXPECT_EQ(NgPageToken(), NgPageToken());
}

TEST(NgPage, FormFields) {
    std::string v;
    EXPECT_TRUE(FormField("a=1&entry=%82%A0+b&c=", "entry", &v));
    EXPECT_EQ(v, "\x82\xa0 b");
    EXPECT_TRUE(FormField("a=1&entry=%82%A0+b&c=", "c", &v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(FormField("a=1", "entry", &v));
    EXPECT_TRUE(FormField("x=%zz%4", "x", &v));
    EXPECT_EQ(v, "%zz%4");
}

TEST(NgPage, OnlyOurOriginAndTokenChangeTheLists) {
    TempFolder home;
    const std::string add = std::string("token=") + kToken + "&op=add&kind=word&entry=spam";
    struct Case {
        const char* what;
        HttpMessage request;
        const char* status;
    };
    const Case kCases[] = {
        {"another site's origin", Request("POST", add, {{"Origin", "http://evil.test"}}),
         "HTTP/1.1 403 Forbidden"},
        {"an origin on another port", Request("POST", add, {{"Origin", "http://127.0.0.1:8080"}}),
         "HTTP/1.1 403 Forbidden"},
        {"a null origin", Request("POST", add, {{"Origin", "null"}}), "HTTP/1.1 403 Forbidden"},
        {"no origin and no referer", Request("POST", add, {}), "HTTP/1.1 403 Forbidden"},
        {"a referer of another site",
         Request("POST", add, {{"Referer", "http://127.0.0.1:1121.evil.test/ng"}}),
         "HTTP/1.1 403 Forbidden"},
        {"no token",
         Request("POST", "op=add&kind=word&entry=spam", {{"Origin", "http://127.0.0.1:1121"}}),
         "HTTP/1.1 403 Forbidden"},
        {"a wrong token",
         Request("POST", "token=0123456789abcdef0123456789abcdee&op=add&kind=word&entry=spam",
                 {{"Origin", "http://127.0.0.1:1121"}}),
         "HTTP/1.1 403 Forbidden"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Status(NgPageAnswer(c.request, "127.0.0.1", home.Dir(), kToken)), c.status)
            << c.what;
        EXPECT_FALSE(home.Exists("ng/words.txt")) << c.what;
    }

    // Our origin, or our referer, with the token.
    std::string a = NgPageAnswer(Request("POST", add, {{"Origin", "http://127.0.0.1:1121"}}),
                                 "127.0.0.1", home.Dir(), kToken);
    EXPECT_EQ(Status(a), "HTTP/1.1 303 See Other");
    EXPECT_NE(a.find("\r\nLocation: http://127.0.0.1:1121/ng\r\n"), std::string::npos);
    EXPECT_EQ(home.Read("ng/words.txt"), "spam\r\n");
    a = NgPageAnswer(Request("POST",
                             std::string("token=") + kToken + "&op=add&kind=id&entry=+Ab3dE6gH+",
                             {{"Referer", "http://192.168.1.20:1121/ng"}}),
                     "192.168.1.20", home.Dir(), kToken);
    EXPECT_EQ(Status(a), "HTTP/1.1 303 See Other");
    EXPECT_EQ(home.Read("ng/ids.txt"), "Ab3dE6gH\r\n");
    // The proxy's other names on this machine are its own origin too.
    for (const char* own : {"http://localhost:1121", "http://[::1]:1121"}) {
        a = NgPageAnswer(Request("POST",
                                 std::string("token=") + kToken + "&op=add&kind=name&entry=n",
                                 {{"Origin", own}}),
                         "127.0.0.1", home.Dir(), kToken);
        EXPECT_EQ(Status(a), "HTTP/1.1 303 See Other") << own;
    }
    EXPECT_EQ(home.Read("ng/names.txt"), "n\r\n");
    a = NgPageAnswer(Request("POST",
                             std::string("token=") + kToken + "&op=remove&kind=word&entry=spam",
                             {{"Origin", "http://127.0.0.1:1121"}}),
                     "127.0.0.1", home.Dir(), kToken);
    EXPECT_EQ(home.Read("ng/words.txt"), "");
}

TEST(NgPage, ThePageEscapesWhatItShows) {
    TempFolder home;
    home.Write("ng/names.txt", "<script>alert(1)</script>\r\n\"quoted\" & more\r\n");
    std::string a = NgPageAnswer(Request("GET", "", {}), "127.0.0.1", home.Dir(), kToken);
    EXPECT_EQ(Status(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(a.find("<script"), std::string::npos);
    EXPECT_NE(a.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(a.find("value=\"&quot;quoted&quot; &amp; more\""), std::string::npos);
    // The token rides in every form; no script may run and no frame may hold it.
    EXPECT_NE(a.find(std::string("name=\"token\" value=\"") + kToken + "\""), std::string::npos);
    EXPECT_NE(a.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_NE(a.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(a.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(a.find("<th scope=\"col\">"), std::string::npos);
    size_t length = a.find("Content-Length: ");
    size_t bodyAt = a.find("\r\n\r\n");
    ASSERT_NE(length, std::string::npos);
    EXPECT_EQ(std::to_string(a.size() - bodyAt - 4),
              a.substr(length + 16, a.find("\r\n", length) - length - 16));
}

}  // namespace
