// The shared pool of idle upstream connections: browser connections one after
// the other are served over one connection to the server, a pooled connection
// the server has closed costs no answer (a request that may go out again
// does, once), and only a connection whose last answer ended cleanly and
// whose server keeps it open is pooled, within the pool's bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/upstream_pool.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::StartProxy;

std::string Host(const e2e::OriginServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }

// A request in absolute form to `o`, with `extra` header lines and `body`.
std::string Request(const e2e::OriginServer& o, std::string_view method, std::string_view path,
                    std::string_view extra = "", std::string_view body = "") {
    std::string r = std::string(method) + " http://" + Host(o) + std::string(path) +
                    " HTTP/1.1\r\nHost: " + Host(o) + "\r\n" + std::string(extra);
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + std::string(body);
}

e2e::OriginReply Text(std::string body) {
    e2e::OriginReply r;
    r.body = std::move(body);
    return r;
}

// One request on a browser connection of its own, which ends after the answer.
e2e::ClientReply Ask(const std::string& request) {
    e2e::RawClient c;
    EXPECT_TRUE(c.Send(request));
    return c.ReadReply();
}

TEST(UpstreamPool, BrowserConnectionsThatCloseShareOneServerConnection) {
    struct Case {
        const char* ini;
        int serverConnections;  // for the three browser connections
        const char* forwardedConnection;
        const char* answerConnection;  // our server says nothing of its close
    };
    const Case kCases[] = {
        // The browser's "close" is kept from the server: one connection.
        {"keep_upstream=1\n", 1, "", "close"},
        // Passed on, it closes the server's connection after each answer.
        {"keep_upstream=0\n", 3, "close", ""},
    };
    for (const Case& k : kCases) {
        e2e::OriginServer origin(
            [](const e2e::OriginRequest& req) { return Text("at " + req.Path()); });
        auto proxy = StartProxy(e2e::MakeIni(0, k.ini));
        ASSERT_TRUE(proxy);
        for (const char* path : {"/1", "/2", "/3"}) {
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(Request(origin, "GET", path, "Connection: close\r\n")));
            e2e::ClientReply r = c.ReadReply();
            ASSERT_TRUE(r.ok) << k.ini << path;
            EXPECT_EQ(r.body, "at " + std::string(path));
            // The browser's connection ends after the answer, which says so
            // when the server's connection stays.
            EXPECT_EQ(r.Header("Connection"), k.answerConnection) << k.ini;
            EXPECT_TRUE(r.closedAfter || c.PeerClosed()) << k.ini;
        }
        EXPECT_EQ(origin.ConnectionCount(), k.serverConnections) << k.ini;
        for (const e2e::OriginRequest& req : origin.Requests())
            EXPECT_EQ(req.Header("Connection"), k.forwardedConnection) << k.ini;
    }
}

TEST(UpstreamPool, AClosedReusedConnectionCostsOnlyWhatMayNotGoAgain) {
    enum class Server { KeepsOpen, ClosesWhenIdle, ClosesAsTheRequestComes };
    struct Case {
        const char* what;
        Server server;
        bool sameBrowser;  // the second request on the first's browser connection
        std::string_view method;
        std::string_view body;
        bool answered;
        size_t timesSeen;     // by the server
        int connections = 0;  // the server's connections in all (0: not looked at)
    };
    const Case kCases[] = {
        // A pooled connection closed while idle, or as the request came
        // (before any answer): an idempotent request without a body goes
        // out once more on a new connection.
        {"pooled, idle, GET", Server::ClosesWhenIdle, false, "GET", "", true, 1},
        {"pooled, crossing, GET", Server::ClosesAsTheRequestComes, false, "GET", "", true, 2},
        {"pooled, crossing, DELETE", Server::ClosesAsTheRequestComes, false, "DELETE", "", true, 2},
        {"kept, crossing, GET", Server::ClosesAsTheRequestComes, true, "GET", "", true, 2},
        // A request that may not go twice never takes a pooled connection...
        {"pooled, POST", Server::KeepsOpen, false, "POST", "a=1", true, 1, 2},
        // ...is not sent over a kept one its server has closed...
        {"kept, idle, POST", Server::ClosesWhenIdle, true, "POST", "a=1", true, 1},
        // ...and is not sent again when the server closes as it comes: a
        // POST, and a PUT whose body was streamed (and so is gone).
        {"kept, crossing, POST", Server::ClosesAsTheRequestComes, true, "POST", "a=1", false, 1},
        {"kept, crossing, PUT", Server::ClosesAsTheRequestComes, true, "PUT", "b=2", false, 1},
    };
    for (const Case& k : kCases) {
        std::mutex mu;
        std::map<int, int> perConnection;  // requests seen on each server connection
        e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
            int n;
            {
                std::lock_guard<std::mutex> lock(mu);
                n = ++perConnection[req.connectionId];
            }
            e2e::OriginReply r = Text("at " + req.Path() + " " + req.body);
            if (k.server == Server::ClosesWhenIdle)
                r.closeAfter = true;  // without saying so
            else if (k.server == Server::ClosesAsTheRequestComes && n == 2)
                r.noAnswer = true;
            return r;
        });
        auto proxy = StartProxy(e2e::MakeIni(0, "keep_upstream=1\ntimeout_idle=60\n"));
        ASSERT_TRUE(proxy);
        e2e::RawClient first;
        ASSERT_TRUE(first.Send(
            Request(origin, "GET", "/first", k.sameBrowser ? "" : "Connection: close\r\n")));
        ASSERT_TRUE(first.ReadReply().ok) << k.what;
        if (k.server == Server::ClosesWhenIdle) {
            ASSERT_TRUE(e2e::WaitFor([&] { return origin.OpenConnectionCount() == 0; }, 10s));
        }
        e2e::RawClient other;
        e2e::RawClient& second = k.sameBrowser ? first : other;
        ASSERT_TRUE(second.Send(Request(origin, k.method, "/next", "", k.body)));
        e2e::ClientReply r = second.ReadReply();
        EXPECT_EQ(r.ok, k.answered) << k.what;
        if (k.answered) {
            EXPECT_EQ(r.body, "at /next " + std::string(k.body)) << k.what;
        }
        size_t seen = 0;
        for (const e2e::OriginRequest& req : origin.Requests())
            seen += req.Path() == "/next";
        EXPECT_EQ(seen, k.timesSeen) << k.what;
        if (k.connections != 0) {
            EXPECT_EQ(origin.ConnectionCount(), k.connections) << k.what;
        }
    }
}

