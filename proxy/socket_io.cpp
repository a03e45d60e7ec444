// Socket helpers; see socket_io.h.
#include "proxy/socket_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

int SendAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}

// Small messages go as one piece through a stream that is not a socket, as
// they always did (one TLS record instead of two).
static constexpr size_t kJoinBelow = 65536;

int WriteHeadAndBody(ByteStream& to, std::string_view head, std::string_view body) {
    if (!IsPlainSocket(to)) {
        if (head.size() + body.size() < kJoinBelow) {
            std::string wire;
            wire.reserve(head.size() + body.size());
            wire.append(head).append(body);
            return to.WriteAll(wire) == -1 ? -1 : 0;
        }
        if (to.WriteAll(head) == -1)
            return -1;
        return to.WriteAll(body) == -1 ? 1 : 0;
    }
    const int fd = to.Fd();
    size_t done = 0;  // of head and body together
    const size_t total = head.size() + body.size();
    while (done < total) {
        struct iovec iov[2];
        int count = 0;
        if (done < head.size()) {
            iov[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
            if (!body.empty())
                iov[count++] = {const_cast<char*>(body.data()), body.size()};
        } else {
            size_t at = done - head.size();
            iov[count++] = {const_cast<char*>(body.data()) + at, body.size() - at};
        }
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return done < head.size() ? -1 : 1;
        }
        done += size_t(n);
    }
    return 0;
}

void CloseSocket(int fd) {
    if (fd == -1)
        return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void AbortSocket(int fd) {
    if (fd == -1)
        return;
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

void SetSendTimeout(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int WriteMessage(ByteStream& to, const HttpMessage& msg) {
    // Head and body go out together: small messages then leave in one segment.
    std::string wire = SerializeHead(msg);
    const std::string_view body = BodyBytes(msg.body);
    int rc = WriteHeadAndBody(to, wire, body);
    // Past 64 KiB only the head has to go: later failures show up at the
    // next read.
    if (rc == -1 || (rc == 1 && body.size() < 65536)) {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        return -1;
    }
    return 0;
}

int WriteMessage(int fd, const HttpMessage& msg) {
    SocketStream to(fd);
    return WriteMessage(to, msg);
}
