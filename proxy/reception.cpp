// Message reception; see reception.h.
#include "proxy/reception.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "proxy/sjis_text.h"

void ResetReader(BufferedReader* r, int fd) {
    r->fd = fd;
    r->stream = nullptr;
    r->buf.clear();
    r->pos = 0;
    r->socketSilenceMs = -1;
}

void ResetReader(BufferedReader* r, ByteStream* stream) {
    r->fd = stream != nullptr ? stream->Fd() : -1;
    r->stream = stream;
    r->buf.clear();
    r->pos = 0;
    r->timedOut = false;
    r->socketSilenceMs = -1;
}

long long NowMs() { return SteadyMs(); }

// Waits until the reader's socket has bytes (or an end) within its limits.
// Returns true when a receive will not block, false when a limit passed.
static bool WaitWithinLimits(BufferedReader* r) {
    if (r->silenceMs <= 0 && r->deadlineMs == 0)
        return true;
    for (;;) {
        long long wait = r->silenceMs > 0 ? r->silenceMs : -1;
        if (r->deadlineMs != 0) {
            long long left = r->deadlineMs - NowMs();
            if (left <= 0)
                return false;
            if (wait < 0 || left < wait)
                wait = left;
        }
        // A stream (TLS) may hold bytes its socket no longer shows: it waits.
        SocketStream socket(r->fd);
        ByteStream* from = r->stream != nullptr ? r->stream : &socket;
        int rc = from->WaitReadable(int(wait));
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc == 0)
            return false;
        return true;  // readable, an end, or a failure the read reports
    }
}

size_t BufferedBytes(const BufferedReader& r) { return r.buf.size() - r.pos; }

bool ReadsPlainSocket(const BufferedReader& r) {
    return r.stream == nullptr || IsPlainSocket(*r.stream);
}

// How a receive from a plain socket keeps the reader's limits.
enum class ReceiveWay {
    Blocking,  // no limit
    Timed,     // the silence only: the socket's receive timeout says it
    Polled,    // a deadline (or a test's clock): poll within the limits first
};

static ReceiveWay WayOf(BufferedReader* r) {
    if (r->silenceMs <= 0 && r->deadlineMs == 0) {
        // A timeout set for an earlier limit must not cut this receive short.
        if (r->socketSilenceMs > 0) {
            struct timeval none = {0, 0};
            if (setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == -1)
                return ReceiveWay::Polled;
            r->socketSilenceMs = 0;
        }
        return ReceiveWay::Blocking;
    }
    if (r->deadlineMs != 0 || gClockHooks.nowMs != nullptr)
        return ReceiveWay::Polled;
    if (r->socketSilenceMs != r->silenceMs) {
        struct timeval tv = {r->silenceMs / 1000, (r->silenceMs % 1000) * 1000};
        if (setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == -1)
            return ReceiveWay::Polled;
        r->socketSilenceMs = r->silenceMs;
    }
    return ReceiveWay::Timed;
}

static long TimedOut(BufferedReader* r) {
    r->timedOut = true;
    errno = ETIMEDOUT;
    return -1;
}

static long ReceiveOnce(int fd, char* buf, size_t cap, int flags) {
    for (;;) {
        ssize_t n = recv(fd, buf, cap, flags);
        if (n == -1 && errno == EINTR)
            continue;
        return long(n);
    }
}

static bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool ReadyDirectReceive(BufferedReader* r) {
    if (WayOf(r) != ReceiveWay::Polled)
        return true;
    if (!WaitWithinLimits(r)) {
        (void)TimedOut(r);
        return false;
    }
    return true;
}

bool DirectReceiveTimedOut(BufferedReader* r, int err) {
    // Only a receive timeout makes a blocking socket's receive would-block.
    if (!WouldBlock(err) || r->socketSilenceMs <= 0)
        return false;
    (void)TimedOut(r);
    return true;
}

long ReceiveDirect(BufferedReader* r, char* buf, size_t cap) {
    if (!ReadsPlainSocket(*r)) {
        // A stream (TLS) may hold bytes its socket no longer shows: it waits.
        if (!WaitWithinLimits(r))
            return TimedOut(r);
        return r->stream->ReadSome(buf, cap);
    }
    switch (WayOf(r)) {
    case ReceiveWay::Blocking:
        return ReceiveOnce(r->fd, buf, cap, 0);
    case ReceiveWay::Timed: {
        long n = ReceiveOnce(r->fd, buf, cap, 0);
        if (n == -1 && WouldBlock(errno))
            return TimedOut(r);
        return n;
    }
    case ReceiveWay::Polled:
        break;
    }
    // Bytes that are there already (the browser's head after the wait for
    // it) need no poll; the limits still decide once the socket is empty.
    if (r->deadlineMs != 0 && r->deadlineMs - NowMs() <= 0)
        return TimedOut(r);
    long n = ReceiveOnce(r->fd, buf, cap, MSG_DONTWAIT);
    if (n != -1 || !WouldBlock(errno))
        return n;
    if (!WaitWithinLimits(r))
        return TimedOut(r);
    return ReceiveOnce(r->fd, buf, cap, 0);
}