TEST(UpstreamPool, OnlyACleanlyEndedAnswerLeavesItsConnectionPooled) {
    struct Case {
        const char* what;
        std::string_view path;
        int serverConnections;  // after the second request
    };
    const Case kCases[] = {
        {"kept open", "/plain", 1},
        {"Connection: close", "/close", 2},
        {"HTTP/1.0 without keep-alive", "/old", 2},
        {"body left unread", "/long", 2},
    };
    for (const Case& k : kCases) {
        e2e::OriginServer origin([](const e2e::OriginRequest& req) {
            e2e::OriginReply r = Text("at " + req.Path());
            if (req.Path() == "/close") {
                r.headers = {{"Connection", "close"}};  // and yet left open
            } else if (req.Path() == "/old") {
                r.raw = "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nat /old";
            } else if (req.Path() == "/long") {
                // More than the browser reads before it goes.
                r.streamLength = 64 << 20;
                r.stream = [](std::string* out) {
                    out->assign(1 << 20, 'x');
                    return true;
                };
            }
            return r;
        });
        // verbose=1: the end of each browser connection is on stderr, after
        // its upstream connection was pooled or closed.
        auto proxy = StartProxy(e2e::MakeIni(0, "keep_upstream=1\nverbose=1\n"));
        ASSERT_TRUE(proxy);
        {
            e2e::RawClient c;
            ASSERT_TRUE(c.Send(Request(origin, "GET", k.path)));
            if (k.path == "/long") {
                // The head and a little of the body, then the browser goes.
                ASSERT_TRUE(e2e::WaitFor([&] { return origin.Requests().size() == 1; }, 10s));
            } else {
                ASSERT_TRUE(c.ReadReply().ok) << k.what;
            }
        }
        // The next request comes once the first browser connection has ended.
        ASSERT_TRUE(e2e::WaitFor(
            [&] { return proxy->process.Stderr().find("DoProxy End") != std::string::npos; }, 20s));
        e2e::ClientReply r = Ask(Request(origin, "GET", "/after", "Connection: close\r\n"));
        ASSERT_TRUE(r.ok) << k.what;
        EXPECT_EQ(r.body, "at /after") << k.what;
        EXPECT_EQ(origin.ConnectionCount(), k.serverConnections) << k.what;
    }
}

TEST(UpstreamPool, IdleConnectionsStayWithinTheBoundsAndTheIdleTime) {
    // More browser connections at once than the pool holds for one server,
    // each with its own server connection; when they end, the pool keeps
    // its bound and closes the rest, and all of them once they have been
    // idle past the limit.
    constexpr int kPerRoute = kUpstreamPoolLimits.perRoute;
    constexpr int kBrowsers = kPerRoute + 6;
    e2e::OriginServer origin(
        [](const e2e::OriginRequest& req) { return Text("at " + req.Path()); });
    // The browser connections stay while they are opened.
    auto proxy = StartProxy(e2e::MakeIni(0, "keep_upstream=1\ntimeout_idle=120\n"));
    ASSERT_TRUE(proxy);
    {
        std::vector<std::unique_ptr<e2e::RawClient>> browsers;
        for (int i = 0; i < kBrowsers; i++) {
            browsers.push_back(std::make_unique<e2e::RawClient>());
            ASSERT_TRUE(browsers.back()->Send(Request(origin, "GET", "/" + std::to_string(i))));
            ASSERT_TRUE(browsers.back()->ReadReply().ok) << i;
        }
        EXPECT_EQ(origin.ConnectionCount(), kBrowsers);
    }
    EXPECT_TRUE(e2e::WaitFor([&] { return origin.OpenConnectionCount() == kPerRoute; }, 20s))
        << origin.OpenConnectionCount();
    // A pooled connection serves the next browser connection.
    EXPECT_TRUE(Ask(Request(origin, "GET", "/again", "Connection: close\r\n")).ok);
    EXPECT_EQ(origin.ConnectionCount(), kBrowsers);
    EXPECT_TRUE(e2e::WaitFor([&] { return origin.OpenConnectionCount() == 0; },
                             std::chrono::milliseconds(kUpstreamPoolLimits.idleMs) + 20s));
}

}  // namespace
