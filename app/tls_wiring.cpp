// The BBS over https in the pipeline; see tls_wiring.h.
#include "app/tls_wiring.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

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

// Process-wide, made before the accept loop starts and never freed (the
// workers may still use them while the process ends).
struct TlsState {
    CaAuthority ca;
    std::unique_ptr<LeafCache> leaves;
    TlsServerSide server;
    TlsClientSide client;
    bool intercept = false;  // the CA is ready: BBS CONNECTs are served here
    bool clientReady = false;
};
TlsState* gTls = nullptr;

// The verified link to host:port (through the upstream proxy when one is
// set), as the pipeline's upstream stream; it owns its socket.
std::unique_ptr<ByteStream> OpenLink(std::string_view host, std::string_view port,
                                     std::string* why) {
    const Config& config = gConfig;
    BbsTlsLink link;
    if (OpenBbsTlsLink(&gTls->client, host, port,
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
    if (!gTls || !gTls->intercept || port != "443" || !IsBbsHost(host))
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
    if (gTls && gTls->intercept) {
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

bool TlsInterceptOn() { return gTls && gTls->intercept; }

void WireTls(std::string_view home) {
    const Config& config = gConfig;
    const bool intercept = LeadingDecimal(config.tlsIntercept) == 1;
    const bool httpsOut = LeadingDecimal(config.bbsUpstreamHttps) == 1;
    // The CA pages say that interception is off when it is.
    AddLocalHandler(ServeCaPage);
    if (!intercept && !httpsOut)
        return;
    gTls = new TlsState;  // lives as long as the process
    if (gTls->client.Init() == -1) {
        std::fprintf(stderr, "tls: no trust store: the BBS over https stays off\n");
        return;
    }
    gTls->clientReady = true;
    SetSecureUpstreamOpener(OpenLink);
    if (intercept &&
        LoadOrMakeCa(std::string(home), {config.bbsSuffix1, config.bbsSuffix2}, &gTls->ca) == 0) {
        gTls->leaves = std::make_unique<LeafCache>(&gTls->ca);
        gTls->intercept = gTls->server.Init(gTls->leaves.get()) == 0;
    } else if (intercept) {
        std::fprintf(stderr, "tls: interception stays off\n");
    }
    if (gTls->intercept) {
        SetConnectHandler(InterceptConnect);
        AddOriginHandler(ServeOriginSkin);
    }
}