// Compacts only when the consumed part has passed half of the buffer, so a
// long line is not moved after every receive.
static void CompactReader(BufferedReader* r) {
    if (r->pos == r->buf.size()) {
        r->buf.clear();
        r->pos = 0;
    } else if (r->pos > r->buf.size() / 2) {
        r->buf.erase(0, r->pos);
        r->pos = 0;
    }
}

int FillReaderNow(BufferedReader* r) {
    CompactReader(r);
    char chunk[kNowReceiveBytes];
    long n = ReceiveOnce(r->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0)
        r->buf.append(chunk, size_t(n));
    return int(n);
}

int FillReader(BufferedReader* r) {
    CompactReader(r);
    // Received on the stack and kept at the size that came: a buffer of
    // kRecvChunk per connection, zeroed before every receive, would cost a
    // held connection 64 KiB and a small request a 64 KiB memset.
    char chunk[kRecvChunk];
    const size_t want = r->receiveBytes < kRecvChunk ? r->receiveBytes : kRecvChunk;
    long n = ReceiveDirect(r, chunk, want);
    if (n < 0)
        return -1;
    r->buf.append(chunk, size_t(n));
    return int(n);
}

int FillReaderWithin(BufferedReader* r, int ms) {
    const int silence = r->silenceMs;
    const long long deadline = r->deadlineMs;
    r->silenceMs = ms;
    r->deadlineMs = 0;
    r->timedOut = false;
    int n = FillReader(r);
    r->silenceMs = silence;
    r->deadlineMs = deadline;
    return n;
}

void ClearReceiveTimeout(BufferedReader* r) {
    if (r->socketSilenceMs <= 0)
        return;
    struct timeval none = {0, 0};
    if (setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0)
        r->socketSilenceMs = 0;
}

void ReleaseIdleBuffer(BufferedReader* r) {
    if (r->pos != r->buf.size())
        return;
    std::string().swap(r->buf);
    r->pos = 0;
}

std::string_view TakeBuffered(BufferedReader* r, size_t max) {
    size_t n = BufferedBytes(*r);
    if (n > max)
        n = max;
    std::string_view v(r->buf.data() + r->pos, n);
    r->pos += n;
    return v;
}

static void PrintRecvError(int err) { std::fprintf(stderr, "recv: %s\n", std::strerror(err)); }

int RecvRawLine(BufferedReader* r, std::string* raw) {
    raw->clear();
    size_t scanned = 0;  // bytes after pos already known to hold no LF
    for (;;) {
        size_t avail = BufferedBytes(*r);
        const char* start = r->buf.data() + r->pos;
        const void* lf =
            avail > scanned ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
        if (lf != nullptr) {
            size_t len = size_t(static_cast<const char*>(lf) - start) + 1;
            size_t content = len - 1;  // the line end is not counted
            if (content > 0 && start[content - 1] == '\r')
                content--;
            if (content > kMaxLineBytes)
                return -1;
            raw->assign(start, len);
            r->pos += len;
            return 1;
        }
        if (avail > kMaxLineBytes + 1)
            return -1;
        scanned = avail;
        int n = FillReader(r);
        if (n <= 0) {
            if (n == -1)
                PrintRecvError(errno);
            raw->assign(r->buf.data() + r->pos, BufferedBytes(*r));
            r->pos = r->buf.size();
            return 0;
        }
    }
}

long RecvOneLine(BufferedReader* r, std::string* line, bool* closed) {
    int rc = RecvRawLine(r, line);
    if (closed != nullptr)
        *closed = rc == 0;
    if (rc == -1)
        return -1;
    if (rc == 1) {
        line->pop_back();
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
    }
    return long(line->size());
}

long long RecvExact(BufferedReader* r, std::string* out, long long n) {
    long long need = n;
    while (need > 0) {
        if (BufferedBytes(*r) == 0) {
            int got = FillReader(r);
            if (got <= 0) {
                if (got == -1)
                    PrintRecvError(errno);
                return -1;
            }
        }
        std::string_view piece = TakeBuffered(r, size_t(need));
        out->append(piece);
        need -= (long long)piece.size();
    }
    return n;
}

BodyFraming RequestFraming(const HttpMessage& request) {
    BodyFraming f;
    if (const std::string* te = HeaderValue(request.headers, "transfer-encoding")) {
        if (LastCodingIsChunked(*te))
            f.kind = BodyKind::Chunked;
        return f;
    }
    long long len = GetContentLength(request.headers);
    if (len >= 0) {
        f.kind = BodyKind::Length;
        f.length = len;
    }
    return f;
}

