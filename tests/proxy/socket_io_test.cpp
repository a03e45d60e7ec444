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
    SetHeader(&m.headers, HeaderMode::Remove, "accept-encoding", "");
    m.body.data.assign("a\0b", 3);
    ASSERT_EQ(WriteMessage(sv[0], m), 0);
    // A big body goes out whole too.
    HttpMessage big;
    big.startLine = {"POST", "/up", "HTTP/1.1"};
    big.body.data.assign(200000, 'q');
    std::thread writer([&] { EXPECT_EQ(WriteMessage(sv[0], big), 0); });
    std::string want =
        std::string("HTTP/1.1 200 OK\r\nContent-Length:3\r\nX-Last:z\r\n\r\na\0b", 50) +
        "POST /up HTTP/1.1\r\n\r\n" + big.body.data;
    std::string got;
    char buf[65536];
    while (got.size() < want.size()) {
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    writer.join();
    EXPECT_TRUE(got == want);
    close(sv[1]);
    // The peer is gone: the first write fails.
    EXPECT_EQ(WriteMessage(sv[0], m), -1);
    close(sv[0]);
}
