// Byte streams; see byte_stream.h.
#include "proxy/byte_stream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "proxy/socket_io.h"

long SocketStream::ReadSome(char* buf, size_t cap) {
    for (;;) {
        ssize_t n = recv(fd_, buf, cap, 0);
        if (n == -1 && errno == EINTR)
            continue;
        return long(n);
    }
}

int SocketStream::WriteAll(std::string_view bytes) { return SendAll(fd_, bytes); }

void SocketStream::Close() {
    if (fd_ != -1)
        shutdown(fd_, SHUT_RDWR);
}

int SocketStream::WaitReadable(int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    for (;;) {
        int rc = PollMs(&p, 1, timeoutMs);
        if (rc == -1 && errno == EINTR)
            continue;
        return rc < 0 ? -1 : rc > 0 ? 1 : 0;
    }
}

long MemoryStream::ReadSome(char* buf, size_t cap) {
    if (closed_) {
        errno = EBADF;
        return -1;
    }
    size_t n = input_.size() - pos_;
    if (n > cap)
        n = cap;
    if (n > maxRead_)
        n = maxRead_;
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return long(n);
}

int MemoryStream::WriteAll(std::string_view bytes) {
    if (closed_) {
        errno = EPIPE;
        return -1;
    }
    sink_->append(bytes);
    return 0;
}
