// Listener, accept loop and workers; see listener.h.
#include "proxy/listener.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/config.h"
#include "base/diagnostics.h"
#include "base/memory.h"
#include "proxy/host_names.h"
#include "proxy/pipeline.h"
#include "proxy/refuser.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"

std::atomic<int> gDatModeCopy{1};

static int gListenFd = -1;
static int gListenFd6 = -1;  // the IPv6 twin: [::1] on loopback, [::] otherwise

static std::mutex gSlotLock;
// A worker has started since free memory was last given back.
static std::atomic<bool> gWorkersSinceRelease{false};
// Browser connections that have a worker now, against the cap: max_connections,
// or fewer when the descriptor limit would not hold that many.
static std::atomic<int> gLiveConnections{0};
static int gConnectionCap = 4096;
// Descriptors for connections: the limit less some kept back for files, the
// listeners, the log. Past half of it, idle connections keep no upstream one.
static long gDescriptorRoom = 1L << 20;

// The cap for this process: max_connections within the descriptor limit.
static int ConnectionCap() {
    constexpr long kKeptBack = 256;
    int cap = gConfig.maxConnections;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        long fit = long(lim.rlim_cur) - kKeptBack;
        if (fit < 1)
            fit = 1;
        gDescriptorRoom = fit;
        if (fit < cap) {
            std::fprintf(stderr, "listener: %ld descriptors hold %ld connections, not %d\n",
                         long(lim.rlim_cur), fit, cap);
            cap = int(fit);
        }
    }
    return cap;
}
static std::array<WorkerSlot, kWorkerSlotCount> gSlots;

// The IPv6 socket beside the IPv4 one: on ::1 in loopback mode, on every
// address otherwise, IPv6 only (the IPv4 socket has the rest). A machine
// without IPv6 goes on with IPv4 alone. Returns the socket, or -1.
static int SetUpListener6(int port, bool loopback) {
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    if (fd.Get() == -1 || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
        setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == -1)
        return -1;
    struct sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(uint16_t(port));
    addr.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        int err = errno;
        if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT)
            LogEvent(LogLevel::Warning, "no IPv6 listener: bind [%s]:%d: %s",
                     loopback ? "::1" : "::", port, std::strerror(err));
        return -1;
    }
    return fd.Release();
}

int SetUpListener(int port, std::string_view srvMode, std::string* serverAddress) {
    char name[64];
    if (gethostname(name, sizeof name) == -1) {
        int err = errno;
        std::fprintf(stderr, "gethostname: %s\n", std::strerror(err));
        return -1;
    }
    name[sizeof name - 1] = '\0';
    NoteOwnHostName(name);
    const bool family = !srvMode.empty() && srvMode[0] == '1';
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int gai = getaddrinfo(name, nullptr, &hints, &list);
    if (gai != 0 || list == nullptr) {
        std::fprintf(stderr, "gethostbyname: %s\n", gai_strerror(gai));
        *serverAddress = "127.0.0.1";
        // Only family mode publishes the host's address; on loopback the
        // proxy does not need its name at all.
        if (family)
            return -1;
    } else {
        if (family) {
            char dotted[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<sockaddr_in*>(list->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr)
                *serverAddress = dotted;
        }
        freeaddrinfo(list);
    }
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() == -1) {
        int err = errno;
        std::fprintf(stderr, "socket: %s\n", std::strerror(err));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
        return -1;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    const bool loopback = srvMode.empty() || srvMode[0] == '0';
    addr.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        int err = errno;
        LogEvent(LogLevel::Error, "bind: port %d on %s: %s%s", port,
                 loopback ? "127.0.0.1" : "0.0.0.0", std::strerror(err),
                 err == EADDRINUSE ? " (another Kelmor? --port N or listen=N chooses another port)"
                                   : "");
        return -1;
    }
    gListenFd = fd.Release();
    gListenFd6 = SetUpListener6(port, loopback);
    return gListenFd;
}

