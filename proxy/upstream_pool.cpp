// The shared pool of idle upstream connections; see upstream_pool.h.
#include "proxy/upstream_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "proxy/socket_io.h"

namespace {

struct Idle {
    std::string key;  // host, port and route in one string
    int fd = -1;
    long long sinceMs = 0;  // SteadyMs when it was pooled
};

// Made once and never destroyed: the reaper may still wait on it while the
// process exits (a condition variable destroyed under a waiter blocks the exit).
struct Pool {
    std::mutex lock;
    std::condition_variable changed;
    // Oldest first: the front is the first to expire and the first closed
    // when a bound is passed; a take looks from the back for the warmest one.
    std::deque<Idle> idle;
    bool reaperRuns = false;
};
Pool& gPool = *new Pool;
std::mutex& gLock = gPool.lock;
std::condition_variable& gChanged = gPool.changed;
std::deque<Idle>& gIdle = gPool.idle;
bool& gReaperRuns = gPool.reaperRuns;

std::string RouteKey(const UpstreamRoute& route) {
    std::string key;
    key.reserve(route.host.size() + route.port.size() + 3);
    key.append(route.host).push_back('\n');
    key.append(route.port).push_back('\n');
    key.push_back(route.viaProxy ? 'p' : 's');
    return key;
}

// Moves the connections idle past the limit into *expired (gLock held).
void TakeExpired(long long now, std::vector<int>* expired) {
    while (!gIdle.empty() && now - gIdle.front().sinceMs >= kUpstreamPoolLimits.idleMs) {
        expired->push_back(gIdle.front().fd);
        gIdle.pop_front();
    }
}

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds)
        CloseSocket(fd);
}

// Closes each connection when its idle time is up, so that no socket the
// server has given up stays open here; ends once the pool is empty (an idle
// proxy keeps no thread for it), and the next connection pooled starts it again.
void Reap() {
    std::unique_lock<std::mutex> lock(gLock);
    for (;;) {
        if (gIdle.empty()) {
            gReaperRuns = false;
            return;
        }
        const long long due = gIdle.front().sinceMs + kUpstreamPoolLimits.idleMs;
        const long long now = SteadyMs();
        if (now < due) {
            gChanged.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        std::vector<int> expired;
        TakeExpired(now, &expired);
        lock.unlock();
        CloseAll(expired);
        lock.lock();
    }
}

}  // namespace

void PoolUpstream(const UpstreamRoute& route, int fd) {
    if (fd == -1)
        return;
    Idle idle{RouteKey(route), fd, SteadyMs()};
    std::vector<int> closing;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(gLock);
        TakeExpired(idle.sinceMs, &closing);
        // Past the route's bound its oldest connection goes, past the total
        // the oldest of all.
        int sameRoute = 0;
        size_t oldestSame = gIdle.size();
        for (size_t i = gIdle.size(); i-- > 0;) {
            if (gIdle[i].key == idle.key) {
                sameRoute++;
                oldestSame = i;
            }
        }
        if (sameRoute >= kUpstreamPoolLimits.perRoute) {
            closing.push_back(gIdle[oldestSame].fd);
            gIdle.erase(gIdle.begin() + std::ptrdiff_t(oldestSame));
        }
        while (!gIdle.empty() && int(gIdle.size()) >= kUpstreamPoolLimits.total) {
            closing.push_back(gIdle.front().fd);
            gIdle.pop_front();
        }
        if (!gReaperRuns) {
            try {
                std::thread(Reap).detach();
                gReaperRuns = true;
            } catch (...) {
                // No thread would close it when its idle time is up: it is
                // closed now (the pool is empty without a reaper), and the
                // caller, which no longer owns it, never sees a throw.
            }
        }
        if (gReaperRuns) {
            // The reaper sleeps until the front expires; only a pool that was
            // empty has a new front to wait for.
            wake = gIdle.empty();
            gIdle.push_back(std::move(idle));
        } else {
            closing.push_back(idle.fd);
        }
    }
    if (wake)
        gChanged.notify_one();
    CloseAll(closing);
}

int TakePooledUpstream(const UpstreamRoute& route) {
    const std::string key = RouteKey(route);
    std::vector<int> expired;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (gIdle.empty())
            return -1;
        TakeExpired(SteadyMs(), &expired);
        for (size_t i = gIdle.size(); i-- > 0;) {
            if (gIdle[i].key == key) {
                fd = gIdle[i].fd;
                gIdle.erase(gIdle.begin() + std::ptrdiff_t(i));
                break;
            }
        }
    }
    CloseAll(expired);
    return fd;
}

int PooledUpstreamCount() {
    std::lock_guard<std::mutex> lock(gLock);
    return int(gIdle.size());
}
