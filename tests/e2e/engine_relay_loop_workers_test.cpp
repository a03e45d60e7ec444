// The relay loop (relay_loop=1) against the workers alone (relay_loop=0): the
// same browser moves give the browser and the server the same bytes, whatever
// shape the answers take (small, empty, without a body, at and past the
// loop's bound, chunked, until the close, after an interim answer, slow to
// come), over two servers in turn or the upstream proxy, over a kept or
// pooled server connection that the server closes, pipelined with requests
// the loop leaves to a worker, with a head in pieces or never whole, and when
// the connection waits past timeout_idle. A browser that stops reading, or a
// server that stops in the middle of a body, holds up no other connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kLoopBodyBytes = 128 * 1024;  // the biggest body the loop itself relays

// Where the first whole answer in `b` ends (interim answers before it
// included), npos while it is not whole; an answer framed by the close is
// whole once `closed`.
size_t AnswerEnd(std::string_view b, bool headOnly, bool closed) {
    constexpr size_t npos = std::string_view::npos;
    size_t at = 0;
    for (;;) {
        size_t end = b.find("\r\n\r\n", at);
        if (end == npos || b.size() - at < 12)
            return npos;
        std::string head(b.substr(at, end + 2 - at));
        for (char& ch : head)
            ch = char(std::tolower((unsigned char)ch));
        const int status = std::atoi(head.c_str() + 9);
        at = end + 4;
        if (status / 100 == 1 && status != 101)
            continue;
        if (headOnly || status == 204 || status == 304)
            return at;
        auto value = [&](std::string_view name) -> std::string {
            size_t h = head.find("\r\n" + std::string(name) + ":");
            if (h == npos)
                return "-";
            size_t v = head.find_first_not_of(' ', h + 3 + name.size());
            return head.substr(v, head.find("\r\n", v) - v);
        };
        if (value("transfer-encoding").find("chunked") != npos) {
            for (;;) {
                size_t line = b.find("\r\n", at);
                if (line == npos)
                    return npos;
                const size_t size = std::stoul(std::string(b.substr(at, line - at)), nullptr, 16);
                at = line + 2;
                if (size == 0) {
                    if (b.substr(at).starts_with("\r\n"))
                        return at + 2;
                    size_t trailers = b.find("\r\n\r\n", at);
                    return trailers == npos ? npos : trailers + 4;
                }
                if (b.size() < at + size + 2)
                    return npos;
                at += size + 2;
            }
        }
        if (std::string length = value("content-length"); length != "-")
            return b.size() >= at + std::stoul(length) ? at + std::stoul(length) : npos;
        return closed ? b.size() : npos;
    }
}

// A browser connection read raw.
struct Browser {
    e2e::RawClient client;
    std::string buf;
    bool closed = false;

    bool Fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{client.Fd(), POLLIN, 0};
        if (closed || left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = recv(client.Fd(), tmp, sizeof tmp, 0);
        if (n <= 0)
            closed = true;
        else
            buf.append(tmp, size_t(n));
        return true;
    }
    // One answer as its bytes came, or what came of it and why it is not whole.
    std::string Answer(bool headOnly) {
        auto deadline = Clock::now() + 20s;
        for (;;) {
            size_t end = AnswerEnd(buf, headOnly, closed);
            if (end != std::string::npos) {
                std::string got = buf.substr(0, end);
                buf.erase(0, end);
                return got;
            }
            if (!Fill(deadline)) {
                std::string got = "(not whole" + std::string(closed ? ", closed" : "") + ") " + buf;
                buf.clear();
                return got;
            }
        }
    }
    // What comes until the proxy ends the connection.
    std::string UntilClose(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (!closed && Fill(deadline)) {
        }
        std::string got = (closed ? "(closed) " : "(open) ") + buf;
        buf.clear();
        return got;
    }
};

// One step of a browser: bytes sent (after a pause), then answers read.
struct Move {
    int browser = 0;
    std::string send;
    std::vector<bool> answers;  // one for each answer read: true for one to a HEAD
    bool untilClose = false;    // then what comes until the close
    int pauseMs = 0;            // before the send
    int serverOpen = -1;        // first wait till the server has this many connections open
    bool halfClose = false;     // the browser shuts its sending side after the send
};

