// Listener, accept loop and workers; see listener.h.
#include "proxy/listener.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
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
#include "base/text.h"
#include "proxy/host_names.h"
#include "proxy/idle_parker.h"
#include "proxy/pipeline.h"
#include "proxy/refuser.h"
#include "proxy/relay.h"
#include "proxy/relay_loop.h"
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

// Points the connection's readers at its streams, before its first request.
static void BeginRequests(ConnectionRecord* rec) {
    rec->upstreamSocket = -1;
    rec->connectedHost.clear();
    rec->connectedPort.clear();
    ResetReader(&rec->clientReader, &ClientStream(rec));
    ResetReader(&rec->upstreamReader, -1);
    rec->requestCount = 0;
    rec->servedStream = nullptr;
    rec->waiting = false;
}

// The end of the request loop: the kept upstream connection goes, and the
// end line is written when the log is verbose.
static void EndRequests(ConnectionRecord* rec) {
    DropUpstream(rec);
    if (gVerboseLog.load(std::memory_order_relaxed))
        std::fprintf(stderr, "[[[%d]]]DoProxy End count=%d################\n", rec->serial,
                     rec->requestCount);
}

// The start of a connection's next request: counted, and unless bytes of it
// came with the last one, the wait for it begins.
static void BeginNextRequest(ConnectionRecord* rec) {
    rec->requestCount++;
    // A stream that has carried no request yet (a new connection, or the TLS
    // stream of one just intercepted) waits like a new one.
    const bool fresh = &ClientStream(rec) != rec->servedStream;
    rec->servedStream = &ClientStream(rec);
    // Bytes of a following request that came with the last one count as
    // readable: they are in our buffer, not in the socket.
    if (BufferedBytes(rec->clientReader) != 0)
        return;
    // Short of descriptors, a waiting connection closes its upstream one, so
    // that every browser connection fits; the pool would keep it and eat the
    // descriptors kept back.
    if (rec->upstreamSocket != -1 && 2L * gLiveConnections.load() > gDescriptorRoom) {
        rec->upstreamReusable = false;
        DropUpstream(rec);
    }
    // Nothing is kept for a connection between two requests but the
    // browser's buffer while a worker waits on it (its next request comes
    // into it), given back when it parks.
    ReleaseIdleBuffer(&rec->upstreamReader);
    // A kept-alive connection waits timeout_idle; a new one no longer than
    // timeout_head.
    int wait = gConfig.timeoutIdleMs;
    if (fresh && gConfig.timeoutHeadMs < wait)
        wait = gConfig.timeoutHeadMs;
    rec->waitUntilMs = SteadyMs() + wait;
    rec->waiting = true;
}

// What the request loop left: the connection ended (EndRequests done), or it
// waits for its next request and may be parked (waitUntilMs says till when).
enum class LoopExit { Ended, Idle };

// A busy browser sends its next request within moments of the last answer,
// and the rest of a head at once: waiting that long on the worker costs less
// than a round trip through the parker (two epoll changes, a wake-up and a
// hand-off to a worker), which took a third off keep-alive throughput with 50
// connections and more with 1,000. Real time, not the clock of base/clock.h:
// only the cost of a hand-off depends on it.
static constexpr int kIdleParkAfterMs = 100;
static constexpr int kHeadParkAfterMs = 2;

// poll(2) of one socket for reading, within `ms`, going on after a signal.
static int PollReadable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, ms);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Whether the stream's socket becomes readable within `ms` (at most
// `leftMs`); the stream then says whether it has something.
static bool ReadableSoon(ByteStream& client, int ms, long long leftMs) {
    if (leftMs < ms)
        ms = int(leftMs);
    int rc = PollReadable(client.Fd(), ms);
    // A plain socket's poll has said it; only a stream (TLS) knows more.
    if (rc > 0 && IsPlainSocket(client))
        return true;
    return rc > 0 && client.WaitReadable(0) == 1;
}

