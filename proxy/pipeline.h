// The request pipeline: one request of a browser connection, read, answered
// locally or relayed, step by step over one RequestContext. The features take
// part through the tables below, which the application fills at start-up
// (app/wiring.cpp) before the accept loop runs:
//
//   read the request -> parse the target -> read or stream the request body
//   -> serve local pages (local handlers, the banner last)
//   -> prepare the upstream request (BBS request steps) -> forward
//   -> read the response head -> hold or stream the body
//   -> response filters (held BBS pages) -> relay -> after-relay steps
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "base/result.h"
#include "proxy/connection.h"
#include "proxy/request_context.h"

// Serialises every write to the archive and the trace files.
extern std::mutex gRequestLock;

// A page of the proxy itself: Done when it answered (the connection then
// ends), Declined when the request is not its own.
using LocalHandler = std::function<Handled(RequestContext& ctx)>;
// A step over a BBS request before it goes upstream.
using BbsRequestStep = std::function<void(RequestContext& ctx)>;
// A rewriter of a held BBS response: Done when it took the page (no later
// filter runs), Declined otherwise. The relay sets the final Content-Length.
using ResponseFilter = std::function<Handled(RequestContext& ctx)>;
// A step after a held BBS response went to the browser (the post recorder).
using AfterRelayStep = std::function<void(RequestContext& ctx)>;
// Takes a CONNECT before the tunnel does: Done when it served it (*result is
// then what HandleRequest returns), Declined to leave it to the tunnel.
using ConnectHandler =
    std::function<Handled(ConnectionRecord* rec, const HttpMessage& request, int* result)>;

// True for a URL of the BBS (the classifier of the BBS features).
void SetBbsUrlTest(std::function<bool(std::string_view url)> isBbsUrl);
// The client folder name of a request.
void SetClientFolderRule(std::function<std::string(const RequestContext& ctx)> rule);
// Local handlers are asked in the order registered; the last handler (the
// banner) is asked after all of them.
void AddLocalHandler(LocalHandler handler);
void SetLastLocalHandler(LocalHandler handler);
void AddBbsRequestStep(BbsRequestStep step);
void AddResponseFilter(ResponseFilter filter);
void AddAfterRelayStep(AfterRelayStep step);
void SetConnectHandler(ConnectHandler handler);
// Pages that Kelmor answers under a BBS host's own origin on an intercepted
// https connection (the reserved skin path): asked in order before a request
// goes upstream; Done when answered (the connection goes on).
void AddOriginHandler(LocalHandler handler);
// Forgets every registration (for tests).
void ClearPipelineFeatures();

// Serves one request. Returns 0 keep the connection, 1 close it after this
// response, -1 end it now.
[[nodiscard]] int HandleRequest(ConnectionRecord* rec);
// Requests that the relay loop (proxy/relay_loop.h) serves on its own threads:
// a request that needs nothing but the relay (for no BBS and not for the proxy
// itself, on a plain connection, without a body, of a method that may go out
// twice), over an upstream connection at hand (kept, or from the shared pool).
// The loop moves the bytes without waiting on any socket; the pipeline's
// steps make them, so the bytes are those a worker would send.
enum class QuickStart {
    NotQuick,  // not such a request: the reader is as it was, a worker serves it
    Send,      // *wire goes to rec->upstreamSocket, then the answer is awaited
    OnWorker,  // begun (rec->pending), no connection at hand: a worker goes on
    Ended,     // the head is no message (its line written): the connection ends, as
               // HandleRequest's -1
};
// Begins the request whose head is whole in rec->clientReader (HeadNeedsMoreBytes
// says no more is needed).
[[nodiscard]] QuickStart BeginQuickRequest(ConnectionRecord* rec, std::string* wire);
// The request's bytes could not go out on the connection at hand: it is
// closed, and a worker sends the request again on another (it may go twice).
void QuickSendFailed(ConnectionRecord* rec);
// After bytes of the answer came into rec->upstreamReader: Whole when the
// whole final answer is there (small, in a length or without a body, or a
// head that is no message, which FinishQuickRequest ends as a worker would),
// More when more is to come, OnWorker when a worker is to go on with it (an
// interim answer, a big or chunked body, a close).
enum class QuickAnswer { Whole, More, OnWorker };
[[nodiscard]] QuickAnswer CheckQuickAnswer(ConnectionRecord* rec);
// The rest of the request over its whole answer; *out gets the bytes for the
// browser. Returns as HandleRequest.
[[nodiscard]] int FinishQuickRequest(ConnectionRecord* rec, std::string* out);
// On a worker: the rest of the request in rec->pending. Returns as HandleRequest.
[[nodiscard]] int ContinueQuickRequest(ConnectionRecord* rec);

// The line for a request head that did not come whole within timeout_head.
void ReportHeadTimeout(const ConnectionRecord& rec);

// Browser class from the request headers: 1, 2 or 3 when the value of the first
// header whose name contains "User-Agent" contains headerFirefox, headerIe or
// headerOther (in that order; an empty text is in every value), else 0.
[[nodiscard]] int ClassifyBrowser(const HeaderList& headers);
// The protocol version of a request's `rest` ("HTTP/1.1" gives 1.1; no "/"
// reads the whole text; no number gives 0).
[[nodiscard]] double ProtocolVersion(std::string_view rest);
