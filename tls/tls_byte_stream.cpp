// The TLS stream as a byte stream; see tls_byte_stream.h.
#include "tls/tls_byte_stream.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

TlsByteStream::~TlsByteStream() {
    // The session goes before the socket under it.
    tls_.reset();
}

long TlsByteStream::ReadSome(char* buf, size_t cap) {
    if (!early_.empty()) {
        size_t n = std::min(cap, early_.size());
        std::memcpy(buf, early_.data(), n);
        early_.erase(0, n);
        return long(n);
    }
    if (ended_ || !tls_)
        return 0;
    return tls_->ReadSome(buf, cap);
}

int TlsByteStream::WriteAll(std::string_view bytes) { return tls_ ? tls_->WriteAll(bytes) : -1; }

void TlsByteStream::Close() {
    if (tls_)
        tls_->Close();
    if (owned_.Get() != -1)
        shutdown(owned_.Get(), SHUT_RDWR);
}

int TlsByteStream::WaitReadable(int timeoutMs) {
    if (!early_.empty() || ended_)
        return 1;
    if (!tls_)
        return -1;
    if (tls_->HasPending())
        return 1;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left =
            timeoutMs < 0
                ? -1
                : int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                          .count());
        if (left < -1)
            left = 0;
        int rc = tls_->WaitReadable(left);
        if (rc <= 0)
            return rc;
        char buf[16384];
        long n = tls_->TryRead(buf, sizeof buf);
        if (n > 0) {
            early_.assign(buf, size_t(n));
            return 1;
        }
        if (n == 0 || n == -1) {
            ended_ = true;
            return 1;
        }
        // Only a record without data came: wait on for the rest of the time.
        if (timeoutMs >= 0 && Clock::now() >= end)
            return 0;
    }
}
