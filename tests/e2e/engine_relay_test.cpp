// The proxy relaying real requests to our origin server: target forms and
// "Via", the BBS header changes, the kept upstream connection, the close rules,
// body framings byte for byte, HEAD, the redirector rewrite, the upstream proxy
// mode, pipelined requests and bounded input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

// Reads raw bytes until `end` has arrived (or the peer closes, or 20 s pass).
std::string ReadRawUntil(int fd, std::string_view end) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[65536];
    // The search covers everything received so far, so an `end` split over two reads is still
    // found. The result may run past `end`, since a read takes whatever has arrived.
    while (got.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 200 ms lets the loop look at the deadline again even when the peer
        // stays silent.
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    // A close, an error and a timeout return the same way as a match, so the caller has to check
    // the text itself.
    return got;
}

// Gives the absolute form of a target, as a client sends it to a proxy. `path` has to bring its
// own leading slash.
std::string Url(const e2e::OriginServer& o, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(o.Port()) + std::string(path);
}

std::string Get(const e2e::OriginServer& o, std::string_view path, std::string_view version,
                std::string_view extra = "") {
    std::string host = "127.0.0.1:" + std::to_string(o.Port());
    return "GET " + Url(o, path) + (version.empty() ? "" : " ") + std::string(version) +
           "\r\nHost: " + host + "\r\n" + std::string(extra) + "\r\n";
}

// Sets the body alone and leaves status, headers and framing at the defaults of `OriginReply`.
e2e::OriginReply Text(std::string body) {
    e2e::OriginReply r;
    r.body = std::move(body);
    return r;
}

TEST(EngineRelay, PathFormWithViaMergedAndNothingElseChanged) {
    e2e::OriginServer origin(
        [](const e2e::OriginRequest& req) { return Text("at " + req.Path()); });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    // The request carries a "Via" of its own and two spaces after "Value", so that the check of
    // the raw head below can tell merging from replacing and kept spaces from trimmed ones.
    ASSERT_TRUE(c.Send("GET " + Url(origin, "/a/b?c=d") + " HTTP/1.1\r\nHost: " + host +
                       "\r\nVia: 1.0 first\r\nX-Keep: Value  \r\nAccept-Encoding: gzip\r\n\r\n"));
    e2e::ClientReply r = c.ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body, "at /a/b?c=d");
    // This has to be an ASSERT: the next check indexes the list, which would be out of range if
    // nothing had reached the origin.
    ASSERT_EQ(origin.Requests().size(), 1u);
    // The absolute URL has become a path, the new "Via" entry follows the old one after a comma,
    // and header lines keep their order. The one space after each colon is gone, while the
    // trailing spaces of "X-Keep" stay.
    EXPECT_EQ(origin.Requests()[0].rawHead,
              "GET /a/b?c=d HTTP/1.1\r\nHost:" + host +
                  "\r\nVia:1.0 first,HTTP/1.1 httpproxy\r\nX-Keep:Value  \r\n"
                  "Accept-Encoding:gzip\r\n\r\n");
}

