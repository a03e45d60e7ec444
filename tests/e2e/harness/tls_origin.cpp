// The https BBS of the end-to-end tests; see tls_origin.h.
#include "tests/e2e/harness/tls_origin.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proxy/socket_io.h"
#include "tests/e2e/harness/wire.h"
#include "tls/ca_store.h"
#include "tls/leaf_cert.h"

namespace e2e {

// Plays an upstream proxy with an https site behind it: the accept loop gives each connection a
// worker, which reads one request head and picks a path. Requests other than CONNECT, and CONNECTs
// to an IPv4 literal, are relayed as raw bytes; a CONNECT to a name is TLS-terminated here and its
// plaintext relayed to plainPort. During the handshake OnName asks LeafFor for the certificate. mu
// guards the maps, the two logs, workers and openFds. Workers only shut down tracked sockets; Stop
// closes them after the joins, so no descriptor number is reused while a thread still holds it.
struct TlsOrigin::Impl : ServingThreads {
    int plainPort = 0;
    std::vector<std::string> connects;
    std::vector<std::string> names;
    std::map<std::string, TestCert> kinds;
    std::map<std::string, std::shared_ptr<LeafCert>> leaves;
    CaAuthority ca;        // the test CA, trusted through SSL_CERT_FILE
    CaAuthority stranger;  // trusted by nobody
    SslCtxPtr ctx;

    void AcceptLoop();
    void Serve(int fd);
    std::shared_ptr<LeafCert> LeafFor(const std::string& host);
    void Track(int fd) {
        std::lock_guard<std::mutex> lock(mu);
        openFds.push_back(fd);
    }
};

// Takes an IPv4 literal only, as inet_pton resolves no names. The caller owns the socket and
// passes it to Track.
static int ConnectLoopback(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Relays both ways until either side closes or fails, or both are silent for two minutes. One
// side's end of data ends the whole relay.
static void PumpRaw(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, 120000) <= 0)
            return;
        for (int i = 0; i < 2; i++) {
            // poll reports hangups and errors here too, though only POLLIN was asked for; recv
            // then turns them into n <= 0.
            if (!p[i].revents)
                continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || SendAll(p[1 - i].fd, std::string_view(buf, size_t(n))) == -1)
                return;
        }
    }
}

static void PumpTls(SSL* ssl, int tlsFd, int plain) {
    char buf[65536];
    pollfd p[2] = {{tlsFd, POLLIN, 0}, {plain, POLLIN, 0}};
    for (;;) {
        // OpenSSL may already have taken bytes off the socket that poll can no longer see, so
        // waiting with data pending could stall the relay.
        if (!SSL_has_pending(ssl) && poll(p, 2, 120000) <= 0)
            return;
        if (SSL_has_pending(ssl) || p[0].revents) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || SendAll(plain, std::string_view(buf, size_t(n))) == -1)
                return;
            p[0].revents = 0;
            // Goes back to look for more pending TLS data first. A ready plain socket is not
            // missed, because poll reports it again.
            continue;
        }
        if (p[1].revents) {
            ssize_t n = recv(plain, buf, sizeof buf, 0);
            if (n <= 0) {
                // Passes the origin's close on as a TLS close_notify, so the client can tell a
                // body that ends at the close from a cut connection.
                SSL_shutdown(ssl);
                return;
            }
            if (SSL_write(ssl, buf, int(n)) != int(n))
                return;
        }
    }
}

// Keeps one leaf for each host and kind, so "bad.bbs.test" as Untrusted has the key
// "bad.bbs.test/2". A changed kind therefore gets a new leaf, not the cached one. The lock is held
// while minting, so two handshakes at once do not mint the same leaf twice. A failed mint returns
// null and is tried again on the next call.
std::shared_ptr<LeafCert> TlsOrigin::Impl::LeafFor(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu);
    TestCert kind = kinds.count(host) ? kinds[host] : TestCert::Good;
    std::string key = host + "/" + std::to_string(int(kind));
    auto& slot = leaves[key];
    if (!slot) {
        slot = std::make_shared<LeafCert>();
        const CaAuthority& by = kind == TestCert::Untrusted ? stranger : ca;
        std::string name = kind == TestCert::WrongName ? "wrong-name.bbs.test" : host;
        if (MintLeaf(by, name, slot.get()) == -1)
            slot.reset();
    }
    return slot;
}

