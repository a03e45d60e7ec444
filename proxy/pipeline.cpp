// The request pipeline; see pipeline.h.
#include "proxy/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>
#include <vector>

#include "base/config.h"
#include "proxy/host_names.h"
#include "proxy/listener.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"

std::mutex gRequestLock;

namespace {

struct PipelineFeatures {
    std::function<bool(std::string_view url)> isBbsUrl;
    std::function<std::string(const RequestContext& ctx)> clientFolder;
    std::vector<LocalHandler> localHandlers;
    LocalHandler lastLocalHandler;
    std::vector<BbsRequestStep> bbsRequestSteps;
    std::vector<ResponseFilter> responseFilters;
    std::vector<AfterRelayStep> afterRelaySteps;
};

PipelineFeatures gFeatures;

// What a step tells the pipeline: go on, or end the connection now.
enum class Flow { Next, End };

}  // namespace

void SetBbsUrlTest(std::function<bool(std::string_view url)> isBbsUrl) {
    gFeatures.isBbsUrl = std::move(isBbsUrl);
}
void SetClientFolderRule(std::function<std::string(const RequestContext& ctx)> rule) {
    gFeatures.clientFolder = std::move(rule);
}
void AddLocalHandler(LocalHandler handler) {
    gFeatures.localHandlers.push_back(std::move(handler));
}
void SetLastLocalHandler(LocalHandler handler) { gFeatures.lastLocalHandler = std::move(handler); }
void AddBbsRequestStep(BbsRequestStep step) { gFeatures.bbsRequestSteps.push_back(std::move(step)); }
void AddResponseFilter(ResponseFilter filter) {
    gFeatures.responseFilters.push_back(std::move(filter));
}
void AddAfterRelayStep(AfterRelayStep step) { gFeatures.afterRelaySteps.push_back(std::move(step)); }
void ClearPipelineFeatures() { gFeatures = PipelineFeatures{}; }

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
    return IsOwnHost(host) && LeadingDecimal(port) == gConfig.listenPort;
}

