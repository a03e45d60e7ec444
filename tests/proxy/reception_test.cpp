// Reception over real sockets: bytes written into one end of a socket pair are
// read back through the buffered reader, in pieces and whole.
#include "proxy/reception.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "proxy/socket_io.h"

namespace {

// A socket pair whose far end a thread writes `bytes` into (in `pieces` sends)
// and then closes, so the near end sees a real stream and a real close.
class Feed {
  public:
    explicit Feed(std::string bytes, size_t pieces = 1) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            near_.Reset(sv[0]);
            int far = sv[1];
            writer_ = std::thread([far, bytes = std::move(bytes), pieces] {
                size_t step = bytes.size() / pieces + 1;
                for (size_t at = 0; at < bytes.size(); at += step) {
                    (void)SendAll(far, std::string_view(bytes).substr(at, step));
                    usleep(1000);
                }
                close(far);
            });
        }
        ResetReader(&reader, near_.Get());
    }
    ~Feed() {
        near_.Reset();
        if (writer_.joinable())
            writer_.join();
    }
    BufferedReader reader;

  private:
    UniqueFd near_;
    std::thread writer_;
};

TEST(RecvOneLine, LineEndsAndClose) {
    Feed f("a\r\nb\n\r\nlong\rline\r\r\npartial", 3);
    std::string line;
    bool closed = true;
    EXPECT_EQ(RecvOneLine(&f.reader, &line, &closed), 1);
    EXPECT_EQ(line, "a");
    EXPECT_FALSE(closed);
    EXPECT_EQ(RecvOneLine(&f.reader, &line), 1);
    EXPECT_EQ(line, "b");
    EXPECT_EQ(RecvOneLine(&f.reader, &line), 0);
    EXPECT_EQ(RecvOneLine(&f.reader, &line), 10);
    EXPECT_EQ(line, "long\rline\r");
    EXPECT_EQ(RecvOneLine(&f.reader, &line, &closed), 7);
    EXPECT_EQ(line, "partial");
    EXPECT_TRUE(closed);
    EXPECT_EQ(RecvOneLine(&f.reader, &line, &closed), 0);
    EXPECT_TRUE(closed);
}

TEST(RecvOneLine, LineOverTheLimitIsRefused) {
    Feed ok(std::string(kMaxLineBytes, 'x') + "\r\n");
    std::string line;
    EXPECT_EQ(RecvOneLine(&ok.reader, &line), long(kMaxLineBytes));
    Feed bareLf(std::string(kMaxLineBytes, 'x') + "\n");
    EXPECT_EQ(RecvOneLine(&bareLf.reader, &line), long(kMaxLineBytes));
    Feed tooLong(std::string(kMaxLineBytes + 1, 'x') + "\r\n");
    EXPECT_EQ(RecvOneLine(&tooLong.reader, &line), -1);
    Feed endless(std::string(3 * kMaxLineBytes, 'x'));
    EXPECT_EQ(RecvOneLine(&endless.reader, &line), -1);
}

