// Socket helpers; see socket_io.h.
#include "proxy/socket_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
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
    if (msg.body.data.size() < 65536) {
        wire += msg.body.data;
        if (to.WriteAll(wire) == -1) {
            int err = errno;
            std::fprintf(stderr, "send: %s\n", std::strerror(err));
            return -1;
        }
        return 0;
    }
    if (to.WriteAll(wire) == -1) {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        return -1;
    }
    (void)to.WriteAll(msg.body.data);  // later failures show up at the next read
    return 0;
}

int WriteMessage(int fd, const HttpMessage& msg) {
    SocketStream to(fd);
    return WriteMessage(to, msg);
}
