// The refuser of connections past the cap; see refuser.h.
#include "proxy/refuser.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proxy/reception.h"
#include "proxy/request_check.h"
#include "proxy/socket_io.h"

namespace {

// A refused socket waits at most this long for the browser to read the answer
// and close; then it is closed all the same.
constexpr int kLingerMs = 1000;
// Refusals waiting at once (a descriptor each); past it a connection is closed
// without an answer.
constexpr size_t kMaxRefusing = 16384;

struct Pending {
    int fd;
    long long until;
};

std::mutex gLock;
std::condition_variable gWake;
std::vector<Pending> gIncoming;
std::atomic<int> gRefusing{0};
int gReserveFd = -1;
bool gThreadStarted = false;

// Sends the answer, ends our side, then waits (with every other refusal) until
// the browser closes or kLingerMs passes: closing at once with its request
// unread would reset the connection and could take the answer with it.
void RefuserThread() {
    std::vector<Pending> live;
    const std::string answer = StatusAnswer(503);
    char sink[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gLock);
            if (live.empty())
                gWake.wait(lock, [] { return !gIncoming.empty(); });
            for (const Pending& p : gIncoming) {
                (void)send(p.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                shutdown(p.fd, SHUT_WR);
                live.push_back(p);
            }
            gIncoming.clear();
        }
        std::vector<pollfd> fds;
        for (const Pending& p : live)
            fds.push_back({p.fd, POLLIN, 0});
        (void)poll(fds.data(), fds.size(), 50);
        const long long now = NowMs();
        std::vector<Pending> keep;
        for (size_t i = 0; i < live.size(); i++) {
            bool done = now >= live[i].until;
            if (!done && fds[i].revents != 0) {
                ssize_t n = recv(live[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                done = n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR);
            }
            if (done) {
                close(live[i].fd);
                gRefusing--;
            } else {
                keep.push_back(live[i]);
            }
        }
        live.swap(keep);
    }
}

}  // namespace

void RefuseConnection(int fd) {
    std::lock_guard<std::mutex> lock(gLock);
    if (size_t(gRefusing.load()) >= kMaxRefusing) {
        close(fd);
        return;
    }
    if (!gThreadStarted) {
        try {
            std::thread(RefuserThread).detach();
        } catch (...) {
            close(fd);
            return;
        }
        gThreadStarted = true;
    }
    gRefusing++;
    gIncoming.push_back({fd, NowMs() + kLingerMs});
    gWake.notify_one();
}

void KeepReserveDescriptor() {
    if (gReserveFd == -1)
        gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool RefuseWithReserve(int listenFd) {
    if (gReserveFd == -1)
        return false;
    close(gReserveFd);
    gReserveFd = -1;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1)
        RefuseConnection(fd);
    KeepReserveDescriptor();
    return fd != -1;
}

void RaiseDescriptorLimit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == -1 || lim.rlim_cur >= lim.rlim_max)
        return;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) == -1)
        std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
}

int RefusingCount() { return gRefusing.load(); }
