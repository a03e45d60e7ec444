// The proxy's own front door: the proxy auto-config file and the banner page.
#pragma once

#include <string_view>

#include "base/http_message.h"
#include "base/result.h"
#include "proxy/byte_stream.h"

// Answers "/proxy2.pac": Done (the connection ends), or Declined for another target.
[[nodiscard]] Handled ServeProxyPac(ByteStream& client, const HttpMessage& request);
// Answers with the banner page when `host` is the proxy's own address (Done),
// else Declined. `caLink` adds a link to the CA page (interception is on).
[[nodiscard]] Handled ServeBanner(ByteStream& client, std::string_view host, bool caLink = false);
