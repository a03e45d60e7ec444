// CONNECT tunnels; see tunnel.h.
#include "proxy/tunnel.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

#include "base/config.h"
#include "base/text.h"
#include "proxy/relay.h"
#include "proxy/request_check.h"
#include "proxy/socket_io.h"

bool TunnelPortAllowed(std::string_view port, std::string_view allowList) {
    if (!IsAllDigits(port))
        return false;
    long long want = LeadingDecimal(port);
    while (!allowList.empty()) {
        size_t comma = allowList.find(',');
        std::string_view entry = TrimSpacesTabs(allowList.substr(0, comma));
        if (IsAllDigits(entry) && LeadingDecimal(entry) == want)
            return true;
        if (comma == std::string_view::npos)
            break;
        allowList.remove_prefix(comma + 1);
    }
    return false;
}

void SplitConnectTarget(std::string_view target, std::string* host, std::string* port) {
    size_t colon = target.rfind(':');
    std::string_view h = target.substr(0, colon);
    port->assign(colon == std::string_view::npos ? "" : target.substr(colon + 1));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    host->assign(h);
}

// Moves bytes both ways until either side closes or fails, or nothing moves
// for timeout_tunnel.
static void Pump(int client, int server) {
    std::string buf(kRecvChunk, '\0');
    struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        int rc = poll(p, 2, gConfig.timeoutTunnelMs);
        if (rc == -1) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (rc == 0) {
            std::fprintf(stderr, "tunnel: idle for %d ms, closed\n", gConfig.timeoutTunnelMs);
            return;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].revents == 0)
                continue;
            ssize_t n = recv(p[i].fd, buf.data(), buf.size(), 0);
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            if (SendAll(p[1 - i].fd, std::string_view(buf.data(), size_t(n))) == -1)
                return;
        }
    }
}

// A tunnel whose far end cannot be reached: the browser is told so (504 when
// the connect timed out, else 502) instead of seeing a bare close.
static int RefuseTunnel(ConnectionRecord* rec, int err) {
    (void)SendAll(rec->clientSocket, StatusAnswer(err == ETIMEDOUT ? 504 : 502));
    return -1;
}

int HandleConnect(ConnectionRecord* rec, const HttpMessage& request) {
    const std::string& target = request.startLine.word2;
    std::string host, port;
    SplitConnectTarget(target, &host, &port);
    if (!TunnelPortAllowed(port, gConfig.tunnelAllow)) {
        (void)SendAll(rec->clientSocket,
                      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return 1;
    }
    UniqueFd server;
    BufferedReader serverReader;
    if (gConfig.upstreamEnabled) {
        server.Reset(ConnectUpstream(gConfig.upstreamHost, gConfig.upstreamPort, 80));
        if (server.Get() == -1)
            return RefuseTunnel(rec, errno);
        ResetReader(&serverReader, server.Get());
        serverReader.silenceMs = gConfig.timeoutUpstreamMs;
        std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        if (SendAll(server.Get(), ask) == -1)
            return -1;
        HttpMessage answer;
        if (ReadMessageHead(&serverReader, &answer) == -1)
            return RefuseTunnel(rec, serverReader.timedOut ? ETIMEDOUT : 0);
        const std::string& code = answer.startLine.word2;
        if (code.size() != 3 || code[0] != '2') {
            // The upstream proxy's refusal goes to the browser as it stands.
            if (WriteMessage(rec->clientSocket, answer) == 0)
                (void)StreamBody(&serverReader, rec->clientSocket,
                                 ResponseFraming(answer, "CONNECT"));
            return -1;
        }
    } else {
        server.Reset(ConnectUpstream(host, port, 443));
        if (server.Get() == -1)
            return RefuseTunnel(rec, errno);
        ResetReader(&serverReader, server.Get());
    }
    if (SendAll(rec->clientSocket, "HTTP/1.1 200 Connection established\r\n\r\n") == -1)
        return -1;
    // Bytes that came early stay in order: the browser's go out first.
    if (SendAll(server.Get(), TakeBuffered(&rec->clientReader, BufferedBytes(rec->clientReader))) ==
            -1 ||
        SendAll(rec->clientSocket, TakeBuffered(&serverReader, BufferedBytes(serverReader))) == -1)
        return -1;
    Pump(rec->clientSocket, server.Get());
    return -1;
}
