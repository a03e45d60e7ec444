// The verified TLS connection from Kelmor to a BBS server, made straight or
// through a CONNECT to the upstream proxy, and the 502 answer when it fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "tls/tls_stream.h"

// A TLS connection to a BBS host: the socket and the stream over it. The
// stream goes before the socket closes.
struct BbsTlsLink {
    UniqueFd fd;
    std::unique_ptr<TlsStream> stream;
    std::string host;  // what it is connected to
    std::string port;
};

// Connects to host:port (port empty: 443) — through a CONNECT to
// upstreamHost:upstreamPort when upstreamHost is not empty — and makes the
// verified TLS handshake with SNI `host`. Never falls back to plain text.
// Returns 0, or -1 with *why: the verifier's text when the certificate does
// not verify, else what failed (the caller writes the one stderr line);
// errno is ETIMEDOUT when a step gave up at its time limit (timeout_connect
// for the connect, timeout_upstream for the proxy's answer and the handshake).
[[nodiscard]] int OpenBbsTlsLink(TlsClientSide* client, std::string_view host,
                                 std::string_view port, std::string_view upstreamHost,
                                 std::string_view upstreamPort, BbsTlsLink* out, std::string* why);

// Ends the link: close_notify, then the socket closed. Safe on an empty one.
void CloseBbsTlsLink(BbsTlsLink* link);
