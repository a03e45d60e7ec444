// The record of one browser connection: its socket and address, and the kept
// upstream connection with the bytes each side delivered that no message used.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "proxy/byte_stream.h"
#include "proxy/reception.h"

// The pipe through which streamed bodies move from one plain socket to the
// other inside the kernel (splice(2)), without being copied into the process:
// made for the first such body of a connection, closed with it.
struct SplicePipe {
    UniqueFd read;
    UniqueFd write;
    size_t capacity = 0;
    // The socket the last body went out to, once its sending was set for it
    // (relay.cpp, UnpacedOnLoopback); -1 while none.
    int sendingSetFd = -1;
    // Gives both ends back; the next body makes a new pipe.
    void Close() {
        read.Reset();
        write.Reset();
        capacity = 0;
        sendingSetFd = -1;
    }
};

// A request begun on the relay loop (proxy/relay_loop.h) that a worker goes
// on with (pipeline.cpp owns its type).
struct QuickRequest;
struct QuickRequestDeleter {
    void operator()(QuickRequest* q) const;
};
using QuickRequestPtr = std::unique_ptr<QuickRequest, QuickRequestDeleter>;

// One browser connection, owned by its worker, or by the idle parker while it
// waits between two requests (proxy/idle_parker.h); with it the kept upstream
// connection and the bytes each socket delivered that no message consumed yet.
struct ConnectionRecord {
    int clientSocket = -1;
    int serial = 0;  // always 0; printed in the end-of-connection line
    int upstreamSocket = -1;
    std::string connectedHost;  // what upstreamSocket is connected to; "" when none
    std::string connectedPort;
    std::string clientAddress;  // dotted IPv4 address of the browser's machine
    BufferedReader clientReader;
    BufferedReader upstreamReader;
    // The byte streams of both sides: the browser's (a SocketStream over
    // clientSocket unless one is set before the first request) and the kept
    // upstream connection's (nullptr when none; upstreamSocket is its socket).
    std::unique_ptr<ByteStream> client;
    std::unique_ptr<ByteStream> upstream;
    // Opens the upstream stream for host:port instead of a TCP connection
    // (a test's fake server, a TLS link); nullptr from it: no connection.
    std::function<std::unique_ptr<ByteStream>(std::string_view host, std::string_view port)>
        connector;
    bool upstreamTimedOut = false;  // the last upstream connect gave up at timeout_connect
    bool abortClient = false;       // end the browser's connection with a reset, not a close
    // An intercepted https connection: every request on it is for this BBS
    // host and came over TLS ("" for a plain connection).
    std::string httpsHost;
    // The request being forwarded goes out over verified TLS; connectedTls
    // says whether the kept upstream connection is such a one.
    bool wantTlsUpstream = false;
    bool connectedTls = false;
    // The kept connection leads to the upstream proxy, not to the server.
    bool connectedViaProxy = false;
    // The kept connection's last answer was read to its end and its server
    // keeps it open: DropUpstream gives it to the shared pool
    // (proxy/upstream_pool.h) instead of closing it.
    bool upstreamReusable = false;
    // The request in flight went out over a connection that had carried
    // another before (kept or pooled), which its server may have closed.
    bool upstreamReused = false;
    std::string upstreamError;  // why the last TLS connection could not be made
    SplicePipe splicePipe;
    // Where the request loop (listener.cpp) stands, kept here so that a
    // connection handed from worker to parker and back goes on where it was:
    // requests begun, the stream of the last one, whether the wait for the
    // next has begun and when it ends (SteadyMs), the head being gathered,
    // and the worker slot held.
    int requestCount = 0;
    const ByteStream* servedStream = nullptr;
    bool waiting = false;
    long long waitUntilMs = 0;
    // The time (SteadyMs) by which the request head being gathered must be
    // whole: timeout_head after its first receive; 0 while none is.
    long long headDeadlineMs = 0;
    int workerSlot = -1;
    // The last request needed nothing but the relay (QuickEligible in
    // pipeline.cpp): the connection waits for its next one on the relay loop.
    bool relayOnly = false;
    // A request the relay loop began and handed over: the worker goes on
    // with it before anything else.
    QuickRequestPtr pending;
};

// The browser's stream, made over clientSocket the first time.
inline ByteStream& ClientStream(ConnectionRecord* rec) {
    if (rec->client == nullptr)
        rec->client = std::make_unique<SocketStream>(rec->clientSocket);
    return *rec->client;
}