TEST(EngineRelay, ResponseHeadAndBodyPassUnchanged) {
    // The length is given because the text starts with a NUL, at which a plain C string would end.
    // The 14 bytes are the 13 written ones plus the literal's closing NUL, and the Content-Length
    // below has to agree with them.
    const std::string body("\0\x01\xff binary \x82\xa0", 14);
    e2e::OriginServer origin([&](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        r.raw =
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: a=b; Path=/\r\nContent-Length: 14\r\n\r\n" +
            body;
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    ASSERT_TRUE(c.Send(Get(origin, "/bin", "HTTP/1.1")));
    e2e::ClientReply r = c.ReadReply();
    ASSERT_TRUE(r.ok);
    // Header lines come back in the same order with the same values; what differs from the
    // origin's bytes is the space after each colon, so "X-A: 1" arrives as "X-A:1".
    EXPECT_EQ(r.rawHead,
              "HTTP/1.1 200 OK\r\nX-A:1\r\nSet-Cookie:a=b; Path=/\r\nContent-Length:14\r\n\r\n");
    EXPECT_EQ(r.body, body);
}

TEST(EngineRelay, BbsRequestHeaderChangesThroughTheUpstreamProxy) {
    e2e::OriginServer origin(
        [](const e2e::OriginRequest& req) { return Text("seen " + req.body); });
    // With the origin's port set as the upstream proxy, requests for the made-up ".test" hosts
    // arrive at the origin server.
    auto proxy = StartProxy(e2e::MakeIni(origin.Port(), "header_firefox=Firefox\n"));
    ASSERT_TRUE(proxy);
    // The two flags say whether the header must still be there when the request reaches the
    // origin.
    struct Case {
        std::string request;
        std::string target;
        bool acceptEncoding, pragma;
    };
    const Case kCases[] = {
        {"GET http://news.bbs.test/board/index.html HTTP/1.1\r\nHost: news.bbs.test\r\n"
         "User-Agent: curl/8\r\nAccept-Encoding: gzip\r\nPragma: no-cache\r\n\r\n",
         "http://news.bbs.test/board/index.html", false, true},
        {"POST http://news.bbs.test/test/bbs.cgi?guid=ON HTTP/1.1\r\nHost: news.bbs.test\r\n"
         "User-Agent: curl/8\r\nPragma: no-cache\r\nContent-Length: 7\r\n\r\nbody=ab",
         "http://news.bbs.test/test/bbs.cgi?guid=ON", false, false},
        {"POST http://news.bbs.test/test/bbs.cgi?guid=ON HTTP/1.1\r\nHost: news.bbs.test\r\n"
         "User-Agent: Mozilla Firefox/120\r\nPragma: no-cache\r\nAccept-Encoding: br\r\n"
         "Content-Length: 7\r\n\r\nbody=ab",
         "http://news.bbs.test/test/bbs.cgi?guid=ON", false, true},
        {"GET http://plain.test/x HTTP/1.1\r\nHost: plain.test\r\nAccept-Encoding: gzip\r\n"
         "Pragma: no-cache\r\n\r\n",
         "http://plain.test/x", true, true},
    };
    for (size_t i = 0; i < std::size(kCases); i++) {
        const Case& k = kCases[i];
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(k.request));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << k.request;
        // The origin's list grows over the whole loop, so case `i` must be entry `i` and the count
        // exactly i + 1. A request sent twice or not at all would show here.
        ASSERT_EQ(origin.Requests().size(), i + 1);
        const e2e::OriginRequest seen = origin.Requests()[i];
        // An HTTP proxy gets the whole URL.
        EXPECT_EQ(seen.startLine.word2, k.target);
        // `Header` gives an empty text for a missing header, so this check treats a header with an
        // empty value as missing too.
        EXPECT_EQ(!seen.Header("Accept-Encoding").empty(), k.acceptEncoding) << k.request;
        EXPECT_EQ(!seen.Header("Pragma").empty(), k.pragma) << k.request;
        EXPECT_EQ(seen.Header("Via"), "HTTP/1.1 httpproxy");
        // Removing headers must not disturb the body: it is checked as the origin received it and
        // again in the reply that quotes it.
        if (seen.startLine.word1 == "POST") {
            EXPECT_EQ(seen.body, "body=ab");
            EXPECT_EQ(r.body, "seen body=ab");
        }
    }
}

TEST(EngineRelay, KeptUpstreamConnectionIsReusedAndRenewed) {
    auto handler = [](const e2e::OriginRequest& req) {
        e2e::OriginReply r = Text("at " + req.Path());
        r.closeAfter = req.Path() == "/bye";  // the server ends its side after this one
        return r;
    };
    // Two servers with the same handler differ only in their port, so the connection counts show
    // which one the proxy connected to.
    e2e::OriginServer a(handler), b(handler);
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    // Each call uses the same client connection `c`, and the browser side has to stay open even
    // when the upstream side changes or ends.
    auto ask = [&](const e2e::OriginServer& o, std::string_view path) {
        EXPECT_TRUE(c.Send(Get(o, path, "HTTP/1.1")));
        e2e::ClientReply r = c.ReadReply();
        EXPECT_TRUE(r.ok) << path;
        EXPECT_EQ(r.body, "at " + std::string(path));
        EXPECT_FALSE(r.closedAfter);
    };
    ask(a, "/1");
    ask(a, "/2");
    EXPECT_EQ(a.ConnectionCount(), 1);
    ask(b, "/1");
    EXPECT_EQ(b.ConnectionCount(), 1);
    // The connection to a waited in the shared pool meanwhile.
    ask(a, "/3");
    EXPECT_EQ(a.ConnectionCount(), 1);
    // The server closed the kept connection after "/bye": the next request
    // goes over a new one instead of failing.
    ask(a, "/bye");
    // Gives the server's close time to reach the proxy before the next request is sent.
    std::this_thread::sleep_for(100ms);
    ask(a, "/after");
    // The first connection carried "/1", "/2", "/3" and "/bye", the second one "/after".
    EXPECT_EQ(a.ConnectionCount(), 2);
    // Five requests were asked of `a` and five arrived, so renewing the connection did not send
    // one of them twice.
    EXPECT_EQ(a.Requests().size(), 5u);
}

TEST(EngineRelay, CloseRules) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r = Text("body of " + req.Path());
        if (req.Path() == "/moved") {
            r.status = 301;
            r.reason = "Moved Permanently";
            r.headers = {{"Location", "http://elsewhere.test/"}};
        } else if (req.Path() == "/close") {
            r.headers = {{"Connection", "close"}};
        }
        return r;
    });
    // The end-of-connection lines are debugging lines, printed with verbose=1.
    auto proxy = StartProxy(e2e::MakeIni(0, "verbose=1\n"));
    ASSERT_TRUE(proxy);
    {
        // HTTP/1.0 keeps the connection while the server does.
        e2e::RawClient c;
        // No keep-alive header is sent here, so the second request below shows that the version
        // alone does not end the connection.
        ASSERT_TRUE(c.Send(Get(origin, "/one", "HTTP/1.0")));
        e2e::ClientReply r1 = c.ReadReply();
        ASSERT_TRUE(r1.ok);
        ASSERT_TRUE(c.Send(Get(origin, "/two", "HTTP/1.0")));
        e2e::ClientReply r2 = c.ReadReply();
        ASSERT_TRUE(r2.ok);
        EXPECT_EQ(r2.body, "body of /two");
    }
    struct Case {
        const char* what;
        std::string request;
        std::string body;
    };
    const Case kCases[] = {
        {"no version", Get(origin, "/old", ""), "body of /old"},
        {"301", Get(origin, "/moved", "HTTP/1.1"), "body of /moved"},
        {"Connection: close", Get(origin, "/close", "HTTP/1.1"), "body of /close"},
    };
    // A new client for each case, since every one of these replies is expected to end its
    // connection.
    for (const Case& k : kCases) {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(k.request));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << k.what;
        EXPECT_EQ(r.body, k.body) << k.what;
        // The end may already have been seen while the reply was read, or it may come a little
        // later; either one counts.
        EXPECT_TRUE(r.closedAfter || c.PeerClosed()) << k.what;
    }
    {
        // An idle second after a response ends the connection.
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(Get(origin, "/idle", "HTTP/1.1")));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok);
        // The reply itself must leave the connection open, so that the close seen next comes from
        // the idle time and not from the response.
        EXPECT_FALSE(r.closedAfter);
        EXPECT_TRUE(c.PeerClosed(10s));
        // Read only after the close was seen, since the line is about the end of that connection.
        EXPECT_NE(proxy->process.Stderr().find("DoProxy End count=2"), std::string::npos);
    }
}

