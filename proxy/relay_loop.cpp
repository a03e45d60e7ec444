// The relay loop; see relay_loop.h.
#include "proxy/relay_loop.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "proxy/pipeline.h"
#include "proxy/reception.h"

namespace {

// Where a looped connection stands.
enum class Stage {
    Idle,      // waiting for (the rest of) its next request's head
    Sending,   // the request's bytes go to the server as its socket takes them
    Answer,    // waiting for the whole answer
    Replying,  // the answer goes to the browser as its socket takes it
};

struct Looped {
    std::unique_ptr<ConnectionRecord> rec;
    Stage stage = Stage::Idle;
    long long untilMs = 0;  // when the stage gives up (SteadyMs)
    // Bytes still to send: to the server (Sending) or the browser (Replying).
    std::string outbox;
    size_t outboxAt = 0;
    bool outWatched = false;     // the outbox has waited for room (EPOLLOUT asked for)
    int watchedUpstream = -1;    // the server's socket as last put in the epoll set
    bool upstreamArmed = false;  // ...and armed for its next event
    bool clientSpoke = false;    // the browser's socket had an event while the loop was busy
    bool upstreamSpoke = false;  // the server's socket had one while its request was going out
    int result = 0;              // what the request being replied to returns (HandleRequest)
    bool gone = false;           // handed on or ended: freed once the batch is through
    // The browser's socket said it hung up (or failed): what it holds is read
    // to its end, since no later event would tell of the end behind the bytes.
    bool clientHup = false;
};

struct Loop {
    int epollFd = -1;
    int wakeFd = -1;  // an eventfd: an arrival whose wait ends before the loop wakes
    std::mutex lock;
    std::vector<Looped*> arrivals;  // given to the loop, not yet in byUntil
    std::atomic<int> members{0};    // connections on this loop
    long long sleepUntilMs = LLONG_MIN;
    // The loop thread's own.
    std::set<std::pair<long long, Looped*>> byUntil;
    std::vector<Looped*> gone;
};

struct Loops {
    std::mutex lock;
    std::atomic<bool> running{false};
    RelayLoopHooks hooks;
    std::vector<Loop*> loops;
    std::atomic<unsigned> nextLoop{0};
};

// Never destroyed: the loop threads run until the process ends.
Loops& gLoops = *new Loops;

// A request whose answer has not come whole within this goes on on a worker,
// which waits for it within timeout_upstream.
constexpr int kQuickAnswerMs = 50;
// Under a test's clock (base/clock.h), which moves without waking anyone,
// the loops look every few milliseconds.
constexpr int kFakeClockLookMs = 2;

constexpr uint64_t kUpstreamTag = 1;

uint64_t Tag(Looped* c, bool upstream) {
    return uint64_t(reinterpret_cast<uintptr_t>(c)) | (upstream ? kUpstreamTag : 0);
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int ClientFd(const Looped* c) { return c->rec->clientSocket; }

void SetUntil(Loop& loop, Looped* c, long long untilMs) {
    loop.byUntil.erase({c->untilMs, c});
    c->untilMs = untilMs;
    loop.byUntil.emplace(untilMs, c);
}

bool WatchClient(Loop& loop, Looped* c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (out ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = Tag(c, false);
    return epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, ClientFd(c), &ev) == 0;
}

// The server's socket is watched one event at a time (EPOLLONESHOT): armed
// when its request goes out, it fires once and rests until armed again. So
// a socket that the pipeline gives away (to the pool, to its close) between
// two requests rests in the epoll set without firing, and a close takes it
// out; only one still ours is taken out by hand (when the connection leaves
// the loop), since a number given away may come back as another socket.
void UnwatchUpstream(Loop& loop, Looped* c) {
    if (c->watchedUpstream == -1)
        return;
    if (c->watchedUpstream == c->rec->upstreamSocket)
        (void)epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, c->watchedUpstream, nullptr);
    c->watchedUpstream = -1;
    c->upstreamArmed = false;
}

// `in`: for its answer too (a send that waits for room only, once the answer
// has begun, would otherwise wake at once for it, again and again).
bool WatchUpstream(Loop& loop, Looped* c, bool out, bool in = true) {
    const int fd = c->rec->upstreamSocket;
    epoll_event ev{};
    ev.events =
        (in ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | EPOLLONESHOT | (out ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = Tag(c, true);
    c->upstreamArmed = true;
    if (c->watchedUpstream == fd && epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, fd, &ev) == 0)
        return true;
    // A socket new to this connection (from the pool, or made by a worker),
    // or one that rests in the set from an earlier connection of this loop.
    if (epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &ev) == -1 &&
        (errno != EEXIST || epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, fd, &ev) == -1)) {
        c->upstreamArmed = false;
        return false;
    }
    c->watchedUpstream = fd;
    return true;
}

