// Fuzz harness for the relay's parsers: the first input line is a request
// target and Host header value, taken apart into host, port and path forms;
// the rest is a response body, rewritten in place and streamed through a
// socket pair in its chunked, counted or close-ended framing.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "archive/redirector_links.h"
#include "proxy/relay.h"
#include "proxy/tunnel.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// Sends the body to the relay's reader and closes, as an upstream server does.
void Feed(int fd, std::string_view bytes, size_t piece) {
    for (size_t pos = 0; pos < bytes.size(); pos += piece)
        if (send(fd, bytes.data() + pos, std::min(piece, bytes.size() - pos), MSG_NOSIGNAL) == -1)
            break;
    close(fd);
}

// Reads the relayed bytes until the relay's end closes, as a browser does.
void Drain(int fd, std::string* got) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got->append(buf, size_t(n));
    }
    close(fd);
}

void StreamThrough(std::string_view body, const BodyFraming& framing, size_t piece,
                   const ChunkOverflow* over) {
    int up[2], down[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, up) == -1)
        return;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, down) == -1) {
        close(up[0]);
        close(up[1]);
        return;
    }
    std::thread feeder(Feed, up[1], body, piece);
    std::string relayed;
    std::thread drainer(Drain, down[1], &relayed);
    BufferedReader r;
    ResetReader(&r, up[0]);
    int rc = StreamBody(&r, down[0], framing, over);
    close(up[0]);
    close(down[0]);
    feeder.join();
    drainer.join();
    // The body goes out with its bytes unchanged: what arrived is the start
    // of what was sent, all of it for a body that ran to the close, exactly
    // its length for a counted one that ended well.
    std::string_view sent = relayed;
    if (over != nullptr) {
        if (sent.substr(0, over->sizeLine.size()) != over->sizeLine)
            __builtin_trap();
        sent.remove_prefix(std::min(sent.size(), over->sizeLine.size()));
    }
    if (body.substr(0, sent.size()) != sent)
        __builtin_trap();
    if (rc == 0 && framing.kind == BodyKind::Length && sent.size() != size_t(framing.length))
        __builtin_trap();
    if (rc == 1 && framing.kind == BodyKind::UntilClose && sent.size() != body.size())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    size_t lf = in.find('\n');
    std::string_view first = lf == std::string_view::npos ? in : in.substr(0, lf);
    std::string_view body = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    // The first line is "target host": the target up to its first blank.
    size_t blank = first.find(' ');
    std::string_view target = blank == std::string_view::npos ? first : first.substr(0, blank);
    std::string_view hostHeader =
        blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);

    HttpMessage request;
    request.startLine = StartLine{"GET", std::string(target), "HTTP/1.1"};
    if (sel & 1)
        AddHeader(&request.headers, "Host", hostHeader);
    std::string host, port;
    GetTargetHostPort(request, &host, &port);
    HostFromUrl(target, &host);
    (void)PortFromUrl(target, &port);
    std::string path(target);
    RewriteTarget(&path);
    (void)AbsoluteTarget(path, target, hostHeader);
    (void)AbsoluteTarget(target, "", hostHeader);
    (void)TunnelPortAllowed(hostHeader, "443, 8443,x,");
    (void)TunnelPortAllowed(target, hostHeader);

    HttpMessage response;
    response.startLine = StartLine{"HTTP/1.1", "200", "OK"};
    if (sel & 2)
        AddHeader(&response.headers, "Transfer-Encoding", "chunked");
    AddHeader(&response.headers, "Content-Length", std::to_string(body.size() / 2));
    response.body.data.assign(body);
    RewriteRedirectorLinks(&response, 1);
    Body cut;
    cut.data.assign(body);
    ReplaceInBody(&cut, "</a>", "", (sel & 4) ? -1 : (long long)body.size() - 4);
    SetBodyLength(&response.headers, response.body.data.size());

    BodyFraming framing;
    switch ((sel >> 3) & 3) {
    case 0:
        framing.kind = BodyKind::Chunked;
        break;
    case 1:
        framing.kind = BodyKind::Length;
        framing.length = (long long)body.size() / 2;
        break;
    case 2:
        framing.kind = BodyKind::UntilClose;
        break;
    default:
        framing.kind = BodyKind::None;
        break;
    }
    // A chunked body may begin inside a chunk that passed the held cap.
    ChunkOverflow over;
    over.sizeLine = "5\r\n";
    over.remaining = 5;
    const bool inChunk = (sel & 0x20) && framing.kind == BodyKind::Chunked;
    StreamThrough(body, framing, 1 + (sel >> 5) * 16, inChunk ? &over : nullptr);
    return 0;
}
