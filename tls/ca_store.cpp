// Kelmor's CA: made, stored and loaded with OpenSSL; see ca_store.h.
#include "tls/ca_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

std::string OpenSslErrorText(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// A host name label character after lower-casing.
static bool HostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

int PermittedNames(const std::vector<std::string>& suffixes, std::vector<std::string>* out) {
    out->clear();
    for (const std::string& s : suffixes) {
        std::string name = s;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        if (!name.empty() && name.front() == '.')
            name.erase(0, 1);
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        if (name.empty())
            continue;
        if (!std::all_of(name.begin(), name.end(), HostByte) || name.front() == '.' ||
            name.find("..") != std::string::npos) {
            fprintf(stderr, "tls: BBS suffix \"%s\" is no host name suffix\n", s.c_str());
            return -1;
        }
        out->push_back(name);
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    if (out->empty()) {
        fprintf(stderr, "tls: no BBS suffix to limit the CA to\n");
        return -1;
    }
    return 0;
}

int AddConfExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return -1;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1 ? 0 : -1;
}

// The critical Name Constraints extension permitting the DNS subtrees `names`,
// built from OpenSSL's own structures so no name text is ever parsed as syntax.
static int AddNameConstraints(X509* cert, const std::vector<std::string>& names) {
    NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
    if (nc == nullptr)
        return -1;
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    bool ok = nc->permittedSubtrees != nullptr;
    for (size_t i = 0; ok && i < names.size(); i++) {
        GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        GENERAL_NAME* base = GENERAL_NAME_new();
        ok = sub && dns && base && ASN1_STRING_set(dns, names[i].data(), int(names[i].size())) == 1;
        if (!ok) {
            GENERAL_SUBTREE_free(sub);
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(base);
            break;
        }
        GENERAL_NAME_set0_value(base, GEN_DNS, dns);
        GENERAL_NAME_free(sub->base);
        sub->base = base;
        if (sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, sub) == 0) {
            GENERAL_SUBTREE_free(sub);
            ok = false;
        }
    }
    ok = ok && X509_add1_ext_i2d(cert, NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT) == 1;
    NAME_CONSTRAINTS_free(nc);
    return ok ? 0 : -1;
}

// A random positive 128-bit serial number.
static int SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return -1;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (bn == nullptr)
        return -1;
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    return serial ? 0 : -1;
}

static int FillEncodings(CaAuthority* ca) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), ca->cert.get()) != 1)
        return -1;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    ca->pem.assign(data, size_t(n));
    int len = i2d_X509(ca->cert.get(), nullptr);
    if (len <= 0)
        return -1;
    ca->der.resize(size_t(len));
    unsigned char* p = reinterpret_cast<unsigned char*>(ca->der.data());
    if (i2d_X509(ca->cert.get(), &p) != len)
        return -1;
    ca->permitted = PermittedDnsNames(ca->cert.get());
    return 0;
}

int MakeCa(const std::vector<std::string>& permitted, CaAuthority* out) {
    *out = CaAuthority{};
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        fprintf(stderr, "tls: making the CA key: %s\n", OpenSslErrorText("failed").c_str());
        return -1;
    }
    char when[64];
    time_t now = time(nullptr);
    struct tm tmNow;
    gmtime_r(&now, &tmNow);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmNow);
    // The time in the name keeps a later CA apart from an earlier one in a
    // browser's store, which finds issuers by their names.
    std::string cn = std::string("Kelmor CA for the BBS only ") + when;
    X509_NAME* name = X509_get_subject_name(cert.get());
    bool ok =
        X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) == 0 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr) &&
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Kelmor"), -1, -1,
                                   0) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        AddConfExtension(cert.get(), cert.get(), NID_basic_constraints,
                         "critical,CA:TRUE,pathlen:0") == 0 &&
        AddConfExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ==
            0 &&
        AddConfExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") == 0 &&
        AddNameConstraints(cert.get(), permitted) == 0 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        fprintf(stderr, "tls: making the CA certificate: %s\n", OpenSslErrorText("failed").c_str());
        return -1;
    }
    out->cert = std::move(cert);
    out->key = std::move(key);
    if (FillEncodings(out) == -1) {
        fprintf(stderr, "tls: encoding the CA certificate: %s\n",
                OpenSslErrorText("failed").c_str());
        *out = CaAuthority{};
        return -1;
    }
    return 0;
}

std::vector<std::string> PermittedDnsNames(X509* cert, bool* critical) {
    std::vector<std::string> names;
    int crit = -1;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
    if (critical)
        *critical = crit == 1;
    if (nc == nullptr)
        return names;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); i++) {
        GENERAL_SUBTREE* sub = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
        int type = 0;
        auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sub->base, &type));
        if (type == GEN_DNS && dns)
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               size_t(ASN1_STRING_length(dns)));
    }
    NAME_CONSTRAINTS_free(nc);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a whole file. Returns 0, or -1 with *why set to the system's text.
static int ReadWhole(const std::string& path, std::string* out, std::string* why) {
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        *why = strerror(errno);
        return -1;
    }
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        if (out->size() > (1u << 20)) {
            fclose(f);
            *why = "larger than any CA file";
            return -1;
        }
    }
    bool bad = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (bad) {
        *why = strerror(err);
        return -1;
    }
    return 0;
}