// Out of the epoll set and the timers; freed after the batch.
void Forget(Loop& loop, Looped* c) {
    loop.byUntil.erase({c->untilMs, c});
    (void)epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, ClientFd(c), nullptr);
    UnwatchUpstream(loop, c);
    c->gone = true;
    loop.gone.push_back(c);
    loop.members--;
}

void HandOn(Loop& loop, Looped* c) {
    Forget(loop, c);
    gLoops.hooks.resume(std::move(c->rec));
}

void EndIt(Loop& loop, Looped* c) {
    Forget(loop, c);
    gLoops.hooks.expire(std::move(c->rec));
}

// The request's bytes could not go out: a worker sends it on another connection.
void SendFailed(Loop& loop, Looped* c) {
    UnwatchUpstream(loop, c);
    QuickSendFailed(c->rec.get());
    HandOn(loop, c);
}

// Receives what the socket holds, without waiting, into the reader (`toEnd`:
// until it says it is empty or ended, also after a short receive). Returns 1
// when the socket is empty for now, 0 when the peer closed, -1 when the
// receive failed (errno kept).
int ReceiveAll(BufferedReader* r, bool toEnd = false) {
    for (;;) {
        const size_t before = BufferedBytes(*r);
        int n = FillReaderNow(r);
        if (n > 0) {
            // Edge-triggered: a full receive may leave more behind.
            if (!toEnd && BufferedBytes(*r) - before < kNowReceiveBytes)
                return 1;
            continue;
        }
        if (n == -1 && WouldBlock(errno))
            return 1;
        return n;
    }
}

void ReadClient(Loop& loop, Looped* c);
void StartRequest(Loop& loop, Looped* c);

void AfterAnswer(Loop& loop, Looped* c) {
    ConnectionRecord* rec = c->rec.get();
    if (c->result != 0) {
        EndIt(loop, c);
        return;
    }
    gLoops.hooks.next(rec);
    c->stage = Stage::Idle;
    if (BufferedBytes(rec->clientReader) != 0) {
        // The next request came with this one.
        rec->waiting = false;
        if (rec->headDeadlineMs == 0)
            rec->headDeadlineMs = SteadyMs() + gConfig.timeoutHeadMs;
        if (HeadNeedsMoreBytes(rec->clientReader)) {
            SetUntil(loop, c, rec->headDeadlineMs);
            // The rest of its head may have come while the answer was
            // awaited: that event was its only edge.
            if (c->clientSpoke) {
                c->clientSpoke = false;
                ReadClient(loop, c);
            }
            return;
        }
        StartRequest(loop, c);
        return;
    }
    ReleaseIdleBuffer(&rec->clientReader);
    SetUntil(loop, c, rec->waitUntilMs);
    if (c->clientSpoke) {
        c->clientSpoke = false;
        ReadClient(loop, c);
    }
}

// What sending the outbox came to.
enum class Sent { All, Waits, Failed };

