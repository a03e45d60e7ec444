// A TLS stream as the pipeline's byte stream: the browser's side of an
// intercepted connection, or the verified link to a BBS server.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "proxy/byte_stream.h"
#include "tls/tls_stream.h"

class TlsByteStream final : public ByteStream {
  public:
    // `owned` is the socket under `tls` when the stream is to close it (the
    // upstream link), or empty when its owner closes it (the browser's).
    TlsByteStream(std::unique_ptr<TlsStream> tls, UniqueFd owned)
        : tls_(std::move(tls)), owned_(std::move(owned)) {}
    ~TlsByteStream() override;
    long ReadSome(char* buf, size_t cap) override;
    int WriteAll(std::string_view bytes) override;
    // close_notify, then the owned socket shut down.
    void Close() override;
    // A TLS record that carries no data (a session ticket, a key update) is
    // taken in and does not count as readable, so a kept link with only such
    // a record waiting is still open and idle.
    int WaitReadable(int timeoutMs) override;
    int Fd() const override { return tls_ ? tls_->Fd() : -1; }
    // Bytes read while waiting, an end seen, or anything inside the session
    // (a record, whole or in part).
    bool HoldsUnread() const override {
        return !early_.empty() || ended_ || (tls_ && tls_->HasPending());
    }

  private:
    std::unique_ptr<TlsStream> tls_;
    UniqueFd owned_;
    std::string early_;   // bytes read while waiting, handed out first
    bool ended_ = false;  // the peer closed (or failed) while waiting
};
