// Strict request framing: which heads are refused, and how accepted ones are
// put in one form.
#include "proxy/request_check.h"

#include <gtest/gtest.h>

namespace {

// A head as a browser would send it: request line, then "name:value" lines.
HttpMessage Head(std::string_view requestLine,
                 std::initializer_list<std::pair<const char*, const char*>> headers) {
    // GetRSLine must report 1 for a parsed line. The check is an EXPECT because ASSERT returns
    // without a value, which a function returning HttpMessage can't do.
    HttpMessage m;
    EXPECT_EQ(GetRSLine(requestLine, &m.startLine), 1);
    for (const auto& [name, value] : headers)
        AddHeader(&m.headers, name, value);
    return m;
}

// Joins the live entries in list order, so one string compare covers names, values, order and
// count. A header that was dropped or merged away may still sit in entries with live unset; it is
// skipped here. Two equal lengths of 3 must thus give "Content-Length:3|" once.
std::string Live(const HttpMessage& m) {
    std::string out;
    for (const HeaderEntry& e : m.headers.entries)
        if (e.live)
            out += e.name + ":" + e.value + "|";
    return out;
}

// Each row builds a head, runs the check and compares the status; for accepted heads it also
// compares the headers as the check left them in place. Rows that want 0 therefore test rewriting
// as well as acceptance.
TEST(RequestCheck, RefusedAndAccepted) {
    struct Case {
        const char* name;
        const char* line;
        // The pairs live as long as kCases because they are written in its initializer. A list
        // assigned to a Case later would point at an array that is already gone.
        std::initializer_list<std::pair<const char*, const char*>> headers;
        // 0 means accepted; any other value is the HTTP status for the refusal.
        int want;
        const char* wantHeaders;  // live headers after an accepted check
    };
    // The codings split the refusals in two: an unsupported one (identity, rot13) gives 501 even
    // when chunked comes last, while supported ones in a wrong order, such as "chunked, gzip" or
    // gzip alone, give 400. Repeated Transfer-Encoding headers are joined in order, so gzip and
    // chunked become "gzip, chunked". The host in an absolute target wins over the Host header:
    // evil.test is replaced by a.test:81, port included.
    const Case kCases[] = {
        {"plain get", "GET http://a.test/x HTTP/1.1", {{"Host", "a.test"}}, 0, "Host:a.test|"},
        {"origin form", "GET /x HTTP/1.1", {{"Host", "a.test"}}, 0, "Host:a.test|"},
        {"length",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Content-Length", "3"}},
         0,
         "Host:a.test|Content-Length:3|"},
        {"length and chunked",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
         400,
         ""},
        {"differing lengths",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Content-Length", "3"}, {"Content-Length", "4"}},
         400,
         ""},
        {"differing lengths in one",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Content-Length", "3, 4"}},
         400,
         ""},
        {"equal lengths",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Content-Length", "3"}, {"Content-Length", "3"}},
         0,
         "Host:a.test|Content-Length:3|"},
        {"signed length", "POST http://a.test/ HTTP/1.1", {{"Content-Length", "+3"}}, 400, ""},
        {"length with letters",
         "POST http://a.test/ HTTP/1.1",
         {{"Content-Length", "3x"}},
         400,
         ""},
        {"empty length", "POST http://a.test/ HTTP/1.1", {{"Content-Length", ""}}, 400, ""},
        {"chunked with a blank",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Transfer-Encoding", "chunked "}},
         0,
         "Host:a.test|Transfer-Encoding:chunked|"},
        {"gzip then chunked",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Transfer-Encoding", "gzip, chunked"}},
         0,
         "Host:a.test|Transfer-Encoding:gzip, chunked|"},
        {"two codings headers",
         "POST http://a.test/ HTTP/1.1",
         {{"Host", "a.test"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         0,
         "Host:a.test|Transfer-Encoding:gzip, chunked|"},
        {"chunked then gzip",
         "POST http://a.test/ HTTP/1.1",
         {{"Transfer-Encoding", "chunked, gzip"}},
         400,
         ""},
        {"chunked twice",
         "POST http://a.test/ HTTP/1.1",
         {{"Transfer-Encoding", "chunked, chunked"}},
         400,
         ""},
        {"gzip alone", "POST http://a.test/ HTTP/1.1", {{"Transfer-Encoding", "gzip"}}, 400, ""},
        {"identity", "POST http://a.test/ HTTP/1.1", {{"Transfer-Encoding", "identity"}}, 501, ""},
        {"unknown coding",
         "POST http://a.test/ HTTP/1.1",
         {{"Transfer-Encoding", "rot13, chunked"}},
         501,
         ""},
        {"empty coding", "POST http://a.test/ HTTP/1.1", {{"Transfer-Encoding", " "}}, 400, ""},
        {"blank before colon", "POST http://a.test/ HTTP/1.1", {{"Content-Length ", "3"}}, 400, ""},
        {"two hosts", "GET /x HTTP/1.1", {{"Host", "a.test"}, {"Host", "b.test"}}, 400, ""},
        {"host follows the target",
         "GET http://a.test:81/x HTTP/1.1",
         {{"Host", "evil.test"}},
         0,
         "Host:a.test:81|"},
        {"host added", "GET http://a.test/x HTTP/1.0", {}, 0, "Host:a.test|"},
        {"no host in target", "GET http:///x HTTP/1.1", {{"Host", "a.test"}}, 400, ""},
        {"user in target", "GET http://u@a.test/x HTTP/1.1", {{"Host", "a.test"}}, 400, ""},
    };
    for (const Case& c : kCases) {
        // A fresh message for each row, since the check edits the headers of the one it is given.
        HttpMessage m = Head(c.line, c.headers);
        std::string why;
        // A default HeadScan reports no control bytes, so the result depends on the parsed head
        // alone.
        int got = CheckRequestHead(&m, HeadScan{}, &why);
        EXPECT_EQ(got, c.want) << c.name;
        // Headers are compared only when acceptance was both wanted and given; a wrong status is
        // already reported above, and refused rows hold just an empty placeholder.
        if (got == 0 && c.want == 0) {
            EXPECT_EQ(Live(m), c.wantHeaders) << c.name;
        }
        // Every refusal must also fill in a reason.
        if (got != 0) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
}

TEST(RequestCheck, ControlBytesInRawLines) {
    struct Case {
        // A string_view, so that a row can hold a NUL. That row passes its length, 27, because the
        // plain constructor would stop at the NUL and keep only the 6 bytes of "GET /a".
        std::string_view raw;
        bool control;
    };
    // A CR counts as a control byte unless it belongs to the closing CRLF, and a bare LF may also
    // end the line. Tab is allowed; NUL, 0x01 and 0x7f are not.
    const Case kCases[] = {
        {"GET /x HTTP/1.1\r\n", false},
        {"GET /x HTTP/1.1\n", false},
        {"X-A: a\tb\r\n", false},
        {std::string_view("GET /a\0/SMUGGLED HTTP/1.1\r\n", 27), true},
        {"GET /a\r/b HTTP/1.1\r\n", true},
        {"X-A: a\rb\r\n", true},
        {"X-A: a\x01\r\n", true},
        {"X-A: \x7f\r\n", true},
        {"X-A: \x82\xa0\r\n", false},  // Shift_JIS bytes are no control bytes
    };
    for (const Case& c : kCases) {
        // A new scan per row lets headBytes be compared with a single line. The count includes the
        // line ending: "GET /x HTTP/1.1\r\n" gives 17.
        HeadScan scan;
        ScanHeadLine(c.raw, &scan);
        EXPECT_EQ(scan.controlBytes, c.control) << c.raw;
        EXPECT_EQ(scan.headBytes, c.raw.size());
        // The message is the same valid one in each row, so a 400 can only come from the scan. It
        // also shows that an origin-form request with no Host header is accepted.
        HttpMessage m = Head("GET /x HTTP/1.1", {});
        std::string why;
        EXPECT_EQ(CheckRequestHead(&m, scan, &why), c.control ? 400 : 0) << c.raw;
    }
}

TEST(RequestCheck, LastCodingAndAuthority) {
    // Blanks around a coding and its letter case don't matter, but position does: only the last
    // item counts.
    EXPECT_TRUE(LastCodingIsChunked("chunked"));
    EXPECT_TRUE(LastCodingIsChunked(" gzip ,  CHUNKED "));
    EXPECT_FALSE(LastCodingIsChunked("chunked, gzip"));
    EXPECT_FALSE(LastCodingIsChunked(""));
    // The authority ends at the first slash, question mark or end of the text, and keeps its port.
    // Without a scheme at the very start the result is empty, even if a URL appears later in the
    // path.
    EXPECT_EQ(TargetAuthority("http://a.test:81/x?y"), "a.test:81");
    EXPECT_EQ(TargetAuthority("http://a.test"), "a.test");
    EXPECT_EQ(TargetAuthority("http://a.test?q"), "a.test");
    EXPECT_EQ(TargetAuthority("/x/http://a.test/"), "");
    EXPECT_EQ(TargetAuthority("a.test:443"), "");
}

TEST(RequestCheck, StatusAnswers) {
    for (int status : {400, 413, 501, 502, 503, 504}) {
        std::string a = StatusAnswer(status);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(a.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u) << a;
        EXPECT_NE(a.find("\r\nContent-Type: text/html; charset=Shift_JIS\r\n"), std::string::npos);
        EXPECT_NE(a.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_NE(a.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
        // Skips the four bytes of the blank line; what remains is the body, whose real size must
        // equal the announced Content-Length.
        size_t body = a.find("\r\n\r\n") + 4;
        EXPECT_NE(a.find("Content-Length: " + std::to_string(a.size() - body) + "\r\n"),
                  std::string::npos);
    }
    EXPECT_NE(StatusAnswer(504).find(" 504 Gateway Timeout\r\n"), std::string::npos);
    EXPECT_NE(StatusAnswer(503).find(" 503 Service Unavailable\r\n"), std::string::npos);
    EXPECT_NE(StatusAnswer(502).find(" 502 Bad Gateway\r\n"), std::string::npos);
}

}  // namespace
