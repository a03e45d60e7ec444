// The per-request dispatcher: reads one request of a browser connection,
// answers it locally or relays it, and hands BBS pages to the archive, the
// thread list and the post recorder on the way.
#pragma once

#include <mutex>
#include <string_view>

#include "engine/http_message.h"
#include "engine/listener.h"

// Serialises every write to the archive and the trace files.
extern std::mutex gRequestLock;

// Serves one request. Returns 0 keep the connection, 1 close it after this
// response, -1 end it now.
[[nodiscard]] int HandleRequest(ConnectionRecord* rec);

// Browser class from the request headers: 1, 2 or 3 when the value of the first
// header whose name contains "User-Agent" contains headerFirefox, headerIe or
// headerOther (in that order; an empty text is in every value), else 0.
[[nodiscard]] int ClassifyBrowser(const HeaderList& headers);
// The protocol version of a request's `rest` ("HTTP/1.1" gives 1.1; no "/"
// reads the whole text; no number gives 0).
[[nodiscard]] double ProtocolVersion(std::string_view rest);
