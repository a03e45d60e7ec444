// The byte-stream seam under reception and relay: a stream reads some bytes,
// writes all, closes and waits until readable, like a socket. The socket
// stream is the plain one; tls/ adds TLS streams with the same four calls, and
// the memory stream lets unit tests drive the pipeline without sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Reads up to `cap` bytes. Returns the count (> 0), 0 when the peer
    // closed, -1 when the read failed (errno kept).
    [[nodiscard]] virtual long ReadSome(char* buf, size_t cap) = 0;
    // Writes every byte. Returns 0, or -1 when the peer went away or the write
    // failed (errno kept).
    [[nodiscard]] virtual int WriteAll(std::string_view bytes) = 0;
    // Ends the stream in both directions; the descriptor stays its owner's.
    virtual void Close() = 0;
    // 1 when a read would not wait, 0 after `timeoutMs` (-1: no limit), -1 on
    // a failure.
    [[nodiscard]] virtual int WaitReadable(int timeoutMs) = 0;
    // The descriptor underneath, for poll; -1 when there is none.
    [[nodiscard]] virtual int Fd() const = 0;
    // True when the stream itself holds what a read would return without the
    // descriptor (decrypted bytes, bytes or an end taken in while waiting): a
    // wait on the descriptor alone would miss them.
    [[nodiscard]] virtual bool HoldsUnread() const { return false; }
};

// A connected socket. It does not own the descriptor.
class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(int fd) : fd_(fd) {}
    long ReadSome(char* buf, size_t cap) override;
    int WriteAll(std::string_view bytes) override;
    void Close() override;
    int WaitReadable(int timeoutMs) override;
    int Fd() const override { return fd_; }

  private:
    int fd_;
};

// True when `s` is a plain socket: its descriptor holds all its bytes (a poll
// of it says everything), and they may move by system calls on it directly.
[[nodiscard]] inline bool IsPlainSocket(const ByteStream& s) {
    return dynamic_cast<const SocketStream*>(&s) != nullptr;
}

// Bytes in memory: reads hand out `input` (at most `maxRead` bytes per read,
// then 0 for the close), writes append to *sink (or to output()).
class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(std::string input, std::string* sink = nullptr, size_t maxRead = 4096)
        : input_(std::move(input)), sink_(sink != nullptr ? sink : &output_), maxRead_(maxRead) {}
    long ReadSome(char* buf, size_t cap) override;
    int WriteAll(std::string_view bytes) override;
    void Close() override { closed_ = true; }
    int WaitReadable(int) override { return 1; }
    int Fd() const override { return -1; }
    [[nodiscard]] const std::string& output() const { return *sink_; }
    [[nodiscard]] bool closed() const { return closed_; }

  private:
    std::string input_;
    size_t pos_ = 0;
    std::string output_;
    std::string* sink_;
    size_t maxRead_;
    bool closed_ = false;
};