// Runs inside SSL_accept and sets the certificate on this connection alone, not on the shared
// context. The context has no certificate of its own, so a client that sends no name is refused
// with an alert.
static int OnName(SSL* ssl, int* alert, void*) {
    auto* impl = static_cast<TlsOrigin::Impl*>(SSL_get_app_data(ssl));
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!sni) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    auto leaf = impl->LeafFor(sni);
    if (!leaf || SSL_use_certificate(ssl, leaf->cert.get()) != 1 ||
        SSL_use_PrivateKey(ssl, leaf->key.get()) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

void TlsOrigin::Impl::Serve(int fd) {
    WireReader rd;
    rd.fd = fd;
    StartLine start;
    HeaderList headers;
    std::string raw;
    if (!rd.ReadHead(&start, &headers, &raw, Clock::now() + std::chrono::seconds(60)))
        return;
    if (start.word1 != "CONNECT") {
        int plain = ConnectLoopback("127.0.0.1", plainPort);
        if (plain == -1)
            return;
        Track(plain);
        // rd.buf holds what arrived along with the head, such as the start of a body; the origin
        // has to get it before the relay starts.
        if (SendAll(plain, raw + rd.buf) == 0)
            PumpRaw(fd, plain);
        shutdown(plain, SHUT_RDWR);
        return;
    }
    std::string target = start.word2;
    {
        std::lock_guard<std::mutex> lock(mu);
        connects.push_back(target);
    }
    size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    // "news.bbs.test:443" splits at the last colon; without a colon the whole target is the host
    // and the port is 443.
    int port = colon == std::string::npos ? 443 : atoi(target.c_str() + colon + 1);
    in_addr ip;
    if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
        // A raw tunnel to a loopback address, as a plain proxy makes it.
        int to = ConnectLoopback(host, port);
        if (to == -1) {
            (void)SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        Track(to);
        // The client must see the 200 before any tunnelled byte, and bytes it sent early go to the
        // target ahead of the relay.
        if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") == 0 &&
            SendAll(to, rd.buf) == 0)
            PumpRaw(fd, to);
        shutdown(to, SHUT_RDWR);
        return;
    }
    // OpenSSL reads straight from the socket and would never see bytes already in rd.buf, so a
    // client that starts TLS before the 200 is dropped.
    if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") == -1 || !rd.buf.empty())
        return;
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // Must be set before SSL_accept, because OnName finds the Impl through it.
    SSL_set_app_data(ssl.get(), this);
    if (SSL_accept(ssl.get()) != 1)
        return;
    {
        std::lock_guard<std::mutex> lock(mu);
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        // Reached only once the handshake is complete, so a client that refuses the certificate
        // within it leaves no name.
        names.push_back(sni ? sni : "");
    }
    int plain = ConnectLoopback("127.0.0.1", plainPort);
    if (plain == -1)
        return;
    Track(plain);
    PumpTls(ssl.get(), fd, plain);
    shutdown(plain, SHUT_RDWR);
}

void TlsOrigin::Impl::AcceptLoop() {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) {
            // Stop sets the flag before it shuts the listening socket, so a failed accept with the
            // flag set is the normal way out.
            if (stopping)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mu);
        // A connection accepted just as Stop begins is in no list yet, so it is closed here and
        // gets no worker.
        if (stopping) {
            close(fd);
            return;
        }
        openFds.push_back(fd);
        workers.emplace_back([this, fd] {
            Serve(fd);
            // Tells the peer at once that the connection is over, while the close itself waits for
            // Stop.
            shutdown(fd, SHUT_RDWR);
        });
    }
}

// SIGPIPE is ignored for the whole process, so that writing to a peer that has gone gives an error
// and does not kill the test. An early return leaves port_ at 0 and no accept thread, and Stop
// then does nothing.
TlsOrigin::TlsOrigin(int plainPort) : impl_(std::make_unique<Impl>()) {
    signal(SIGPIPE, SIG_IGN);
    impl_->plainPort = plainPort;
    // The test CA stands for the public roots; it may sign for every test name.
    if (MakeCa({"bbs.test", "bbs2.test", "site.test"}, &impl_->ca) == -1 ||
        MakeCa({"bbs.test", "bbs2.test", "site.test"}, &impl_->stranger) == -1) {
        ADD_FAILURE() << "tls origin: no test CA";
        return;
    }
    char name[] = "/tmp/kelmor-test-ca-XXXXXX";
    int tf = mkstemp(name);
    close(tf);
    trustFile_ = name;
    // The temporary stream is destroyed at the end of this statement, so the PEM is on disk before
    // a test can use the path.
    std::ofstream(trustFile_, std::ios::binary) << impl_->ca.pem;
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_tlsext_servername_callback(impl_->ctx.get(), OnName);
    port_ = impl_->Listen(0, "tls origin");
    if (port_ == 0)
        return;
    // Started last, since the workers read plainPort, the CAs and the context without setting them
    // up.
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

TlsOrigin::~TlsOrigin() {
    if (!trustFile_.empty())
        unlink(trustFile_.c_str());
    // The threads use the Impl, so they have to end before impl_ is destroyed.
    impl_->Stop();
}

// Takes effect from the next handshake for this host; connections already open keep their
// certificate.
void TlsOrigin::SetCert(const std::string& host, TestCert kind) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->kinds[host] = kind;
}

std::vector<std::string> TlsOrigin::ConnectTargets() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connects;
}

std::vector<std::string> TlsOrigin::HandshakeNames() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->names;
}

TrustOnlyFile::TrustOnlyFile(const std::string& file) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    // OpenSSL looks in a certificate directory as well as the file, so a path that does not exist
    // keeps the system's roots out.
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

TrustOnlyFile::~TrustOnlyFile() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

}  // namespace e2e