// Whether the connection's next request comes within kIdleParkAfterMs (at
// most `leftMs`), for a worker that may park it: on a plain socket one
// receive waits for it under the socket's receive timeout (a poll first and a
// receive after it cost a system call more, on every request of a busy
// browser), and what came is in the reader; a stream (TLS) says first what it
// holds. As WaitReadable (1 also for an end or a failure, which the pipeline
// meets), and kPark: not yet, while there is time left.
static constexpr int kPark = 2;
static int RequestSoon(ConnectionRecord* rec, int leftMs) {
    ByteStream& client = ClientStream(rec);
    if (IsPlainSocket(client)) {
        const int ms = leftMs < kIdleParkAfterMs ? leftMs : kIdleParkAfterMs;
        // A test's clock would stop this real-time wait: it polls instead.
        if (ms <= 0 || gClockHooks.nowMs != nullptr) {
            int rc = PollReadable(client.Fd(), ms);
            return rc < 0 ? -1 : rc > 0 ? 1 : leftMs > 0 ? kPark : 0;
        }
        BufferedReader* reader = &rec->clientReader;
        int n = FillReaderWithin(reader, ms);
        if (n == -1 && reader->timedOut) {
            reader->timedOut = false;
            return kPark;
        }
        if (n == -1) {
            int err = errno;
            std::fprintf(stderr, "recv: %s\n", std::strerror(err));
        }
        return 1;
    }
    int rc = client.WaitReadable(0);
    if (rc != 0 || leftMs <= 0)
        return rc;
    if (client.HoldsUnread())
        return client.WaitReadable(leftMs);
    return ReadableSoon(client, kIdleParkAfterMs, leftMs) ? 1 : kPark;
}

// What gathering a request head left: it is whole (or the pipeline is to
// decide: a refusal, a close, a stream that holds a part), it waits for more
// bytes and may be parked, or timeout_head passed.
enum class HeadState { Ready, Waits, TimedOut };

// Receives the next request's head on this thread while its bytes come
// without waiting, so that a browser that sends it slowly (or only its first
// line, then nothing for a while) need not hold a worker meanwhile. The
// head's time limit starts at its first receive, as the pipeline's own read
// would start it. `readable`: the stream was just found readable.
static HeadState GatherHead(ConnectionRecord* rec, bool readable) {
    BufferedReader* reader = &rec->clientReader;
    ByteStream& client = ClientStream(rec);
    if (rec->headDeadlineMs == 0)
        rec->headDeadlineMs = NowMs() + gConfig.timeoutHeadMs;
    for (;;) {
        if (BufferedBytes(*reader) != 0 && !HeadNeedsMoreBytes(*reader))
            return HeadState::Ready;
        int rc = readable ? 1 : client.WaitReadable(0);
        readable = false;
        if (rc == 1) {
            int n = FillReader(reader);
            if (n == -1 && !reader->timedOut) {
                int err = errno;
                std::fprintf(stderr, "recv: %s\n", std::strerror(err));
            }
            if (n <= 0)
                return HeadState::Ready;  // the pipeline meets the end again
            continue;
        }
        if (rc == -1 || client.HoldsUnread())
            return HeadState::Ready;  // read by the pipeline, waiting there
        long long left = rec->headDeadlineMs - NowMs();
        if (left <= 0)
            return HeadState::TimedOut;
        if (ReadableSoon(client, kHeadParkAfterMs, left))
            continue;
        rec->waitUntilMs = rec->headDeadlineMs;
        return HeadState::Waits;
    }
}

