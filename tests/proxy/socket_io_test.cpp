// The message writer of the socket helpers.
#include "proxy/socket_io.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

TEST(WriteMessage, HeadLiveHeadersAndBodyOnTheSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    HttpMessage m;
    m.startLine = {"HTTP/1.1", "200", "OK"};
    AddHeader(&m.headers, "Content-Length", "3");
    AddHeader(&m.headers, "Accept-Encoding", "gzip");
    AddHeader(&m.headers, "X-Last", "z");
    // The lower-case name must still remove Accept-Encoding, which is then missing from the
    // expected bytes.
    SetHeader(&m.headers, HeaderMode::Remove, "accept-encoding", "");
    // The explicit length keeps the NUL and the b after it.
    m.body.data.assign("a\0b", 3);
    ASSERT_EQ(WriteMessage(sv[0], m), 0);
    // A big body goes out whole too.
    HttpMessage big;
    big.startLine = {"POST", "/up", "HTTP/1.1"};
    big.body.data.assign(200000, 'q');
    // Written from a second thread because 200000 bytes may not fit the socket buffer; the write
    // would then block until this thread reads.
    std::thread writer([&] { EXPECT_EQ(WriteMessage(sv[0], big), 0); });
    // The 50 counts the first message past its NUL: 17 for the start line, 18 and 10 for the
    // headers, 2 for the blank line, 3 for the body.
    std::string want =
        std::string("HTTP/1.1 200 OK\r\nContent-Length:3\r\nX-Last:z\r\n\r\na\0b", 50) +
        "POST /up HTTP/1.1\r\n\r\n" + big.body.data;
    std::string got;
    char buf[65536];
    // Stops by size, since the writing end stays open and no end of stream will come.
    while (got.size() < want.size()) {
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    writer.join();
    // EXPECT_TRUE keeps a mismatch from printing 200 KB.
    EXPECT_TRUE(got == want);
    close(sv[1]);
    // The peer is gone: the first write fails.
    EXPECT_EQ(WriteMessage(sv[0], m), -1);
    close(sv[0]);
}

// Head and body in one go, on a socket (sendmsg) and on a memory stream,
// whatever their sizes; a peer that is gone fails it with -1.
TEST(WriteHeadAndBody, BothPartsInOrder) {
    const size_t kSizes[] = {0, 1, 4096, 65535, 65536, 1 << 20};
    for (size_t headSize : {size_t(1), size_t(300), size_t(70000)}) {
        for (size_t bodySize : kSizes) {
            const std::string head(headSize, 'h');
            std::string body(bodySize, '\0');
            // The letters repeat every 26 bytes, so a lost or repeated block of 4096 or 65536
            // shifts the pattern and shows up.
            for (size_t i = 0; i < bodySize; i++)
                body[i] = char('a' + i % 26);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            SocketStream to(sv[0]);
            // Neither 0 nor -1, so an unset result can't pass for a real one.
            int rc = -2;
            std::thread writer([&] {
                rc = WriteHeadAndBody(to, head, body);
                // Gives the reader its end of stream; without it the read loop would wait forever.
                shutdown(sv[0], SHUT_WR);
            });
            std::string got;
            char buf[65536];
            for (;;) {
                ssize_t n = read(sv[1], buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, size_t(n));
            }
            // Joining first makes rc readable here and keeps the socket open until the writer is
            // done.
            writer.join();
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(got == head + body) << headSize << " + " << bodySize;
            close(sv[0]);
            close(sv[1]);
            std::string sink;
            MemoryStream memory("", &sink);
            EXPECT_EQ(WriteHeadAndBody(memory, head, body), 0);
            EXPECT_TRUE(sink == head + body);
        }
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    SocketStream to(sv[0]);
    // The failure must arrive as a return value; a SIGPIPE with its default action would end the
    // whole test run.
    EXPECT_EQ(WriteHeadAndBody(to, "head", "body"), -1);
    close(sv[0]);
}