TEST(EngineRelay, ChunkedAndUntilCloseBodiesByteForByte) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two chunks, "hello" with 5 bytes and " world" with 6, then the zero chunk. The extension
    // "ext=1" and the trailer are there because a proxy that decoded and rebuilt the chunks could
    // lose them.
    const std::string chunks = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    // The size is well above a single 64 KiB read, and since 7 and 256 share no factor, i * 7 %
    // 256 runs through all 256 byte values, NUL and line ends included.
    std::string binary(200000, '\0');
    for (size_t i = 0; i < binary.size(); i++)
        binary[i] = char(i * 7 % 256);
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        if (req.Path() == "/chunked") {
            // Split inside the head, a size line and the data.
            r.pieces = {chunkedHead.substr(0, 20), chunkedHead.substr(20) + "5;ex", "t=1\r\nhel",
                        "lo\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"};
        } else if (req.Path() == "/quick") {
            r.raw = chunkedHead + "3\r\nabc\r\n0\r\n\r\n";
        } else {
            r.body = binary;
            // Without a length or chunks, the close of the connection is the one mark of where
            // this body ends.
            r.noLength = true;
        }
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(Get(origin, "/chunked", "HTTP/1.1")));
        // Read raw because `ReadReply` hands out a decoded body, in which chunk sizes, the
        // extension and the trailer could not be compared. The marker is the very end of the
        // message.
        std::string raw = ReadRawUntil(c.Fd(), "X-Trailer: t\r\n\r\n");
        EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n" + chunks);
    }
    {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(Get(origin, "/until-close", "HTTP/1.1")));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok);
        // Compared inside EXPECT_TRUE, so a mismatch does not print 200,000 binary bytes.
        EXPECT_TRUE(r.body == binary);
        EXPECT_EQ(r.Header("Content-Length"), "");
        // The browser has been told no length either, so the proxy has to pass the close on.
        EXPECT_TRUE(r.closedAfter);
    }
    {
        // Chunked pages come without an added wait: ten in a row on one
        // connection stay far inside a bound that a wait of seconds each breaks.
        e2e::RawClient c;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; i++) {
            ASSERT_TRUE(c.Send(Get(origin, "/quick", "HTTP/1.1")));
            e2e::ClientReply r = c.ReadReply();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.body, "abc");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    }
}