// A request that names the server-address marker as its host is for the
// proxy itself, whatever its port: pages of ours carry the marker in links.
static bool NamesServerMarker(const HttpMessage &request) {
    std::string host;
    int i = FindHeader(request.headers, "host");
    if (i != -1) {
        const std::string &v = request.headers.entries[size_t(i)].value;
        host = v.substr(0, v.find(':'));
    } else {
        HostFromUrl(request.startLine.word2, &host);
    }
    return host == kServerMarker;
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
        if (ClientStream(rec).WriteAll("HTTP/1.1 100 Continue\r\n\r\n") == -1)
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
    struct pollfd p[2] = {{ClientStream(rec).Fd(), POLLIN, 0}, {rec->upstream->Fd(), POLLIN, 0}};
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

static bool IsInterim(const std::string& code) {
    return code.size() == 3 && code[0] == '1' && code != "101";
}

// Ends the connection now, the kept upstream connection with it.
static Flow DropAndEnd(RequestContext& ctx) {
    DropUpstream(ctx.rec);
    return Flow::End;
}

// The head of the browser's request.
static Flow ReadRequest(RequestContext& ctx) {
    return ReadMessageHead(&ctx.rec->clientReader, &ctx.request) == -1 ? Flow::End : Flow::Next;
}

// The target, the browser class, the head insert, the client folder and the
// dat mode, each found once.
static void ParseTarget(RequestContext& ctx) {
    const Config& config = ctx.config;
    RequestTarget& t = ctx.target;
    ctx.sentTarget = ctx.request.startLine.word2;
    GetTargetHostPort(ctx.request, &t.host, &t.port);
    if (ctx.sentTarget.compare(0, 7, "http://") == 0)
        t.scheme = "http";
    t.path = ctx.sentTarget;
    RewriteTarget(&t.path);
    // The BBS is told by the host of the request's URL (the feature's test is
    // the archive's host test), never by a suffix somewhere in the URL.
    t.bbs = gFeatures.isBbsUrl && gFeatures.isBbsUrl(ctx.sentTarget);
    t.local = IsProxyItself(t.host, t.port) || NamesServerMarker(ctx.request);
    // The stored-thread page is built like a thread page for the browser too.
    ctx.browser = t.bbs || t.local ? BrowserClass(ClassifyBrowser(ctx.request.headers))
                                   : BrowserClass::Default;
    ctx.firefox = ctx.browser == BrowserClass::Firefox ? 1 : 0;
    ctx.headInsert = config.headInsert[size_t(ctx.browser)];
    if (gFeatures.clientFolder)
        ctx.clientFolder = gFeatures.clientFolder(ctx);
    ctx.datMode = gDatModeCopy.load();
}

// Bodies that a part of ours reads are held whole; the others go to the
// server as they arrive.
static Flow ReadRequestBody(RequestContext& ctx) {
    BodyFraming framing = RequestFraming(ctx.request);
    if (!ctx.target.bbs && !ctx.target.local) {
        ctx.streamBody = framing;
        return Flow::Next;
    }
    return ReadHeldRequestBody(ctx.rec, &ctx.request, framing) == -1 ? Flow::End : Flow::Next;
}

// A request for the proxy itself is answered here and the connection ends;
// nothing for the proxy itself is ever relayed.
static Flow ServeLocal(RequestContext& ctx) {
    if (!ctx.target.local)
        return Flow::Next;
    for (const LocalHandler& handler : gFeatures.localHandlers)
        if (handler(ctx) == Handled::Done)
            return Flow::End;
    if (gFeatures.lastLocalHandler)
        (void)gFeatures.lastLocalHandler(ctx);
    return DropAndEnd(ctx);
}

// Where the request goes, its target on the wire, "Via", and the BBS steps.
static Flow PrepareUpstreamRequest(RequestContext& ctx) {
    const Config& config = ctx.config;
    HttpMessage& request = ctx.request;
    if (ProtocolVersion(request.startLine.rest) < 1.0)
        ctx.closeFlag = 1;
    ctx.upstreamHost = config.upstreamEnabled ? config.upstreamHost : ctx.target.host;
    ctx.upstreamPort = config.upstreamEnabled ? config.upstreamPort : ctx.target.port;
    request.startLine.word2 = ctx.target.path;
    SetHeader(&request.headers, HeaderMode::Merge, "Via", request.startLine.rest + " httpproxy");
    if (ctx.target.bbs) {
        SetHeader(&request.headers, HeaderMode::Remove, "Accept-Encoding", "");
        for (const BbsRequestStep& step : gFeatures.bbsRequestSteps)
            step(ctx);
        if (request.startLine.word1 == "POST" && ctx.firefox == 0)
            SetHeader(&request.headers, HeaderMode::Remove, "Pragma", "");
    }
    // An HTTP proxy needs the whole URL; an origin server gets the path.
    ctx.wireTarget = request.startLine.word2;
    if (config.upstreamEnabled) {
        const std::string* hostHeader = HeaderValue(request.headers, "host");
        ctx.wireTarget = AbsoluteTarget(ctx.wireTarget, ctx.sentTarget,
                                        hostHeader ? *hostHeader : ctx.target.host);
    } else {
        RewriteTarget(&ctx.wireTarget);
    }
    return Flow::Next;
}

// A browser that asked for "100 Continue" holds its body back until the
// server's interim answer comes through (or it tires of waiting): whoever
// speaks first decides.
static Flow AwaitContinue(RequestContext& ctx) {
    ConnectionRecord* rec = ctx.rec;
    int first = WaitForEither(rec);
    if (first == -1)
        return DropAndEnd(ctx);
    if (first == 1) {
        if (ReadMessageHead(&rec->upstreamReader, &ctx.response) == -1)
            return DropAndEnd(ctx);
        if (IsInterim(ctx.response.startLine.word2)) {
            if (WriteMessage(ClientStream(rec), ctx.response) == -1)
                return DropAndEnd(ctx);
        } else {
            // A final answer before the body: the body is never sent, so
            // neither connection can carry another message.
            ctx.haveHead = true;
            ctx.bodyUnsent = true;
            ctx.closeFlag = 1;
        }
    }
    if (!ctx.bodyUnsent && StreamBody(&rec->clientReader, *rec->upstream, ctx.streamBody) != 0) {
        std::fprintf(stderr, "dispatcher: request body from %s broke off\n",
                     rec->clientAddress.c_str());
        return DropAndEnd(ctx);
    }
    return Flow::Next;
}

// Sends the head and the body over the kept or a new upstream connection.
static Flow Forward(RequestContext& ctx) {
    ctx.awaitContinue = ctx.streamBody.kind != BodyKind::None && ExpectsContinue(ctx.request) &&
                        BufferedBytes(ctx.rec->clientReader) == 0;
    if (ForwardRequest(ctx.rec, ctx.upstreamHost, ctx.upstreamPort, ctx.request, ctx.wireTarget,
                       ctx.awaitContinue ? BodyFraming{} : ctx.streamBody) == -1)
        return Flow::End;
    return ctx.awaitContinue ? AwaitContinue(ctx) : Flow::Next;
}

// The final response head; interim answers (100 Continue) go on to the browser.
static Flow ReadResponseHead(RequestContext& ctx) {
    HttpMessage& response = ctx.response;
    for (;;) {
        if (!ctx.haveHead && ReadMessageHead(&ctx.rec->upstreamReader, &response) == -1)
            return DropAndEnd(ctx);
        ctx.haveHead = false;
        const std::string& code = response.startLine.word2;
        if (!IsInterim(code)) {
            if (code == "101")
                ctx.closeFlag = 1;
            break;
        }
        if (WriteMessage(ClientStream(ctx.rec), response) == -1)
            return DropAndEnd(ctx);
    }
    if (response.startLine.word2 == "301")
        ctx.closeFlag = 1;
    int connection = FindHeader(response.headers, "connection");
    if (connection != -1 && response.headers.entries[size_t(connection)].value == "close")
        ctx.closeFlag = 1;
    return Flow::Next;
}

// A BBS page (not an image) is held whole up to the cap, for the filters;
// past the cap, and for everything else, the body is streamed unchanged.
static Flow HoldOrStream(RequestContext& ctx) {
    RelayPlan& plan = ctx.plan;
    HttpMessage& response = ctx.response;
    BufferedReader* upstream = &ctx.rec->upstreamReader;
    plan.framing = ResponseFraming(response, ctx.request.startLine.word1);
    if (!ctx.target.bbs || HasImageType(response.headers))
        return Flow::Next;
    plan.held = true;
    switch (plan.framing.kind) {
    case BodyKind::None:
        break;
    case BodyKind::Length:
        if (plan.framing.length > (long long)kMaxHeldBodyBytes)
            plan.held = false;
        else if (RecvExact(upstream, &response.body.data, plan.framing.length) == -1)
            return DropAndEnd(ctx);
        break;
    case BodyKind::Chunked: {
        int rc = RecvChunked(upstream, &response.body, kMaxHeldBodyBytes, &plan.chunkOverflow);
        plan.overflowed = rc == 1;
        ctx.brokenUpstream = rc == -1;
        break;
    }
    case BodyKind::UntilClose:
        plan.overflowed = ReadUntilClose(upstream, response.startLine, &response.body,
                                         kMaxHeldBodyBytes) == 1;
        break;
    }
    ctx.held = plan.held && !plan.overflowed;
    return Flow::Next;
}

// The BBS rewriters, in order, until one takes the page.
static Flow FilterResponse(RequestContext& ctx) {
    if (!ctx.held)
        return Flow::Next;
    for (const ResponseFilter& filter : gFeatures.responseFilters)
        if (filter(ctx) == Handled::Done)
            break;
    return Flow::Next;
}

// The response to the browser; a held body goes with its final Content-Length.
static Flow Relay(RequestContext& ctx) {
    int relayed = RelayResponse(ctx.rec, &ctx.response, ctx.plan);
    if (relayed == -1)
        return Flow::End;
    if (relayed == 1)
        ctx.closeFlag = 1;
    if (ctx.brokenUpstream || ctx.bodyUnsent)
        DropUpstream(ctx.rec);
    return Flow::Next;
}

static Flow AfterRelay(RequestContext& ctx) {
    if (!ctx.held)
        return Flow::Next;
    for (const AfterRelayStep& step : gFeatures.afterRelaySteps)
        step(ctx);
    return Flow::Next;
}

static int RunPipeline(ConnectionRecord* rec) {
    RequestContext ctx(rec, gConfig);
    if (ReadRequest(ctx) == Flow::End)
        return -1;
    if (ctx.request.startLine.word1 == "CONNECT")
        return HandleConnect(rec, ctx.request);
    ParseTarget(ctx);
    using Step = Flow (*)(RequestContext&);
    static constexpr Step kSteps[] = {ReadRequestBody, ServeLocal,   PrepareUpstreamRequest,
                                      Forward,         ReadResponseHead, HoldOrStream,
                                      FilterResponse,  Relay,        AfterRelay};
    for (Step step : kSteps)
        if (step(ctx) == Flow::End)
            return -1;
    return ctx.closeFlag;
}

int HandleRequest(ConnectionRecord* rec) {
    try {
        return RunPipeline(rec);
    } catch (...) {
        // Whatever went wrong inside one request ends that connection only.
        DropUpstream(rec);
        return -1;
    }
}
