// Socket helpers; see socket_io.h.
#include "engine/socket_io.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o)
        Reset(o.Release());
    return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

void UniqueFd::Reset(int fd) {
    if (fd_ != -1)
        close(fd_);
    fd_ = fd;
}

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