BodyFraming ResponseFraming(const HttpMessage& response, std::string_view requestMethod) {
    BodyFraming f;
    const std::string& code = response.startLine.word2;
    // These never carry a body; reading one would wait for bytes that never come.
    if (requestMethod == "HEAD" || (code.size() == 3 && code[0] == '1') || code == "204" ||
        code == "304")
        return f;
    if (const std::string* te = HeaderValue(response.headers, "transfer-encoding")) {
        if (LastCodingIsChunked(*te))
            f.kind = BodyKind::Chunked;
        return f;
    }
    long long len = GetContentLength(response.headers);
    if (FindHeader(response.headers, "content-length") != -1) {
        f.kind = BodyKind::Length;
        f.length = len < 0 ? 0 : len;
        return f;
    }
    if (code == "200")
        f.kind = BodyKind::UntilClose;
    return f;
}

// Adds one line of a head (its line end not in `line`) to *scan. Returns -1
// when the head passes kMaxHeadBytes.
static int ScanLine(std::string_view line, HeadScan* scan) {
    if (scan == nullptr)
        return 0;
    scan->headBytes += line.size() + 2;
    if (HasControlBytes(line))
        scan->controlBytes = true;
    if (scan->headBytes > kMaxHeadBytes) {
        std::fprintf(stderr, "reception: request head over %zu bytes\n", kMaxHeadBytes);
        return -1;
    }
    return 0;
}

bool HoldsHeadEnd(std::string_view bytes) {
    return bytes.starts_with("\n") || bytes.starts_with("\r\n") ||
           bytes.find("\n\n") != bytes.npos || bytes.find("\n\r\n") != bytes.npos;
}

bool HeadNeedsMoreBytes(const BufferedReader& r) {
    std::string_view rest(r.buf.data() + r.pos, BufferedBytes(r));
    if (rest.empty())
        return false;
    // An empty line in what came ends the scan below (as the head's end, an
    // empty start line, or after a line that fails): a whole head, the usual
    // case, needs no parse of its lines here.
    if (HoldsHeadEnd(rest))
        return false;
    // The rules of ReadMessageHead, RecvRawLine and ScanLine, line by line.
    size_t headBytes = 0;
    bool first = true;
    HeaderList seen;
    for (;;) {
        size_t lf = rest.find('\n');
        if (lf == std::string_view::npos)
            return rest.size() <= kMaxLineBytes + 1;  // a line still coming
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxLineBytes)
            return false;
        headBytes += line.size() + 2;
        if (headBytes > kMaxHeadBytes || line.empty())
            return false;  // too long, an empty start line, or the head's end
        if (first) {
            StartLine start;
            if (GetRSLine(line, &start) == 0)
                return false;
            first = false;
        } else if (seen.entries.size() >= kMaxHeaderCount || AddHeaderLine(line, &seen) == 0) {
            return false;
        }
        rest.remove_prefix(lf + 1);
    }
}

int ReadMessageHead(BufferedReader* r, HttpMessage* msg, HeadScan* scan) {
    InitMessage(msg);
    std::string line;
    bool closed = false;
    long len = RecvOneLine(r, &line, &closed);
    if (len > 0 && !closed && ScanLine(line, scan) == -1)
        return -1;
    if (len == -1) {
        std::fprintf(stderr, "reception: start line over %zu bytes\n", kMaxLineBytes);
        return -1;
    }
    if (len == 0 || closed) {
        // A kept-alive connection the browser closes ends here: no event.
        if (gVerboseLog.load(std::memory_order_relaxed))
            std::fprintf(stderr, "RecvOneLine:%ld\n", len);
        return -1;
    }
    if (GetRSLine(line, &msg->startLine) == 0) {
        std::fprintf(stderr, "GetRSLine:error\n");
        return -1;
    }
    for (;;) {
        len = RecvOneLine(r, &line, &closed);
        if (len == -1) {
            std::fprintf(stderr, "reception: header line over %zu bytes\n", kMaxLineBytes);
            return -1;
        }
        if (closed) {
            // A head cut off by a close is no message; relaying it as one would
            // present a broken answer as a whole one.
            if (gVerboseLog.load(std::memory_order_relaxed))
                std::fprintf(stderr, "RecvOneLine:%ld\n", len);
            return -1;
        }
        if (len == 0)
            return 0;
        if (ScanLine(line, scan) == -1)
            return -1;
        if (msg->headers.entries.size() >= kMaxHeaderCount) {
            std::fprintf(stderr, "reception: more than %zu header lines\n", kMaxHeaderCount);
            return -1;
        }
        if (AddHeaderLine(line, &msg->headers) == 0) {
            // A line without ":" ends the head; in a request whose head is
            // checked, it is a malformed line rather than an end.
            if (scan != nullptr)
                scan->malformedLine = true;
            return 0;
        }
    }
}

