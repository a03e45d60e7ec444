// The descriptor holder; see unique_fd.h.
#include "base/unique_fd.h"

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
