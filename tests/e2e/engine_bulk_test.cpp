// Big bodies and many browsers: hundreds of MiB relayed byte for byte each way
// while the proxy's resident memory stays small, BBS pages past the holding
// cap, and dozens of connections served at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

// 65536 KiB, or 64 MiB. The transfers held against this limit are 200 to 400 MiB, so a proxy that
// gathered a whole body in memory would go far past it.
constexpr long kRssLimitKiB = 64 * 1024;

// Deterministic bytes of a long body, made piece by piece: byte i of the
// body is a function of i alone, so no side holds the whole body.
void AppendPattern(std::string* out, long long from, size_t n) {
    // Appends after whatever the string already holds, so a chunk's size line can be put in front
    // first.
    size_t old = out->size();
    out->resize(old + n);
    for (size_t i = 0; i < n; i++) {
        // Unsigned on purpose: the product may wrap, which is defined for unsigned types, and both
        // sides then get the same byte for the same position.
        unsigned long long x = (unsigned long long)(from + (long long)i);
        (*out)[old + i] = char((x * 2654435761ULL) >> 13);
    }
}

// The expected checksum of a whole body, made 1 MiB at a time. The hash is carried from piece to
// piece, so the result does not depend on where the data is cut and can be compared with one built
// from recv-sized pieces.
unsigned long long PatternChecksum(long long total) {
    unsigned long long h = 1469598103934665603ULL;
    std::string piece;
    for (long long at = 0; at < total; at += 1 << 20) {
        piece.clear();
        AppendPattern(&piece, at, size_t(std::min<long long>(1 << 20, total - at)));
        h = e2e::Fnv1a(piece, h);
    }
    return h;
}

// What a browser reading a long response sees, counted and checksummed as it
// arrives; the proxy's memory is sampled meanwhile.
struct Download {
    // Stays false when the connection ends or fails before the blank line after the head; the
    // other fields then mean nothing.
    bool headOk = false;
    std::string head;
    long long bytes = 0;
    // Must be the same start value as in PatternChecksum, or no comparison would match.
    unsigned long long checksum = 1469598103934665603ULL;
    long maxRssKiB = 0;
};

// Reads until `expect` body bytes have been counted, the peer closes, the last chunk is seen or
// the deadline passes. It reports no error for a short body: callers compare the byte count
// themselves. Without `dechunk`, chunk framing would be counted as body.
Download ReadLongBody(int fd, const e2e::ProxyProcess& proxy, long long expect,
                      bool dechunk = false) {
    Download d;
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + 240s;
    char tmp[1 << 16];
    // Head first.
    while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return d;
        buf.append(tmp, size_t(n));
    }
    // The read that completes the head may also bring the first body bytes. They stay in buf and
    // are consumed before the next recv.
    size_t end = buf.find("\r\n\r\n") + 4;
    d.head = buf.substr(0, end);
    d.headOk = true;
    buf.erase(0, end);
    // Above 0: data bytes left in the current chunk. 0: a size line comes next. -2: the CR LF
    // after the data is due. -3: the zero-size chunk was seen.
    long long chunkLeft = 0;
    std::string pending;  // dechunking: bytes not yet framed
    auto consume = [&](std::string_view bytes) {
        if (!dechunk) {
            d.bytes += (long long)bytes.size();
            d.checksum = e2e::Fnv1a(bytes, d.checksum);
            return;
        }
        pending.append(bytes);
        size_t at = 0;
        // Takes as much as is complete and leaves the rest for the next call. For
        // "5\r\nhello\r\n0\r\n" the size line gives 5, five bytes are counted, the CR LF is
        // skipped, and the 0 ends the body. If a read stops after "hel", chunkLeft stays 2 and the
        // next call goes on from there.
        for (;;) {
            if (chunkLeft > 0) {
                size_t take =
                    size_t(std::min<long long>(chunkLeft, (long long)(pending.size() - at)));
                std::string_view data(pending.data() + at, take);
                d.bytes += (long long)take;
                d.checksum = e2e::Fnv1a(data, d.checksum);
                chunkLeft -= (long long)take;
                at += take;
                if (chunkLeft > 0)
                    break;
                chunkLeft = -2;  // its CR LF follows
            }
            if (chunkLeft == -2) {
                // CR and LF can arrive in separate reads; a lone CR waits in pending.
                if (pending.size() - at < 2)
                    break;
                at += 2;
                chunkLeft = 0;
            }
            size_t lf = pending.find('\n', at);
            if (lf == std::string::npos)
                break;
            // Parsing stops at the CR, so "40000\r\n" gives 262144.
            chunkLeft = std::strtoll(pending.c_str() + at, nullptr, 16);
            at = lf + 1;
            if (chunkLeft == 0) {
                chunkLeft = -3;  // done
                break;
            }
        }
        // Drops what was framed, so pending holds only an unfinished size line or line end and
        // does not grow with the body.
        pending.erase(0, at);
    };
    consume(buf);
    int samples = 0;
    while (d.bytes < expect && chunkLeft != -3 && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        consume(std::string_view(tmp, size_t(n)));
        // With at most 64 KiB a read, samples lie no more than 16 MiB apart. The one after the
        // loop covers bodies that end between samples.
        if (++samples % 256 == 0)
            d.maxRssKiB = std::max(d.maxRssKiB, proxy.RssKiB());
    }
    d.maxRssKiB = std::max(d.maxRssKiB, proxy.RssKiB());
    return d;
}

