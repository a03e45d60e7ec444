// TLS over a connected socket, for both sides of an intercepted BBS
// connection: Kelmor as the server towards the browser (a leaf minted for the
// CONNECT host) and as a verifying client towards the real BBS. A stream reads
// some bytes, writes all, closes and waits until readable, like a socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tls/leaf_cert.h"
#include "tls/openssl_ptr.h"

// Longest wait for one step of a handshake before it fails.
inline constexpr int kHandshakeSeconds = 20;

class TlsStream {
  public:
    TlsStream(SslPtr ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() = default;  // frees the session; the socket stays its owner's
    // Reads up to `cap` decrypted bytes. Returns the count (> 0), 0 when the
    // peer closed (with or without close_notify), -1 when the stream failed
    // or nothing came within the receive limit (errno EAGAIN).
    [[nodiscard]] long ReadSome(char* buf, size_t cap);
    // Writes every byte. Returns 0, or -1 when the stream failed or the peer
    // took nothing within the send limit (errno EAGAIN).
    [[nodiscard]] int WriteAll(std::string_view bytes);
    // The longest wait of one ReadSome and of one WriteAll step, as a
    // blocking socket's SO_RCVTIMEO and SO_SNDTIMEO (-1: none). A stream made
    // by TlsServerSide or TlsClientSide takes its socket's own limits.
    void SetTimeLimits(int receiveMs, int sendMs) {
        receiveLimitMs_ = receiveMs;
        sendLimitMs_ = sendMs;
    }
    // Sends close_notify once; reads and writes fail afterwards. The socket is
    // not closed.
    void Close();
    // 1 when a read would not wait (decrypted bytes held, or the socket is
    // readable or closed), 0 after `timeoutMs` (-1: no limit), -1 on failure.
    [[nodiscard]] int WaitReadable(int timeoutMs);
    [[nodiscard]] int Fd() const { return fd_; }
    // The protocol that ALPN settled on ("" when none).
    [[nodiscard]] std::string Alpn() const;

    // One step without waiting, for a caller that polls the socket itself
    // (the socket is non-blocking after the handshake). TryRead: bytes (> 0),
    // 0 the peer closed, -1 failed, kWouldBlock nothing yet. TryWrite: bytes
    // of `bytes` taken (> 0), -1 failed, kWouldBlock: call again with the
    // same bytes once WantsWrite's direction is ready.
    static constexpr long kWouldBlock = -2;
    [[nodiscard]] long TryRead(char* buf, size_t cap);
    [[nodiscard]] long TryWrite(std::string_view bytes);
    // After kWouldBlock: true when the socket must become writable, false
    // when readable.
    [[nodiscard]] bool WantsWrite() const { return wantsWrite_; }
    // Decrypted bytes are held that a read returns without the socket.
    [[nodiscard]] bool HasPending() const;

  private:
    // Waits until the socket is ready for the direction the last call wants.
    [[nodiscard]] int WaitReady(int timeoutMs) const;
    [[nodiscard]] bool WaitWithin(int limitMs) const;
    SslPtr ssl_;
    int fd_;
    int receiveLimitMs_ = -1;
    int sendLimitMs_ = -1;
    bool closed_ = false;
    bool wantsWrite_ = false;
};

// True when two host names are the same name: case ignored, one trailing dot
// dropped from each.
[[nodiscard]] bool SameHostName(std::string_view a, std::string_view b);

// Kelmor as the TLS server of intercepted connections. One per process,
// shared by every worker; the leaf cache it uses outlives it.
class TlsServerSide {
  public:
    // Makes the context: TLS 1.2 and later, ALPN http/1.1 only, no session
    // resumption (every handshake passes the host check). Returns 0 or -1.
    [[nodiscard]] int Init(LeafCache* leaves);
    // Handshake on the accepted socket `fd` for the CONNECT host `host`, which
    // the caller has already found to be a BBS host. A ClientHello without
    // SNI or with another name fails before any leaf is minted. Each step
    // waits at most `stepMs` (and never past kHandshakeSeconds). Returns the
    // stream, or nullptr with *why set (the socket is then unusable for HTTP).
    [[nodiscard]] std::unique_ptr<TlsStream> Accept(int fd, std::string_view host, std::string* why,
                                                    int stepMs = kHandshakeSeconds * 1000);

  private:
    SslCtxPtr ctx_;
    LeafCache* leaves_ = nullptr;
};

// Kelmor as the TLS client of the real BBS: the chain verified against
// OpenSSL's default trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured),
// the host name verified, TLS 1.2 and later.
class TlsClientSide {
  public:
    // Returns 0, or -1 when the context or the trust store cannot be set up.
    [[nodiscard]] int Init();
    // Handshake on the connected socket `fd` with SNI `host`, each step
    // within `stepMs` (and never past kHandshakeSeconds). Returns the
    // stream, or nullptr with *why set: the verifier's text for a certificate
    // that does not verify, else what failed ("timed out" for a step past
    // its bound, errno then ETIMEDOUT).
    [[nodiscard]] std::unique_ptr<TlsStream>
    Connect(int fd, std::string_view host, std::string* why, int stepMs = kHandshakeSeconds * 1000);

  private:
    SslCtxPtr ctx_;
};
