// The verified TLS connection to a BBS server; see bbs_link.h.
#include "tls/bbs_link.h"

#include <cerrno>
#include <cstring>

#include "base/config.h"
#include "proxy/reception.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"

// Asks the upstream proxy for a tunnel to host:port. Returns 0 when it said
// 2xx, -1 with *why otherwise.
static int AskForTunnel(int fd, const std::string& authority, std::string* why) {
    std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (SendAll(fd, ask) == -1) {
        *why = std::string("upstream proxy: ") + strerror(errno);
        return -1;
    }
    BufferedReader reader;
    ResetReader(&reader, fd);
    reader.silenceMs = gConfig.timeoutUpstreamMs;
    HttpMessage answer;
    if (ReadMessageHead(&reader, &answer) == -1) {
        *why = reader.timedOut ? "upstream proxy: no answer to CONNECT within timeout_upstream"
                               : "upstream proxy: no answer to CONNECT";
        errno = reader.timedOut ? ETIMEDOUT : EPROTO;
        return -1;
    }
    const std::string& code = answer.startLine.word2;
    if (code.size() != 3 || code[0] != '2') {
        *why = "upstream proxy answered " + code + " " + answer.startLine.rest;
        return -1;
    }
    // The server speaks only after our ClientHello, so nothing may follow.
    if (BufferedBytes(reader) != 0) {
        *why = "upstream proxy: bytes after its CONNECT answer";
        return -1;
    }
    return 0;
}

int OpenBbsTlsLink(TlsClientSide* client, std::string_view host, std::string_view port,
                   std::string_view upstreamHost, std::string_view upstreamPort, BbsTlsLink* out,
                   std::string* why) {
    CloseBbsTlsLink(out);
    std::string portText = port.empty() ? std::string("443") : std::string(port);
    std::string authority = std::string(host) + ":" + portText;
    UniqueFd fd;
    if (!upstreamHost.empty()) {
        fd.Reset(ConnectUpstream(upstreamHost, upstreamPort, 80));
        if (fd.Get() == -1) {
            *why = errno == ETIMEDOUT ? "connect to the upstream proxy timed out"
                                      : "cannot connect to the upstream proxy";
            return -1;
        }
        if (AskForTunnel(fd.Get(), authority, why) == -1)
            return -1;
    } else {
        fd.Reset(ConnectUpstream(host, portText, 443));
        if (fd.Get() == -1) {
            *why = errno == ETIMEDOUT ? "connect timed out" : "cannot connect";
            return -1;
        }
    }
    // A server silent in its handshake is given timeout_upstream at most.
    std::unique_ptr<TlsStream> stream =
        client->Connect(fd.Get(), host, why, gConfig.timeoutUpstreamMs);
    if (!stream) {
        int err = errno;
        fd.Reset(-1);
        errno = err;
        return -1;
    }
    out->stream = std::move(stream);
    out->fd = std::move(fd);
    out->host.assign(host);
    out->port = portText;
    return 0;
}

void CloseBbsTlsLink(BbsTlsLink* link) {
    if (link->stream)
        link->stream->Close();
    link->stream.reset();
    if (link->fd.Get() != -1)
        CloseSocket(link->fd.Release());
    link->host.clear();
    link->port.clear();
}
