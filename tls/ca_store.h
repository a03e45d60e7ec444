// Kelmor's own certificate authority: an EC P-256 key and a self-signed CA
// certificate in <home>/ca/, limited by a critical Name Constraints extension
// to the BBS suffixes, so that it can sign for BBS hosts alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tls/openssl_ptr.h"

inline constexpr const char* kCaFolder = "ca";
inline constexpr const char* kCaCertFile = "kelmor-ca.pem";
inline constexpr const char* kCaKeyFile = "kelmor-ca.key";

struct CaAuthority {
    X509Ptr cert;
    PkeyPtr key;                         // never served, never logged
    std::string pem;                     // the certificate in PEM, as served
    std::string der;                     // the certificate in DER, as served
    std::vector<std::string> permitted;  // its permitted DNS subtrees, sorted
};

// The DNS subtrees that a CA for `suffixes` permits: each suffix lower-cased,
// its leading dot and any trailing dot dropped, empty ones skipped, each name
// once, sorted. Returns 0, or -1 when a suffix holds a byte that no host name
// holds or none is left (the reason on stderr).
[[nodiscard]] int PermittedNames(const std::vector<std::string>& suffixes,
                                 std::vector<std::string>* out);

// Makes a new CA in memory whose name constraints permit exactly `permitted`
// (DNS names, as PermittedNames gives them). Returns 0, or -1 (stderr line).
[[nodiscard]] int MakeCa(const std::vector<std::string>& permitted, CaAuthority* out);

// Adds to `cert` one extension written in OpenSSL's configuration syntax
// (fixed texts only), `issuer` the signing certificate. Returns 0 or -1.
[[nodiscard]] int AddConfExtension(X509* cert, X509* issuer, int nid, const char* value);

// The permitted DNS subtrees of `cert`'s Name Constraints, sorted; empty when
// it has none. *critical (when given) tells whether the extension is critical.
[[nodiscard]] std::vector<std::string> PermittedDnsNames(X509* cert, bool* critical = nullptr);

// The CA of the home folder `home`: ca/kelmor-ca.pem and ca/kelmor-ca.key are
// loaded, or made when neither exists (the folder too). When the stored CA
// permits other names than `suffixes` give, a new one is made and the old
// files are kept beside it under a dated name (one stderr line). Returns 0
// ready; -1 when the files cannot be read or made, or only one of them is
// there: the stderr line names the file and the reason, no file is changed,
// and interception stays off.
[[nodiscard]] int LoadOrMakeCa(const std::string& home, const std::vector<std::string>& suffixes,
                               CaAuthority* out);
