// The request pipeline; see pipeline.h.
#include "proxy/pipeline.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/config.h"
#include "base/text.h"
#include "proxy/host_names.h"
#include "proxy/listener.h"
#include "proxy/relay.h"
#include "proxy/request_check.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"

std::mutex gRequestLock;

// Bytes of BBS bodies (pages and posts) that requests hold at once, against
// max_held_mb: past it a page is streamed unchanged and a post refused.
static std::atomic<long long> gHeldBytes{0};

// Takes up to `want` bytes of the held budget for the request; returns what
// it got (0 when the budget is spent). `all`: only the whole `want` or nothing.
static long long ReserveHeld(RequestContext& ctx, long long want, bool all) {
    const long long cap = ctx.config.maxHeldBytes;
    long long used = gHeldBytes.load();
    for (;;) {
        long long left = cap - used;
        long long take = want < left ? want : left;
        if (take <= 0 || (all && take < want))
            return 0;
        if (gHeldBytes.compare_exchange_weak(used, used + take)) {
            ctx.heldReserved += take;
            return take;
        }
    }
}

// The cap of a body whose length is not known before it ends (chunked, or
// until the close): what the budget has left now, at most kMaxHeldBodyBytes.
// Nothing is taken ahead: a small page must not keep the budget from others
// while it is read. What was read is counted afterwards (CountHeld).
static long long HeldRoom(const RequestContext& ctx) {
    long long left = ctx.config.maxHeldBytes - gHeldBytes.load();
    if (left < 0)
        return 0;
    return left < (long long)kMaxHeldBodyBytes ? left : (long long)kMaxHeldBodyBytes;
}

// Counts `bytes` that the request now holds against the budget.
static void CountHeld(RequestContext& ctx, long long bytes) {
    gHeldBytes += bytes;
    ctx.heldReserved += bytes;
}

// Gives back the part of the request's reservation beyond `keep` bytes.
static void ShrinkHeld(RequestContext& ctx, long long keep) {
    if (keep < 0)
        keep = 0;
    if (ctx.heldReserved > keep) {
        gHeldBytes -= ctx.heldReserved - keep;
        ctx.heldReserved = keep;
    }
}

// The proxy's own answer for `status`, when nothing has gone to the browser
// yet; the connection ends after it.
static void AnswerStatus(RequestContext& ctx, int status) {
    if (ctx.sentToBrowser)
        return;
    ctx.sentToBrowser = true;
    // Through the browser's stream: over TLS too.
    (void)ClientStream(ctx.rec).WriteAll(StatusAnswer(status));
}

// For a refused request whose body may still be coming: ends our side and
// reads what the browser still sends (a little while, a bounded amount), since
// closing with its bytes unread would reset the connection and could take the
// answer with it.
static void AnswerRefusal(RequestContext& ctx, int status) {
    constexpr int kDrainMs = 2000;
    constexpr long long kDrainBytes = 64LL << 20;
    AnswerStatus(ctx, status);
    ByteStream& client = ClientStream(ctx.rec);
    // A plain socket says it has no more to send; a TLS stream keeps its
    // socket as it is (its own close says so).
    if (IsPlainSocket(client))
        shutdown(ctx.rec->clientSocket, SHUT_WR);
    const long long until = NowMs() + kDrainMs;
    long long drained = 0;
    char sink[16384];
    while (drained < kDrainBytes) {
        long long left = until - NowMs();
        if (left <= 0 || client.WaitReadable(int(left)) != 1)
            break;
        long n = client.ReadSome(sink, sizeof sink);
        if (n <= 0)
            break;
        drained += n;
    }
}

