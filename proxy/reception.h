// Message reception: lines, heads and bodies read from a socket through a
// per-connection buffer, with every input that is held in memory bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "proxy/byte_stream.h"
#include "proxy/request_check.h"

// A start line or header line, a chunk-size line or trailer line.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Header lines of one message.
inline constexpr size_t kMaxHeaderCount = 512;
// A body that is held whole in memory (BBS pages, BBS request bodies, local requests).
inline constexpr size_t kMaxHeldBodyBytes = 48 * 1024 * 1024;
// Bytes asked for by one receive call.
inline constexpr size_t kRecvChunk = 64 * 1024;
// Bytes asked for by one receive of a response head whose body is streamed.
inline constexpr size_t kStreamedHeadReceive = 8 * 1024;

// Bytes received from one socket that no message has consumed yet. A message
// consumes exactly its own bytes, so what follows stays for the next reader.
struct BufferedReader {
    int fd = -1;                   // the socket read when stream is nullptr
    ByteStream* stream = nullptr;  // the stream read, when set (not owned)
    std::string buf;               // [pos, size) not consumed
    size_t pos = 0;
    // Time limits of the receives (kept by ResetReader): the longest silence of
    // one receive, and the steady-clock time (NowMs) by which the bytes being
    // read must be in; 0 for none. A receive that waits past either fails with
    // ETIMEDOUT and sets timedOut.
    int silenceMs = 0;
    long long deadlineMs = 0;
    bool timedOut = false;
    // The receive timeout (SO_RCVTIMEO) this reader set on its plain socket,
    // so that a blocking receive keeps the silence without a poll before it;
    // -1 when none was set since ResetReader.
    int socketSilenceMs = -1;
    // Bytes asked for by one FillReader (at most kRecvChunk): a head whose
    // body is to be spliced is read in small receives, so that little of the
    // body passes through the buffer.
    size_t receiveBytes = kRecvChunk;
};

// Milliseconds of the steady clock, for BufferedReader::deadlineMs.
[[nodiscard]] long long NowMs();

// Points the reader at the socket `fd` and forgets any buffered bytes.
void ResetReader(BufferedReader* r, int fd);
// Points the reader at `stream` (nullptr: none) and forgets any buffered bytes.
void ResetReader(BufferedReader* r, ByteStream* stream);
// Bytes waiting in the buffer.
[[nodiscard]] size_t BufferedBytes(const BufferedReader& r);
// One receive of up to kRecvChunk bytes into the buffer. Returns the count
// (> 0), 0 when the peer closed, -1 when the receive failed or timed out
// (errno kept; ETIMEDOUT and r->timedOut for a time limit).
[[nodiscard]] int FillReader(BufferedReader* r);
// FillReader with a time limit of its own: waits at most `ms` (> 0) for the
// first byte, whatever limits the reader keeps for its messages (kept as they
// were). On a plain socket the limit is the socket's receive timeout, so the
// wait costs one system call; it stays set for the next such wait (a message's
// own limits replace it when they need the socket's timeout).
[[nodiscard]] int FillReaderWithin(BufferedReader* r, int ms);
// Bytes asked for by one receive that does not wait (FillReaderNow): small,
// so that an event thread's stack stays small.
inline constexpr size_t kNowReceiveBytes = 16 * 1024;
// One receive of up to kNowReceiveBytes from the reader's plain socket that
// does not wait: the count (> 0), 0 when the peer closed, -1 when nothing was
// there (errno EAGAIN) or the receive failed (errno kept).
[[nodiscard]] int FillReaderNow(BufferedReader* r);
// Takes away a receive timeout the reader set on its plain socket, before
// someone else (a tunnel, a TLS stream) reads the socket with blocking
// receives of its own.
void ClearReceiveTimeout(BufferedReader* r);
// True when the reader reads a plain socket (r.fd; no TLS or memory stream),
// whose bytes may then also move without passing through the buffer.
[[nodiscard]] bool ReadsPlainSocket(const BufferedReader& r);
// Readies one receive from the reader's plain socket that bypasses the buffer
// (a splice): afterwards a blocking receive keeps the reader's limits. Returns
// true when it may go, false when a limit passed first (r->timedOut, errno
// ETIMEDOUT).
[[nodiscard]] bool ReadyDirectReceive(BufferedReader* r);
// After such a receive failed with `err`: true, with r->timedOut and errno
// ETIMEDOUT, when the failure was the reader's silence limit.
bool DirectReceiveTimedOut(BufferedReader* r, int err);
// One receive of up to `cap` bytes into `buf` instead of the buffer, which
// must hold nothing, within the reader's limits. Returns as FillReader.
[[nodiscard]] long ReceiveDirect(BufferedReader* r, char* buf, size_t cap);
// Frees the buffer of a reader that holds no unread bytes (a connection
// between two messages); the next receive makes a new one.
void ReleaseIdleBuffer(BufferedReader* r);
// Hands out up to `max` buffered bytes and consumes them; the view is valid
// until the next FillReader. Empty when nothing is buffered.
[[nodiscard]] std::string_view TakeBuffered(BufferedReader* r, size_t max);