// Everything the browsers got and the server saw.
struct Transcript {
    std::vector<std::string> browser;
    std::vector<std::string> server;
    std::vector<std::string> log;  // the proxy's stderr lines
};

// What a request asks for says how our server answers it.
e2e::OriginReply Shape(const std::string& path) {
    e2e::OriginReply r;
    r.body = "at " + path;
    if (path == "/empty") {
        r.body.clear();
    } else if (path == "/204") {
        r.raw = "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n";
    } else if (path == "/304") {
        // The length of the content not sent: no body follows.
        r.raw = "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nContent-Length: 1234\r\n\r\n";
    } else if (path == "/bound" || path == "/past-bound") {
        r.body.assign(kLoopBodyBytes + (path == "/past-bound"), 'b');
        r.body[0] = 'B';
        r.body.back() = 'E';
    } else if (path == "/chunked") {
        r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n";
    } else if (path == "/continue") {
        r.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
    } else if (path == "/server-close") {
        r.headers = {{"Connection", "close"}};
        r.closeAfter = true;
    } else if (path == "/silent-close") {
        r.closeAfter = true;  // without saying so
    } else if (path == "/until-close") {
        r.raw = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close";
        r.closeAfter = true;
    } else if (path.starts_with("/split-")) {
        // Head and body in two writes, a pause between.
        r.piecePause = std::chrono::milliseconds(std::atoi(path.c_str() + 7));
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "the body."};
    } else if (path == "/half-head") {
        r.piecePause = 120ms;
        r.pieces = {"HTTP/1.1 200 OK\r\nX-Part", ": two\r\nContent-Length: 4\r\n\r\nbody"};
    } else if (path == "/trickle") {
        r.piecePause = 120ms;
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(9000, 't'),
                    std::string(11000, 'u')};
    }
    return r;
}

// How our server treats the second and later requests on a connection.
enum class Server {
    Answers,
    ClosesWhenIdle,          // every connection is closed after its answer, unsaid
    ClosesAsTheSecondComes,  // the second request on a connection gets a close
    AnswersOnlyTheFirst,     // every request but the first gets a close
};

struct Setup {
    std::string ini;        // kelmor.ini lines beyond MakeIni's
    bool viaProxy = false;  // our server as the upstream proxy
    Server server = Server::Answers;
};

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

Transcript Run(const Setup& s, const std::vector<Move>& moves, const char* relayLoop) {
    std::mutex mu;
    std::map<int, int> perConnection;
    int served = 0;
    e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
        int n;
        {
            std::lock_guard<std::mutex> lock(mu);
            n = ++perConnection[req.connectionId];
            served++;
        }
        e2e::OriginReply r = Shape(req.Path());
        if (s.server == Server::ClosesWhenIdle)
            r.closeAfter = true;
        if ((s.server == Server::ClosesAsTheSecondComes && n == 2) ||
            (s.server == Server::AnswersOnlyTheFirst && served > 1))
            r.noAnswer = true;
        return r;
    });
    // A second server, named {other} in the moves.
    e2e::OriginServer other([](const e2e::OriginRequest& req) { return Shape(req.Path()); });
    // verbose=1: the end of each browser connection, and its count of
    // requests, is on stderr too.
    const std::string ini = s.ini + "verbose=1\nrelay_loop=" + relayLoop + "\n";
    auto proxy = e2e::StartProxy(e2e::MakeIni(s.viaProxy ? origin.Port() : 0, ini));
    Transcript t;
    if (!proxy) {
        ADD_FAILURE() << "no proxy";
        return t;
    }
    std::map<int, std::unique_ptr<Browser>> browsers;
    const std::string host = Host(origin.Port());
    const std::string otherHost = Host(other.Port());
    for (const Move& m : moves) {
        if (m.serverOpen >= 0) {
            EXPECT_TRUE(
                e2e::WaitFor([&] { return origin.OpenConnectionCount() == m.serverOpen; }, 10s));
        }
        std::unique_ptr<Browser>& b = browsers[m.browser];
        if (b == nullptr)
            b = std::make_unique<Browser>();
        std::this_thread::sleep_for(std::chrono::milliseconds(m.pauseMs));
        std::string send = m.send;
        for (size_t at; (at = send.find("{host}")) != std::string::npos;)
            send.replace(at, 6, host);
        for (size_t at; (at = send.find("{other}")) != std::string::npos;)
            send.replace(at, 7, otherHost);
        if (!send.empty()) {
            EXPECT_TRUE(b->client.Send(send));
        }
        if (m.halfClose)
            shutdown(b->client.Fd(), SHUT_WR);
        const std::string who = "browser " + std::to_string(m.browser) + ": ";
        for (bool head : m.answers)
            t.browser.push_back(who + b->Answer(head));
        if (m.untilClose)
            t.browser.push_back(who + b->UntilClose(20s));
    }
    // A request sent again is seen before its answer comes, or never.
    for (const e2e::OriginRequest& req : origin.Requests())
        t.server.push_back("connection " + std::to_string(req.connectionId) + ": " + req.rawHead +
                           req.body);
    for (const e2e::OriginRequest& req : other.Requests())
        t.server.push_back("other's connection " + std::to_string(req.connectionId) + ": " +
                           req.rawHead + req.body);
    const std::string all = proxy->process.Stderr();
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        if (all.compare(at, 13, "kelmor: info:") != 0)
            t.log.push_back(all.substr(at, end - at));
    // Our server's port is another in each run.
    for (auto* list : {&t.browser, &t.server, &t.log})
        for (std::string& bytes : *list)
            for (const auto& [name, port] : {std::pair{"{host}", host}, {"{other}", otherHost}})
                for (size_t at; (at = bytes.find(port)) != std::string::npos;)
                    bytes.replace(at, port.size(), name);
    return t;
}

