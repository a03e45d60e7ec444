// Fuzz harness for message reception: the input goes through a socket pair in
// packets, so lines and bodies arrive split across receives as on the wire,
// and is read as a series of messages until the reader gives up. Runs of one
// byte (see ExpandRuns) reach the line limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "engine/reception.h"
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
        if (RecvChunked(&r, &body, cap, &over) == 1 &&
            (body.data.size() > cap || size_t(over.remaining) <= cap - body.data.size()))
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
