// The relay loop (proxy/relay_loop.h) serving kept-alive plain connections:
// what reaches the browser is what a worker would send, whatever the timing
// of the browser's bytes and the server's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

std::string Host(const e2e::OriginServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }

// The request line of a GET of `path` from `o`, and the rest of its head.
std::string FirstLine(const e2e::OriginServer& o, std::string_view path) {
    return "GET http://" + Host(o) + std::string(path) + " HTTP/1.1\r\n";
}
std::string Rest(const e2e::OriginServer& o) { return "Host: " + Host(o) + "\r\n\r\n"; }

e2e::OriginReply Text(std::string body) {
    e2e::OriginReply r;
    r.body = std::move(body);
    return r;
}

TEST(RelayLoop, APipelinedHeadWhoseRestComesDuringTheAnswerIsServed) {
    // The answer comes a little later, so that the rest of the second head
    // arrives while the loop waits for the first answer.
    e2e::OriginServer origin([](const e2e::OriginRequest& req) {
        std::this_thread::sleep_for(40ms);
        return Text("at " + req.Path());
    });
    for (const char* loop : {"relay_loop=1\n", "relay_loop=0\n"}) {
        auto proxy = StartProxy(e2e::MakeIni(0, std::string(loop) + "timeout_idle=30\n"));
        ASSERT_TRUE(proxy);
        e2e::RawClient c;
        int one = 1;
        setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The first request leaves a kept upstream connection, and the
        // browser's connection waits for its next request on a loop.
        ASSERT_TRUE(c.Send(FirstLine(origin, "/0") + Rest(origin)));
        e2e::ClientReply r = c.ReadReply();
        ASSERT_TRUE(r.ok) << loop;
        std::this_thread::sleep_for(200ms);
        // A request and the first line of the next in one send; the rest
        // of the second while the first's answer is awaited.
        ASSERT_TRUE(c.Send(FirstLine(origin, "/a") + Rest(origin) + FirstLine(origin, "/b")));
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(c.Send(Rest(origin)));
        auto start = std::chrono::steady_clock::now();
        for (const char* want : {"at /a", "at /b"}) {
            r = c.ReadReply(false, 5s);
            ASSERT_TRUE(r.ok) << loop << want;
            EXPECT_EQ(r.body, want) << loop;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << loop;
        EXPECT_EQ(proxy->process.Stderr().find("not complete"), std::string::npos) << loop;
    }
}

}  // namespace