// Where two byte strings part, shown briefly.
std::string Difference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        at++;
    const size_t from = at < 60 ? 0 : at - 60;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", apart at " + std::to_string(at) + ":\n  [" + a.substr(from, 160) + "]\n  [" +
           b.substr(from, 160) + "]";
}

void ExpectSame(const std::vector<std::string>& loop, const std::vector<std::string>& workers,
                const std::string& what) {
    EXPECT_EQ(loop.size(), workers.size()) << what;
    const auto& longer = loop.size() > workers.size() ? loop : workers;
    for (size_t i = std::min(loop.size(), workers.size()); i < longer.size(); i++)
        ADD_FAILURE() << what << " #" << i
                      << " only with relay_loop=" << (&longer == &loop ? "1" : "0") << ": "
                      << longer[i].substr(0, 160);
    for (size_t i = 0; i < loop.size() && i < workers.size(); i++)
        EXPECT_TRUE(loop[i] == workers[i])
            << what << " #" << i << ": " << Difference(loop[i], workers[i]);
}

// The answers of a run that are not whole (and so nothing to compare).
int Broken(const Transcript& t) {
    int n = 0;
    for (const std::string& a : t.browser)
        n += a.find("(not whole") != std::string::npos;
    return n;
}

struct Case {
    const char* what;
    Setup setup;
    std::vector<Move> moves;
    int broken = 0;  // answers that are not whole, in both runs
};

void RunCases(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        Transcript loop = Run(k.setup, k.moves, "1");
        Transcript workers = Run(k.setup, k.moves, "0");
        ExpectSame(loop.browser, workers.browser, std::string(k.what) + ", browser");
        ExpectSame(loop.server, workers.server, std::string(k.what) + ", server");
        ExpectSame(loop.log, workers.log, std::string(k.what) + ", stderr");
        EXPECT_EQ(Broken(workers), k.broken) << k.what;
        EXPECT_FALSE(loop.browser.empty()) << k.what;
    }
}

std::string Get(std::string_view path, std::string_view extra = "") {
    return "GET http://{host}" + std::string(path) + " HTTP/1.1\r\nHost: {host}\r\n" +
           std::string(extra) + "\r\n";
}

// A GET of HTTP/1.0 that asks to keep the connection.
std::string Get10(std::string_view path) {
    return "GET http://{host}" + std::string(path) +
           " HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\n";
}

// A GET to our second server.
std::string GetOther(std::string_view path) {
    return "GET http://{other}" + std::string(path) + " HTTP/1.1\r\nHost: {other}\r\n\r\n";
}

std::string Head(std::string_view path) {
    return "HEAD http://{host}" + std::string(path) + " HTTP/1.1\r\nHost: {host}\r\n\r\n";
}

Move Ask(std::string request, bool head = false) {
    Move m;
    m.send = std::move(request);
    m.answers = {head};
    return m;
}