// One line with its line end kept in *raw. Returns 1 for a whole line, 0 when
// the peer closed or the receive failed first (*raw holds what came), -1 when
// the line passes kMaxLineBytes (the connection cannot go on).
[[nodiscard]] int RecvRawLine(BufferedReader* r, std::string* raw);
// One line without its line end (LF, or CR LF). Returns its length, or -1 when
// it passes kMaxLineBytes. *closed (when given) becomes true when the peer
// closed or failed before the line end; *line then holds what came.
[[nodiscard]] long RecvOneLine(BufferedReader* r, std::string* line, bool* closed = nullptr);
// Appends exactly n bytes to *out. Returns n, or -1 when the peer closes or
// fails first ("recv" and the error text on stderr for a failure).
[[nodiscard]] long long RecvExact(BufferedReader* r, std::string* out, long long n);

// How a message's body is framed on the wire.
enum class BodyKind { None, Length, Chunked, UntilClose };
struct BodyFraming {
    BodyKind kind = BodyKind::None;
    long long length = 0;  // BodyKind::Length only
};
// A request: chunked, or by "Content-Length" (negative counts as 0), or none.
[[nodiscard]] BodyFraming RequestFraming(const HttpMessage& request);
// A response to a request of `requestMethod`: none for HEAD and for 1xx, 204
// and 304; chunked; by "Content-Length"; until close for a 200 without a
// length; otherwise none. Another transfer coding than chunked reads no body.
[[nodiscard]] BodyFraming ResponseFraming(const HttpMessage& response,
                                          std::string_view requestMethod);

// True when `bytes` hold the empty line that ends a head (or an empty first
// line): what a head read stops at is all there.
[[nodiscard]] bool HoldsHeadEnd(std::string_view bytes);
// True when the reader's buffered bytes begin a request head that
// ReadMessageHead (with a scan) could finish only with more bytes: some bytes,
// no empty line yet, and every whole line one that it would read on after
// (the start line one, the others header lines), within every limit. False
// when nothing is buffered, or when ReadMessageHead decides with the bytes there.
[[nodiscard]] bool HeadNeedsMoreBytes(const BufferedReader& r);

// Start line and header lines. Returns 0, or -1 when the first line is empty,
// is not a start line, the head ends before its empty line, or a limit is
// passed (the reason on stderr). The body is left unread.
// With `scan`, the head's raw bytes are checked as they come (control bytes,
// the whole head's size): a head past kMaxHeadBytes fails.
[[nodiscard]] int ReadMessageHead(BufferedReader* r, HttpMessage* msg, HeadScan* scan = nullptr);
// Head and whole body. A request when requestMethod is empty, else a response
// to that method. A body over kMaxHeldBodyBytes fails. A chunked body is held
// decoded. Returns 0 or -1.
[[nodiscard]] int ReadMessage(BufferedReader* r, HttpMessage* msg,
                              std::string_view requestMethod = {});

// Chunk-size line without its line end: hexadecimal size, optional blanks and
// ";extension". Returns 0 with *size, or -1 when malformed or absurdly large.
[[nodiscard]] int ScanChunkSize(std::string_view line, long long* size);

// Where a chunked read stopped because the body would pass its cap: the raw
// chunk-size line just read, and the data bytes of that chunk still unread.
struct ChunkOverflow {
    std::string sizeLine;
    long long remaining = 0;
};
// Reads a chunked body, decoded, into body->data (trailer lines are read and
// dropped). Returns 0 complete, -1 when a line is missing, malformed or too
// long or the peer closed early (body holds what came), 1 when the next chunk
// would pass `cap` (body holds the data so far, *over where the read stopped).
[[nodiscard]] int RecvChunked(BufferedReader* r, Body* body, size_t cap, ChunkOverflow* over);
// For a 200 whose body is still empty: appends bytes until the peer closes.
// Returns 0 when it closed (or nothing was to be read), 1 when the body
// reached `cap` first, -1 when the receive failed (a reset, a time limit): the
// body is then not known to be whole.
[[nodiscard]] int ReadUntilClose(BufferedReader* r, const StartLine& statusLine, Body* body,
                                 size_t cap);