TEST(EngineRelay, FirstBytesArriveBeforeTheLastAreSent) {
    // Set by the test and read by the origin's stream callback, hence atomic. It is declared
    // before the origin, which makes it outlive the callback that refers to it.
    std::atomic<bool> clientHasFirst{false};
    e2e::OriginServer origin([&](const e2e::OriginRequest&) {
        e2e::OriginReply r;
        // Has to equal what the callback produces in total, 1000 times 'a' and 1000 times 'b'.
        r.streamLength = 2000;
        int step = 0;
        // Returning true asks for another call and false ends the body. `step` is captured by
        // value in a mutable lambda, so each reply counts its own calls.
        r.stream = [&clientHasFirst, step](std::string* out) mutable {
            if (step++ == 0) {
                out->append(1000, 'a');
                return true;
            }
            // The rest waits until the browser has the first part: a proxy
            // that held the body whole would never let it arrive.
            for (int i = 0; i < 400 && !clientHasFirst; i++)
                std::this_thread::sleep_for(50ms);
            // Reached when the flag is set, or after 400 waits of 50 ms, about 20 s, so the
            // callback comes to an end even if the first part never arrives.
            out->append(1000, 'b');
            return false;
        };
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    ASSERT_TRUE(c.Send(Get(origin, "/slow", "HTTP/1.1")));
    std::string raw = ReadRawUntil(c.Fd(), std::string(1000, 'a'));
    EXPECT_NE(raw.find(std::string(1000, 'a')), std::string::npos);
    // The second half cannot have been sent yet, because the flag is still unset. The search
    // covers the response head too, so a small 'b' in a header would also fail this check.
    EXPECT_EQ(raw.find('b'), std::string::npos);
    // Must stay after the checks on `raw`: it releases the second half, which could otherwise
    // arrive in time to blur them.
    clientHasFirst = true;
    std::string rest = ReadRawUntil(c.Fd(), std::string(1000, 'b'));
    EXPECT_NE(rest.find(std::string(1000, 'b')), std::string::npos);
}

TEST(EngineRelay, HeadAndBodilessStatusesKeepTheConnection) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        // The 304 announces 50 bytes that do not follow. A proxy that believed the number would
        // wait for them or take the next response for the body.
        if (req.Path() == "/204")
            r.raw = "HTTP/1.1 204 No Content\r\n\r\n";
        else if (req.Path() == "/304")
            r.raw = "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n";
        else if (req.Path() == "/continue")
            r.raw =
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
        else
            r.body = "five!";
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    ASSERT_TRUE(c.Send("HEAD " + Url(origin, "/x") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // The argument tells the reader that this answers a HEAD: the head says 5 bytes, yet no body
    // may be awaited.
    e2e::ClientReply head = c.ReadReply(true);
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.Header("Content-Length"), "5");
    for (const char* path : {"/204", "/304"}) {
        ASSERT_TRUE(c.Send(Get(origin, path, "HTTP/1.1")));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    // An interim answer goes to the browser and the final one follows it.
    ASSERT_TRUE(c.Send(Get(origin, "/continue", "HTTP/1.1")));
    // One request brings two replies here. The origin writes both in one piece, so the proxy has
    // to find where the interim head ends and go on with the final one.
    e2e::ClientReply interim = c.ReadReply();
    ASSERT_TRUE(interim.ok);
    EXPECT_EQ(interim.Status(), 100);
    e2e::ClientReply final = c.ReadReply();
    ASSERT_TRUE(final.ok);
    EXPECT_EQ(final.body, "final");
    // A last plain request on the same connection would show any bytes that one of the earlier
    // replies left over.
    ASSERT_TRUE(c.Send(Get(origin, "/x", "HTTP/1.1")));
    e2e::ClientReply after = c.ReadReply();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.body, "five!");
    // Five requests, HEAD, "/204", "/304", "/continue" and "/x", went over a single upstream
    // connection. Misjudging the end of one of the bodiless replies would have cost that
    // connection.
    EXPECT_EQ(origin.ConnectionCount(), 1);
}

TEST(EngineRelay, RedirectorLinksOfBbsPagesBecomeDirect) {
    // The real target follows the redirector's host as a path, so the direct link is what remains
    // once "jump.bbs.test/" is taken out.
    const std::string link = "<a href=\"http://jump.bbs.test/example.test/page\">x</a>";
    const std::string direct = "<a href=\"http://example.test/page\">x</a>";
    // Two links show that the rewrite does not stop at the first, and "\nafter" shows what happens
    // to text behind "</html>".
    const std::string page = "<html><body>" + link + " and " + link + "</body></html>\nafter";
    const std::string pageDirect =
        "<html><body>" + direct + " and " + direct + "</body></html>\nafter";
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        std::string p = req.Path();
        if (p == "/length.html") {
            r.body = page;
        } else if (p == "/no-length.html") {
            r.body = page;
            r.noLength = true;
        } else if (p == "/chunked.html") {
            // A link split across two chunks is still found: the body is
            // held decoded.
            size_t cut = page.find("jump.bbs") + 4;
            std::string a = page.substr(0, cut), b = page.substr(cut);
            char sa[16], sb[16];
            // Chunk sizes are written in hexadecimal, hence "%zx".
            std::snprintf(sa, sizeof sa, "%zx", a.size());
            std::snprintf(sb, sizeof sb, "%zx", b.size());
            r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(sa) +
                    "\r\n" + a + "\r\n" + sb + "\r\n" + b + "\r\n0\r\n\r\n";
        } else if (p == "/image.png") {
            r.headers = {{"Content-Type", "image/png"}};
            r.body = page;
        }
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni(origin.Port()));
    ASSERT_TRUE(proxy);
    struct Case {
        std::string url;
        std::string body;
        bool closed;
    };
    // The last two cases are the counterparts that must come through untouched: an image from a
    // BBS host, and the same page from a host that is not a BBS one.
    const Case kCases[] = {
        {"http://news.bbs.test/length.html", pageDirect, false},
        // Without a length the page ends before its "</html>".
        {"http://news.bbs.test/no-length.html",
         "<html><body>" + direct + " and " + direct + "</body>", false},
        {"http://news.bbs.test/chunked.html", pageDirect, false},
        {"http://img.bbs.test/image.png", page, false},
        {"http://plain.test/length.html", page, false},
    };
    for (const Case& k : kCases) {
        e2e::RawClient c;
        std::string host = k.url.substr(7, k.url.find('/', 7) - 7);
        ASSERT_TRUE(c.Send("GET " + k.url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << k.url;
        EXPECT_EQ(r.body, k.body) << k.url;
        EXPECT_FALSE(r.chunked) << k.url;
        // Removing the redirector shortens the page, so the origin's length would be too large.
        // The chunked page and the one without a length must get a Content-Length as well.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.body.size())) << k.url;
    }
}

TEST(EngineRelay, PipelinedRequestsAreServedInOrder) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        return Text("at " + req.Path() + " with " + req.body);
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    // Three requests leave in one send, before any reply is read. The body "abc" runs straight
    // into the next "GET", so Content-Length is the one thing that separates them, and bytes read
    // beyond it must be kept for the next request.
    ASSERT_TRUE(c.Send("POST " + Url(origin, "/1") + " HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Length: 3\r\n\r\nabc" + Get(origin, "/2", "HTTP/1.1") +
                       Get(origin, "/3", "HTTP/1.1")));
    // The two GET requests have no body, so their replies end right after "with ".
    for (const char* want : {"at /1 with abc", "at /2 with ", "at /3 with "}) {
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << want;
        EXPECT_EQ(r.body, want);
    }
}

TEST(EngineRelay, OversizedInputEndsOnlyThatConnection) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        if (req.Path() == "/bad-chunk")
            r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n";
        else
            r.body = "fine";
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    {
        e2e::RawClient c;
        std::string huge(200 * 1024, 'h');
        (void)c.Send("GET " + Url(origin, "/x") + " HTTP/1.1\r\nX-Huge: " + huge + "\r\n\r\n");
        // The result of the send is ignored above because the proxy may close while the 200 KiB
        // are still on their way. What counts is that the close comes.
        EXPECT_TRUE(c.PeerClosed(10s));
    }
    {
        e2e::RawClient c;
        // Each line is short here and the whole head is only about 54 KB, so this tests the number
        // of lines rather than the length of one.
        std::string many = "GET " + Url(origin, "/x") + " HTTP/1.1\r\n";
        for (int i = 0; i < 5000; i++)
            many += "X-" + std::to_string(i) + ": v\r\n";
        (void)c.Send(many + "\r\n");
        EXPECT_TRUE(c.PeerClosed(10s));
    }
    {
        // A BBS request body is held for the post recorder, up to a cap.
        e2e::RawClient c;
        // Just 3 of the announced 900,000,000 bytes are sent, so the connection has to end on the
        // announced length and not on data received.
        ASSERT_TRUE(c.Send("POST http://news.bbs.test/test/bbs.cgi HTTP/1.1\r\n"
                           "Host: news.bbs.test\r\nContent-Length: 900000000\r\n\r\nabc"));
        EXPECT_TRUE(c.PeerClosed(10s));
    }
    {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(Get(origin, "/bad-chunk", "HTTP/1.1")));
        // "never" does not occur in the reply, so this reads until the proxy closes or the time is
        // up.
        std::string raw = ReadRawUntil(c.Fd(), "never");
        // The valid chunk before the broken size line still reaches the browser, while "zz", which
        // is no hexadecimal number, must not.
        EXPECT_NE(raw.find("3\r\nabc\r\n"), std::string::npos);
        EXPECT_EQ(raw.find("zz"), std::string::npos);
    }
    // The same process has to survive the four broken exchanges and serve an ordinary request on a
    // new connection.
    EXPECT_TRUE(proxy->process.Running());
    e2e::RawClient c;
    ASSERT_TRUE(c.Send(Get(origin, "/ok", "HTTP/1.1")));
    e2e::ClientReply r = c.ReadReply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fine");
    std::string err = proxy->process.Stderr();
    // The three messages belong to the first three cases in order: the long line, the many lines
    // and the announced body size.
    EXPECT_NE(err.find("header line over"), std::string::npos);
    EXPECT_NE(err.find("more than"), std::string::npos);
    EXPECT_NE(err.find("request body of 900000000 bytes"), std::string::npos);
}

}  // namespace