// Every shape of answer, one after the other over one browser connection,
// `last` ending it; the first (with no server connection yet) goes over a
// worker, the loop serves the rest or hands them on.
std::vector<Move> EveryShape(const char* last) {
    std::vector<Move> m;
    for (const char* path : {"/first", "/small", "/empty", "/204", "/304"})
        m.push_back(Ask(Get(path)));
    m.push_back(Ask(Head("/head"), true));
    for (const char* path : {"/bound", "/past-bound", "/after-big", "/chunked", "/continue",
                             "/split-10", "/split-200", "/half-head", "/trickle", "/small"})
        m.push_back(Ask(Get(path)));
    Move end = Ask(Get(last));
    end.untilClose = true;
    m.push_back(end);
    return m;
}

TEST(RelayLoopAsWorkers, EveryAnswerShapeGivesTheSameBytesAsTheWorkers) {
    const std::string kIni = "timeout_idle=30\n";
    RunCases({
        {"direct, until the close", {kIni}, EveryShape("/until-close")},
        {"direct, the server's close", {kIni}, EveryShape("/server-close")},
        {"via the upstream proxy", {kIni, true}, EveryShape("/until-close")},
        {"two servers in turn",
         {kIni},
         {Ask(Get("/first")), Ask(GetOther("/1")), Ask(Get("/2")), Ask(GetOther("/3")),
          Ask(GetOther("/past-bound")), Ask(Get("/4")), Ask(Get("/5"))}},
        {"two servers in turn, via the upstream proxy",
         {kIni, true},
         {Ask(Get("/first")), Ask(GetOther("/1")), Ask(Get("/2")), Ask(GetOther("/3"))}},
        {"HTTP/1.0 kept alive",
         {kIni},
         {Ask(Get10("/first")), Ask(Get10("/2")), Ask(Get10("/bound")), Ask(Get10("/3"))}},
        {"the browser's close kept from the server",
         {kIni + "keep_upstream=1\n"},
         {Ask(Get("/first")), Ask(Get("/small")), Ask(Get("/small", "Connection: close\r\n")),
          Move{0, "", {}, true}}},
    });
}

TEST(RelayLoopAsWorkers, AServerConnectionClosedMeanwhileCostsWhatItCostBefore) {
    const std::string kIni = "timeout_idle=30\n";
    // The second browser's connection waits on a loop without a server
    // connection of its own; the first one's goes to the pool.
    std::vector<Move> pooled = {Ask(Get("/silent-close")),
                                Move{1, Get("/pool", "Connection: close\r\n"), {false}, true},
                                Move{0, Get("/next"), {false}, false, 0, 1}};
    RunCases({
        {"kept, closed when idle",
         {kIni, false, Server::ClosesWhenIdle},
         {Ask(Get("/first")), Move{0, Get("/next"), {false}, false, 0, 0},
          Move{0, Get("/again"), {false}, false, 0, 0}}},
        {"kept, closed as the request comes",
         {kIni, false, Server::ClosesAsTheSecondComes},
         {Ask(Get("/first")), Ask(Get("/next")), Ask(Get("/again"))}},
        {"kept, closed again and again",
         {kIni, false, Server::AnswersOnlyTheFirst},
         {Ask(Get("/first")), Move{0, Get("/next"), {false}, true}},
         1},
        {"pooled, closed as the request comes",
         {kIni + "keep_upstream=1\n", false, Server::ClosesAsTheSecondComes},
         pooled},
        {"via the upstream proxy, closed as the request comes",
         {kIni, true, Server::ClosesAsTheSecondComes},
         {Ask(Get("/first")), Ask(Get("/next")), Ask(Get("/again"))}},
    });
}

