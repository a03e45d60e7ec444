// Connections past max_connections: each is answered "503 Service Unavailable"
// and closed by one small thread of its own, so the accept loop never waits on
// a browser, and a descriptor kept in reserve lets a refusal go out even when
// the process has no descriptor left.
#pragma once

// Hands an accepted socket over to be refused; the refuser owns it from now.
void RefuseConnection(int fd);
// Opens the reserve descriptor (once at start; again after it was used).
void KeepReserveDescriptor();
// For accept failing with EMFILE or ENFILE: frees the reserve, accepts one
// connection from `listenFd` and refuses it, then takes the reserve again.
// Returns true when a connection was taken off the backlog.
bool RefuseWithReserve(int listenFd);
// Raises the process's descriptor limit (RLIMIT_NOFILE) to its hard limit, so
// that thousands of connections fit; once at start.
void RaiseDescriptorLimit();
// Connections being refused right now (for tests and diagnostics).
[[nodiscard]] int RefusingCount();
