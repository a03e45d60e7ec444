// End-to-end harness: a home folder for one proxy run, the kelmor process
// itself, our own origin server that plays the BBS (or any web server, or an
// upstream proxy), and a raw HTTP client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_message.h"

#include "tests/support/sanitizer_report.h"
#include "tests/support/wait_for.h"

namespace e2e {

// A fresh folder under /tmp: skin/ copied from the source tree (unless
// copySkin is false), then skin/kelmor.ini replaced by `ini` when it is not
// empty. Removed by the destructor unless KELMOR_KEEP_HOME is set.
class ProxyHome {
  public:
    explicit ProxyHome(std::string_view ini, bool copySkin = true);
    ~ProxyHome();
    const std::string& Dir() const { return dir_; }
    std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
    // Writes a file below the home (folders made as needed), bytes as given.
    void WriteFile(std::string_view rel, std::string_view bytes) const;
    // Reads a file below the home as bytes; "" with *ok false when missing.
    std::string ReadFile(std::string_view rel, bool* ok = nullptr) const;
    bool Exists(std::string_view rel) const;
    // Every regular file below the home, relative paths, sorted.
    std::vector<std::string> ListFiles() const;

  private:
    std::string dir_;
};

// The kelmor binary started in a home; its stderr goes to <home>/stderr.log.
class ProxyProcess {
  public:
    ProxyProcess() = default;
    ~ProxyProcess();  // SIGKILL if still running
    // Starts kelmor with `args` (KELMOR_START_WAIT_MS=0 unless set: no
    // start-up second) and waits until 127.0.0.1:1121 listens and the start-up
    // line is on stderr (at most 15 s). Returns false when it exited or never
    // listened.
    bool Start(const ProxyHome& home, const std::vector<std::string>& args = {},
               bool waitForPort = true);
    pid_t Pid() const { return pid_; }
    // Sends `sig`; waits at most `limit` for the exit. Returns the wait status
    // (as from waitpid), or -1 when it did not end in time.
    int Signal(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the exit without signalling; -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit);
    bool Running();
    std::string Stderr() const;  // what the process wrote to stderr so far
    // Resident memory of the process in KiB (VmRSS), or -1.
    long RssKiB() const;

  private:
    pid_t pid_ = -1;
    std::string home_;
    bool reaped_ = false;
    int status_ = 0;
};

// A proxy started in a fresh home of its own.
struct StartedProxy {
    ProxyHome home;
    ProxyProcess process;
    explicit StartedProxy(const std::string& ini) : home(ini) {}
};

// Makes a home from `ini` and starts the proxy in it; nullptr when it did not
// come up.
std::unique_ptr<StartedProxy> StartProxy(const std::string& ini);

// A helper program of a test (an X server, a tray host, a bus): started in
// `dir` with `env` added, stdout and stderr appended to `log`, killed at the
// end. It never sees the desktop's session bus: a child that needs a bus is
// given one in `env`.
struct ChildProcess {
    pid_t pid = -1;
    void Start(const std::vector<std::string>& argv, const std::string& dir,
               const std::vector<std::string>& env, const std::string& log);
    // The wait status, or -1 when it did not end within `limit`.
    int Wait(std::chrono::milliseconds limit);
    void Stop();
    ~ChildProcess() { Stop(); }
};

// A program built beside kelmor (kelmor-tray, test helpers).
std::string BinDirFile(const std::string& name);

// Polls `cond` until it holds or `limit` has passed.
using ::WaitFor;  // tests/support/wait_for.h

// One request as the origin server saw it.
struct OriginRequest {
    StartLine startLine;  // word2 as sent: a path, or an absolute URL in proxy mode
    HeaderList headers;
    std::string body;                                 // de-chunked when the request was chunked
    std::string rawHead;                              // the head bytes as received
    int connectionId = 0;                             // the same for requests on one connection
    std::string Header(std::string_view name) const;  // first live value or ""
    // Host of the request: from an absolute target, else the Host header (port cut).
    std::string Host() const;
    // Path and query: the target with any scheme and host cut.
    std::string Path() const;
};

// What the handler wants sent back. `raw`, when set, is sent as it stands
// (then the other fields are ignored). Otherwise a response is built from
// status, reason, headers and body, with "Content-Length" added unless the
// headers already frame the body or noLength is set.
struct OriginReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool noLength = false;            // send no length: the body ends when we close
    bool closeAfter = false;          // close the connection after this reply
    bool noAnswer = false;            // close the connection without a reply
    std::string raw;                  // bytes sent verbatim
    std::vector<std::string> pieces;  // raw bytes sent in pieces with a pause between
    std::chrono::milliseconds piecePause{20};
    // Streams a long body: called until it returns false, each call appending
    // the next piece to *out (the reply then has Content-Length: streamLength,
    // or no length when streamLength < 0).
    std::function<bool(std::string* out)> stream;
    long long streamLength = -1;
};

