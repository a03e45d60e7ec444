// Mangled messages through the real readers: random byte changes, cuts and
// repeats of valid requests and responses must give 0 or -1, never a crash,
// and never a body beyond what was sent (run under the sanitizers in CI).
#include "proxy/reception.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/relay.h"
#include "proxy/socket_io.h"

namespace {

const char* const kSeeds[] = {
    "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n\r\n",
    "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nwxyz\r\n0\r\nT: 1\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
    "HTTP/1.0 200 OK\r\n\r\nuntil close",
    "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
};

std::string Mangle(std::string s, std::mt19937* rng) {
    std::uniform_int_distribution<int> op(0, 5);
    int edits = 1 + int((*rng)() % 4);
    for (int e = 0; e < edits && !s.empty(); e++) {
        size_t at = (*rng)() % s.size();
        switch (op(*rng)) {
        case 0:
            s[at] = char((*rng)() % 256);
            break;
        case 1:
            s.erase(at, 1 + (*rng)() % 8);
            break;
        case 2:
            s.insert(at, std::string(1 + (*rng)() % 8, char((*rng)() % 256)));
            break;
        case 3:
            s.resize(at);
            break;
        case 4:
            s.insert(at, s.substr(at, 1 + (*rng)() % 16));
            break;
        default: {
            const char* bits[] = {"\r\n", "\n", ":", ";", "0", "ffffffffffff", "\x81", " "};
            s.insert(at, bits[(*rng)() % 8]);
        }
        }
    }
    return s;
}

// Reads `wire` (already closed behind it) as a request and as a response.
void ReadAll(const std::string& wire) {
    for (int asResponse = 0; asResponse < 2; asResponse++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(SendAll(sv[1], wire), 0);
        close(sv[1]);
        BufferedReader r;
        ResetReader(&r, sv[0]);
        for (int n = 0; n < 4; n++) {
            HttpMessage m;
            int rc = ReadMessage(&r, &m, asResponse ? "GET" : "");
            ASSERT_TRUE(rc == 0 || rc == -1);
            EXPECT_LE(m.body.data.size(), wire.size());
            if (rc == -1)
                break;
        }
        close(sv[0]);
    }
}

TEST(ReceptionFuzz, MangledMessagesNeverBreakTheReader) {
    std::mt19937 rng(20261218);
    for (const char* seed : kSeeds) {
        ReadAll(seed);
        for (int i = 0; i < 300; i++)
            ReadAll(Mangle(seed, &rng));
    }
}

TEST(ReceptionFuzz, MangledChunkedBodiesNeverBreakTheStreamer) {
    std::mt19937 rng(7);
    const std::string chunked = "4;x=y\r\nwxyz\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n";
    for (int i = 0; i < 500; i++) {
        std::string wire = Mangle(chunked, &rng);
        int in[2], out[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
        ASSERT_EQ(SendAll(in[1], wire), 0);
        close(in[1]);
        BufferedReader r;
        ResetReader(&r, in[0]);
        int rc = StreamBody(&r, out[0], {BodyKind::Chunked, 0});
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        close(out[0]);
        std::string passed;
        char buf[4096];
        for (ssize_t n; (n = read(out[1], buf, sizeof buf)) > 0;)
            passed.append(buf, size_t(n));
        // What went on is always a prefix of what came in.
        EXPECT_EQ(wire.compare(0, passed.size(), passed), 0);
        close(out[1]);
        close(in[0]);
    }
}

}  // namespace