TEST(RelayLoopAsWorkers, PipelinedRequestsAreAnsweredInOrder) {
    const std::string kIni = "timeout_idle=30\n";
    const std::string post = "POST http://{host}/post HTTP/1.1\r\nHost: {host}\r\n"
                             "Content-Length: 9\r\n\r\nform=data";
    const std::string pac = "GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n";
    auto after = [](const std::string& first, Move batch) {
        return std::vector<Move>{Ask(first), batch};
    };
    RunCases({
        {"two at the start", {kIni}, {Move{0, Get("/1") + Get("/2"), {false, false}}}},
        {"two", {kIni}, after(Get("/0"), Move{0, Get("/1") + Get("/2"), {false, false}})},
        {"three, one a HEAD",
         {kIni},
         after(Get("/0"), Move{0, Get("/1") + Head("/2") + Get("/3"), {false, true, false}})},
        {"big ones",
         {kIni},
         after(Get("/0"),
               Move{0, Get("/bound") + Get("/past-bound") + Get("/1"), {false, false, false}})},
        {"more than one receive takes",
         {kIni},
         after(Get("/0"),
               [] {
                   Move batch;
                   const std::string pad = "X-Pad: " + std::string(3000, 'p') + "\r\n";
                   for (int i = 1; i <= 8; i++) {
                       batch.send += Get("/" + std::to_string(i), pad);
                       batch.answers.push_back(false);
                   }
                   return batch;
               }())},
        {"a GET, then the browser's half close",
         {kIni},
         after(Get("/0"), Move{0, Get("/1") + Get("/2"), {false, false}, true, 0, -1, true})},
        {"a GET, then a POST",
         {kIni},
         after(Get("/0"), Move{0, Get("/1") + post + Get("/2"), {false, false, false}})},
        {"a GET, then the proxy's own page",
         {kIni},
         after(Get("/0"), Move{0, Get("/1") + pac + Get("/2"), {false, false}, true})},
        {"a GET, then a close",
         {kIni},
         after(Get("/0"), Move{0,
                               Get("/1") + Get("/2", "Connection: close\r\n") + Get("/3"),
                               {false, false, false}})},
    });
}

TEST(RelayLoopAsWorkers, AHeadInPiecesOrNeverWholeOnAKeptConnection) {
    const std::string line = "GET http://{host}/pieces HTTP/1.1\r\n";
    RunCases({
        {"in pieces",
         {"timeout_idle=30\n"},
         {Ask(Get("/first")), Move{0, line, {}},
          Move{0, "Host: {host}\r\n\r\n", {false}, false, 300}, Ask(Get("/after"))}},
        {"in three pieces",
         {"timeout_idle=30\n"},
         {Ask(Get("/first")), Move{0, "GET http://{host}/three HT", {}},
          Move{0, "TP/1.1\r\nHo", {}, false, 50}, Move{0, "st: {host}\r\n\r\n", {false}, false, 50},
          Ask(Get("/after"))}},
        {"never whole",
         {"timeout_idle=30\ntimeout_head=1\n"},
         {Ask(Get("/first")), Move{0, line + "Host: {host}\r\n", {}, true}}},
    });
}

TEST(RelayLoopAsWorkers, AnIdleKeptConnectionEndsAfterTimeoutIdle) {
    RunCases({
        {"after one request", {"timeout_idle=1\n"}, {Ask(Get("/first")), Move{0, "", {}, true}}},
        {"after two",
         {"timeout_idle=1\n"},
         {Ask(Get("/1")), Ask(Get("/2")), Move{0, "", {}, true}}},
    });
}

