// The shared pool of idle upstream connections over real sockets (socket
// pairs): a take finds only its own route, the newest first; the bounds per
// route and in all close the oldest; the idle time closes the rest.
#include "proxy/upstream_pool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// One pooled end and the far end that sees whether the pool closed it.
struct Pair {
    int pooled = -1;
    int far = -1;
};

Pair MakePair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
}

// True when the pool has closed the other end (the far end reads the end).
bool Closed(const Pair& p) {
    pollfd f{p.far, POLLIN, 0};
    if (poll(&f, 1, 0) != 1)
        return false;
    char c;
    return recv(p.far, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Takes everything of `routes` back and closes it, so that each test starts
// with an empty pool.
void Drain(const std::vector<UpstreamRoute>& routes) {
    for (const UpstreamRoute& r : routes)
        for (int fd; (fd = TakePooledUpstream(r)) != -1;)
            close(fd);
}

const UpstreamRoute kA{"a.test", "80", false};
const UpstreamRoute kAOtherPort{"a.test", "8080", false};
const UpstreamRoute kAViaProxy{"a.test", "80", true};
const UpstreamRoute kB{"b.test", "80", false};

TEST(UpstreamPool, ATakeFindsItsOwnRouteNewestFirst) {
    Pair older = MakePair(), newer = MakePair(), other = MakePair();
    PoolUpstream(kA, older.pooled);
    PoolUpstream(kA, newer.pooled);
    PoolUpstream(kB, other.pooled);
    EXPECT_EQ(PooledUpstreamCount(), 3);
    // Another port or the way through the upstream proxy is another route.
    EXPECT_EQ(TakePooledUpstream(kAOtherPort), -1);
    EXPECT_EQ(TakePooledUpstream(kAViaProxy), -1);
    EXPECT_EQ(TakePooledUpstream(kA), newer.pooled);
    EXPECT_EQ(TakePooledUpstream(kA), older.pooled);
    EXPECT_EQ(TakePooledUpstream(kA), -1);
    EXPECT_EQ(TakePooledUpstream(kB), other.pooled);
    EXPECT_EQ(PooledUpstreamCount(), 0);
    for (const Pair& p : {older, newer, other}) {
        EXPECT_FALSE(Closed(p));
        close(p.pooled);
        close(p.far);
    }
}

TEST(UpstreamPool, TheBoundsCloseTheOldestFirst) {
    struct Case {
        const char* what;
        int routes;  // connections spread over this many routes, in turn
        int pooled;  // connections given to the pool, oldest first
        int kept;    // the newest that stay
    };
    const int perRoute = kUpstreamPoolLimits.perRoute;
    const int total = kUpstreamPoolLimits.total;
    const Case kCases[] = {
        {"one route", 1, perRoute + 5, perRoute},
        {"all routes", total / perRoute + 1, total + 7, total},
    };
    for (const Case& k : kCases) {
        std::vector<std::string> hosts;
        std::vector<UpstreamRoute> routes;
        for (int r = 0; r < k.routes; r++)
            hosts.push_back("h" + std::to_string(r) + ".test");
        for (const std::string& h : hosts)
            routes.push_back({h, "80", false});
        std::vector<Pair> pairs;
        for (int i = 0; i < k.pooled; i++) {
            pairs.push_back(MakePair());
            PoolUpstream(routes[size_t(i % k.routes)], pairs.back().pooled);
        }
        EXPECT_EQ(PooledUpstreamCount(), k.kept) << k.what;
        for (int i = 0; i < k.pooled; i++)
            EXPECT_EQ(Closed(pairs[size_t(i)]), i < k.pooled - k.kept) << k.what << " " << i;
        Drain(routes);
        for (const Pair& p : pairs)
            close(p.far);
    }
}

TEST(UpstreamPool, ConnectionsIdlePastTheLimitAreClosed) {
    FakeClock clock;
    Pair first = MakePair(), second = MakePair();
    PoolUpstream(kA, first.pooled);
    clock.Advance(std::chrono::milliseconds(kUpstreamPoolLimits.idleMs / 2));
    PoolUpstream(kA, second.pooled);
    clock.Advance(std::chrono::milliseconds(kUpstreamPoolLimits.idleMs / 2 + 1));
    // The first has been idle past the limit: closed, not handed out; the
    // second has not.
    EXPECT_TRUE(WaitFor([&] { return Closed(first); }, 10s));
    EXPECT_FALSE(Closed(second));
    EXPECT_EQ(PooledUpstreamCount(), 1);
    clock.Advance(std::chrono::milliseconds(kUpstreamPoolLimits.idleMs));
    EXPECT_EQ(TakePooledUpstream(kA), -1);
    EXPECT_TRUE(Closed(second));
    close(first.far);
    close(second.far);
}

}  // namespace
