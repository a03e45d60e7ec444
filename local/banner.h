// The proxy's own front door: the proxy auto-config file and the banner page.
#pragma once

#include <string_view>

#include "base/http_message.h"

// Answers "/proxy2.pac". Returns 1 not mine, -1 handled (the connection ends).
[[nodiscard]] int ServeProxyPac(int clientFd, const HttpMessage& request);
// Answers with the banner page when `host` is the proxy's own address.
// Returns 1 not mine, -1 handled.
[[nodiscard]] int ServeBanner(int clientFd, std::string_view host);
