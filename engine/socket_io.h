// Small socket helpers shared by every subsystem: a closing holder, whole sends
// that never raise SIGPIPE, and the shut-down-then-close of every socket.
#pragma once

#include <string_view>

// Move-only owner of a file descriptor; the destructor closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Sends every byte, retrying short writes and EINTR. Returns 0, or -1 when the
// peer went away or the send failed (errno kept).
[[nodiscard]] int SendAll(int fd, std::string_view bytes);
// Shuts down both directions, then closes. Ignores -1.
void CloseSocket(int fd);