using OriginHandler = std::function<OriginReply(const OriginRequest&)>;

// The reply of a static file server to a GET of `content`: "Range: bytes=N-"
// gives 206 with its Content-Range, or 416 when N is at or past the end; an
// If-Range other than `etag` gives the whole content; with ignoreRanges every
// request gets the whole content. Every reply names `etag` when it is set.
OriginReply ServeContent(const OriginRequest& req, std::string_view content,
                         std::string_view etag = {}, bool ignoreRanges = false);

// Our own origin server on 127.0.0.1 (an ephemeral port unless one is given),
// one thread per connection, keep-alive, HTTP/1.1. Also answers requests in
// absolute form, so it can stand as the proxy's upstream proxy for BBS hosts
// that have no address. Stops in the destructor.
class OriginServer {
  public:
    explicit OriginServer(OriginHandler handler, int port = 0);
    ~OriginServer();
    int Port() const { return port_; }
    std::vector<OriginRequest> Requests();  // a copy of every request so far
    int ConnectionCount();                  // connections accepted so far
    int OpenConnectionCount();              // of them, those not closed yet (by either side)
    // The handler may hold large bodies: a request body beyond this is
    // counted, not kept (body then holds only the first bytes).
    void SetBodyKeepLimit(size_t bytes);
    // Bytes and a simple checksum of every request body seen, kept or not.
    long long BodyBytesSeen();
    unsigned long long BodyChecksum();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A parsed response as the browser would see it.
struct ClientReply {
    bool ok = false;  // a whole response was read
    StartLine statusLine;
    HeaderList headers;
    std::string rawHead;
    std::string body;  // de-chunked
    bool chunked = false;
    bool closedAfter = false;  // the proxy closed the connection after it
    int Status() const;
    std::string Header(std::string_view name) const;
};

// A raw client connection to 127.0.0.1:port (1121 by default).
class RawClient {
  public:
    explicit RawClient(int port = 1121);
    ~RawClient();
    bool Connected() const { return fd_ != -1; }
    bool Send(std::string_view bytes);
    // Reads one response (Content-Length, chunked, or until close). headOnly
    // for replies to HEAD. Gives up after `limit`.
    ClientReply ReadReply(bool headOnly = false,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads whatever arrives until the peer closes or `limit` passes.
    std::string ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer has closed (reads 0) within `limit`.
    bool PeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buf_;
};

// One GET (or other method) through the proxy with an absolute URL, on a new
// connection, "Connection: close" not sent. Extra header lines end in "\r\n".
ClientReply ProxyRequest(std::string_view method, std::string_view url,
                         std::string_view extraHeaders = "", std::string_view body = "");

// One GET of `target` to the proxy on 127.0.0.1:1121 from the loopback address
// `from` (127.0.0.x), read to the close: the whole reply, "" when it could not
// connect (a test failure).
std::string RequestFrom(const char* from, std::string_view target);

// Runs a command line with /bin/sh; returns its exit status and stdout.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Folder for artifacts (screenshots, logs) that tests keep; created on demand.
std::string ArtifactDir();

// A small kelmor.ini: loopback mode, logpath=log, with the given upstream
// proxy port (0: none) and any extra lines appended.
std::string MakeIni(int upstreamPort = 0, std::string_view extraLines = "");

// Reads a file of the source tree (tests/e2e/fixtures/... for instance).
std::string ReadSourceFile(std::string_view rel);

// The text with every LF as CR LF, as the archive keeps a dat on disk.
std::string WithCrLf(std::string_view text);

// Lower-case hexadecimal text of n, as a chunk-size line writes it.
std::string Hex(unsigned long long n);

// FNV-1a over bytes, continued from `h`: a cheap checksum for big bodies.
unsigned long long Fnv1a(std::string_view bytes, unsigned long long h = 1469598103934665603ULL);

}  // namespace e2e