namespace {

TEST(EngineRelay, ARequestThatLeadsBackToTheProxyIsNotRelayed) {
    // "0.0.0.0" is not the proxy's own address by name, but it leads to the
    // proxy's own socket; so does an upstream proxy set to the proxy. (The
    // end-of-connection lines counted below are printed with verbose=1.)
    for (const std::string& ini :
         {e2e::MakeIni(0, "verbose=1\n"), e2e::MakeIni(1121, "verbose=1\n")}) {
        // The proxy lives for one pass of the loop, so the first is gone before the second starts
        // on the same port.
        auto proxy = StartProxy(ini);
        ASSERT_TRUE(proxy);
        e2e::RawClient c;
        ASSERT_TRUE(c.Send("GET http://0.0.0.0:1121/loop HTTP/1.1\r\nHost: 0.0.0.0:1121\r\n\r\n"));
        EXPECT_TRUE(c.PeerClosed(10s));
        std::string err = proxy->process.Stderr();
        EXPECT_NE(err.find("is the proxy itself"), std::string::npos) << ini;
        // One browser connection, one relay attempt: the connection the proxy
        // made to itself ends unserved, nothing goes round.
        size_t ends = 0;
        // Counts the end lines by searching on from one character past the last match. If requests
        // went in a circle, each round would add more of them.
        for (size_t at = err.find("DoProxy End"); at != std::string::npos;
             at = err.find("DoProxy End", at + 1))
            ends++;
        EXPECT_LE(ends, 4u) << err;
        EXPECT_TRUE(proxy->process.Running());
    }
}

}  // namespace

