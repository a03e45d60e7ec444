// The request dispatcher; see dispatcher.h.
#include "proxy/dispatcher.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>

#include "base/config.h"
#include "proxy/listener.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"

std::mutex gRequestLock;

static DispatchHooks gHooks;

void SetDispatchHooks(DispatchHooks hooks) { gHooks = std::move(hooks); }

int ClassifyBrowser(const HeaderList& headers) {
    for (const HeaderEntry& e : headers.entries) {
        if (e.name.find("User-Agent") == std::string::npos)
            continue;
        if (e.value.find(gConfig.headerFirefox) != std::string::npos)
            return 1;
        if (e.value.find(gConfig.headerIe) != std::string::npos)
            return 2;
        if (e.value.find(gConfig.headerOther) != std::string::npos)
            return 3;
        return 0;
    }
    return 0;
}

double ProtocolVersion(std::string_view rest) {
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos)
        rest.remove_prefix(slash + 1);
    double v = 0;
    size_t i = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && v < 1e6; i++)
        v = v * 10 + (rest[i] - '0');
    if (i < rest.size() && rest[i] == '.') {
        double scale = 0.1;
        for (i++; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++, scale /= 10)
            v += (rest[i] - '0') * scale;
    }
    return v;
}

// The proxy's own address and port: such a request is answered here and never
// relayed, or it would come straight back to us.
static bool IsProxyItself(const std::string& host, const std::string& port) {
    return (host == gConfig.serverAddress || host == "127.0.0.1") &&
           LeadingDecimal(port) == kProxyPort;
}

static bool ExpectsContinue(const HttpMessage& request) {
    const std::string* expect = HeaderValue(request.headers, "expect");
    return expect != nullptr && FindNoCase(*expect, "100-continue") != std::string::npos;
}

// A request body that a handler of ours reads is held whole, decoded.
static int ReadHeldRequestBody(ConnectionRecord* rec, HttpMessage* request,
                               const BodyFraming& framing) {
    // We are the body's reader here, so we give the interim answer that a
    // browser expecting one waits for; the server gets the body at once.
    if (framing.kind != BodyKind::None && ExpectsContinue(*request) &&
        BufferedBytes(rec->clientReader) == 0) {
        if (SendAll(rec->clientSocket, "HTTP/1.1 100 Continue\r\n\r\n") == -1)
            return -1;
        SetHeader(&request->headers, HeaderMode::Remove, "Expect", "");
    }
    if (framing.kind == BodyKind::Length) {
        if (framing.length > (long long)kMaxHeldBodyBytes) {
            std::fprintf(stderr, "dispatcher: request body of %lld bytes from %s over %zu\n",
                         framing.length, rec->clientAddress.c_str(), kMaxHeldBodyBytes);
            return -1;
        }
        return RecvExact(&rec->clientReader, &request->body.data, framing.length) == -1 ? -1 : 0;
    }
    if (framing.kind == BodyKind::Chunked) {
        ChunkOverflow over;
        int rc = RecvChunked(&rec->clientReader, &request->body, kMaxHeldBodyBytes, &over);
        if (rc == 1)
            std::fprintf(stderr, "dispatcher: chunked request body from %s over %zu bytes\n",
                         rec->clientAddress.c_str(), kMaxHeldBodyBytes);
        if (rc != 0)
            return -1;
        SetBodyLength(&request->headers, request->body.data.size());
    }
    return 0;
}

static bool HasImageType(const HeaderList& headers) {
    for (const HeaderEntry& e : headers.entries)
        if (e.live && e.name == "Content-Type")
            return e.value.find("image") != std::string::npos;
    return false;
}

// Which side speaks first after a head that expects "100 Continue": 0 the
// browser (its body), 1 the server (an answer), -1 neither within a minute
// or a failure.
static int WaitForEither(ConnectionRecord* rec) {
    if (BufferedBytes(rec->upstreamReader) > 0)
        return 1;
    struct pollfd p[2] = {{rec->clientSocket, POLLIN, 0}, {rec->upstreamSocket, POLLIN, 0}};
    for (;;) {
        int rc = poll(p, 2, 60000);
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc <= 0)
            return -1;
        if (p[1].revents != 0)
            return 1;
        return 0;
    }
}

