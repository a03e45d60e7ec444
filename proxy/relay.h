// Talking to the origin server or the upstream proxy: where a request goes,
// the target forms, the kept upstream connection and the relay of a response
// to the browser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "proxy/byte_stream.h"
#include "proxy/listener.h"
#include "proxy/reception.h"

// Host and port of the request: from its "Host" header (port 80 unless it
// names one), else from its absolute target. "KELMOR_SERVER_IP" stands for
// serverAddress.
void GetTargetHostPort(const HttpMessage& request, std::string* host, std::string* port);
// The host of an absolute URL (port cut); "" for a path.
void HostFromUrl(std::string_view url, std::string* host);
// The port that an absolute URL names. Returns 0, or -1 when it names none.
[[nodiscard]] int PortFromUrl(std::string_view url, std::string* port);
// Turns an absolute URL into its path form in place; a path stays as it is.
void RewriteTarget(std::string* url);
// The absolute form of a request target for an upstream proxy: `target` when
// it is absolute already, else the scheme and authority of `sentTarget` (or
// "http://" and `hostHeader`) before it.
[[nodiscard]] std::string AbsoluteTarget(std::string_view target, std::string_view sentTarget,
                                         std::string_view hostHeader);

// Opens a verified TLS connection to host:port for a request that goes out
// over TLS. Returns the stream (which owns its socket), or nullptr with *why
// (the verifier's text or what failed).
using SecureOpener = std::function<std::unique_ptr<ByteStream>(
    std::string_view host, std::string_view port, std::string* why)>;
// Registers the opener (the application does, when it can verify servers).
void SetSecureUpstreamOpener(SecureOpener opener);
[[nodiscard]] bool HaveSecureUpstream();
// "HTTP/1.1 502 Bad Gateway" with a short text naming `host` and `why`, for a
// request whose server gave no verified TLS connection; `closeAfter` adds
// "Connection: close".
[[nodiscard]] std::string BadGatewayAnswer(std::string_view host, std::string_view why,
                                           bool closeAfter);

// Adopts `stream` (over the socket `fd`, or -1 when the stream owns its
// socket) as the kept upstream connection, read within timeout_upstream.
void KeepUpstream(ConnectionRecord* rec, std::unique_ptr<ByteStream> stream, int fd);

// Connects to host:port (a service name or decimal; 0 or unknown gives
// defaultPort). Returns the connected socket, or -1.
[[nodiscard]] int ConnectUpstream(std::string_view host, std::string_view port, int defaultPort);
// True when the connected socket `fd` leads to our own listening socket.
[[nodiscard]] bool ConnectedToOurselves(int fd);
// Whether a request may go out a second time, on a new connection, when the
// reused connection it went out on proves closed before any byte of the
// answer came: an idempotent method (a second copy has the effect of one)
// whose body, if any, is held whole (`bodyHeld`; a streamed one is gone).
[[nodiscard]] bool MayResend(const HttpMessage& request, bool bodyHeld);
// Which upstream connection a request may go out on: the kept one after a
// look at its socket, else a new one (Checked); the kept one or one from the
// shared pool without a look (Unchecked: the request may be resent when the
// connection proves closed); a new one (Fresh).
enum class UpstreamUse { Checked, Unchecked, Fresh };
// Sends the request head with `wireTarget` as its target, then its body: the
// held request->body, or, when streamBody is not None, the body streamed from
// the browser as it arrives. Reuses the kept upstream connection for the same
// host, port and route (or, Unchecked, an idle one of the shared pool);
// rec->upstreamReused then says so. Returns 0, or -1 when no connection
// could be made or the body could not be passed on.
[[nodiscard]] int ForwardRequest(ConnectionRecord* rec, std::string_view host,
                                 std::string_view port, const HttpMessage& request,
                                 std::string_view wireTarget, const BodyFraming& streamBody,
                                 UpstreamUse use = UpstreamUse::Checked);

// For a request that may go out twice (MayResend), the plain connection to
// host:port that it goes out on without waiting: the kept one (any kept for
// another route goes to the pool first), or one from the shared pool. False
// when none is at hand (a new one would have to be made).
[[nodiscard]] bool TakeUpstreamAtHand(ConnectionRecord* rec, std::string_view host,
                                      std::string_view port);
// The bytes of the request with `wireTarget` as its target: the head, and
// the held body with it when that is small.
[[nodiscard]] std::string RequestWire(const HttpMessage& request, std::string_view wireTarget);

// One request on a connection of its own, closed afterwards: connects to
// host and port, sends the request's head and held body with `wireTarget`,
// and reads the whole answer (interim answers skipped, a chunked body held
// decoded). Returns 0, or -1 when no connection, a failed send or a broken
// answer.
[[nodiscard]] int FetchOnce(std::string_view host, std::string_view port,
                            const HttpMessage& request, std::string_view wireTarget,
                            HttpMessage* response);

// How the response body reaches the browser: held (already in response->body,
// sent with a "Content-Length"), or streamed from the upstream reader as it
// arrives, in its own framing. A held read that passed its cap is streamed
// after the part held so far.
struct RelayPlan {
    BodyFraming framing;
    bool held = false;
    bool overflowed = false;      // held part first, then the rest streamed
    ChunkOverflow chunkOverflow;  // for a chunked overflow
};
// Copies a body of `framing` from `from` to the stream `to`, bytes unchanged.
// A chunked body may start inside a chunk (`over`). With a pipe, and both
// sides plain sockets, what is not in the reader's buffer moves through the
// pipe inside the kernel (splice); TLS and memory streams are copied. No
// byte past the body is read. Returns 0 when the body ended, 1 when it ended
// with the peer's close, -1 on a failure on either side.
[[nodiscard]] int StreamBody(BufferedReader* from, ByteStream& to, const BodyFraming& framing,
                             const ChunkOverflow* over = nullptr, SplicePipe* pipe = nullptr);
// The same to the socket `toFd`.
[[nodiscard]] int StreamBody(BufferedReader* from, int toFd, const BodyFraming& framing,
                             const ChunkOverflow* over = nullptr, SplicePipe* pipe = nullptr);
// Sends the response to the browser. Returns 0 keep the connection, 1 close
// it after this response (a body that ran until the server closed), -1 end it
// now (the stream broke).
[[nodiscard]] int RelayResponse(ConnectionRecord* rec, HttpMessage* response,
                                const RelayPlan& plan);

// Removes every "Transfer-Encoding" and makes one "Content-Length" say `length`;
// for a body that is held whole and sent in one piece.
void SetBodyLength(HeaderList* headers, size_t length);
// Gives up the kept upstream connection, if any: to the shared pool when
// rec->upstreamReusable says it may serve another request (a plain socket,
// its last answer read to its end, its server keeping it open), else closed.
void DropUpstream(ConnectionRecord* rec);