int SetUpListener(int port) {
    std::string unused;
    return SetUpListener(port, gConfig.srvMode, &unused);
}

void CloseListener() {
    for (int* fd : {&gListenFd, &gListenFd6}) {
        if (*fd != -1)
            CloseSocket(*fd);
        *fd = -1;
    }
}

std::string ListenerAddressText(int port) {
    const bool loopback = gConfig.srvMode.empty() || gConfig.srvMode[0] == '0';
    std::string p = std::to_string(port);
    std::string text = (loopback ? "127.0.0.1:" : "0.0.0.0:") + p;
    if (gListenFd6 != -1)
        text += (loopback ? " and [::1]:" : " and [::]:") + p;
    return text;
}

int LiveConnectionCount() { return gLiveConnections.load(); }

int LiveWorkerCount() {
    std::lock_guard<std::mutex> lock(gSlotLock);
    int n = 0;
    for (const WorkerSlot& s : gSlots)
        n += s.inUse;
    return n;
}

void DoProxy(ConnectionRecord* rec) {
    rec->upstreamSocket = -1;
    rec->connectedHost.clear();
    rec->connectedPort.clear();
    ResetReader(&rec->clientReader, &ClientStream(rec));
    ResetReader(&rec->upstreamReader, -1);
    int count = 0;
    const ByteStream* served = nullptr;  // the stream of the last request
    for (;;) {
        count++;
        // A stream that has carried no request yet (a new connection, or the
        // TLS stream of one just intercepted) waits like a new connection.
        const bool fresh = &ClientStream(rec) != served;
        served = &ClientStream(rec);
        // Bytes of a following request that came with the last one count as
        // readable: they are in our buffer, not in the socket. A kept-alive
        // connection waits timeout_idle; a new one no longer than timeout_head.
        if (BufferedBytes(rec->clientReader) == 0) {
            // Short of descriptors, a waiting connection gives its upstream
            // one back, so that every browser connection still fits.
            if (rec->upstreamSocket != -1 && 2L * gLiveConnections.load() > gDescriptorRoom)
                DropUpstream(rec);
            // Nothing is kept for a connection between two requests.
            ReleaseIdleBuffer(&rec->clientReader);
            ReleaseIdleBuffer(&rec->upstreamReader);
            int wait = gConfig.timeoutIdleMs;
            if (fresh && gConfig.timeoutHeadMs < wait)
                wait = gConfig.timeoutHeadMs;
            int rc = ClientStream(rec).WaitReadable(wait);
            if (rc == -1) {
                int err = errno;
                std::fprintf(stderr, "select: %s\n", std::strerror(err));
                break;
            }
            if (rc == 0)
                break;
        }
        if (HandleRequest(rec) != 0)
            break;
    }
    DropUpstream(rec);
    if (gVerboseLog.load(std::memory_order_relaxed))
        std::fprintf(stderr, "[[[%d]]]DoProxy End count=%d################\n", rec->serial, count);
}

// One connection, from its hand-off to its close.
static void ServeConnection(int clientSocket, const std::string& clientAddress) {
    ConnectionRecord rec;
    rec.clientSocket = clientSocket;
    rec.clientAddress = clientAddress;
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(gSlotLock);
        for (int i = 0; i < kWorkerSlotCount; i++) {
            WorkerSlot& s = gSlots[size_t(i)];
            if (s.inUse)
                continue;
            s.inUse = 1;
            s.startTime = time(nullptr);
            s.threadId = std::this_thread::get_id();
            s.ended = false;
            s.clientSocket = rec.clientSocket;
            s.clientAddress = rec.clientAddress;
            slot = i;
            break;
        }
    }
    try {
        DoProxy(&rec);
    } catch (...) {
        std::fprintf(stderr, "worker: request failed for %s\n", rec.clientAddress.c_str());
        DropUpstream(&rec);
    }
    if (rec.abortClient)
        AbortSocket(rec.clientSocket);
    else
        CloseSocket(rec.clientSocket);
    gLiveConnections--;
    if (slot != -1) {
        std::lock_guard<std::mutex> lock(gSlotLock);
        WorkerSlot& s = gSlots[size_t(slot)];
        s.ended = true;
        s.inUse = 0;
        s.startTime = 0;
        s.clientSocket = -1;
    }
}

