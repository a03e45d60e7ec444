// CONNECT: a tunnel of raw bytes between the browser and a server (https),
// opened only to the ports that the ini key "tunnel_allow" names.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "proxy/listener.h"

// True when `port` (decimal text) is one of the comma-separated ports of
// `allowList`; blanks around the entries are ignored.
[[nodiscard]] bool TunnelPortAllowed(std::string_view port, std::string_view allowList);
// The host and port of a CONNECT target "host:port" (port "" without a
// colon); the brackets of an IPv6 literal are dropped.
void SplitConnectTarget(std::string_view target, std::string* host, std::string* port);
// Serves a CONNECT request: a refused port gets a 403; an allowed one is
// connected (through the upstream proxy when one is configured), answered with
// "HTTP/1.1 200 Connection established" and relayed both ways until either
// side closes. Returns 1 after a refusal, -1 when the connection is done.
[[nodiscard]] int HandleConnect(ConnectionRecord* rec, const HttpMessage& request);