static int ServeOne(ConnectionRecord* rec) {
    int closeFlag = 0;
    const int clientFd = rec->clientSocket;
    HttpMessage request;
    if (ReadMessageHead(&rec->clientReader, &request) == -1)
        return -1;
    if (request.startLine.word1 == "CONNECT")
        return HandleConnect(rec, request);

    std::string host, port;
    GetTargetHostPort(request, &host, &port);
    const int bbs = gHooks.isBbsUrl && gHooks.isBbsUrl(request.startLine.word2) ? 1 : 0;
    RequestContext ctx;
    ctx.rec = rec;
    ctx.request = &request;
    ctx.browserClass = bbs ? ClassifyBrowser(request.headers) : 0;
    ctx.firefox = ctx.browserClass == 1 ? 1 : 0;
    ctx.headInsert = gConfig.headInsert[size_t(ctx.browserClass)];
    if (gHooks.clientFolder)
        ctx.clientFolder = gHooks.clientFolder(rec->clientAddress);
    ctx.datMode = gDatModeCopy.load();
    const bool local = IsProxyItself(host, port);

    // Bodies that no part of ours reads go to the server as they arrive.
    BodyFraming requestBody = RequestFraming(request);
    BodyFraming streamBody;
    if (bbs || local) {
        if (ReadHeldRequestBody(rec, &request, requestBody) == -1)
            return -1;
    } else {
        streamBody = requestBody;
    }

    if (local) {
        for (const LocalPageFn& page : gHooks.localPages)
            if (page(clientFd, request, ctx) == -1)
                return -1;
    }
    if (ProtocolVersion(request.startLine.rest) < 1.0)
        closeFlag = 1;
    std::string ownHost = host;
    if (gConfig.upstreamEnabled) {
        host = gConfig.upstreamHost;
        port = gConfig.upstreamPort;
        std::string unusedPort;
        GetTargetHostPort(request, &ownHost, &unusedPort);
    }
    ctx.ownHost = ownHost;
    ctx.sentTarget = request.startLine.word2;
    const std::string& sentTarget = ctx.sentTarget;
    RewriteTarget(&request.startLine.word2);
    SetHeader(&request.headers, HeaderMode::Merge, "Via", request.startLine.rest + " httpproxy");
    if (local) {
        // The banner answers what the other local handlers left; nothing for
        // the proxy itself is ever relayed.
        if (gHooks.banner)
            gHooks.banner(clientFd, ownHost);
        DropUpstream(rec);
        return -1;
    }
    if (bbs) {
        SetHeader(&request.headers, HeaderMode::Remove, "Accept-Encoding", "");
        if (gHooks.prepareBbsRequest)
            gHooks.prepareBbsRequest(&ctx);
        if (request.startLine.word1 == "POST" && ctx.firefox == 0) {
            SetHeader(&request.headers, HeaderMode::Remove, "Pragma", "");
            SetHeader(&request.headers, HeaderMode::Remove, "Accept-Encoding", "");
        }
    }

    // An HTTP proxy needs the whole URL; an origin server gets the path.
    std::string wireTarget = request.startLine.word2;
    if (gConfig.upstreamEnabled) {
        const std::string* hostHeader = HeaderValue(request.headers, "host");
        wireTarget = AbsoluteTarget(wireTarget, sentTarget, hostHeader ? *hostHeader : ownHost);
    } else {
        RewriteTarget(&wireTarget);
    }
    // A browser that asked for "100 Continue" holds its body back until the
    // server's interim answer comes through (or it tires of waiting), so the
    // body cannot simply be streamed behind the head.
    const bool awaitContinue = streamBody.kind != BodyKind::None && ExpectsContinue(request) &&
                               BufferedBytes(rec->clientReader) == 0;
    if (ForwardRequest(rec, host, port, request, wireTarget,
                       awaitContinue ? BodyFraming{} : streamBody) == -1)
        return -1;

    HttpMessage response;
    bool haveHead = false;
    bool bodyUnsent = false;
    if (awaitContinue) {
        int first = WaitForEither(rec);
        if (first == -1) {
            DropUpstream(rec);
            return -1;
        }
        if (first == 1) {
            if (ReadMessageHead(&rec->upstreamReader, &response) == -1) {
                DropUpstream(rec);
                return -1;
            }
            const std::string& code = response.startLine.word2;
            if (code.size() == 3 && code[0] == '1' && code != "101") {
                if (WriteMessage(clientFd, response) == -1) {
                    DropUpstream(rec);
                    return -1;
                }
            } else {
                // A final answer before the body: the body is never sent, so
                // neither connection can carry another message.
                haveHead = true;
                bodyUnsent = true;
                closeFlag = 1;
            }
        }
        if (!bodyUnsent && StreamBody(&rec->clientReader, rec->upstreamSocket, streamBody) != 0) {
            std::fprintf(stderr, "dispatcher: request body from %s broke off\n",
                         rec->clientAddress.c_str());
            DropUpstream(rec);
            return -1;
        }
    }
    for (;;) {
        if (!haveHead && ReadMessageHead(&rec->upstreamReader, &response) == -1) {
            DropUpstream(rec);
            return -1;
        }
        haveHead = false;
        const std::string& code = response.startLine.word2;
        // An interim answer (100 Continue) goes on; the final one follows it.
        if (code.size() == 3 && code[0] == '1' && code != "101") {
            if (WriteMessage(clientFd, response) == -1) {
                DropUpstream(rec);
                return -1;
            }
            continue;
        }
        if (code == "101")
            closeFlag = 1;
        break;
    }
    if (response.startLine.word2 == "301")
        closeFlag = 1;
    int connection = FindHeader(response.headers, "connection");
    if (connection != -1 && response.headers.entries[size_t(connection)].value == "close")
        closeFlag = 1;

    RelayPlan plan;
    plan.framing = ResponseFraming(response, request.startLine.word1);
    const bool image = HasImageType(response.headers);
    bool brokenUpstream = false;
    if (bbs && !image) {
        // A page that the BBS parts read is held whole up to the cap; past it,
        // it goes to the browser unchanged.
        plan.held = true;
        switch (plan.framing.kind) {
        case BodyKind::None:
            break;
        case BodyKind::Length:
            if (plan.framing.length > (long long)kMaxHeldBodyBytes) {
                plan.held = false;
            } else if (RecvExact(&rec->upstreamReader, &response.body.data,
                                 plan.framing.length) == -1) {
                DropUpstream(rec);
                return -1;
            }
            break;
        case BodyKind::Chunked: {
            int rc = RecvChunked(&rec->upstreamReader, &response.body, kMaxHeldBodyBytes,
                                 &plan.chunkOverflow);
            plan.overflowed = rc == 1;
            brokenUpstream = rc == -1;
            break;
        }
        case BodyKind::UntilClose:
            plan.overflowed = ReadUntilClose(&rec->upstreamReader, response.startLine,
                                             &response.body, kMaxHeldBodyBytes) == 1;
            break;
        }
    }
    const bool bbsWork = bbs && plan.held && !plan.overflowed;

    ctx.response = &response;
    ctx.plan = &plan;
    if (bbsWork && gHooks.filterBbsResponse)
        gHooks.filterBbsResponse(&ctx);

    int relayed = RelayResponse(rec, &response, plan);
    if (relayed == -1)
        return -1;
    if (relayed == 1)
        closeFlag = 1;
    if (brokenUpstream || bodyUnsent)
        DropUpstream(rec);

    if (bbsWork && gHooks.afterBbsRelay)
        gHooks.afterBbsRelay(&ctx);
    return closeFlag;
}

int HandleRequest(ConnectionRecord* rec) {
    try {
        return ServeOne(rec);
    } catch (...) {
        // Whatever went wrong inside one request ends that connection only.
        DropUpstream(rec);
        return -1;
    }
}
