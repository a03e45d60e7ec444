// The idle parker; see idle_parker.h.
#include "proxy/idle_parker.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace {

struct Parked {
    std::unique_ptr<ConnectionRecord> rec;
    long long untilMs = 0;
};

struct Parker {
    std::mutex lock;
    bool running = false;
    int epollFd = -1;
    int wakeFd = -1;  // an eventfd: a park whose wait ends before the parker wakes
    IdleParkerHooks hooks;
    std::unordered_map<int, Parked> byFd;         // by the browser's socket
    std::set<std::pair<long long, int>> byUntil;  // (untilMs, socket), soonest first
    // When the parker's sleep ends (LLONG_MIN while it is awake: it looks at
    // the waits again before it sleeps).
    long long sleepUntilMs = LLONG_MIN;
};

// Never destroyed: its thread runs until the process ends.
Parker& gParker = *new Parker;

// Under a test's clock (base/clock.h), which moves without waking anyone,
// the parker looks every few milliseconds.
constexpr int kFakeClockLookMs = 2;

// Takes the parked connection of `fd` out of both indexes and the epoll set.
std::unique_ptr<ConnectionRecord> Unpark(Parker& p, int fd) {
    auto it = p.byFd.find(fd);
    if (it == p.byFd.end())
        return nullptr;
    std::unique_ptr<ConnectionRecord> rec = std::move(it->second.rec);
    p.byUntil.erase({it->second.untilMs, fd});
    p.byFd.erase(it);
    (void)epoll_ctl(p.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    return rec;
}

void ParkerLoop() {
    Parker& p = gParker;
    constexpr int kBatch = 256;
    epoll_event events[kBatch];
    std::vector<std::unique_ptr<ConnectionRecord>> ready, expired;
    IdleParkerHooks hooks;
    for (;;) {
        int waitMs = -1;
        {
            std::lock_guard<std::mutex> guard(p.lock);
            hooks = p.hooks;
            long long soonest = p.byUntil.empty() ? LLONG_MAX : p.byUntil.begin()->first;
            long long now = SteadyMs();
            if (soonest != LLONG_MAX) {
                long long left = soonest - now;
                waitMs = left < 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
            }
            if (gClockHooks.nowMs != nullptr && (waitMs < 0 || waitMs > kFakeClockLookMs))
                waitMs = kFakeClockLookMs;
            p.sleepUntilMs = waitMs < 0 ? LLONG_MAX : now + waitMs;
        }
        int n = epoll_wait(p.epollFd, events, kBatch, waitMs);
        if (n == -1 && errno != EINTR) {
            int err = errno;
            std::fprintf(stderr, "idle parker: epoll_wait: %s\n", std::strerror(err));
            SleepMs(10);
        }
        {
            std::lock_guard<std::mutex> guard(p.lock);
            p.sleepUntilMs = LLONG_MIN;
            for (int i = 0; i < n; i++) {
                int fd = events[i].data.fd;
                if (fd == p.wakeFd) {
                    uint64_t count;
                    (void)!read(p.wakeFd, &count, sizeof count);
                    continue;
                }
                if (auto rec = Unpark(p, fd))
                    ready.push_back(std::move(rec));
            }
            const long long now = SteadyMs();
            while (!p.byUntil.empty() && p.byUntil.begin()->first <= now)
                expired.push_back(Unpark(p, p.byUntil.begin()->second));
        }
        // Outside the lock: a worker may be parking meanwhile, and ending a
        // connection closes sockets.
        for (auto& rec : ready)
            hooks.resume(std::move(rec));
        for (auto& rec : expired)
            hooks.expire(std::move(rec));
        ready.clear();
        expired.clear();
    }
}

}  // namespace

bool StartIdleParker(const IdleParkerHooks& hooks) {
    Parker& p = gParker;
    std::lock_guard<std::mutex> guard(p.lock);
    if (hooks.resume == nullptr || hooks.expire == nullptr)
        return false;
    if (p.running) {
        p.hooks = hooks;
        return true;
    }
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    if (epollFd == -1 || wakeFd == -1 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == -1) {
        int err = errno;
        std::fprintf(stderr, "idle parker: %s; idle connections keep their workers\n",
                     std::strerror(err));
        if (epollFd != -1)
            close(epollFd);
        if (wakeFd != -1)
            close(wakeFd);
        return false;
    }
    p.epollFd = epollFd;
    p.wakeFd = wakeFd;
    p.hooks = hooks;
    try {
        std::thread(ParkerLoop).detach();
    } catch (...) {
        std::fprintf(stderr, "idle parker: no thread; idle connections keep their workers\n");
        close(epollFd);
        close(wakeFd);
        p.epollFd = p.wakeFd = -1;
        return false;
    }
    p.running = true;
    return true;
}

bool ParkConnection(std::unique_ptr<ConnectionRecord>* rec, long long untilMs) {
    Parker& p = gParker;
    if (*rec == nullptr || (*rec)->client == nullptr)
        return false;
    const int fd = (*rec)->client->Fd();
    if (fd == -1)
        return false;
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.running || p.byFd.count(fd) != 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // Added under the lock: an event that comes at once finds the entry.
    if (epoll_ctl(p.epollFd, EPOLL_CTL_ADD, fd, &ev) == -1)
        return false;
    p.byFd.emplace(fd, Parked{std::move(*rec), untilMs});
    p.byUntil.emplace(untilMs, fd);
    if (untilMs < p.sleepUntilMs) {
        // The parker sleeps past this wait's end: wake it to sleep less.
        uint64_t one = 1;
        (void)!write(p.wakeFd, &one, sizeof one);
    }
    return true;
}

int ParkedConnectionCount() {
    std::lock_guard<std::mutex> guard(gParker.lock);
    return int(gParker.byFd.size());
}