// Never asks for a passphrase: an encrypted key simply does not load.
static int NoPassphrase(char*, int, int, void*) { return -1; }

static int LoadCa(const std::string& certPath, const std::string& keyPath, CaAuthority* out) {
    std::string bytes, why;
    if (ReadWhole(certPath, &bytes, &why) == -1) {
        fprintf(stderr, "tls: %s: %s\n", certPath.c_str(), why.c_str());
        return -1;
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    out->cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!out->cert) {
        fprintf(stderr, "tls: %s: no certificate: %s\n", certPath.c_str(),
                OpenSslErrorText("unreadable").c_str());
        return -1;
    }
    if (X509_check_ca(out->cert.get()) == 0) {
        fprintf(stderr, "tls: %s: not a CA certificate\n", certPath.c_str());
        return -1;
    }
    if (ReadWhole(keyPath, &bytes, &why) == -1) {
        fprintf(stderr, "tls: %s: %s\n", keyPath.c_str(), why.c_str());
        return -1;
    }
    bio.reset(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    out->key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                       : nullptr);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!out->key) {
        fprintf(stderr, "tls: %s: no private key: %s\n", keyPath.c_str(),
                OpenSslErrorText("unreadable").c_str());
        return -1;
    }
    if (X509_check_private_key(out->cert.get(), out->key.get()) != 1) {
        ERR_clear_error();
        fprintf(stderr, "tls: %s: not the key of %s\n", keyPath.c_str(), certPath.c_str());
        return -1;
    }
    if (FillEncodings(out) == -1) {
        fprintf(stderr, "tls: %s: %s\n", certPath.c_str(), OpenSslErrorText("unencodable").c_str());
        return -1;
    }
    return 0;
}

// Writes `bytes` to `path` whole: a temporary file made with O_EXCL and mode
// 0600 in the same folder, synced, then renamed over `path`.
static int WriteFileWhole(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd == -1) {
        fprintf(stderr, "tls: %s: %s\n", tmp.c_str(), strerror(errno));
        return -1;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    int err = errno;
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (!ok)
        err = errno;
    if (close(fd) == -1 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) == -1) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        fprintf(stderr, "tls: %s: %s\n", path.c_str(), strerror(err));
        return -1;
    }
    return 0;
}

static int StoreCa(const CaAuthority& ca, const std::string& certPath, const std::string& keyPath) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), ca.key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        fprintf(stderr, "tls: encoding the CA key: %s\n", OpenSslErrorText("failed").c_str());
        return -1;
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (WriteFileWhole(keyPath, std::string_view(data, size_t(n)), 0600) == -1)
        return -1;
    return WriteFileWhole(certPath, ca.pem, 0644);
}

static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static std::string JoinNames(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ",") + n;
    return s;
}

int LoadOrMakeCa(const std::string& home, const std::vector<std::string>& suffixes,
                 CaAuthority* out) {
    *out = CaAuthority{};
    std::vector<std::string> permitted;
    if (PermittedNames(suffixes, &permitted) == -1)
        return -1;
    std::string dir = home + "/" + kCaFolder;
    std::string certPath = dir + "/" + kCaCertFile;
    std::string keyPath = dir + "/" + kCaKeyFile;
    bool haveCert = Exists(certPath), haveKey = Exists(keyPath);
    if (haveCert != haveKey) {
        fprintf(stderr, "tls: %s: missing beside %s\n", (haveCert ? keyPath : certPath).c_str(),
                (haveCert ? certPath : keyPath).c_str());
        return -1;
    }
    if (haveCert) {
        CaAuthority old;
        if (LoadCa(certPath, keyPath, &old) == -1)
            return -1;
        if (old.permitted == permitted) {
            *out = std::move(old);
            return 0;
        }
        char when[32];
        time_t now = time(nullptr);
        struct tm tmNow;
        gmtime_r(&now, &tmNow);
        strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tmNow);
        std::string stem = dir + "/kelmor-ca-" + when;
        for (int i = 2; Exists(stem + ".pem") || Exists(stem + ".key"); i++)
            stem = dir + "/kelmor-ca-" + when + "-" + std::to_string(i);
        if (rename(keyPath.c_str(), (stem + ".key").c_str()) == -1 ||
            rename(certPath.c_str(), (stem + ".pem").c_str()) == -1) {
            fprintf(stderr, "tls: keeping the old CA as %s.pem: %s\n", stem.c_str(),
                    strerror(errno));
            return -1;
        }
        if (MakeCa(permitted, out) == -1 || StoreCa(*out, certPath, keyPath) == -1) {
            *out = CaAuthority{};
            return -1;
        }
        fprintf(stderr,
                "tls: the BBS suffixes changed (%s, was %s): new CA %s, the old one kept as "
                "%s.pem; import the new one in the browser\n",
                JoinNames(permitted).c_str(), JoinNames(old.permitted).c_str(), certPath.c_str(),
                stem.c_str());
        return 0;
    }
    if (mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) {
        fprintf(stderr, "tls: %s: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    if (MakeCa(permitted, out) == -1 || StoreCa(*out, certPath, keyPath) == -1) {
        *out = CaAuthority{};
        return -1;
    }
    return 0;
}
