// TLS streams over a socket pair: Kelmor's server side with a minted leaf and
// its verifying client side, trusting the CA through SSL_CERT_FILE as the
// end-to-end tests do; SNI checks before any leaf is minted.
#include "tls/tls_stream.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

class TlsStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(MakeCa({"bbs.test"}, &ca_), 0);
        char name[] = "/tmp/kelmor-tls-ca-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_NE(fd, -1);
        close(fd);
        trustFile_ = name;
        std::ofstream(trustFile_) << ca_.pem;
        leaves_ = std::make_unique<LeafCache>(&ca_);
        ASSERT_EQ(server_.Init(leaves_.get()), 0);
    }
    void TearDown() override {
        unlink(trustFile_.c_str());
        unsetenv("SSL_CERT_FILE");
    }
    // A client side whose trust store is `file` only.
    void TrustOnly(const std::string& file) {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        ASSERT_EQ(client_.Init(), 0);
    }

    CaAuthority ca_;
    std::string trustFile_;
    std::unique_ptr<LeafCache> leaves_;
    TlsServerSide server_;
    TlsClientSide client_;
};

TEST_F(TlsStreamTest, VerifiedHandshakeCarriesBytesBothWays) {
    TrustOnly(trustFile_);
    Pair p;
    auto serving = std::async(std::launch::async, [&] {
        std::string why;
        auto s = server_.Accept(p.fd[0], "news.bbs.test", &why);
        EXPECT_TRUE(s) << why;
        if (!s)
            return std::string();
        char buf[100];
        long n = s->ReadSome(buf, sizeof buf);
        EXPECT_EQ(s->WriteAll(std::string(200000, 'x')), 0);
        std::string alpn = s->Alpn();
        s->Close();
        return std::string(buf, n > 0 ? size_t(n) : 0) + "|" + alpn;
    });
    std::string why;
    auto c = client_.Connect(p.fd[1], "News.Bbs.Test.", &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->Alpn(), "http/1.1");
    ASSERT_EQ(c->WriteAll("GET / HTTP/1.1\r\n"), 0);
    std::string got;
    char buf[65536];
    ASSERT_EQ(c->WaitReadable(10000), 1);
    for (long n; (n = c->ReadSome(buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, std::string(200000, 'x'));
    EXPECT_EQ(serving.get(), "GET / HTTP/1.1\r\n|http/1.1");
    EXPECT_EQ(leaves_->MintCount(), 1u);
}

// The socket's own time limits outlive the handshake: a read that gets
// nothing and a write that the peer does not take fail within them, as on a
// blocking socket, and the socket keeps them.
TEST_F(TlsStreamTest, SocketTimeLimitsHoldAfterTheHandshake) {
    TrustOnly(trustFile_);
    Pair p;
    const struct timeval limit = {0, 200000};
    for (int fd : p.fd) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    auto serving = std::async(std::launch::async, [&] {
        std::string why;
        auto s = server_.Accept(p.fd[0], "news.bbs.test", &why);
        EXPECT_TRUE(s) << why;
        if (!s)
            return std::string("no stream");
        struct timeval kept {};
        socklen_t len = sizeof kept;
        getsockopt(p.fd[0], SOL_SOCKET, SO_SNDTIMEO, &kept, &len);
        EXPECT_EQ(kept.tv_sec * 1000000 + kept.tv_usec, 200000);
        // The client reads nothing: the write stops once the socket is full.
        int rc = s->WriteAll(std::string(64 << 20, 'x'));
        int err = errno;
        return std::to_string(rc) + (err == EAGAIN ? " EAGAIN" : " other");
    });
    std::string why;
    auto c = client_.Connect(p.fd[1], "news.bbs.test", &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(serving.get(), "-1 EAGAIN");
    // The server has stopped writing: at most what it wrote comes, then the limit.
    char buf[65536];
    long n;
    while ((n = c->ReadSome(buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(TlsStreamTest, RefusedHandshakes) {
    LeafCache otherLeaves(&ca_);
    CaAuthority stranger;
    ASSERT_EQ(MakeCa({"bbs.test"}, &stranger), 0);
    char name[] = "/tmp/kelmor-tls-other-XXXXXX";
    int tmp = mkstemp(name);
    ASSERT_NE(tmp, -1);
    close(tmp);
    std::ofstream(name) << stranger.pem;
    struct Case {
        const char* what;
        const char* serverHost;  // the CONNECT host
        const char* clientSni;   // nullptr: no SNI at all
        std::string trust;
        const char* serverWhy;
        const char* clientWhy;
        size_t minted;
    };
    const Case kCases[] = {
        {"SNI of another host", "news.bbs.test", "other.bbs.test", trustFile_, "SNI other.bbs.test",
         "", 0},
        {"no SNI", "news.bbs.test", nullptr, trustFile_, "no SNI", "", 0},
        {"untrusted CA", "news.bbs.test", "news.bbs.test", name, "",
         "unable to get local issuer certificate", 1},
    };
    for (const Case& c : kCases) {
        TrustOnly(c.trust);
        TlsServerSide server;
        LeafCache leaves(&ca_);
        ASSERT_EQ(server.Init(&leaves), 0);
        Pair p;
        auto serving = std::async(std::launch::async, [&] {
            std::string why;
            auto s = server.Accept(p.fd[0], c.serverHost, &why);
            EXPECT_FALSE(s) << c.what;
            shutdown(p.fd[0], SHUT_RDWR);
            return why;
        });
        std::string why;
        std::unique_ptr<TlsStream> cs;
        if (c.clientSni) {
            cs = client_.Connect(p.fd[1], c.clientSni, &why);
        } else {
            // A ClientHello without SNI, from a bare OpenSSL client.
            SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
            SslPtr ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), p.fd[1]);
            EXPECT_NE(SSL_connect(ssl.get()), 1);
        }
        EXPECT_FALSE(cs) << c.what;
        std::string serverWhy = serving.get();
        EXPECT_NE(serverWhy.find(c.serverWhy), std::string::npos) << c.what << ": " << serverWhy;
        if (*c.clientWhy) {
            EXPECT_EQ(why, c.clientWhy) << c.what;
        }
        EXPECT_EQ(leaves.MintCount(), c.minted) << c.what;
    }
    unlink(name);
}

}  // namespace
