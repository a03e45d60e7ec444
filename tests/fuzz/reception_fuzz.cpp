// Fuzz harness for message reception: the input goes through a socket pair in
// packets, so lines and bodies arrive split across receives as on the wire,
// and is read as a series of messages until the reader gives up. Runs of one
// byte (see ExpandRuns) reach the line limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "proxy/reception.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// Packets per input at most: a packet socket buffers each one with overhead, and
// the writer must not need the reader to drain before the close arrives.
constexpr size_t kMaxPackets = 64;
// Enough to pass the line limit and a cap of a few hundred KiB.
constexpr size_t kMaxWireBytes = 1024 * 1024;

void WritePackets(int fd, std::string_view bytes, size_t piece) {
    if (piece * kMaxPackets < bytes.size())
        piece = bytes.size() / kMaxPackets + 1;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
        std::string_view p = bytes.substr(pos, piece);
        // An early failure of the reader closes its end; the writer then stops.
        if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) == -1)
            break;
    }
    close(fd);
}

// The chunked rules applied to the whole input at once, with no buffer and
// no receives: the reader, which meets the same bytes in pieces, must agree.
// Returns as RecvChunked does; *out is the decoded body for 0 and 1.
int DecodeChunkedAtOnce(std::string_view wire, size_t cap, std::string* out) {
    size_t pos = 0;
    auto nextLine = [&](std::string_view* content) {
        size_t lf = wire.find('\n', pos);
        if (lf == std::string_view::npos)
            return false;
        *content = wire.substr(pos, lf - pos);
        if (!content->empty() && content->back() == '\r')
            content->remove_suffix(1);
        pos = lf + 1;
        return content->size() <= kMaxLineBytes;
    };
    out->clear();
    for (;;) {
        std::string_view line;
        long long size = 0;
        if (!nextLine(&line) || ScanChunkSize(line, &size) == -1)
            return -1;
        if (size == 0) {
            for (size_t n = 0; n <= kMaxHeaderCount; n++) {
                if (!nextLine(&line))
                    return -1;
                if (line.empty())
                    return 0;
            }
            return -1;
        }
        if ((unsigned long long)size > cap - out->size())
            return 1;
        if (wire.size() - pos < (unsigned long long)size)
            return -1;
        out->append(wire.substr(pos, size_t(size)));
        pos += size_t(size);
        if (!nextLine(&line) || !line.empty())
            return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char mode = TakeByte(&in);
    const size_t piece = 1 + TakeByte(&in);
    const std::string wire = ExpandRuns(in, kMaxWireBytes);

    int fds[2];
    // Packets keep their boundaries, so a receive returns exactly one piece.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == -1)
        return 0;
    std::thread writer(WritePackets, fds[1], std::string_view(wire), piece);

    BufferedReader r;
    ResetReader(&r, fds[0]);
    static const char* const kMethods[] = {"", "GET", "HEAD", "POST"};
    switch (mode % 4) {
    case 0:
    case 1: {
        // A keep-alive connection: messages one after another until one fails.
        for (int i = 0; i < 8; i++) {
            HttpMessage msg;
            const char* method = kMethods[(mode / 4 + i) % 4];
            if (ReadMessage(&r, &msg, method) == -1)
                break;
            // A held body is never over its cap, and a counted one is exact.
            if (msg.body.data.size() > kMaxHeldBodyBytes)
                __builtin_trap();
            BodyFraming f = *method ? ResponseFraming(msg, method) : RequestFraming(msg);
            if (f.kind == BodyKind::Length && msg.body.data.size() != size_t(f.length))
                __builtin_trap();
            (void)RequestFraming(msg);
            (void)ResponseFraming(msg, "GET");
            (void)SerializeHead(msg);
        }
        break;
    }
    case 2: {
        // A chunked body with a small cap, to reach the overflow return.
        Body body;
        ChunkOverflow over;
        size_t cap = (mode & 0x80) ? kMaxHeldBodyBytes : size_t(mode);
        int rc = RecvChunked(&r, &body, cap, &over);
        if (rc == 1 && (body.data.size() > cap || size_t(over.remaining) <= cap - body.data.size()))
            __builtin_trap();
        std::string want;
        int wantRc = DecodeChunkedAtOnce(wire, cap, &want);
        if (rc != wantRc || (rc != -1 && body.data != want))
            __builtin_trap();
        break;
    }
    case 3: {
        HttpMessage msg;
        if (ReadMessageHead(&r, &msg) == 0) {
            Body body;
            (void)ReadUntilClose(&r, msg.startLine, &body, size_t(mode) * 4);
            if (body.data.size() > size_t(mode) * 4)
                __builtin_trap();
        }
        std::string line;
        bool closed = false;
        for (int i = 0; i < 64 && !closed; i++) {
            long long chunk = 0;
            if (RecvOneLine(&r, &line, &closed) == -1)
                break;
            (void)ScanChunkSize(line, &chunk);
        }
        break;
    }
    }
    close(fds[0]);
    writer.join();
    return 0;
}