namespace {

// A raw server of one connection at a time for exchanges the origin server
// does not play: it answers each request head with `answer`, which may read
// the body itself.
class RawOrigin {
  public:
    explicit RawOrigin(std::function<void(int fd, const std::string& head)> answer)
        : answer_(std::move(answer)) {
        fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `a` is still zero, so the system picks a free one, and `getsockname` below
        // reads back which.
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_.Get(), 16);
        socklen_t len = sizeof a;
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket already listens and `port_` is set. `answer_` runs on this
        // thread, so a second client waits until the first exchange is done.
        thread_ = std::thread([this] {
            for (;;) {
                // Fails once the destructor has shut the listening socket down, which is how the
                // thread comes to its end.
                int c = accept(fd_.Get(), nullptr, nullptr);
                if (c == -1)
                    return;
                std::string head;
                char ch;
                // Reads one byte at a time so as to stop exactly at the blank line. Body bytes
                // stay in the socket for `answer_` to read.
                while (head.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1)
                    head.push_back(ch);
                // A peer that connects and leaves without sending anything gets no answer. A head
                // cut off in the middle is still passed on.
                if (!head.empty())
                    answer_(c, head);
                // Each connection serves one exchange and is closed here, so `answer_` must not
                // close `c` itself.
                shutdown(c, SHUT_RDWR);
                close(c);
            }
        });
    }
    // The shutdown wakes the waiting `accept`, and the join comes before the members are
    // destroyed, since the thread uses them. An `answer_` still blocked in `recv` would hold up
    // the join until its peer closes.
    ~RawOrigin() {
        shutdown(fd_.Get(), SHUT_RDWR);
        thread_.join();
    }
    int Port() const { return port_; }

