// An https BBS for end-to-end tests: a test CA of the test's own making (its
// certificate in a file that Kelmor is handed by SSL_CERT_FILE) and a front
// that stands as Kelmor's upstream proxy. A CONNECT to a BBS host is answered
// and TLS-terminated with a leaf of the test CA, and the decrypted bytes go to
// a plain OriginServer; a CONNECT to any other host is a raw tunnel to it;
// any other request goes to the OriginServer as it came.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// What certificate the front shows for a host.
enum class TestCert {
    Good,       // a leaf for the host from the test CA
    WrongName,  // a leaf of the test CA for another name
    Untrusted,  // a leaf for the host from a CA that nobody trusts
};

class TlsOrigin {
  public:
    // `plainPort`: the OriginServer that serves the decrypted requests.
    explicit TlsOrigin(int plainPort);
    ~TlsOrigin();
    int Port() const { return port_; }
    // The test CA's certificate (PEM), for SSL_CERT_FILE.
    const std::string& TrustFile() const { return trustFile_; }
    void SetCert(const std::string& host, TestCert kind);
    // The targets of every CONNECT so far, in order.
    std::vector<std::string> ConnectTargets();
    // TLS handshakes that completed, and the SNI names they came with.
    std::vector<std::string> HandshakeNames();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::string trustFile_;
};

// Sets SSL_CERT_FILE to `file` (and SSL_CERT_DIR to nothing) for the programs
// that this test starts, until the holder goes.
class TrustOnlyFile {
  public:
    explicit TrustOnlyFile(const std::string& file);
    ~TrustOnlyFile();
};

}  // namespace e2e