TEST(ReadMessage, RequestHeads) {
    struct Case {
        const char* what;
        std::string wire;
        int want;
        size_t headers;
        std::string body;
    };
    const Case kCases[] = {
        {"crlf", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n\r\n", 0, 2, ""},
        {"bare lf", "GET http://a.test/ HTTP/1.1\nHost: a.test\n\n", 0, 1, ""},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", -1, 0, ""},
        {"one word", "GET\r\n\r\n", -1, 0, ""},
        {"closed before the head ended", "GET / HTTP/1.1\r\nHost: a", -1, 0, ""},
        {"no colon ends the head", "GET / HTTP/1.1\r\nA: 1\r\nbroken\r\nB: 2\r\n\r\n", 0, 1, ""},
        {"length body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 0, 1, "hello"},
        {"length zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, 1, ""},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nxxxx", 0, 1, ""},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", -1, 1, ""},
        {"chunked request decoded",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 1, "abc"},
    };
    for (const Case& c : kCases) {
        Feed f(c.wire, 2);
        HttpMessage m;
        EXPECT_EQ(ReadMessage(&f.reader, &m), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(m.headers.entries.size(), c.headers) << c.what;
            EXPECT_EQ(m.body.data, c.body) << c.what;
        }
    }
}

TEST(ReadMessage, EachMessageConsumesOnlyItsOwnBytes) {
    Feed f("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n"
           "GET /c HTTP/1.0\r\n\r\n");
    HttpMessage m;
    ASSERT_EQ(ReadMessage(&f.reader, &m), 0);
    EXPECT_EQ(m.startLine.word2, "/a");
    EXPECT_EQ(m.body.data, "xyz");
    ASSERT_EQ(ReadMessage(&f.reader, &m), 0);
    EXPECT_EQ(m.startLine.word2, "/b");
    ASSERT_EQ(ReadMessage(&f.reader, &m), 0);
    EXPECT_EQ(m.startLine.word2, "/c");
    EXPECT_EQ(m.startLine.rest, "HTTP/1.0");
    EXPECT_EQ(ReadMessage(&f.reader, &m), -1);
}

TEST(ReadMessage, TooManyHeadersEndTheRead) {
    std::string wire = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i <= kMaxHeaderCount; i++)
        wire += "X-" + std::to_string(i) + ": v\r\n";
    wire += "\r\n";
    Feed f(wire);
    HttpMessage m;
    EXPECT_EQ(ReadMessage(&f.reader, &m), -1);
}

// Whether a head begun in the buffer needs more bytes: only while every rule of
// ReadMessageHead would read on; a head that is whole, or that it refuses
// with the bytes there, is for the pipeline now.
TEST(HeadNeedsMoreBytes, Table) {
    std::string headers;
    for (size_t i = 0; i < kMaxHeaderCount; i++)
        headers += "X-" + std::to_string(i) + ": v\r\n";
    const struct {
        std::string buffered;
        bool needsMore;
    } kCases[] = {
        {"", false},
        {"G", true},
        {"GET http://a.test/ HTTP/1.1", true},
        {"GET http://a.test/ HTTP/1.1\r\n", true},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n", true},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Slow: abc", true},
        {"GET http://a.test/ HTTP/1.1\nHost: a.test\n", true},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", false},  // whole
        {"GET http://a.test/ HTTP/1.1\nHost: a.test\n\n", false},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\nGET /next", false},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r", true},       // its end coming
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\r\n", false},  // "\r" no header
        {"\r\nGET / HTTP/1.1\r\n", false},                                 // an empty start line
        {"GET\r\nHost: a.test\r\n", false},                                // not a start line
        {"GET / HTTP/1.1\r\nbogus\r\nHost: a\r\n", false},                 // a line without a colon
        {"GET / HTTP/1.1\r\n" + std::string(kMaxLineBytes + 2, 'a'), false},
        {"GET / HTTP/1.1\r\n" + std::string(kMaxLineBytes - 10, 'a'), true},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxLineBytes, 'a') + "\r\n", false},
        {"GET / HTTP/1.1\r\n" + headers, true},
        {"GET / HTTP/1.1\r\n" + headers + "X-last: v\r\n", false},  // one too many
    };
    for (const auto& c : kCases) {
        BufferedReader r;
        r.buf = "consumed" + c.buffered;
        r.pos = 8;
        EXPECT_EQ(HeadNeedsMoreBytes(r), c.needsMore) << c.buffered.substr(0, 80);
    }
}