namespace {

struct PipelineFeatures {
    std::function<bool(std::string_view url)> isBbsUrl;
    std::function<std::string(const RequestContext& ctx)> clientFolder;
    std::vector<LocalHandler> localHandlers;
    LocalHandler lastLocalHandler;
    std::vector<BbsRequestStep> bbsRequestSteps;
    std::vector<ResponseFilter> responseFilters;
    std::vector<AfterRelayStep> afterRelaySteps;
    ConnectHandler connectHandler;
    std::vector<LocalHandler> originHandlers;
};

PipelineFeatures gFeatures;

// What a step tells the pipeline: go on, end the connection now, or the
// request is answered and the connection goes on.
enum class Flow { Next, End, Answered };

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
void AddBbsRequestStep(BbsRequestStep step) {
    gFeatures.bbsRequestSteps.push_back(std::move(step));
}
void AddResponseFilter(ResponseFilter filter) {
    gFeatures.responseFilters.push_back(std::move(filter));
}
void AddAfterRelayStep(AfterRelayStep step) {
    gFeatures.afterRelaySteps.push_back(std::move(step));
}
void SetConnectHandler(ConnectHandler handler) { gFeatures.connectHandler = std::move(handler); }
void AddOriginHandler(LocalHandler handler) {
    gFeatures.originHandlers.push_back(std::move(handler));
}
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
static bool NamesServerMarker(const HttpMessage& request) {
    std::string host;
    int i = FindHeader(request.headers, "host");
    if (i != -1) {
        const std::string& v = request.headers.entries[size_t(i)].value;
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

// A request body that a handler of ours reads is held whole, decoded, within
// the held budget. Returns 0, -1 when the connection must end, 413 when the
// body is too large to hold (the caller answers so).
static int ReadHeldRequestBody(RequestContext& ctx, const BodyFraming& framing) {
    ConnectionRecord* rec = ctx.rec;
    HttpMessage* request = &ctx.request;
    // We are the body's reader here, so we give the interim answer that a
    // browser expecting one waits for; the server gets the body at once.
    if (framing.kind != BodyKind::None && ExpectsContinue(*request) &&
        BufferedBytes(rec->clientReader) == 0) {
        if (ClientStream(rec).WriteAll("HTTP/1.1 100 Continue\r\n\r\n") == -1)
            return -1;
        SetHeader(&request->headers, HeaderMode::Remove, "Expect", "");
    }
    if (framing.kind == BodyKind::Length) {
        if (framing.length > (long long)kMaxHeldBodyBytes ||
            ReserveHeld(ctx, framing.length, true) != framing.length) {
            std::fprintf(stderr,
                         "dispatcher: request body of %lld bytes from %s is too large to hold\n",
                         framing.length, rec->clientAddress.c_str());
            return 413;
        }
        return RecvExact(&rec->clientReader, &request->body.data, framing.length) == -1 ? -1 : 0;
    }
    if (framing.kind == BodyKind::Chunked) {
        ChunkOverflow over;
        long long cap = HeldRoom(ctx);
        int rc = RecvChunked(&rec->clientReader, &request->body, size_t(cap), &over);
        if (rc == 1) {
            std::fprintf(stderr, "dispatcher: chunked request body from %s over %lld bytes\n",
                         rec->clientAddress.c_str(), cap);
            return 413;
        }
        if (rc != 0)
            return -1;
        CountHeld(ctx, (long long)request->body.data.size());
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

void ReportHeadTimeout(const ConnectionRecord& rec) {
    std::fprintf(stderr, "pipeline: request head from %s not complete within %d ms\n",
                 rec.clientAddress.c_str(), gConfig.timeoutHeadMs);
}

// The head of the browser's request, complete within timeout_head of its
// first byte (of the first receive of it, when the worker's loop began
// gathering it: headDeadlineMs), then checked for strict framing: a refused
// head is answered (400 or 501) and the connection ends, before any of it
// goes anywhere.
static Flow ReadRequest(RequestContext& ctx) {
    BufferedReader* reader = &ctx.rec->clientReader;
    reader->deadlineMs =
        ctx.rec->headDeadlineMs != 0 ? ctx.rec->headDeadlineMs : NowMs() + ctx.config.timeoutHeadMs;
    ctx.rec->headDeadlineMs = 0;
    reader->silenceMs = ctx.config.timeoutHeadMs;
    HeadScan scan;
    int rc = ReadMessageHead(reader, &ctx.request, &scan);
    reader->deadlineMs = 0;
    if (rc == -1) {
        if (reader->timedOut)
            ReportHeadTimeout(*ctx.rec);
        return Flow::End;
    }
    std::string why;
    int status = CheckRequestHead(&ctx.request, scan, &why);
    if (status != 0) {
        std::fprintf(stderr, "pipeline: refused a request from %s: %s\n",
                     ctx.rec->clientAddress.c_str(), why.c_str());
        AnswerRefusal(ctx, status);
        return Flow::End;
    }
    return Flow::Next;
}

// The target, the browser class, the head insert, the client folder and the
// dat mode, each found once.
static void ParseTarget(RequestContext& ctx) {
    const Config& config = ctx.config;
    RequestTarget& t = ctx.target;
    const std::string& httpsHost = ctx.rec->httpsHost;
    // On an intercepted connection the target is a path of the CONNECT host:
    // inside, the request takes the absolute http form that every BBS part
    // reads, and the scheme says how it came and goes.
    if (!httpsHost.empty()) {
        std::string& word2 = ctx.request.startLine.word2;
        if (word2.empty() || word2[0] != '/')
            word2 = "/";
        word2 = "http://" + httpsHost + word2;
        SetHeader(&ctx.request.headers, HeaderMode::Replace, "Host", httpsHost);
    }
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
    if (!httpsHost.empty()) {
        t.scheme = "https";
        t.host = httpsHost;
        t.port = "443";
        t.local = false;
    }
    // The stored-thread page is built like a thread page for the browser too.
    ctx.browser = t.bbs || t.local ? BrowserClass(ClassifyBrowser(ctx.request.headers))
                                   : BrowserClass::Default;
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
    int rc = ReadHeldRequestBody(ctx, framing);
    if (rc == 413)
        AnswerRefusal(ctx, 413);
    return rc == 0 ? Flow::Next : Flow::End;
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

// Pages of ours under the BBS host's own origin, on an intercepted connection.
static Flow ServeOrigin(RequestContext& ctx) {
    if (ctx.target.scheme != "https")
        return Flow::Next;
    for (const LocalHandler& handler : gFeatures.originHandlers)
        if (handler(ctx) == Handled::Done)
            return Flow::Answered;
    return Flow::Next;
}

// A BBS request that goes out over verified TLS: every request of an
// intercepted connection, and with "bbs_upstream_https" a plain one too.
static bool GoesOutOverTls(const RequestContext& ctx) {
    if (ctx.target.scheme == "https")
        return true;
    return ctx.target.bbs && ctx.target.scheme == "http" &&
           LeadingDecimal(ctx.config.bbsUpstreamHttps) == 1 && HaveSecureUpstream();
}

// Where the request goes, its target on the wire, "Via", and the BBS steps.
static Flow PrepareUpstreamRequest(RequestContext& ctx) {
    const Config& config = ctx.config;
    HttpMessage& request = ctx.request;
    if (ProtocolVersion(request.startLine.rest) < 1.0)
        ctx.closeFlag = 1;
    // The browser's "Connection: close" is about its own connection; kept
    // back, it no longer ends the server's connection too.
    if (const std::string* connection = HeaderValue(request.headers, "connection");
        connection != nullptr && EqualsNoCase(TrimSpacesTabs(*connection), "close") &&
        LeadingDecimal(config.keepUpstream) == 1) {
        SetHeader(&request.headers, HeaderMode::Remove, "Connection", "");
        ctx.browserClose = true;
        ctx.closeFlag = 1;
    }
    ctx.upstreamHost = config.upstreamEnabled ? config.upstreamHost : ctx.target.host;
    ctx.upstreamPort = config.upstreamEnabled ? config.upstreamPort : ctx.target.port;
    request.startLine.word2 = ctx.target.path;
    SetHeader(&request.headers, HeaderMode::Merge, "Via", request.startLine.rest + " httpproxy");
    if (ctx.target.bbs) {
        SetHeader(&request.headers, HeaderMode::Remove, "Accept-Encoding", "");
        for (const BbsRequestStep& step : gFeatures.bbsRequestSteps)
            step(ctx);
        if (request.startLine.word1 == "POST" && ctx.Firefox() == 0)
            SetHeader(&request.headers, HeaderMode::Remove, "Pragma", "");
    }
    // An HTTP proxy needs the whole URL; an origin server gets the path. A
    // TLS connection goes to the server itself (through a CONNECT to the
    // upstream proxy when there is one), so it gets the path.
    ctx.wireTarget = request.startLine.word2;
    ctx.rec->wantTlsUpstream = GoesOutOverTls(ctx);
    if (ctx.rec->wantTlsUpstream) {
        ctx.upstreamHost = ctx.target.host;
        ctx.upstreamPort = "443";
        RewriteTarget(&ctx.wireTarget);
    } else if (config.upstreamEnabled) {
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
            ctx.sentToBrowser = true;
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
    if (!ctx.bodyUnsent && StreamBody(&rec->clientReader, *rec->upstream, ctx.streamBody, nullptr,
                                      &rec->splicePipe) != 0) {
        std::fprintf(stderr, "dispatcher: request body from %s broke off\n",
                     rec->clientAddress.c_str());
        return DropAndEnd(ctx);
    }
    return Flow::Next;
}

// Sends the head and the body over the kept, a pooled or a new upstream
// connection (a new one for `fresh`).
static Flow SendUpstream(RequestContext& ctx, bool fresh) {
    ctx.awaitContinue = ctx.streamBody.kind != BodyKind::None && ExpectsContinue(ctx.request) &&
                        BufferedBytes(ctx.rec->clientReader) == 0;
    ctx.mayResend = !fresh && MayResend(ctx.request, ctx.streamBody.kind == BodyKind::None);
    const UpstreamUse use = fresh           ? UpstreamUse::Fresh
                            : ctx.mayResend ? UpstreamUse::Unchecked
                                            : UpstreamUse::Checked;
    if (ForwardRequest(ctx.rec, ctx.upstreamHost, ctx.upstreamPort, ctx.request, ctx.wireTarget,
                       ctx.awaitContinue ? BodyFraming{} : ctx.streamBody, use) == -1) {
        if (ctx.rec->wantTlsUpstream && !ctx.rec->upstreamError.empty() &&
            !ctx.rec->upstreamTimedOut) {
            // The browser learns why: the host and the verifier's text.
            std::fprintf(stderr, "tls: %s:443: %s\n", ctx.upstreamHost.c_str(),
                         ctx.rec->upstreamError.c_str());
            (void)ClientStream(ctx.rec).WriteAll(
                BadGatewayAnswer(ctx.upstreamHost, ctx.rec->upstreamError, true));
        }
        // A server that takes no connection within timeout_connect (or, over
        // TLS, no handshake within timeout_upstream): the waiting browser is
        // told so rather than left with a bare close.
        if (ctx.rec->upstreamTimedOut) {
            if (ctx.rec->wantTlsUpstream)
                std::fprintf(stderr, "tls: %s:443: %s\n", ctx.upstreamHost.c_str(),
                             ctx.rec->upstreamError.c_str());
            AnswerStatus(ctx, 504);
        }
        return Flow::End;
    }
    return ctx.awaitContinue ? AwaitContinue(ctx) : Flow::Next;
}

static Flow Forward(RequestContext& ctx) { return SendUpstream(ctx, false); }

// A reused connection that its server had closed (while it was idle, the
// request crossing its close) fails before any byte of the answer comes: a
// request that may go out again does, once, on a new connection.
enum class Resend { No, Sent, Failed };
static Resend ResendOnStaleConnection(RequestContext& ctx) {
    const BufferedReader& upstream = ctx.rec->upstreamReader;
    if (!ctx.mayResend || !ctx.rec->upstreamReused || ctx.sentToBrowser || upstream.timedOut ||
        !upstream.buf.empty() || !ctx.response.startLine.word1.empty())
        return Resend::No;
    DropUpstream(ctx.rec);
    // Failed: SendUpstream has answered the browser as Forward would.
    return SendUpstream(ctx, true) == Flow::Next ? Resend::Sent : Resend::Failed;
}

// Whether the message (a request of protocol `version`, or a response) lets
// its connection carry another: HTTP/1.1 (or 1.0 with "keep-alive") and no
// "close" among its "Connection" tokens.
static bool KeepsOpen(const HeaderList& headers, std::string_view version) {
    bool keepAlive = false;
    for (const HeaderEntry& e : headers.entries) {
        if (!e.live || !EqualsNoCase(e.name, "connection"))
            continue;
        for (const std::string& token : SplitTokens(e.value, ", \t")) {
            if (EqualsNoCase(token, "close"))
                return false;
            keepAlive = keepAlive || EqualsNoCase(token, "keep-alive");
        }
    }
    return ProtocolVersion(version) > 1.0 || keepAlive;
}

// The final response head; interim answers (100 Continue) go on to the browser.
static Flow ReadResponseHead(RequestContext& ctx) {
    HttpMessage& response = ctx.response;
    // A body that is not held goes from socket to socket inside the kernel;
    // only what comes with its head passes through the process.
    BufferedReader* upstream = &ctx.rec->upstreamReader;
    struct SmallReceives {
        BufferedReader* r;
        ~SmallReceives() { r->receiveBytes = kRecvChunk; }
    } restore{upstream};
    if (!ctx.target.bbs)
        upstream->receiveBytes = kStreamedHeadReceive;
    for (;;) {
        if (!ctx.haveHead && ReadMessageHead(upstream, &response) == -1) {
            Resend resend = ResendOnStaleConnection(ctx);
            if (resend == Resend::Sent)
                continue;
            if (resend == Resend::Failed)
                return DropAndEnd(ctx);
            // Silent past timeout_upstream: 504 when nothing went out yet.
            if (ctx.rec->upstreamReader.timedOut)
                AnswerStatus(ctx, 504);
            return DropAndEnd(ctx);
        }
        ctx.haveHead = false;
        const std::string& code = response.startLine.word2;
        if (!IsInterim(code)) {
            if (code == "101")
                ctx.closeFlag = 1;
            break;
        }
        ctx.sentToBrowser = true;
        if (WriteMessage(ClientStream(ctx.rec), response) == -1)
            return DropAndEnd(ctx);
    }
    if (response.startLine.word2 == "301")
        ctx.closeFlag = 1;
    ctx.serverKeepsOpen = response.startLine.word2 != "101" &&
                          KeepsOpen(response.headers, response.startLine.word1) &&
                          KeepsOpen(ctx.request.headers, ctx.request.startLine.rest);
    int connection = FindHeader(response.headers, "connection");
    if (connection != -1 && response.headers.entries[size_t(connection)].value == "close")
        ctx.closeFlag = 1;
    if (ctx.browserClose) {
        // What the server would have said to the browser's "close".
        SetHeader(&response.headers, HeaderMode::Replace, "Connection", "close");
        SetHeader(&response.headers, HeaderMode::Remove, "Keep-Alive", "");
    }
    return Flow::Next;
}

// A BBS answer that only sends a plain-http request to the same URL in https
// is followed once here, over verified TLS (when Kelmor can verify servers),
// so the browser gets Kelmor's page instead of the redirect.
static Flow FollowHttpsRedirect(RequestContext& ctx) {
    const HttpMessage& response = ctx.response;
    const std::string& code = response.startLine.word2;
    const std::string& method = ctx.request.startLine.word1;
    const bool keepsMethod = code == "307" || code == "308";
    if (ctx.rec->wantTlsUpstream || !ctx.target.bbs || ctx.target.scheme != "http" ||
        !HaveSecureUpstream() || !(keepsMethod || code == "301" || code == "302") ||
        !(keepsMethod || method == "GET" || method == "HEAD"))
        return Flow::Next;
    std::string path = ctx.wireTarget;
    RewriteTarget(&path);
    const std::string* location = HeaderValue(response.headers, "Location");
    if (location == nullptr || *location != "https://" + ctx.target.host + path)
        return Flow::Next;
    // The plain connection still holds the redirect's body: it goes.
    DropUpstream(ctx.rec);
    ctx.response = HttpMessage{};
    ctx.closeFlag = ProtocolVersion(ctx.request.startLine.rest) < 1.0 || ctx.browserClose ? 1 : 0;
    ctx.rec->wantTlsUpstream = true;
    ctx.upstreamHost = ctx.target.host;
    ctx.upstreamPort = "443";
    ctx.wireTarget = path;
    Flow flow = Forward(ctx);
    return flow == Flow::Next ? ReadResponseHead(ctx) : flow;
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
    // A body that ends early (a reset, a close before its length, a chunked
    // body without its last chunk, silence past timeout_upstream) is never
    // passed on as whole: no page is built, nothing stored, and the browser,
    // which has had nothing yet, gets 502 (504 for the silence).
    bool broken = false;
    switch (plan.framing.kind) {
    case BodyKind::None:
        break;
    case BodyKind::Length:
        if (plan.framing.length > (long long)kMaxHeldBodyBytes ||
            ReserveHeld(ctx, plan.framing.length, true) != plan.framing.length)
            plan.held = false;  // past a cap: streamed unchanged
        else {
            // Its whole length is known and taken from the budget already:
            // one buffer of that size, not one per doubling on the way.
            response.body.data.reserve(size_t(plan.framing.length));
            broken = RecvExact(upstream, &response.body.data, plan.framing.length) == -1;
        }
        break;
    case BodyKind::Chunked: {
        long long cap = HeldRoom(ctx);
        int rc = RecvChunked(upstream, &response.body, size_t(cap), &plan.chunkOverflow);
        plan.overflowed = rc == 1;
        broken = rc == -1;
        break;
    }
    case BodyKind::UntilClose: {
        long long cap = HeldRoom(ctx);
        int rc =
            cap > 0 ? ReadUntilClose(upstream, response.startLine, &response.body, size_t(cap)) : 1;
        plan.overflowed = rc == 1;
        broken = rc == -1;
        break;
    }
    }
    if (plan.framing.kind == BodyKind::Chunked || plan.framing.kind == BodyKind::UntilClose)
        CountHeld(ctx, (long long)response.body.data.size());
    if (broken) {
        std::fprintf(stderr, "pipeline: the answer for %s broke off after %zu bytes\n",
                     ctx.sentTarget.c_str(), response.body.data.size());
        AnswerStatus(ctx, upstream->timedOut ? 504 : 502);
        return DropAndEnd(ctx);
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
    ctx.sentToBrowser = true;
    int relayed = RelayResponse(ctx.rec, &ctx.response, ctx.plan);
    if (relayed == -1) {
        // A streamed body that broke off: a reset tells the browser that what
        // it got is not the whole answer, even for a body that ends at a close.
        if (!ctx.held)
            ctx.rec->abortClient = true;
        return Flow::End;
    }
    if (relayed == 1)
        ctx.closeFlag = 1;
    if (ctx.brokenUpstream || ctx.bodyUnsent)
        DropUpstream(ctx.rec);
    else if (relayed == 0 && ctx.serverKeepsOpen && ctx.rec->upstream != nullptr)
        // The answer was read to its end and the connection stays open: the
        // next request goes over it, this browser's or (from the pool) another's.
        ctx.rec->upstreamReusable = true;
    return Flow::Next;
}

static Flow AfterRelay(RequestContext& ctx) {
    if (!ctx.held)
        return Flow::Next;
    for (const AfterRelayStep& step : gFeatures.afterRelaySteps)
        step(ctx);
    return Flow::Next;
}

using Step = Flow (*)(RequestContext&);
static constexpr Step kSteps[] = {
    ReadRequestBody,  ServeLocal,          ServeOrigin,  PrepareUpstreamRequest, Forward,
    ReadResponseHead, FollowHttpsRedirect, HoldOrStream, FilterResponse,         Relay,
    AfterRelay};

static constexpr size_t StepIndex(Step step) {
    for (size_t i = 0; i < std::size(kSteps); i++)
        if (kSteps[i] == step)
            return i;
    return std::size(kSteps);
}

// The steps from `from` on. Returns as HandleRequest.
static int RunSteps(RequestContext& ctx, size_t from) {
    for (size_t i = from; i < std::size(kSteps); i++) {
        Flow flow = kSteps[i](ctx);
        if (flow == Flow::End)
            return -1;
        if (flow == Flow::Answered)
            break;
    }
    return ctx.closeFlag;
}

// A request that needs nothing but the relay (see BeginQuickRequest): GET
// or HEAD, the two methods nearly every such request has (both may go out
// twice), without a body.
static bool QuickEligible(const RequestContext& ctx) {
    const std::string& method = ctx.request.startLine.word1;
    return (method == "GET" || method == "HEAD") && !ctx.target.bbs && !ctx.target.local &&
           ctx.rec->httpsHost.empty() && !ctx.rec->connector &&
           RequestFraming(ctx.request).kind == BodyKind::None;
}

static int RunPipeline(ConnectionRecord* rec) {
    RequestContext ctx(rec, gConfig);
    // The held budget goes back however the request ends.
    struct HeldRelease {
        RequestContext& ctx;
        ~HeldRelease() { ShrinkHeld(ctx, 0); }
    } release{ctx};
    rec->relayOnly = false;
    if (ReadRequest(ctx) == Flow::End)
        return -1;
    if (ctx.request.startLine.word1 == "CONNECT") {
        // The tunnel and a TLS stream read the socket their own way, without
        // the timeout the wait for this request left on it.
        ClearReceiveTimeout(&rec->clientReader);
        int result = -1;
        if (rec->httpsHost.empty() && gFeatures.connectHandler &&
            gFeatures.connectHandler(rec, ctx.request, &result) == Handled::Done)
            return result;
        return rec->httpsHost.empty() ? HandleConnect(rec, ctx.request) : -1;
    }
    ParseTarget(ctx);
    rec->relayOnly = QuickEligible(ctx);
    return RunSteps(ctx, 0);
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

struct QuickRequest {
    QuickRequest(ConnectionRecord* rec, const Config& config) : ctx(rec, config) {}
    RequestContext ctx;
    size_t next = 0;  // the step a worker (or FinishQuickRequest) goes on from
    // The answer's head is no message (its line written as it was read).
    bool answerRefused = false;
};

void QuickRequestDeleter::operator()(QuickRequest* q) const {
    ShrinkHeld(q->ctx, 0);
    delete q;
}

// A look at the method before the head is read: any other goes to a worker,
// as does a head that the reader or the checks would refuse, so that a
// refusal is answered (and its line written) once, there.
static bool QuickMethod(std::string_view head) {
    return head.starts_with("GET ") || head.starts_with("HEAD ");
}

QuickStart BeginQuickRequest(ConnectionRecord* rec, std::string* wire) {
    BufferedReader& reader = rec->clientReader;
    const size_t at = reader.pos;
    if (!QuickMethod(std::string_view(reader.buf).substr(at)))
        return QuickStart::NotQuick;
    QuickRequestPtr q(new QuickRequest(rec, gConfig));
    RequestContext& ctx = q->ctx;
    // The head is whole in the buffer: reading it takes no receive, and the
    // buffer stays as it is when a worker is to read it again.
    HeadScan scan;
    if (ReadMessageHead(&reader, &ctx.request, &scan) == -1) {
        // As ReadRequest ends it (read again, its line would come twice).
        rec->headDeadlineMs = 0;
        return QuickStart::Ended;
    }
    std::string why;
    if (CheckRequestHead(&ctx.request, scan, &why) != 0) {
        reader.pos = at;
        return QuickStart::NotQuick;
    }
    ParseTarget(ctx);
    if (!QuickEligible(ctx)) {
        reader.pos = at;
        return QuickStart::NotQuick;
    }
    // What the head read leaves, as ReadRequest leaves it.
    rec->headDeadlineMs = 0;
    reader.silenceMs = ctx.config.timeoutHeadMs;
    rec->relayOnly = true;
    // Up to the forward, no step of such a request waits on anything.
    constexpr size_t kForward = StepIndex(Forward);
    for (size_t i = 0; i < kForward; i++)
        if (kSteps[i](ctx) != Flow::Next)
            break;
    q->next = kForward;
    if (!TakeUpstreamAtHand(rec, ctx.upstreamHost, ctx.upstreamPort)) {
        rec->pending = std::move(q);
        return QuickStart::OnWorker;
    }
    // As SendUpstream would have it: no body, sent over a reused connection.
    ctx.mayResend = true;
    *wire = RequestWire(ctx.request, ctx.wireTarget);
    q->next = StepIndex(ReadResponseHead);
    rec->pending = std::move(q);
    return QuickStart::Send;
}

void QuickSendFailed(ConnectionRecord* rec) {
    rec->upstreamReusable = false;
    DropUpstream(rec);
    if (rec->pending != nullptr)
        rec->pending->next = StepIndex(Forward);
}

// Answers bigger than this go on on a worker, which moves their body from
// socket to socket inside the kernel.
static constexpr long long kQuickAnswerBodyBytes = 128 * 1024;

QuickAnswer CheckQuickAnswer(ConnectionRecord* rec) {
    RequestContext& ctx = rec->pending->ctx;
    BufferedReader& upstream = rec->upstreamReader;
    if (!ctx.haveHead) {
        std::string_view bytes(upstream.buf.data() + upstream.pos, BufferedBytes(upstream));
        if (!HoldsHeadEnd(bytes))
            return bytes.size() > kMaxHeadBytes ? QuickAnswer::OnWorker : QuickAnswer::More;
        const size_t at = upstream.pos;
        if (ReadMessageHead(&upstream, &ctx.response) == -1) {
            // As ReadResponseHead ends it (no stale connection's close: bytes
            // came); read again, its line would come twice.
            rec->pending->answerRefused = true;
            return QuickAnswer::Whole;
        }
        if (IsInterim(ctx.response.startLine.word2) || ctx.response.startLine.word2 == "101") {
            // Read again by the worker, which answers it as always.
            upstream.pos = at;
            ctx.response = HttpMessage{};
            return QuickAnswer::OnWorker;
        }
        // ReadResponseHead takes the head as read.
        ctx.haveHead = true;
    }
    BodyFraming framing = ResponseFraming(ctx.response, ctx.request.startLine.word1);
    if (framing.kind == BodyKind::None)
        return QuickAnswer::Whole;
    if (framing.kind != BodyKind::Length || framing.length > kQuickAnswerBodyBytes)
        return QuickAnswer::OnWorker;
    return (long long)BufferedBytes(upstream) >= framing.length ? QuickAnswer::Whole
                                                                : QuickAnswer::More;
}

int FinishQuickRequest(ConnectionRecord* rec, std::string* out) {
    QuickRequestPtr q = std::move(rec->pending);
    // The browser's bytes are gathered for the loop, which sends them
    // without waiting; the browser's stream is back before anything else.
    struct Gathered {
        ConnectionRecord* rec;
        std::unique_ptr<ByteStream> client;
        ~Gathered() { rec->client = std::move(client); }
    } gathered{rec, std::move(rec->client)};
    rec->client = std::make_unique<MemoryStream>(std::string(), out);
    if (q->answerRefused) {
        DropUpstream(rec);
        return -1;
    }
    try {
        return RunSteps(q->ctx, q->next);
    } catch (...) {
        DropUpstream(rec);
        return -1;
    }
}

int ContinueQuickRequest(ConnectionRecord* rec) {
    QuickRequestPtr q = std::move(rec->pending);
    try {
        return RunSteps(q->ctx, q->next);
    } catch (...) {
        DropUpstream(rec);
        return -1;
    }
}