// Sends what the socket `fd` takes of the outbox now. All: the outbox is
// empty (and given back); Waits: the socket is full, and the stage's deadline
// runs from the last send that made progress (a peer that reads, however
// slowly, is not cut off; one that stops is, after timeout_upstream, as the
// send timeout on a worker's socket would); Failed: errno says why.
Sent SendOutbox(Loop& loop, Looped* c, int fd) {
    const size_t from = c->outboxAt;
    while (c->outboxAt < c->outbox.size()) {
        ssize_t n = send(fd, c->outbox.data() + c->outboxAt, c->outbox.size() - c->outboxAt,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->outboxAt += size_t(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && WouldBlock(errno)) {
            if (!c->outWatched || c->outboxAt != from)
                SetUntil(loop, c, SteadyMs() + gConfig.timeoutUpstreamMs);
            return Sent::Waits;
        }
        return Sent::Failed;
    }
    std::string().swap(c->outbox);
    c->outboxAt = 0;
    return Sent::All;
}

void FlushToClient(Loop& loop, Looped* c) {
    switch (SendOutbox(loop, c, ClientFd(c))) {
    case Sent::Waits:
        if (!c->outWatched && WatchClient(loop, c, true))
            c->outWatched = true;
        return;
    case Sent::Failed: {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        // What the browser got is not the whole answer: a reset says so.
        c->rec->abortClient = true;
        EndIt(loop, c);
        return;
    }
    case Sent::All:
        break;
    }
    if (c->outWatched) {
        (void)WatchClient(loop, c, false);
        c->outWatched = false;
    }
    AfterAnswer(loop, c);
}

void Answered(Loop& loop, Looped* c) {
    // The server's socket rests (its one event came), whatever the pipeline
    // does with it now.
    std::string out;
    c->result = FinishQuickRequest(c->rec.get(), &out);
    c->outbox = std::move(out);
    c->outboxAt = 0;
    c->stage = Stage::Replying;
    FlushToClient(loop, c);
}

void ReadAnswer(Loop& loop, Looped* c) {
    ConnectionRecord* rec = c->rec.get();
    int got = ReceiveAll(&rec->upstreamReader);
    const int err = errno;
    QuickAnswer answer = QuickAnswer::More;
    if (BufferedBytes(rec->upstreamReader) != 0)
        answer = CheckQuickAnswer(rec);
    if (answer == QuickAnswer::Whole) {
        Answered(loop, c);
        return;
    }
    if (answer == QuickAnswer::OnWorker || got != 1) {
        // The worker meets the close (and a stale connection's request goes
        // out again there); a failure's line is written here, where it came.
        if (got == -1)
            std::fprintf(stderr, "recv: %s\n", std::strerror(err));
        HandOn(loop, c);
        return;
    }
    if (!c->upstreamArmed && !WatchUpstream(loop, c, false))
        HandOn(loop, c);
}

void FlushToUpstream(Loop& loop, Looped* c) {
    switch (SendOutbox(loop, c, c->rec->upstreamSocket)) {
    case Sent::Waits:
        // A server that takes no more bytes within timeout_upstream: the
        // request goes out on another connection.
        c->outWatched = true;
        if (!WatchUpstream(loop, c, true, !c->upstreamSpoke))
            SendFailed(loop, c);
        return;
    case Sent::Failed: {
        // Its server closed the connection at hand meanwhile; the line is
        // the one a worker's send writes.
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        SendFailed(loop, c);
        return;
    }
    case Sent::All:
        break;
    }
    c->outWatched = false;
    c->stage = Stage::Answer;
    SetUntil(loop, c, SteadyMs() + kQuickAnswerMs);
    if (c->upstreamSpoke) {
        c->upstreamSpoke = false;
        ReadAnswer(loop, c);
    } else if (!c->upstreamArmed && !WatchUpstream(loop, c, false)) {
        UnwatchUpstream(loop, c);
        HandOn(loop, c);
    }
}

void StartRequest(Loop& loop, Looped* c) {
    ConnectionRecord* rec = c->rec.get();
    std::string wire;
    // A failure in here (memory) is Guarded's: it ends the connection.
    QuickStart start = BeginQuickRequest(rec, &wire);
    if (start == QuickStart::Ended) {
        EndIt(loop, c);
        return;
    }
    if (start != QuickStart::Send) {
        HandOn(loop, c);
        return;
    }
    c->stage = Stage::Sending;
    c->outbox = std::move(wire);
    c->outboxAt = 0;
    c->upstreamSpoke = false;
    c->outWatched = false;
    if (!WatchUpstream(loop, c, false)) {
        SendFailed(loop, c);
        return;
    }
    // The deadlines of the stages that wait only begin when they wait: most
    // sends go whole at once.
    FlushToUpstream(loop, c);
}

void ReadClient(Loop& loop, Looped* c) {
    ConnectionRecord* rec = c->rec.get();
    BufferedReader* reader = &rec->clientReader;
    const size_t before = BufferedBytes(*reader);
    int got = ReceiveAll(reader, c->clientHup);
    const int err = errno;
    if (BufferedBytes(*reader) != before) {
        // The wait has ended; the head's time limit starts at its first bytes.
        rec->waiting = false;
        if (rec->headDeadlineMs == 0)
            rec->headDeadlineMs = SteadyMs() + gConfig.timeoutHeadMs;
    }
    if (got != 1) {
        // A close or a failure: the worker meets it as it would (after any
        // bytes that came before it), and ends the connection.
        if (got == -1)
            std::fprintf(stderr, "recv: %s\n", std::strerror(err));
        rec->relayOnly = false;
        HandOn(loop, c);
        return;
    }
    if (BufferedBytes(*reader) == 0)
        return;
    if (HeadNeedsMoreBytes(*reader)) {
        SetUntil(loop, c, rec->headDeadlineMs);
        return;
    }
    StartRequest(loop, c);
}

void OnEvent(Loop& loop, Looped* c, bool upstream, uint32_t events) {
    if (upstream) {
        c->upstreamArmed = false;  // one event, then it rests
        if (c->stage == Stage::Sending) {
            if ((events & (EPOLLIN | EPOLLRDHUP)) != 0)
                c->upstreamSpoke = true;
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0)
                FlushToUpstream(loop, c);
            else if (!WatchUpstream(loop, c, true, false))
                // The answer began before the request was all out: its one
                // event is spent, and the room for the rest must still wake us.
                SendFailed(loop, c);
        } else if (c->stage == Stage::Answer) {
            ReadAnswer(loop, c);
        }
        return;
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        c->clientHup = true;
    if (c->stage == Stage::Replying && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        // The browser's next request may have come with this event too.
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0)
            c->clientSpoke = true;
        FlushToClient(loop, c);
        return;
    }
    if (c->stage != Stage::Idle) {
        c->clientSpoke = true;
        return;
    }
    ReadClient(loop, c);
}

