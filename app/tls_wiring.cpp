// The BBS over https in the pipeline; see tls_wiring.h.
#include "app/tls_wiring.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/url_model.h"
#include "base/config.h"
#include "local/ca_page.h"
#include "local/origin_skin.h"
#include "proxy/pipeline.h"
#include "proxy/reception.h"
#include "proxy/relay.h"
#include "proxy/request_check.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "tls/bbs_link.h"
#include "tls/ca_store.h"
#include "tls/leaf_cert.h"
#include "tls/tls_byte_stream.h"
#include "tls/tls_stream.h"

namespace {

// Process-wide, made when TLS is first needed and never freed (the workers
// may still use them while the process ends).
struct TlsState {
    CaAuthority ca;
    std::unique_ptr<LeafCache> leaves;
    TlsServerSide server;
    TlsClientSide client;
    bool intercept = false;  // the CA is ready: BBS CONNECTs are served here
    bool clientReady = false;
};
TlsState* gTls = nullptr;

// What the start-up found ready: the trust store, and the CA for interception.
struct TlsReady {
    bool client = false;
    bool intercept = false;
};
TlsReady gReady;
std::string gCaHome;  // the folder of ca/
bool gWantIntercept = false;
std::once_flag gTlsOnce;

// Sets up `t`: the trust store, then (for interception) the CA, loaded or
// made, and the TLS server side. What fails is named on stderr.
TlsReady SetUpTls(TlsState* t, bool intercept, const std::string& home) {
    TlsReady ready;
    if (t->client.Init() == -1) {
        std::fprintf(stderr, "tls: no trust store: the BBS over https stays off\n");
        return ready;
    }
    t->clientReady = true;
    ready.client = true;
    const Config& config = gConfig;
    if (intercept && LoadOrMakeCa(home, {config.bbsSuffix1, config.bbsSuffix2}, &t->ca) == 0) {
        t->leaves = std::make_unique<LeafCache>(&t->ca);
        t->intercept = t->server.Init(t->leaves.get()) == 0;
    } else if (intercept) {
        std::fprintf(stderr, "tls: interception stays off\n");
    }
    ready.intercept = t->intercept;
    return ready;
}

// The start-up check: SetUpTls in a child process, so that the CA exists (and
// the browser can import it) from the start and every failure is told then,
// while this process maps OpenSSL's tables, the trust store and the CA only
// when a TLS connection first needs them (a proxy that never sees https stays
// small). False when no child could run it.
bool CheckTlsInChild(bool intercept, const std::string& home, TlsReady* ready) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        return false;
    if (pid == 0) {
        TlsState t;
        TlsReady found = SetUpTls(&t, intercept, home);
        std::fflush(nullptr);
        _exit((found.client ? 1 : 0) | (found.intercept ? 2 : 0));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 3)
        return false;
    ready->client = (WEXITSTATUS(status) & 1) != 0;
    ready->intercept = (WEXITSTATUS(status) & 2) != 0;
    return true;
}

// The TLS state, set up at its first use as the start-up check found it.
TlsState* Tls() {
    std::call_once(gTlsOnce, [] {
        auto* t = new TlsState;  // lives as long as the process
        (void)SetUpTls(t, gReady.intercept && gWantIntercept, gCaHome);
        gTls = t;
    });
    return gTls;
}

// The verified link to host:port (through the upstream proxy when one is
// set), as the pipeline's upstream stream; it owns its socket.
std::unique_ptr<ByteStream> OpenLink(std::string_view host, std::string_view port,
                                     std::string* why) {
    const Config& config = gConfig;
    BbsTlsLink link;
    TlsState* tls = Tls();
    if (!tls->clientReady) {
        *why = "no TLS client";
        return nullptr;
    }
    if (OpenBbsTlsLink(&tls->client, host, port,
                       config.upstreamEnabled ? std::string_view(config.upstreamHost) : "",
                       config.upstreamPort, &link, why) == -1)
        return nullptr;
    return std::make_unique<TlsByteStream>(std::move(link.stream), std::move(link.fd));
}