// A worker whose connection ended waits a while for the next one instead of
// ending: starting a thread, and unmapping its stack at the end (a TLB flush
// on every core the process runs on), cost more than a short connection's
// whole request. At most kMaxParkedWorkers wait, each at most kParkedWait.
static constexpr int kMaxParkedWorkers = 64;
static constexpr auto kParkedWait = std::chrono::seconds(5);
static std::mutex gParkLock;
// Never destroyed: at exit glibc's condition-variable destructor would wait
// for the parked workers' waits to end (up to kParkedWait).
static std::condition_variable& gParkCv = *new std::condition_variable;
static int gParkedWorkers = 0;  // waiting in TakeParkedConnection
struct ParkedHandOff {
    int clientSocket;
    std::string clientAddress;
};
static std::deque<ParkedHandOff> gParkedHandOffs;  // accepted, for a waiting worker

// Waits for a connection handed to a waiting worker. False when none came in
// time, or when enough workers wait already: the worker then ends.
static bool TakeParkedConnection(int* clientSocket, std::string* clientAddress) {
    std::unique_lock<std::mutex> lock(gParkLock);
    if (gParkedWorkers >= kMaxParkedWorkers)
        return false;
    gParkedWorkers++;
    bool got = gParkCv.wait_for(lock, kParkedWait, [] { return !gParkedHandOffs.empty(); });
    gParkedWorkers--;
    if (!got)
        return false;
    *clientSocket = gParkedHandOffs.front().clientSocket;
    *clientAddress = std::move(gParkedHandOffs.front().clientAddress);
    gParkedHandOffs.pop_front();
    return true;
}

// Hands an accepted connection to a waiting worker, if one waits that no
// other connection is handed to already. True when handed.
static bool HandToParkedWorker(int clientSocket, const std::string& clientAddress) {
    std::lock_guard<std::mutex> lock(gParkLock);
    if (gParkedWorkers <= int(gParkedHandOffs.size()))
        return false;
    gParkedHandOffs.push_back({clientSocket, clientAddress});
    gParkCv.notify_one();
    return true;
}

// Accepted connections for new threads. A new thread runs at once, before
// the one that started it, which then waits for the processor behind every
// busy worker: under load an accept loop that started each thread itself
// took seconds for a burst of a thousand connections. So the loop starts one
// thread and queues the rest, and each new worker starts the next while
// some wait.
static std::mutex gSpawnLock;
static std::deque<ParkedHandOff>& gSpawnQueue = *new std::deque<ParkedHandOff>;
static bool gSpawning = false;  // a thread is started that has not taken its connection

// A worker's stack: what it reaches is a few frames and 64 KiB file buffers,
// far below the 8 MiB default, which thousands of connections would reserve
// for nothing. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static constexpr size_t kWorkerStackBytes = 8 << 20;
#else
static constexpr size_t kWorkerStackBytes = 512 << 10;
#endif

static void* WorkerThread(void*);

// Starts one thread for the first connection of the spawn queue. 0, or -1.
static int SpawnWorker() {
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        (void)pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, WorkerThread, nullptr);
        (void)pthread_attr_destroy(&attr);
    }
    if (rc != 0)
        return -1;
    gWorkersSinceRelease.store(true);
    return 0;
}

// No thread could be started: the queued connections are closed, but for
// `keep` (-1: none), which the caller closes and counts.
static void DropSpawnQueue(int keep) {
    std::deque<ParkedHandOff> left;
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        left.swap(gSpawnQueue);
        gSpawning = false;
    }
    for (ParkedHandOff& h : left) {
        if (h.clientSocket == keep)
            continue;
        CloseSocket(h.clientSocket);
        gLiveConnections--;
    }
}