// The request loop, from where the connection stands. With mayPark, a
// connection that waits for its next request with nothing held for it (no
// bytes in its reader or inside its stream) returns Idle instead of waiting
// on this thread; called again, it goes on with the same wait.
static LoopExit RunRequests(ConnectionRecord* rec, bool mayPark) {
    for (;;) {
        // A request the relay loop began goes on here first.
        if (rec->pending != nullptr) {
            if (ContinueQuickRequest(rec) != 0)
                break;
            continue;
        }
        // A new request (not one whose wait or head was begun before).
        if (!rec->waiting && rec->headDeadlineMs == 0)
            BeginNextRequest(rec);
        bool readable = false;
        if (rec->waiting) {
            long long left = rec->waitUntilMs - SteadyMs();
            int leftMs = left < 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
            ByteStream& client = ClientStream(rec);
            int rc;
            bool received = false;
            // A connection that only relays waits on the relay loop, which
            // serves its next request without a worker.
            if (mayPark && rec->relayOnly && RelayLoopsRun() && IsPlainSocket(client))
                return LoopExit::Idle;
            if (mayPark) {
                // A request that is there already, or comes within moments,
                // is served at once; else the connection is parked while
                // there is time left.
                rc = RequestSoon(rec, leftMs);
                if (rc == kPark)
                    return LoopExit::Idle;
                // What came is in the reader already (an end or a failure
                // is met again by the next receive).
                received = rc == 1 && BufferedBytes(rec->clientReader) != 0;
            } else {
                rc = client.WaitReadable(leftMs);
            }
            rec->waiting = false;
            if (rc == -1) {
                int err = errno;
                std::fprintf(stderr, "select: %s\n", std::strerror(err));
                break;
            }
            if (rc == 0)
                break;
            readable = !received;
        }
        if (mayPark) {
            HeadState head = GatherHead(rec, readable);
            if (head == HeadState::Waits)
                return LoopExit::Idle;
            if (head == HeadState::TimedOut) {
                rec->headDeadlineMs = 0;
                ReportHeadTimeout(*rec);
                break;
            }
        }
        if (HandleRequest(rec) != 0)
            break;
    }
    EndRequests(rec);
    return LoopExit::Ended;
}

void DoProxy(ConnectionRecord* rec) {
    BeginRequests(rec);
    (void)RunRequests(rec, false);
}

// Takes a slot of the register for the connection, if one is free.
static void TakeSlot(ConnectionRecord* rec) {
    std::lock_guard<std::mutex> lock(gSlotLock);
    for (int i = 0; i < kWorkerSlotCount; i++) {
        WorkerSlot& s = gSlots[size_t(i)];
        if (s.inUse)
            continue;
        s.inUse = 1;
        s.startTime = time(nullptr);
        s.threadId = std::this_thread::get_id();
        s.ended = false;
        s.clientSocket = rec->clientSocket;
        s.clientAddress = rec->clientAddress;
        rec->workerSlot = i;
        return;
    }
}

// Gives the connection's slot of the register back, if it took one.
static void GiveBackSlot(const ConnectionRecord& rec) {
    if (rec.workerSlot == -1)
        return;
    std::lock_guard<std::mutex> lock(gSlotLock);
    WorkerSlot& s = gSlots[size_t(rec.workerSlot)];
    s.ended = true;
    s.inUse = 0;
    s.startTime = 0;
    s.clientSocket = -1;
}

// The connection's end: its socket closed, its count and its slot given back.
static void CloseConnection(std::unique_ptr<ConnectionRecord> rec) {
    if (rec->abortClient)
        AbortSocket(rec->clientSocket);
    else
        CloseSocket(rec->clientSocket);
    gLiveConnections--;
    GiveBackSlot(*rec);
}

// The loop of a connection on a worker until it ends or waits for its next
// request (Idle, when the parker runs); a new one begins here.
static LoopExit RunOnWorker(ConnectionRecord* rec, bool mayPark) {
    try {
        if (rec->requestCount == 0)
            BeginRequests(rec);
        return RunRequests(rec, mayPark);
    } catch (...) {
        std::fprintf(stderr, "worker: request failed for %s\n", rec->clientAddress.c_str());
        DropUpstream(rec);
        return LoopExit::Ended;
    }
}

// Set once the idle parker runs: from then on workers park idle connections.
static std::atomic<bool> gParkerRuns{false};