// A CONNECT to a BBS host on port 443: the real server first (TCP, TLS,
// verification), then "200", then Kelmor as the TLS server for that host.
// Afterwards the connection record reads and writes the decrypted bytes, and
// the kept upstream connection is the verified link.
Handled InterceptConnect(ConnectionRecord* rec, const HttpMessage& request, int* result) {
    std::string host, port;
    SplitConnectTarget(request.startLine.word2, &host, &port);
    if (!gReady.intercept || port != "443" || !IsBbsHost(host) || !Tls()->intercept)
        return Handled::Declined;
    *result = -1;
    if (BufferedBytes(rec->clientReader) != 0) {
        // A ClientHello sent before our answer: not a browser's way.
        std::fprintf(stderr, "tls: bytes before the CONNECT answer from %s\n",
                     rec->clientAddress.c_str());
        return Handled::Done;
    }
    std::string why;
    errno = 0;
    std::unique_ptr<ByteStream> upstream = OpenLink(host, "443", &why);
    if (upstream == nullptr) {
        const bool timedOut = errno == ETIMEDOUT;
        std::fprintf(stderr, "tls: %s:443: %s\n", host.c_str(), why.c_str());
        // Given up at a time limit: 504, as for a tunnel; else 502 and why.
        (void)ClientStream(rec).WriteAll(timedOut ? StatusAnswer(504)
                                                  : BadGatewayAnswer(host, why, true));
        return Handled::Done;
    }
    if (ClientStream(rec).WriteAll("HTTP/1.1 200 Connection established\r\n\r\n") == -1)
        return Handled::Done;
    // A browser that sends no ClientHello is given timeout_head, as one that
    // sends no request.
    std::unique_ptr<TlsStream> browser =
        gTls->server.Accept(rec->clientSocket, host, &why, gConfig.timeoutHeadMs);
    if (!browser) {
        std::fprintf(stderr, "tls: handshake with %s for %s: %s\n", rec->clientAddress.c_str(),
                     host.c_str(), why.c_str());
        return Handled::Done;
    }
    // From now on the browser's stream is the TLS one (the worker still owns
    // and closes the socket), and the kept upstream connection is the link.
    rec->client = std::make_unique<TlsByteStream>(std::move(browser), UniqueFd());
    ResetReader(&rec->clientReader, rec->client.get());
    DropUpstream(rec);
    KeepUpstream(rec, std::move(upstream), -1);  // read within timeout_upstream
    rec->connectedHost = host;
    rec->connectedPort = "443";
    rec->connectedTls = true;
    rec->httpsHost = host;
    *result = 0;
    return Handled::Done;
}

Handled ServeCaPage(RequestContext& ctx) {
    CaPageKind kind = ClassifyCaPage(ctx.request.startLine.word2);
    if (kind == CaPageKind::None)
        return Handled::Declined;
    CaPageInput in;
    if (gReady.intercept && Tls()->intercept) {
        in.pem = gTls->ca.pem;
        in.der = gTls->ca.der;
        in.permitted = gTls->ca.permitted;
        in.interceptOn = true;
    }
    in.serverAddress = ctx.config.serverAddress;
    (void)ClientStream(ctx.rec).WriteAll(CaPageAnswer(kind, in));
    return Handled::Done;
}

Handled ServeOriginSkin(RequestContext& ctx) {
    if (!IsOriginSkinTarget(ctx.target.path))
        return Handled::Declined;
    if (ClientStream(ctx.rec).WriteAll(
            OriginSkinAnswer(ctx.target.path, ctx.config.serverAddress, ctx.clientFolder)) == -1)
        ctx.closeFlag = 1;
    return Handled::Done;
}

}  // namespace

bool TlsInterceptOn() { return gReady.intercept; }

void WireTls(std::string_view home) {
    const Config& config = gConfig;
    const bool intercept = LeadingDecimal(config.tlsIntercept) == 1;
    const bool httpsOut = LeadingDecimal(config.bbsUpstreamHttps) == 1;
    // The CA pages say that interception is off when it is.
    AddLocalHandler(ServeCaPage);
    if (!intercept && !httpsOut)
        return;
    gCaHome = std::string(home);
    gWantIntercept = intercept;
    if (!CheckTlsInChild(intercept, gCaHome, &gReady)) {
        // No child: everything is set up here and now.
        gReady.intercept = true;  // lets Tls() set interception up as well
        TlsState* tls = Tls();
        gReady = {tls->clientReady, tls->intercept};
    }
    if (!gReady.client)
        return;
    SetSecureUpstreamOpener(OpenLink);
    if (gReady.intercept) {
        SetConnectHandler(InterceptConnect);
        AddOriginHandler(ServeOriginSkin);
    }
}