// A browser connection with a tiny receive buffer.
int SmallWindowBrowser() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1121);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the proxy has ended the connection (closed or reset), unread
// bytes or not, within `limit`.
bool Ended(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, int(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The TCP send buffers of this network namespace kept small while it
// lives, so that an answer to a browser that does not read stays in the
// proxy instead of vanishing into its socket. Only in a namespace of the
// test's own (netns_run.sh); Set() is false elsewhere.
class SmallSendBuffers {
  public:
    bool Set() {
        // One the test's parent (ctest, a shell) does not share.
        const std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/net";
        struct stat self = {}, outside = {};
        if (stat("/proc/self/ns/net", &self) != 0 || stat(parent.c_str(), &outside) != 0 ||
            self.st_ino == outside.st_ino)
            return false;
        std::ifstream in(kPath);
        std::getline(in, before_);
        std::ofstream(kPath) << "4096 16384 16384\n";
        return !before_.empty();
    }
    ~SmallSendBuffers() {
        if (!before_.empty())
            std::ofstream(kPath) << before_ << "\n";
    }

  private:
    static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_wmem";
    std::string before_;
};

TEST(RelayLoopAsWorkers, AStuckConnectionHoldsUpNoOther) {
    constexpr int kOthers = 40;  // some on every loop thread
    const std::string big(100 * 1024, 'x');
    struct Case {
        const char* what;
        const char* relayLoop;
        const char* path;  // of the stuck connection's second request
        bool browserReads;
    };
    const Case kCases[] = {
        // A browser that stops reading ends once it has been stuck past
        // timeout_upstream (on a worker, each send that moved some bytes
        // waits that long again), long before timeout_idle.
        {"a browser that stops reading", "1", "/big", false},
        {"a browser that stops reading, workers", "0", "/big", false},
        // A server that stops in the middle of a body: its answer goes on on
        // a worker and comes whole.
        {"a server that stops", "1", "/stall", true},
    };
    SmallSendBuffers buffers;
    if (!buffers.Set())
        GTEST_SKIP() << "needs a network namespace of its own";
    for (const Case& k : kCases) {
        e2e::OriginServer origin([&](const e2e::OriginRequest& req) {
            e2e::OriginReply r;
            r.body = req.Path() == "/big" ? big : "at " + req.Path();
            if (req.Path() == "/stall") {
                r.piecePause = 7s;
                r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" +
                                std::string(9000, 's'),
                            std::string(11000, 't')};
            }
            return r;
        });
        const std::string host = Host(origin.Port());
        auto get = [&](std::string_view path) {
            std::string g = Get(path);
            for (size_t at; (at = g.find("{host}")) != std::string::npos;)
                g.replace(at, 6, host);
            return g;
        };
        auto proxy =
            e2e::StartProxy(e2e::MakeIni(0, "timeout_idle=120\ntimeout_upstream=10\nrelay_loop=" +
                                                std::string(k.relayLoop) + "\n"));
        ASSERT_TRUE(proxy);
        // The others wait on the loops, each with its server connection.
        std::vector<std::unique_ptr<e2e::RawClient>> others;
        for (int i = 0; i < kOthers; i++) {
            others.push_back(std::make_unique<e2e::RawClient>());
            ASSERT_TRUE(others.back()->Send(get("/warm")));
            ASSERT_TRUE(others.back()->ReadReply().ok) << k.what << " " << i;
        }
        // The stuck connection's second request is one the loop begins; the
        // first sets it waiting on a loop.
        const int stuck = SmallWindowBrowser();
        ASSERT_NE(stuck, -1);
        std::string seen;
        auto read = [&](std::string_view until) {
            char tmp[65536];
            while (seen.find(until) == std::string::npos) {
                pollfd p{stuck, POLLIN, 0};
                if (poll(&p, 1, 20000) != 1)
                    return false;
                ssize_t n = recv(stuck, tmp, sizeof tmp, 0);
                if (n <= 0)
                    return false;
                seen.append(tmp, size_t(n));
            }
            return true;
        };
        for (const std::string& request : {get("/first"), get(k.path)}) {
            ASSERT_EQ(write(stuck, request.data(), request.size()), ssize_t(request.size()));
            // The second comes once the first is answered, as the connection waits.
            if (seen.empty()) {
                ASSERT_TRUE(read("at /first")) << k.what;
            }
        }
        ASSERT_TRUE(e2e::WaitFor([&] { return origin.Requests().size() == kOthers + 2; }, 10s));
        std::this_thread::sleep_for(200ms);  // the proxy meets the full window, or the pause
        // Every other connection is answered, twice, well within the stuck
        // one's pause.
        const auto start = Clock::now();
        for (int round = 0; round < 2; round++)
            for (int i = 0; i < kOthers; i++) {
                ASSERT_TRUE(others[size_t(i)]->Send(get("/again")));
                e2e::ClientReply r = others[size_t(i)]->ReadReply(false, 20s);
                ASSERT_TRUE(r.ok) << k.what << " " << i;
                EXPECT_EQ(r.body, "at /again");
            }
        EXPECT_LT(Clock::now() - start, 4s) << k.what;
        if (k.browserReads) {
            seen.erase(0, seen.find("at /first") + 9);
            EXPECT_TRUE(read(std::string(11000, 't'))) << k.what;
            EXPECT_EQ(AnswerEnd(seen, false, false), seen.size()) << k.what;
        } else {
            EXPECT_TRUE(Ended(stuck, 60s)) << k.what;
        }
        close(stuck);
    }
}

}  // namespace