// One connection on this worker: from its hand-off (new, or back from the
// parker) until it ends, or until it waits for its next request, when it goes
// to the parker and the worker is free for another.
static void ServeConnection(std::unique_ptr<ConnectionRecord> rec) {
    if (int slot = rec->workerSlot; slot != -1) {
        std::lock_guard<std::mutex> lock(gSlotLock);
        gSlots[size_t(slot)].threadId = std::this_thread::get_id();
    }
    LoopExit exit = RunOnWorker(rec.get(), gParkerRuns.load());
    if (exit == LoopExit::Idle) {
        // A parked connection keeps no splice pipe (two descriptors and up
        // to 256 KiB of kernel buffers for a connection doing nothing), nor
        // an empty receive buffer.
        rec->splicePipe.Close();
        ReleaseIdleBuffer(&rec->clientReader);
        // A plain connection waits on the relay loop, a TLS one on the parker.
        if (LoopConnection(&rec, rec->waitUntilMs) || ParkConnection(&rec, rec->waitUntilMs))
            return;
        (void)RunOnWorker(rec.get(), false);  // not parked: it waits here
    }
    CloseConnection(std::move(rec));
}

// A worker whose connection ended (or was parked) waits a while for the next
// one instead of ending: starting a thread, and unmapping its stack at the end
// (a TLB flush on every core the process runs on), cost more than a short
// connection's whole request. At most kMaxParkedWorkers wait, each at most
// kParkedWait.
static constexpr int kMaxParkedWorkers = 64;
static constexpr auto kParkedWait = std::chrono::seconds(5);
static std::mutex gParkLock;
// Never destroyed: at exit glibc's condition-variable destructor would wait
// for the parked workers' waits to end (up to kParkedWait).
static std::condition_variable& gParkCv = *new std::condition_variable;
static int gParkedWorkers = 0;  // waiting in TakeParkedConnection
// Connections, new or back from the idle parker, for a waiting worker.
static std::deque<std::unique_ptr<ConnectionRecord>>& gParkedHandOffs =
    *new std::deque<std::unique_ptr<ConnectionRecord>>;

// Waits for a connection handed to a waiting worker. False when none came in
// time, or when enough workers wait already: the worker then ends.
static bool TakeParkedConnection(std::unique_ptr<ConnectionRecord>* rec) {
    std::unique_lock<std::mutex> lock(gParkLock);
    if (gParkedWorkers >= kMaxParkedWorkers)
        return false;
    gParkedWorkers++;
    bool got = gParkCv.wait_for(lock, kParkedWait, [] { return !gParkedHandOffs.empty(); });
    gParkedWorkers--;
    if (!got)
        return false;
    *rec = std::move(gParkedHandOffs.front());
    gParkedHandOffs.pop_front();
    return true;
}

// Hands a connection to a waiting worker, if one waits that no other
// connection is handed to already. True when handed (*rec is then empty).
static bool HandToParkedWorker(std::unique_ptr<ConnectionRecord>* rec) {
    std::lock_guard<std::mutex> lock(gParkLock);
    if (gParkedWorkers <= int(gParkedHandOffs.size()))
        return false;
    gParkedHandOffs.push_back(std::move(*rec));
    gParkCv.notify_one();
    return true;
}

// Connections for new threads. A new thread runs at once, before the one
// that started it, which then waits for the processor behind every busy
// worker: under load an accept loop that started each thread itself took
// seconds for a burst of a thousand connections. So the loop (or the parker)
// starts one thread and queues the rest, and each new worker starts the next
// while some wait.
static std::mutex gSpawnLock;
static std::deque<std::unique_ptr<ConnectionRecord>>& gSpawnQueue =
    *new std::deque<std::unique_ptr<ConnectionRecord>>;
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

// A connection that no thread could take ends as if its loop had.
static void EndUnserved(std::unique_ptr<ConnectionRecord> rec) {
    if (rec->requestCount != 0)
        EndRequests(rec.get());
    CloseConnection(std::move(rec));
}

// No thread could be started: the queued connections end, but for `keep`
// (nullptr: none), which is given back to the caller.
static std::unique_ptr<ConnectionRecord> DropSpawnQueue(const ConnectionRecord* keep) {
    std::deque<std::unique_ptr<ConnectionRecord>> left;
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        left.swap(gSpawnQueue);
        gSpawning = false;
    }
    std::unique_ptr<ConnectionRecord> kept;
    for (std::unique_ptr<ConnectionRecord>& rec : left) {
        if (rec.get() == keep)
            kept = std::move(rec);
        else
            EndUnserved(std::move(rec));
    }
    return kept;
}