  private:
    std::function<void(int, const std::string&)> answer_;
    UniqueFd fd_;
    int port_ = 0;
    std::thread thread_;
};

TEST(EngineRelay, ExpectContinueWaitsForTheServersAnswer) {
    RawOrigin origin([](int fd, const std::string& head) {
        // Answers without reading the body or sending a 100, so the refusal is the first thing the
        // proxy hears.
        if (head.find("/refuse") != std::string::npos) {
            (void)SendAll(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno");
            return;
        }
        // The proxy writes header lines without a space after the colon, which is why the text
        // searched for has none.
        if (head.find("Expect:100-continue") != std::string::npos)
            (void)SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        std::string body;
        char buf[4096];
        // Waits for the full 6 bytes, though the reply quotes 5: "got " and "uvwxy" make the 9
        // bytes of its Content-Length.
        while (body.size() < 6) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            body.append(buf, size_t(n));
        }
        (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ngot " + body.substr(0, 5));
    });
    // Declared after the origin and so destroyed before it, which ends the proxy's connections
    // before the origin joins its thread.
    auto proxy = StartProxy(e2e::MakeIni(origin.Port()));
    ASSERT_TRUE(proxy);
    {
        // A BBS body is read by the proxy itself, which answers 100 for it.
        e2e::RawClient c;
        ASSERT_TRUE(c.Send("POST http://news.bbs.test/test/bbs.cgi HTTP/1.1\r\n"
                           "Host: news.bbs.test\r\nExpect: 100-continue\r\n"
                           "Content-Length: 6\r\n\r\n"));
        // The body is not sent until this has arrived, so a proxy that waited for the body first
        // would run into the time limit.
        e2e::ClientReply interim = c.ReadReply(false, 10s);
        ASSERT_TRUE(interim.ok);
        EXPECT_EQ(interim.Status(), 100);
        ASSERT_TRUE(c.Send("uvwxyz"));
        e2e::ClientReply final = c.ReadReply();
        ASSERT_TRUE(final.ok);
        EXPECT_EQ(final.Status(), 200);
        EXPECT_EQ(final.body, "got uvwxy");
    }
    // The old proxy has to go first: a plain assignment would start the new one while the old one
    // still held the port.
    proxy.reset();
    proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    {
        // The browser sends its body only after the interim answer.
        e2e::RawClient c;
        ASSERT_TRUE(c.Send("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host +
                           "\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n"));
        e2e::ClientReply interim = c.ReadReply(false, 10s);
        ASSERT_TRUE(interim.ok);
        EXPECT_EQ(interim.Status(), 100);
        ASSERT_TRUE(c.Send("abcdef"));
        e2e::ClientReply final = c.ReadReply();
        ASSERT_TRUE(final.ok);
        EXPECT_EQ(final.body, "got abcde");
    }
    {
        // A final answer before the body ends the exchange there.
        e2e::RawClient c;
        ASSERT_TRUE(c.Send("POST http://" + host + "/refuse HTTP/1.1\r\nHost: " + host +
                           "\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n"));
        // The first reply must already be the 417. A 100 made up by the proxy would arrive here
        // instead and fail the status check.
        e2e::ClientReply r = c.ReadReply(false, 10s);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 417);
        EXPECT_EQ(r.body, "no");
        // The announced 6 bytes were never sent, so on a kept connection the start of a next
        // request could be taken for them.
        EXPECT_TRUE(r.closedAfter || c.PeerClosed());
    }
}

}  // namespace