void OnDeadline(Loop& loop, Looped* c) {
    switch (c->stage) {
    case Stage::Idle:
        EndIt(loop, c);
        break;
    case Stage::Sending:
        // A server that takes no bytes: the request goes on another connection.
        SendFailed(loop, c);
        break;
    case Stage::Answer:
        UnwatchUpstream(loop, c);
        HandOn(loop, c);
        break;
    case Stage::Replying:
        std::fprintf(stderr, "send: %s\n", std::strerror(EAGAIN));
        c->rec->abortClient = true;
        EndIt(loop, c);
        break;
    }
}

// Whatever goes wrong for one connection (memory) ends that connection only.
template <typename Work> void Guarded(Loop& loop, Looped* c, Work work) {
    try {
        work();
    } catch (...) {
        if (c->gone)
            return;
        std::fprintf(stderr, "relay loop: request failed for %s\n", c->rec->clientAddress.c_str());
        UnwatchUpstream(loop, c);
        c->rec->pending.reset();
        DropUpstream(c->rec.get());
        EndIt(loop, c);
    }
}

// Takes the arrivals into the timers (under the loop's lock).
void TakeArrivals(Loop& loop) {
    for (Looped* c : loop.arrivals)
        loop.byUntil.emplace(c->untilMs, c);
    loop.arrivals.clear();
}

void RunLoop(Loop* self) {
    Loop& loop = *self;
    constexpr int kBatch = 256;
    epoll_event events[kBatch];
    for (;;) {
        int waitMs = -1;
        {
            std::lock_guard<std::mutex> guard(loop.lock);
            TakeArrivals(loop);
            const long long now = SteadyMs();
            if (!loop.byUntil.empty()) {
                long long left = loop.byUntil.begin()->first - now;
                waitMs = left < 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
            }
            if (gClockHooks.nowMs != nullptr && (waitMs < 0 || waitMs > kFakeClockLookMs))
                waitMs = kFakeClockLookMs;
            loop.sleepUntilMs = waitMs < 0 ? LLONG_MAX : now + waitMs;
        }
        int n = epoll_wait(loop.epollFd, events, kBatch, waitMs);
        if (n == -1) {
            if (errno != EINTR) {
                int err = errno;
                std::fprintf(stderr, "relay loop: epoll_wait: %s\n", std::strerror(err));
                SleepMs(10);
            }
            n = 0;
        }
        {
            // Whatever has an event in this batch arrived before it.
            std::lock_guard<std::mutex> guard(loop.lock);
            TakeArrivals(loop);
            loop.sleepUntilMs = LLONG_MIN;
        }
        for (int i = 0; i < n; i++) {
            const uint64_t tag = events[i].data.u64;
            if (tag == 0) {
                uint64_t count;
                (void)!read(loop.wakeFd, &count, sizeof count);
                continue;
            }
            auto* c = reinterpret_cast<Looped*>(uintptr_t(tag & ~kUpstreamTag));
            if (!c->gone)
                Guarded(loop, c,
                        [&] { OnEvent(loop, c, (tag & kUpstreamTag) != 0, events[i].events); });
        }
        const long long now = SteadyMs();
        while (!loop.byUntil.empty() && loop.byUntil.begin()->first <= now) {
            Looped* c = loop.byUntil.begin()->second;
            loop.byUntil.erase(loop.byUntil.begin());
            c->untilMs = LLONG_MIN;  // out of the timers already
            Guarded(loop, c, [&] { OnDeadline(loop, c); });
        }
        for (Looped* c : loop.gone)
            delete c;
        loop.gone.clear();
    }
}