static void WorkerEntry() {
    int clientSocket;
    std::string clientAddress;
    bool more;
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        clientSocket = gSpawnQueue.front().clientSocket;
        clientAddress = std::move(gSpawnQueue.front().clientAddress);
        gSpawnQueue.pop_front();
        more = !gSpawnQueue.empty();
        gSpawning = more;
    }
    if (more && SpawnWorker() == -1)
        DropSpawnQueue(-1);
    do {
        ServeConnection(clientSocket, clientAddress);
    } while (TakeParkedConnection(&clientSocket, &clientAddress));
}

static void* WorkerThread(void*) {
    WorkerEntry();
    return nullptr;
}

int StartWorker(int clientSocket, const std::string& clientAddress) {
    if (HandToParkedWorker(clientSocket, clientAddress))
        return 0;
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        gSpawnQueue.push_back({clientSocket, clientAddress});
        if (gSpawning)
            return 0;  // the thread started last starts the next
        gSpawning = true;
    }
    if (SpawnWorker() == 0)
        return 0;
    DropSpawnQueue(clientSocket);
    CloseSocket(clientSocket);
    return -1;
}

static void FreeEndedSlots() {
    std::lock_guard<std::mutex> lock(gSlotLock);
    for (WorkerSlot& s : gSlots) {
        if (s.inUse && s.ended) {
            s.inUse = 0;
            s.startTime = 0;
        }
    }
}

bool TimerDue(time_t lastFired, time_t now, unsigned interval) {
    unsigned long long elapsed = (unsigned long long)(now - lastFired);
    return elapsed >= interval;
}

// How often the loop looks for messages when nothing wakes it: every 10 ms
// without a wake-up descriptor, and every millisecond under a test's clock
// (base/clock.h), which moves without waking the loop. 0: it need not look.
static int LookEveryMs(const AcceptLoopHooks& hooks) {
    if (gClockHooks.nowMs != nullptr)
        return 1;
    return hooks.wakeFd == -1 ? 10 : 0;
}

// Sleeps until an application message waits, or `ms` passes.
static void WaitForWake(const AcceptLoopHooks& hooks, int ms) {
    if (int every = LookEveryMs(hooks); every != 0) {
        // No wake-up to wait on: look again soon.
        poll(nullptr, 0, ms < every ? ms : every);
        return;
    }
    struct pollfd p = {hooks.wakeFd, POLLIN, 0};
    poll(&p, 1, ms);
}

static void PumpOne(const AcceptLoopHooks& hooks) {
    if (hooks.pumpOne)
        hooks.pumpOne();
}

// The text of a client's address: dotted IPv4, also for an IPv4 client that
// comes as an IPv4-mapped IPv6 address, and 127.0.0.1 for ::1 (the browser on
// this machine is one reader whichever loopback it takes: its archive folder,
// the log browser's links and the read counts are those of 127.0.0.1), else
// the IPv6 text.
static std::string ClientAddressText(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text,
                  sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a6))
            return "127.0.0.1";
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
}

// What one accept came to: a connection taken (handed to a worker or
// refused), nothing more waiting, or a failure after which the loop pauses.
enum class Accepted { Taken, Empty, Failed };

// Accepts one connection on `listenFd` and starts its worker.
static Accepted AcceptOne(int listenFd) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd == -1) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return Accepted::Empty;
        // With no descriptor left, the one kept in reserve lets the oldest
        // waiting connection be answered 503 and taken away.
        if ((err == EMFILE || err == ENFILE) && RefuseWithReserve(listenFd))
            return Accepted::Failed;
        // Out of descriptors or memory: the connection stays in the
        // backlog and the socket stays readable, so without a pause
        // the loop would spin until something is freed.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            poll(nullptr, 0, 10);
        return Accepted::Failed;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (gLiveConnections.load() >= gConnectionCap) {
        RefuseConnection(fd);
        return Accepted::Taken;
    }
    // A browser that stops reading cannot hold its worker for good.
    SetSendTimeout(fd, gConfig.timeoutUpstreamMs);
    gLiveConnections++;
    try {
        if (StartWorker(fd, ClientAddressText(addr)) == -1)
            gLiveConnections--;
    } catch (...) {
        gLiveConnections--;
    }
    return Accepted::Taken;
}

