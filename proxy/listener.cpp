// Listener, accept loop and workers; see listener.h.
#include "proxy/listener.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore>
#include <sys/socket.h>
#include <unistd.h>

#include "base/config.h"
#include "proxy/pipeline.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"

std::atomic<int> gDatModeCopy{1};

static int gListenFd = -1;

// The accept loop writes the accepted socket here; the new worker copies it
// and only then lets the loop hand off the next one.
static ConnectionRecord gHandOff;
static std::binary_semaphore gHandOffSem{1};

static std::mutex gSlotLock;
static std::array<WorkerSlot, kWorkerSlotCount> gSlots;

int SetUpListener(int port, std::string_view srvMode, std::string* serverAddress) {
    char name[64];
    if (gethostname(name, sizeof name) == -1) {
        int err = errno;
        std::fprintf(stderr, "gethostname: %s\n", std::strerror(err));
        return -1;
    }
    name[sizeof name - 1] = '\0';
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
        std::fprintf(stderr, "bind: port %d: %s\n", port, std::strerror(err));
        return -1;
    }
    gListenFd = fd.Release();
    return gListenFd;
}

int SetUpListener(int port) {
    std::string unused;
    return SetUpListener(port, gConfig.srvMode, &unused);
}

void CloseListener() {
    if (gListenFd != -1)
        CloseSocket(gListenFd);
    gListenFd = -1;
}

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
    for (;;) {
        count++;
        // Bytes of a following request that came with the last one count as
        // readable: they are in our buffer, not in the socket.
        if (BufferedBytes(rec->clientReader) == 0) {
            int rc = ClientStream(rec).WaitReadable(1000);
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
    std::fprintf(stderr, "[[[%d]]]DoProxy End count=%d################\n", rec->serial, count);
}

static void WorkerEntry() {
    ConnectionRecord rec;
    rec.clientSocket = gHandOff.clientSocket;
    rec.clientAddress = gHandOff.clientAddress;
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
    gHandOffSem.release();
    try {
        DoProxy(&rec);
    } catch (...) {
        std::fprintf(stderr, "worker: request failed for %s\n", rec.clientAddress.c_str());
        DropUpstream(&rec);
    }
    CloseSocket(rec.clientSocket);
    if (slot != -1) {
        std::lock_guard<std::mutex> lock(gSlotLock);
        WorkerSlot& s = gSlots[size_t(slot)];
        s.ended = true;
        s.inUse = 0;
        s.startTime = 0;
        s.clientSocket = -1;
    }
}

int StartWorker(int clientSocket, const std::string& clientAddress) {
    gHandOffSem.acquire();
    gHandOff.clientSocket = clientSocket;
    gHandOff.clientAddress = clientAddress;
    try {
        std::thread(WorkerEntry).detach();
    } catch (...) {
        gHandOffSem.release();
        CloseSocket(clientSocket);
        return -1;
    }
    return 0;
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

static long long WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool TimerDue(time_t lastFired, time_t now, unsigned interval) {
    unsigned long long elapsed = (unsigned long long)(now - lastFired);
    return elapsed >= interval;
}

// Sleeps until an application message waits, or `ms` passes.
static void WaitForWake(const AcceptLoopHooks& hooks, int ms) {
    if (hooks.wakeFd == -1) {
        // No wake-up to wait on: look again soon.
        poll(nullptr, 0, ms < 10 ? ms : 10);
        return;
    }
    struct pollfd p = {hooks.wakeFd, POLLIN, 0};
    poll(&p, 1, ms);
}

static void PumpOne(const AcceptLoopHooks& hooks) {
    if (hooks.pumpOne)
        hooks.pumpOne();
}

int AcceptLoop(ProxyController* controller, const AcceptLoopHooks& hooks) {
    time_t timerLast = time(nullptr);
    if (listen(gListenFd, 5) == -1) {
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
        time_t now = time(nullptr);
        if (TimerDue(timerLast, now, kTickSeconds)) {
            timerLast = now;
            if (hooks.onTick)
                hooks.onTick();
            FreeEndedSlots();
        }
        if (hooks.onPass)
            hooks.onPass();

        // Sleep on the listening socket and the application's wake-up
        // together, at most until the next tick or the next timer work.
        long long untilTick = (long long)(timerLast + kTickSeconds) * 1000 - WallMs();
        int waitMs = untilTick < 0 ? 0 : untilTick > 3000 ? 3000 : int(untilTick);
        int workMs = hooks.nextWorkMs ? hooks.nextWorkMs() : -1;
        if (workMs >= 0 && workMs < waitMs)
            waitMs = workMs;
        int wakeFd = hooks.wakeFd;
        if (wakeFd == -1 && waitMs > 10)
            waitMs = 10;  // messages can only be found by looking
        struct pollfd p[2] = {{gListenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = poll(p, wakeFd == -1 ? 1 : 2, waitMs);
        if (rc == -1) {
            int err = errno;
            if (err != EINTR)
                std::fprintf(stderr, "select: %s\n", std::strerror(err));
        }
        if (rc > 0 && (p[0].revents & POLLIN) != 0) {
            struct sockaddr_in addr;
            socklen_t len = sizeof addr;
            int fd = accept4(gListenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (fd == -1) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    poll(nullptr, 0, 100);
                    continue;
                }
                // Out of descriptors or memory: the connection stays in the
                // backlog and the socket stays readable, so without a pause
                // the loop would spin until something is freed.
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                    poll(nullptr, 0, 10);
            } else {
                char dotted[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                try {
                    (void)StartWorker(fd, dotted);
                } catch (...) {
                }
            }
        }
        PumpOne(hooks);
    }
}
