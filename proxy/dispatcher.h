// The per-request dispatcher: reads one request of a browser connection,
// answers it locally or relays it, and hands BBS pages to the features that
// the application registered (DispatchHooks) on the way.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"
#include "proxy/connection.h"
#include "proxy/relay.h"

// One request as the dispatcher hands it to the features.
struct RequestContext {
    const ConnectionRecord* rec = nullptr;
    HttpMessage* request = nullptr;
    HttpMessage* response = nullptr;   // once its head has arrived
    const RelayPlan* plan = nullptr;   // how the response body is relayed
    std::string clientFolder;          // the first level below the log folder
    std::string ownHost;               // the host the browser asked for
    std::string sentTarget;            // the target as the browser sent it
    std::string rangeText;             // the range part a read URL rewrite kept aside
    std::string headInsert;            // of the browser class
    int browserClass = 0;              // 0 default, 1 firefox, 2 ie, 3 other
    int firefox = 0;                   // 1 exactly for browser class 1
    int datMode = 0;                   // the dat mode, read once for this request
    int dat = 0;                       // the reply is a thread's dat (set by a filter)
};

// A local page: -1 when it answered (the connection then ends), 1 when the
// request is not its own.
using LocalPageFn = std::function<int(int clientFd, const HttpMessage& request,
                                      const RequestContext& ctx)>;
// A step over a BBS exchange.
using BbsStepFn = std::function<void(RequestContext* ctx)>;

// The features the dispatcher calls, registered by the application before the
// accept loop starts. Every member may be left empty.
struct DispatchHooks {
    std::function<bool(std::string_view url)> isBbsUrl;
    std::function<std::string(const std::string& clientAddress)> clientFolder;
    // Tried in order for a request to the proxy itself.
    std::vector<LocalPageFn> localPages;
    // Answers what the local pages left.
    std::function<void(int clientFd, const std::string& ownHost)> banner;
    // A BBS request before it goes upstream (the read URL rewrite).
    BbsStepFn prepareBbsRequest;
    // A BBS response held whole, before it is relayed (the page rewriters).
    BbsStepFn filterBbsResponse;
    // A held BBS exchange after the relay (the post recorder).
    BbsStepFn afterBbsRelay;
};

// Registers the features; called once before the accept loop starts.
void SetDispatchHooks(DispatchHooks hooks);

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