// Connections taken from one listening socket in one pass of the loop.
static constexpr int kAcceptBatch = 256;

// Takes the connections waiting on `listenFd`, up to kAcceptBatch: a burst
// (a browser opening many connections, a load of a thousand) is taken in one
// pass instead of one connection per poll, tick and message look. True when
// the batch ended on a failure (the loop then skips its message look once).
static bool AcceptWaiting(int listenFd) {
    for (int i = 0; i < kAcceptBatch; i++) {
        Accepted a = AcceptOne(listenFd);
        if (a == Accepted::Empty)
            return false;
        if (a == Accepted::Failed)
            return true;
    }
    return false;
}

int AcceptLoop(ProxyController* controller, const AcceptLoopHooks& hooks) {
    // The tick follows the wall clock (one set back makes the tick due), the
    // clock of base/clock.h so that tests can move it.
    time_t timerLast = time_t(WallMs() / 1000);
    KeepReserveDescriptor();
    gConnectionCap = ConnectionCap();
    // A long backlog: a burst of connections waits for the accept loop instead
    // of being reset by the kernel.
    if (listen(gListenFd, SOMAXCONN) == -1) {
        int err = errno;
        std::fprintf(stderr, "listen: %s\n", std::strerror(err));
    }
    if (gListenFd6 != -1 && listen(gListenFd6, SOMAXCONN) == -1) {
        int err = errno;
        std::fprintf(stderr, "listen: %s\n", std::strerror(err));
    }
    {
        std::lock_guard<std::mutex> lock(gSlotLock);
        for (WorkerSlot& s : gSlots) {
            s.inUse = 0;
            s.startTime = 0;
        }
    }
    for (;;) {
        int state = controller->state.load();
        if (state == 1)
            return 0;
        if (state == 2) {
            WaitForWake(hooks, 1000);
            PumpOne(hooks);
            continue;
        }
        gDatModeCopy.store(controller->datMode.load());
        time_t now = time_t(WallMs() / 1000);
        if (TimerDue(timerLast, now, hooks.tickSeconds)) {
            timerLast = now;
            if (hooks.onTick)
                hooks.onTick();
            FreeEndedSlots();
            // Once every connection has ended, what the load left free goes
            // back to the system.
            if (gWorkersSinceRelease.load() && LiveWorkerCount() == 0) {
                gWorkersSinceRelease.store(false);
                ReleaseFreeMemory();
            }
        }
        if (hooks.onPass)
            hooks.onPass();

        // Sleep on the listening socket and the application's wake-up
        // together, at most until the next tick or the next timer work.
        long long untilTick = (long long)(timerLast + hooks.tickSeconds) * 1000 - WallMs();
        int waitMs = untilTick < 0 ? 0 : untilTick > 3000 ? 3000 : int(untilTick);
        int workMs = hooks.nextWorkMs ? hooks.nextWorkMs() : -1;
        if (workMs >= 0 && workMs < waitMs)
            waitMs = workMs;
        int wakeFd = hooks.wakeFd;
        if (int every = LookEveryMs(hooks); every != 0 && waitMs > every)
            waitMs = every;  // messages can only be found by looking
        struct pollfd p[3] = {{gListenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {gListenFd6, POLLIN, 0}};
        int rc = poll(p, 3, waitMs);  // a descriptor of -1 is left out by poll
        if (rc == -1) {
            int err = errno;
            if (err != EINTR)
                std::fprintf(stderr, "select: %s\n", std::strerror(err));
        }
        bool failed = false;
        for (int i : {0, 2})
            if (rc > 0 && (p[i].revents & POLLIN) != 0 && AcceptWaiting(p[i].fd))
                failed = true;
        if (failed)
            continue;
        PumpOne(hooks);
    }
}