static void WorkerEntry() {
    std::unique_ptr<ConnectionRecord> rec;
    bool more;
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        rec = std::move(gSpawnQueue.front());
        gSpawnQueue.pop_front();
        more = !gSpawnQueue.empty();
        gSpawning = more;
    }
    if (more && SpawnWorker() == -1)
        (void)DropSpawnQueue(nullptr);
    do {
        ServeConnection(std::move(rec));
    } while (TakeParkedConnection(&rec));
}

static void* WorkerThread(void*) {
    WorkerEntry();
    return nullptr;
}

// Gives the connection to a waiting worker, else to a new thread (started
// here, or by the thread started last while it takes its own). Returns 0, or
// -1 when no thread could be started (*rec then stays the caller's).
static int HandToWorker(std::unique_ptr<ConnectionRecord>* rec) {
    if (HandToParkedWorker(rec))
        return 0;
    const ConnectionRecord* mine = rec->get();
    {
        std::lock_guard<std::mutex> lock(gSpawnLock);
        gSpawnQueue.push_back(std::move(*rec));
        if (gSpawning)
            return 0;  // the thread started last starts the next
        gSpawning = true;
    }
    if (SpawnWorker() == 0)
        return 0;
    *rec = DropSpawnQueue(mine);
    return *rec == nullptr ? 0 : -1;
}

int StartWorker(int clientSocket, const std::string& clientAddress) {
    auto rec = std::make_unique<ConnectionRecord>();
    rec->clientSocket = clientSocket;
    rec->clientAddress = clientAddress;
    TakeSlot(rec.get());
    // A new plain connection waits for its first request on a relay loop,
    // which serves it without a worker when a pooled connection to its
    // server is at hand (a browser that opens a connection per request).
    if (RelayLoopsRun()) {
        BeginRequests(rec.get());
        BeginNextRequest(rec.get());
        if (LoopConnection(&rec, rec->waitUntilMs))
            return 0;
    }
    if (HandToWorker(&rec) == 0)
        return 0;
    // No thread: the connection never began; its slot goes back, not its
    // count (the caller's).
    CloseSocket(clientSocket);
    GiveBackSlot(*rec);
    return -1;
}

// The parker's hooks: a parked connection whose browser spoke goes back to a
// worker; one whose wait passed ends as the loop's own timeout ends it (or the
// pipeline's, for a head begun).
static void ResumeParked(std::unique_ptr<ConnectionRecord> rec) {
    if (HandToWorker(&rec) == 0)
        return;
    std::fprintf(stderr, "worker: no thread for %s\n", rec->clientAddress.c_str());
    EndUnserved(std::move(rec));
}

static void ExpireParked(std::unique_ptr<ConnectionRecord> rec) {
    rec->waiting = false;
    if (rec->headDeadlineMs != 0) {
        // A head begun and not whole in time: the pipeline's own read would
        // have given up on it here.
        rec->headDeadlineMs = 0;
        ReportHeadTimeout(*rec);
    }
    EndRequests(rec.get());
    CloseConnection(std::move(rec));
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
    // Started before the first accept, so that it is there from the start
    // (its thread and two descriptors belong to the idle counts).
    IdleParkerHooks parkerHooks;
    parkerHooks.resume = ResumeParked;
    parkerHooks.expire = ExpireParked;
    gParkerRuns.store(StartIdleParker(parkerHooks));
    // The relay loops too (their threads and descriptors belong to the idle
    // counts).
    if (LeadingDecimal(gConfig.relayLoop) != 0) {
        RelayLoopHooks loopHooks;
        loopHooks.resume = ResumeParked;
        loopHooks.expire = ExpireParked;
        loopHooks.next = BeginNextRequest;
        (void)StartRelayLoops(RelayLoopCountForMachine(), loopHooks);
    }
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
