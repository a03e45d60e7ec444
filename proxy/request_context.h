// The record that one request carries through the pipeline: the messages,
// the target parsed once, the browser class, the client folder, the dat mode
// read once, the configuration, and what each step leaves for the next.
#pragma once

#include <string>

#include "base/config.h"
#include "base/http_message.h"
#include "proxy/connection.h"
#include "proxy/reception.h"
#include "proxy/relay.h"

// Browser class from the User-Agent of a BBS request (see ClassifyBrowser);
// it selects the head insert, and Firefox is what the page builders see.
enum class BrowserClass { Default = 0, Firefox = 1, Ie = 2, Other = 3 };

// The request target, parsed once when the head has arrived.
struct RequestTarget {
    std::string scheme;  // "http" for an absolute http URL; "" for a path
    std::string host;    // from "Host" (else the URL); the marker stands for serverAddress
    std::string port;    // decimal text, "80" unless named
    std::string path;    // the path form of the target as the browser sent it
    bool bbs = false;    // the URL holds a BBS domain suffix
    bool local = false;  // addressed to the proxy itself: answered here, never relayed
};

struct RequestContext {
    RequestContext(ConnectionRecord* r, const Config& c) : rec(r), config(c) {}

    // 1 for a Firefox request, else 0 (what the page builders take).
    int Firefox() const { return browser == BrowserClass::Firefox ? 1 : 0; }

    ConnectionRecord* rec;
    const Config& config;
    HttpMessage request;
    HttpMessage response;
    RequestTarget target;
    std::string sentTarget;  // the request target exactly as the browser sent it
    BrowserClass browser = BrowserClass::Default;
    std::string headInsert;    // the head insert of the browser class
    std::string clientFolder;  // the first level below the log folder
    int datMode = 1;           // the dat mode, read once per request
    int dat = 0;               // a BBS request for a thread's dat (set by a BBS request step)
    std::string rangeText;     // the range part that the read URL rewrite kept aside
    // Differential dat fetch: the byte the dat was asked from (-1: the whole
    // dat was asked for) and the stored thread that the answer continues.
    long long datRangeFrom = -1;
    std::string datRangeStored;
    // The read count the thread page hands to the post recorder (0: none).
    int newReadCount = 0;

    // Where the request goes: the origin server, or the upstream proxy.
    std::string upstreamHost;
    std::string upstreamPort;
    std::string wireTarget;      // the target on the wire: a path, or a whole URL for a proxy
    BodyFraming streamBody;      // a request body streamed to the server as it arrives
    bool awaitContinue = false;  // the browser waits for "100 Continue" before its body
    bool haveHead = false;       // the response head has arrived already
    bool bodyUnsent = false;     // a final answer came before the request body
    bool brokenUpstream = false;
    RelayPlan plan;              // how the response body reaches the browser
    bool held = false;           // a BBS response held whole: the filters may rewrite it
    int closeFlag = 0;           // 1: close the connection after this response
    long long heldReserved = 0;  // bytes of the process-wide held budget this request took
    bool sentToBrowser = false;  // something of the answer went to the browser already
    // The request may go out once more on a new connection when the reused
    // one it went out on proves closed before its answer began (MayResend).
    bool mayResend = false;
    // With keep_upstream=1, the browser's "Connection: close", kept back from
    // the server: the answer says it instead and the connection ends after it.
    bool browserClose = false;
    // The server's final head lets its connection carry another request.
    bool serverKeepsOpen = false;
};
