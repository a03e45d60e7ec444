// Idle plain connections to servers (origin servers or the upstream proxy),
// shared by every browser connection: a request whose browser connection
// keeps no upstream connection of its own takes one from here instead of
// connecting anew, and a browser connection that ends gives its upstream
// connection back when the server keeps it open.
#pragma once

#include <string>
#include <string_view>

// Where the bytes of a pooled connection go: the host and port connected to,
// and whether that is the upstream proxy (which routes by the absolute
// target) or the server itself. Only plain sockets are pooled: a TLS
// connection never is, so the key needs no "TLS or not".
struct UpstreamRoute {
    std::string_view host;
    std::string_view port;
    bool viaProxy = false;
};

// The pool's bounds: idle connections for one route and in all (past either
// the oldest is closed), and how long one may stay idle, well below the
// shortest keep-alive time servers commonly keep (Apache's 5 s).
struct UpstreamPoolLimits {
    int perRoute = 64;
    int total = 256;
    int idleMs = 3000;
};
inline constexpr UpstreamPoolLimits kUpstreamPoolLimits{};

// Gives the connected plain socket `fd` to the pool: it leads to `route`,
// the last answer on it was read to its end and its server did not say it
// would close it. The pool owns it from now on (it may close it at once: to
// keep its bounds, or when no thread can be started to close it later).
void PoolUpstream(const UpstreamRoute& route, int fd);
// The most recently pooled connection to `route`, no longer in the pool
// (the caller owns it), or -1 when none is. A connection may have been
// closed by its server meanwhile: a request sent over it may fail before any
// answer comes.
[[nodiscard]] int TakePooledUpstream(const UpstreamRoute& route);
// Idle connections held now (for diagnostics and tests).
[[nodiscard]] int PooledUpstreamCount();