Loop* MakeLoop() {
    auto* loop = new Loop;
    loop->epollFd = epoll_create1(EPOLL_CLOEXEC);
    loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (loop->epollFd == -1 || loop->wakeFd == -1 ||
        epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &ev) == -1) {
        int err = errno;
        std::fprintf(stderr, "relay loop: %s\n", std::strerror(err));
        if (loop->epollFd != -1)
            close(loop->epollFd);
        if (loop->wakeFd != -1)
            close(loop->wakeFd);
        delete loop;
        return nullptr;
    }
    return loop;
}

}  // namespace

bool StartRelayLoops(int count, const RelayLoopHooks& hooks) {
    Loops& all = gLoops;
    std::lock_guard<std::mutex> guard(all.lock);
    if (hooks.resume == nullptr || hooks.expire == nullptr || hooks.next == nullptr)
        return false;
    all.hooks = hooks;
    if (all.running)
        return true;
    for (int i = 0; i < count; i++) {
        Loop* loop = MakeLoop();
        if (loop == nullptr)
            break;
        try {
            std::thread(RunLoop, loop).detach();
        } catch (...) {
            std::fprintf(stderr, "relay loop: no thread\n");
            close(loop->epollFd);
            close(loop->wakeFd);
            delete loop;
            break;
        }
        all.loops.push_back(loop);
    }
    all.running = !all.loops.empty();
    return all.running;
}

int RelayLoopCountForMachine() {
    // Fewer loops keep each busier (fewer sleeps), more keep the wait behind
    // the connections of a busy loop short: with 50 connections on 15
    // processors, 7 loops relayed 3-5% more requests than 10 but had a p99
    // nearly twice as long (bench/RESULTS.md, "The relay loop").
    const int cores = int(std::thread::hardware_concurrency());
    const int loops = cores * 2 / 3;
    return loops < 1 ? 1 : loops > 16 ? 16 : loops;
}

bool RelayLoopsRun() { return gLoops.running.load(std::memory_order_relaxed); }

bool LoopConnection(std::unique_ptr<ConnectionRecord>* rec, long long untilMs) {
    Loops& all = gLoops;
    if (*rec == nullptr || (*rec)->client == nullptr || !IsPlainSocket(*(*rec)->client) ||
        (*rec)->clientSocket == -1)
        return false;
    Loop* loop;
    {
        std::lock_guard<std::mutex> guard(all.lock);
        if (!all.running)
            return false;
        // The loop with the fewest connections: the wait behind a busy
        // loop's connections is what the slowest answers wait. Ties go
        // round, so that a burst spreads.
        const size_t n = all.loops.size();
        const size_t first = all.nextLoop++ % n;
        loop = all.loops[first];
        for (size_t i = 1; i < n; i++) {
            Loop* other = all.loops[(first + i) % n];
            if (other->members.load(std::memory_order_relaxed) <
                loop->members.load(std::memory_order_relaxed))
                loop = other;
        }
    }
    auto* c = new Looped;
    c->rec = std::move(*rec);
    c->untilMs = untilMs;
    std::lock_guard<std::mutex> guard(loop->lock);
    loop->arrivals.push_back(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = Tag(c, false);
    // Added under the lock: an event that comes at once finds the arrival.
    if (epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, ClientFd(c), &ev) == -1) {
        loop->arrivals.pop_back();
        *rec = std::move(c->rec);
        delete c;
        return false;
    }
    loop->members++;
    if (untilMs < loop->sleepUntilMs) {
        // The loop sleeps past this wait's end: wake it to sleep less.
        uint64_t one = 1;
        (void)!write(loop->wakeFd, &one, sizeof one);
    }
    return true;
}