TEST(ReadMessage, ResponseBodies) {
    struct Case {
        const char* what;
        std::string method;
        std::string wire;
        std::string body;
        std::string next;  // what the following read finds
    };
    const Case kCases[] = {
        {"head has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "",
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"100 has no body", "GET", "HTTP/1.1 100 Continue\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4;name=v\r\nab\r\n\r\n2\r\ncd\r\n0\r\nX-Trailer: 1\r\n\r\n",
         "ab\r\ncd", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"404 without length has no body", "GET", "HTTP/1.1 404 Not Found\r\n\r\n", "",
         "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    for (const Case& c : kCases) {
        Feed f(c.wire + c.next);
        HttpMessage m;
        ASSERT_EQ(ReadMessage(&f.reader, &m, c.method), 0) << c.what;
        EXPECT_EQ(m.body.data, c.body) << c.what;
        HttpMessage following;
        ASSERT_EQ(ReadMessage(&f.reader, &following, "GET"), 0) << c.what;
    }
}

TEST(ReadMessage, UntilCloseBodyFor200) {
    std::string body(300000, 'q');
    body[12345] = '\0';
    Feed f("HTTP/1.0 200 OK\r\n\r\n" + body, 7);
    HttpMessage m;
    ASSERT_EQ(ReadMessage(&f.reader, &m, "GET"), 0);
    EXPECT_EQ(m.body.data, body);
}

TEST(ScanChunkSize, Table) {
    struct Case {
        std::string_view in;
        int want;
        long long size;
    };
    const Case kCases[] = {
        {"0", 0, 0},
        {"1a", 0, 26},
        {"FF;ext=1", 0, 255},
        {"10 ", 0, 16},
        {"10 ;x", 0, 16},
        {"", -1, 0},
        {"zz", -1, 0},
        {"1g", -1, 0},
        {";x", -1, 0},
        {"-5", -1, 0},
        {"ffffffffffffffffff", -1, 0},
    };
    for (const Case& c : kCases) {
        long long size = -7;
        EXPECT_EQ(ScanChunkSize(c.in, &size), c.want) << c.in;
        if (c.want == 0) {
            EXPECT_EQ(size, c.size) << c.in;
        }
    }
}

TEST(RecvChunked, MalformedOrCutBodiesFail) {
    const char* kCases[] = {
        "zz\r\nab\r\n0\r\n\r\n",  // not a size
        "\r\n",                   // empty size line
        "5\r\nab",                // closed inside the data
        "2\r\nabXY0\r\n\r\n",     // data not followed by its line end
        "2\r\nab\r\n",            // closed before the last chunk
        "0\r\n",                  // closed before the empty line
    };
    for (const char* wire : kCases) {
        Feed f(wire);
        Body b;
        ChunkOverflow over;
        EXPECT_EQ(RecvChunked(&f.reader, &b, kMaxHeldBodyBytes, &over), -1) << wire;
    }
}

TEST(RecvChunked, StopsBeforeAChunkThatPassesTheCap) {
    Feed f("3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
    Body b;
    ChunkOverflow over;
    ASSERT_EQ(RecvChunked(&f.reader, &b, 6, &over), 1);
    EXPECT_EQ(b.data, "abc");
    EXPECT_EQ(over.sizeLine, "5\r\n");
    EXPECT_EQ(over.remaining, 5);
    std::string rest;
    ASSERT_EQ(RecvExact(&f.reader, &rest, 5), 5);
    EXPECT_EQ(rest, "defgh");
}

TEST(ReadUntilClose, OnlyForAnEmpty200) {
    StartLine ok{"HTTP/1.1", "200", "OK"};
    StartLine notFound{"HTTP/1.1", "404", "Not Found"};
    {
        Feed f("more bytes");
        Body b;
        EXPECT_EQ(ReadUntilClose(&f.reader, notFound, &b, 100), 0);
        EXPECT_EQ(b.data, "");
    }
    {
        Feed f("more bytes");
        Body b;
        b.data = "had";
        EXPECT_EQ(ReadUntilClose(&f.reader, ok, &b, 100), 0);
        EXPECT_EQ(b.data, "had");
    }
    {
        Feed f("0123456789abc");
        Body b;
        EXPECT_EQ(ReadUntilClose(&f.reader, ok, &b, 10), 1);
        EXPECT_EQ(b.data, "0123456789");
    }
    {
        Feed f("0123456789");
        Body b;
        EXPECT_EQ(ReadUntilClose(&f.reader, ok, &b, 10), 0);
        EXPECT_EQ(b.data, "0123456789");
    }
}

TEST(ResponseFraming, Table) {
    struct Case {
        const char* what;
        std::string code;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method;
        BodyKind kind;
        long long length;
    };
    const Case kCases[] = {
        {"length", "200", {{"Content-Length", "12"}}, "GET", BodyKind::Length, 12},
        {"zero length is complete", "200", {{"Content-Length", "0"}}, "GET", BodyKind::Length, 0},
        {"negative length", "200", {{"content-length", "-3"}}, "GET", BodyKind::Length, 0},
        {"chunked wins over length",
         "200",
         {{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}},
         "GET",
         BodyKind::Chunked,
         0},
        {"other coding reads nothing",
         "200",
         {{"Transfer-Encoding", "gzip"}},
         "GET",
         BodyKind::None,
         0},
        {"200 without length", "200", {}, "GET", BodyKind::UntilClose, 0},
        {"404 without length", "404", {}, "GET", BodyKind::None, 0},
        {"head", "200", {{"Content-Length", "12"}}, "HEAD", BodyKind::None, 0},
        {"204", "204", {}, "GET", BodyKind::None, 0},
        {"304", "304", {{"Content-Length", "12"}}, "GET", BodyKind::None, 0},
        {"101", "101", {}, "GET", BodyKind::None, 0},
    };
    for (const Case& c : kCases) {
        HttpMessage m;
        m.startLine = {"HTTP/1.1", c.code, ""};
        for (const auto& h : c.headers)
            AddHeader(&m.headers, h.first, h.second);
        BodyFraming f = ResponseFraming(m, c.method);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.length, c.length) << c.what;
    }
}

}  // namespace
