// Load generator for Kelmor's https side (bench/https_bench.sh builds and runs
// it): keep-alive thread-page requests through the proxy over plain http or
// over an intercepted CONNECT, and the cost of a first TLS connection.
//
//   tls_bench get   http|https HOST PATH CONNS SECONDS CAFILE
//       CONNS keep-alive connections to 127.0.0.1:1121, each asking for
//       HOST PATH again and again (https: CONNECT HOST:443, then TLS with
//       CAFILE as the only trust); prints req/s, p50 and p99 in ms.
//   tls_bench hello HOSTFMT COUNT CAFILE [PORT]
//       COUNT new connections one after the other: through the proxy with a
//       CONNECT to HOSTFMT with %d replaced by the connection's number (a new
//       host each time: a leaf is minted) or, with PORT, straight to
//       127.0.0.1:PORT with SNI HOSTFMT (nginx's own TLS termination); prints
//       p50 and p99 of the time to a finished handshake, and of the handshake
//       alone (after the CONNECT answer).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

static int Dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buf;
    long Read(char* p, size_t n) {
        if (ssl)
            return SSL_read(ssl, p, int(n));
        return recv(fd, p, n, 0);
    }
    bool Write(const std::string& s) {
        if (ssl)
            return SSL_write(ssl, s.data(), int(s.size())) == int(s.size());
        return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // One response with a Content-Length (what Kelmor's pages carry).
    bool ReadReply() {
        char tmp[65536];
        for (;;) {
            size_t end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Kelmor writes its own heads as "Name:value".
                size_t cl = buf.find("Content-Length:");
                if (cl == std::string::npos || cl > end)
                    return false;
                size_t len = strtoul(buf.c_str() + cl + 15, nullptr, 10);
                if (buf.size() >= end + 4 + len) {
                    buf.erase(0, end + 4 + len);
                    return true;
                }
            }
            long n = Read(tmp, sizeof tmp);
            if (n <= 0)
                return false;
            buf.append(tmp, size_t(n));
        }
    }
    void Close() {
        if (ssl)
            SSL_free(ssl);
        if (fd != -1)
            close(fd);
        ssl = nullptr;
        fd = -1;
    }
};

// CONNECT through the proxy and the TLS handshake; *handshakeMs: the TLS part.
static bool OpenTls(Conn* c, SSL_CTX* ctx, const std::string& host, int directPort,
                    double* handshakeMs) {
    c->fd = Dial(directPort ? directPort : 1121);
    if (c->fd == -1)
        return false;
    if (!directPort) {
        std::string ask = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
        if (!c->Write(ask))
            return false;
        char tmp[1024];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            long n = recv(c->fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                return false;
            head.append(tmp, size_t(n));
        }
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
            fprintf(stderr, "CONNECT %s: %s\n", host.c_str(), head.substr(0, 200).c_str());
            return false;
        }
    }
    auto t0 = Clock::now();
    c->ssl = SSL_new(ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, host.c_str());
    SSL_set1_host(c->ssl, host.c_str());
    if (SSL_connect(c->ssl) != 1) {
        fprintf(stderr, "TLS to %s: %s\n", host.c_str(),
                ERR_error_string(ERR_get_error(), nullptr));
        return false;
    }
    if (handshakeMs)
        *handshakeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return true;
}

static SSL_CTX* ClientContext(const char* caFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
        fprintf(stderr, "cannot load %s\n", caFile);
        exit(1);
    }
    // Like a browser's first visit: no session to resume.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

static double Pct(std::vector<double>* v, double p) {
    if (v->empty())
        return 0;
    std::sort(v->begin(), v->end());
    return (*v)[std::min(v->size() - 1, size_t(p * double(v->size())))];
}

static int Get(bool https, const std::string& host, const std::string& path, int conns,
               double seconds, const char* caFile) {
    SSL_CTX* ctx = https ? ClientContext(caFile) : nullptr;
    std::string req = https
                          ? "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                          : "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < conns; i++)
        threads.emplace_back([&, i] {
            Conn c;
            if (https ? !OpenTls(&c, ctx, host, 0, nullptr) : (c.fd = Dial(1121)) == -1) {
                failed++;
                return;
            }
            while (!stop) {
                auto t0 = Clock::now();
                if (!c.Write(req) || !c.ReadReply()) {
                    failed++;
                    break;
                }
                lat[size_t(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            c.Close();
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (auto& v : lat)
        all.insert(all.end(), v.begin(), v.end());
    printf("%s %s%s conns=%d: %.0f req/s, p50 %.3f ms, p99 %.3f ms, failures %d\n",
           https ? "https" : "http ", host.c_str(), path.c_str(), conns,
           double(all.size()) / seconds, Pct(&all, 0.5), Pct(&all, 0.99), failed.load());
    return failed ? 1 : 0;
}

static int Hello(const std::string& hostFmt, int count, const char* caFile, int directPort) {
    SSL_CTX* ctx = ClientContext(caFile);
    std::vector<double> total, tlsOnly;
    for (int i = 0; i < count; i++) {
        char host[256];
        snprintf(host, sizeof host, hostFmt.c_str(), i);
        Conn c;
        double hs = 0;
        auto t0 = Clock::now();
        if (!OpenTls(&c, ctx, host, directPort, &hs)) {
            c.Close();
            return 1;
        }
        total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        tlsOnly.push_back(hs);
        c.Close();
    }
    printf("%s %s x%d: connect+handshake p50 %.3f ms p99 %.3f ms; handshake alone p50 %.3f ms "
           "p99 %.3f ms\n",
           directPort ? "direct" : "proxy ", hostFmt.c_str(), count, Pct(&total, 0.5),
           Pct(&total, 0.99), Pct(&tlsOnly, 0.5), Pct(&tlsOnly, 0.99));
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 8 && !strcmp(argv[1], "get"))
        return Get(!strcmp(argv[2], "https"), argv[3], argv[4], atoi(argv[5]), atof(argv[6]),
                   argv[7]);
    if (argc >= 5 && !strcmp(argv[1], "hello"))
        return Hello(argv[2], atoi(argv[3]), argv[4], argc > 5 ? atoi(argv[5]) : 0);
    fprintf(stderr, "usage: see the comment at the top of tls_bench.cpp\n");
    return 2;
}