std::string Target(const e2e::OriginServer& o, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(o.Port()) + std::string(path);
}

// An origin that streams `total` pattern bytes: with a length, without one,
// or chunked in pieces of 256 KiB.
e2e::OriginReply LongReply(long long total, std::string_view mode) {
    e2e::OriginReply r;
    // -1 stands for no announced length. Chunked replies use it too, since they bring their own
    // header and write their own framing below.
    r.streamLength = mode == "length" ? total : -1;
    if (mode == "chunked")
        r.headers = {{"Transfer-Encoding", "chunked"}};
    long long at = 0;
    bool chunked = mode == "chunked";
    // The position lives in the closure, hence mutable and captured by value: the function
    // outlives this call. It returns true while more is to come. Chunked mode asks for one call
    // beyond the last data, so 200 MiB takes 800 pieces and an 801st call for the closing chunk.
    r.stream = [at, total, chunked](std::string* out) mutable {
        if (at >= total) {
            if (chunked)
                out->append("0\r\n\r\n");
            return false;
        }
        size_t n = size_t(std::min<long long>(256 * 1024, total - at));
        if (chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out->append(size);
        }
        AppendPattern(out, at, n);
        if (chunked)
            out->append("\r\n");
        at += (long long)n;
        return at < total || chunked;
    };
    return r;
}

TEST(EngineBulk, LargeDownloadsStreamWithSmallMemory) {
    const long long kTotal = 400LL << 20;
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        std::string p = req.Path();
        // The path without its slash is the mode. "until-close" matches neither known mode, so
        // that reply has no length and no chunks.
        return LongReply(p == "/length" ? kTotal : kTotal / 2, p.substr(1));
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    struct Case {
        const char* path;
        long long total;
        bool dechunk;
    };
    const Case kCases[] = {
        {"/length", kTotal, false},
        {"/chunked", kTotal / 2, true},
        {"/until-close", kTotal / 2, false},
    };
    for (const Case& k : kCases) {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send("GET " + Target(origin, k.path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(origin.Port()) + "\r\n\r\n"));
        Download d = ReadLongBody(c.Fd(), proxy->process, k.total, k.dechunk);
        ASSERT_TRUE(d.headOk) << k.path;
        EXPECT_EQ(d.bytes, k.total) << k.path;
        // The count alone would miss bytes that were changed or swapped; the checksum depends on
        // their values and order.
        EXPECT_EQ(d.checksum, PatternChecksum(k.total)) << k.path;
        // Guards the limit below: a memory reading that never worked would leave 0 and pass it.
        EXPECT_GT(d.maxRssKiB, 0) << k.path;
        EXPECT_LT(d.maxRssKiB, kRssLimitKiB) << k.path;
    }
}