int ReadMessage(BufferedReader* r, HttpMessage* msg, std::string_view requestMethod) {
    if (ReadMessageHead(r, msg) == -1)
        return -1;
    BodyFraming f =
        requestMethod.empty() ? RequestFraming(*msg) : ResponseFraming(*msg, requestMethod);
    switch (f.kind) {
    case BodyKind::None:
        return 0;
    case BodyKind::Length:
        if (f.length > (long long)kMaxHeldBodyBytes) {
            std::fprintf(stderr, "reception: body of %lld bytes over %zu\n", f.length,
                         kMaxHeldBodyBytes);
            return -1;
        }
        if (RecvExact(r, &msg->body.data, f.length) == -1) {
            msg->body = Body{};
            return -1;
        }
        return 0;
    case BodyKind::Chunked: {
        ChunkOverflow over;
        int rc = RecvChunked(r, &msg->body, kMaxHeldBodyBytes, &over);
        if (rc == 1) {
            std::fprintf(stderr, "reception: chunked body over %zu bytes\n", kMaxHeldBodyBytes);
            return -1;
        }
        return 0;  // a broken chunked body keeps what arrived
    }
    case BodyKind::UntilClose:
        if (ReadUntilClose(r, msg->startLine, &msg->body, kMaxHeldBodyBytes) == 1) {
            std::fprintf(stderr, "reception: body over %zu bytes\n", kMaxHeldBodyBytes);
            return -1;
        }
        return 0;
    }
    return 0;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int ScanChunkSize(std::string_view line, long long* size) {
    constexpr long long kMaxChunk = 1LL << 56;
    long long v = 0;
    size_t i = 0;
    for (; i < line.size(); i++) {
        int d = HexDigit(line[i]);
        if (d == -1)
            break;
        if (v > (kMaxChunk - d) / 16)
            return -1;
        v = v * 16 + d;
    }
    if (i == 0)
        return -1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i < line.size() && line[i] != ';')
        return -1;
    *size = v;
    return 0;
}

static std::string_view CutLineEnd(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\n')
        raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    return raw;
}

int RecvChunked(BufferedReader* r, Body* body, size_t cap, ChunkOverflow* over) {
    body->data.clear();
    if (gVerboseLog.load(std::memory_order_relaxed))
        std::fprintf(stderr, "%.*sRecvChunked%.*s\n", int(kChunkStars.size()), kChunkStars.data(),
                     int(kChunkStars.size()), kChunkStars.data());
    std::string raw;
    for (;;) {
        int rc = RecvRawLine(r, &raw);
        if (rc != 1) {
            if (rc == -1)
                std::fprintf(stderr, "reception: chunk-size line over %zu bytes\n", kMaxLineBytes);
            else
                std::fprintf(stderr, "A:RecvOneLine:%zu\n", CutLineEnd(raw).size());
            return -1;
        }
        long long size = 0;
        if (ScanChunkSize(CutLineEnd(raw), &size) == -1) {
            std::fprintf(stderr, "reception: malformed chunk-size line\n");
            return -1;
        }
        if (size == 0) {
            // Trailer lines up to the empty line end the body; they are dropped.
            for (size_t n = 0;; n++) {
                if (n > kMaxHeaderCount || RecvRawLine(r, &raw) != 1) {
                    std::fprintf(stderr, "reception: chunked body ends without its last line\n");
                    return -1;
                }
                if (CutLineEnd(raw).empty())
                    return 0;
            }
        }
        if ((unsigned long long)size > cap - body->data.size()) {
            over->sizeLine = raw;
            over->remaining = size;
            return 1;
        }
        if (RecvExact(r, &body->data, size) == -1)
            return -1;
        if (RecvRawLine(r, &raw) != 1 || !CutLineEnd(raw).empty()) {
            std::fprintf(stderr, "reception: chunk data not followed by its line end\n");
            return -1;
        }
    }
}

int ReadUntilClose(BufferedReader* r, const StartLine& statusLine, Body* body, size_t cap) {
    if (!body->data.empty() || statusLine.word2 != "200")
        return 0;
    for (;;) {
        if (BufferedBytes(*r) == 0) {
            int n = FillReader(r);
            if (n <= 0)
                return n == 0 ? 0 : -1;
        }
        std::string_view piece = TakeBuffered(r, cap - body->data.size());
        body->data.append(piece);
        if (body->data.size() >= cap && BufferedBytes(*r) > 0)
            return 1;
        if (body->data.size() >= cap) {
            // Exactly at the cap: only a close tells whether more follows.
            int n = FillReader(r);
            if (n <= 0)
                return n == 0 ? 0 : -1;
            return 1;
        }
    }
}
