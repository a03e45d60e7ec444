// Host names and addresses in requests: the split of "host:port" with
// bracketed IPv6 literals, and the names that mean the proxy itself.
#pragma once

#include <string>
#include <string_view>

// Splits an authority ("host", "host:port", "[v6]", "[v6]:port") into the host
// without brackets and the port text. Returns true when a port is named (a
// ":" follows the host, even with nothing after it), false when not (*port
// is then "").
bool SplitHostPort(std::string_view authority, std::string* host, std::string* port);

// Records one of the machine's own names (its host name); called at start-up
// before any worker exists.
void NoteOwnHostName(std::string_view name);
// True when `host` (without brackets or port) names the proxy's machine:
// serverAddress, 127.0.0.1, ::1, "localhost" or a name noted by
// NoteOwnHostName (names in any case).
[[nodiscard]] bool IsOwnHost(std::string_view host);