TEST(EngineBulk, LargeUploadStreamsWithSmallMemory) {
    const long long kTotal = 300LL << 20;
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        r.body = "got " + std::to_string(req.body.size());
        return r;
    });
    // The origin keeps only the first 4096 bytes, hence the reply "got 4096", while its byte count
    // and checksum still cover the whole upload.
    origin.SetBodyKeepLimit(4096);
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    e2e::RawClient c;
    ASSERT_TRUE(c.Send("POST " + Target(origin, "/upload") +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                       "\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"));
    long maxRss = 0;
    std::string piece;
    for (long long at = 0; at < kTotal; at += 1 << 20) {
        piece.clear();
        AppendPattern(&piece, at, size_t(std::min<long long>(1 << 20, kTotal - at)));
        ASSERT_TRUE(c.Send(piece));
        // Samples once every 16 MiB sent: at 0, 16, and so on up to 288, which makes 19 samples.
        if ((at >> 20) % 16 == 0)
            maxRss = std::max(maxRss, proxy->process.RssKiB());
    }
    e2e::ClientReply r = c.ReadReply(false, 120s);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "got 4096");
    EXPECT_EQ(origin.BodyBytesSeen(), kTotal);
    EXPECT_EQ(origin.BodyChecksum(), PatternChecksum(kTotal));
    EXPECT_GT(maxRss, 0);
    EXPECT_LT(maxRss, kRssLimitKiB);
}

TEST(EngineBulk, BbsPagesPastTheHoldingCapGoThroughUnchanged) {
    // Past the cap a BBS page is not held: it reaches the browser whole and
    // unchanged, its link text included.
    const long long kTotal = 80LL << 20;
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        return LongReply(kTotal, req.Path() == "/big-length.html" ? "length" : "chunked");
    });
    // Here the origin is the upstream proxy, so requests for news.bbs.test reach it under that
    // host name.
    auto proxy = StartProxy(e2e::MakeIni(origin.Port()));
    ASSERT_TRUE(proxy);
    for (const char* path : {"/big-length.html", "/big-chunked.html"}) {
        e2e::RawClient c;
        ASSERT_TRUE(c.Send(std::string("GET http://news.bbs.test") + path +
                           " HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n"));
        bool chunked = std::string(path) == "/big-chunked.html";
        Download d = ReadLongBody(c.Fd(), proxy->process, kTotal, chunked);
        ASSERT_TRUE(d.headOk) << path;
        EXPECT_EQ(d.bytes, kTotal) << path;
        EXPECT_EQ(d.checksum, PatternChecksum(kTotal)) << path;
    }
    EXPECT_TRUE(proxy->process.Running());
}

TEST(EngineBulk, DozensOfBrowsersAtOnce) {
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        e2e::OriginReply r;
        // Holds each reply back a little so that requests from different browsers overlap.
        std::this_thread::sleep_for(20ms);
        // The body names its path, so a reply handed to the wrong browser is noticed.
        r.body = "for " + req.Path() + std::string(10000, '.');
        return r;
    });
    auto proxy = StartProxy(e2e::MakeIni());
    ASSERT_TRUE(proxy);
    constexpr int kBrowsers = 48;
    std::atomic<int> good{0};
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBrowsers; i++) {
        // i is copied because the loop goes on changing it; the rest can be shared by reference
        // since the threads are joined before those objects go away.
        browsers.emplace_back([&, i] {
            e2e::RawClient c;
            for (int j = 0; j < 3; j++) {
                std::string path = "/b" + std::to_string(i) + "/" + std::to_string(j);
                if (!c.Send("GET " + Target(origin, path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(origin.Port()) + "\r\n\r\n"))
                    return;
                e2e::ClientReply r = c.ReadReply(false, 60s);
                if (!r.ok || r.body != "for " + path + std::string(10000, '.'))
                    return;
            }
            // Reached only after three right replies; a browser that fails returns early and is
            // missing from the total.
            good++;
        });
    }
    for (std::thread& t : browsers)
        t.join();
    EXPECT_EQ(good.load(), kBrowsers);
    // 48 browsers with 3 requests each make 144, so a request that was lost or sent twice shows
    // here.
    EXPECT_EQ(origin.Requests().size(), size_t(kBrowsers * 3));
}

}  // namespace
