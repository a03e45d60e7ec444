// Kelmor's CA: the extensions read back with OpenSSL, the suffix list it is
// limited to, and its files in a home folder (made, kept, replaced, refused).
#include "tls/ca_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace {

namespace fs = std::filesystem;

struct Home {
    std::string dir;
    Home() {
        char name[] = "/tmp/kelmor-tls-XXXXXX";
        dir = mkdtemp(name);
    }
    ~Home() { fs::remove_all(dir); }
    std::string Path(const std::string& rel) const { return dir + "/" + rel; }
    std::string Read(const std::string& rel) const {
        std::ifstream f(Path(rel), std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Write(const std::string& rel, const std::string& bytes) const {
        fs::create_directories(fs::path(Path(rel)).parent_path());
        std::ofstream(Path(rel), std::ios::binary) << bytes;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(PermittedNames, SuffixesBecomeDnsSubtrees) {
    struct Case {
        std::vector<std::string> in;
        int rc;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {{".bbs.test", ".bbs2.test"}, 0, {"bbs.test", "bbs2.test"}},
        {{".BBS.Test.", ".bbs.test"}, 0, {"bbs.test"}},
        {{"bbs.test", ""}, 0, {"bbs.test"}},
        {{"", "."}, -1, {}},
        {{".bbs.test", ".b,b.test"}, -1, {}},
        {{".bbs test"}, -1, {}},
        {{"..bbs.test"}, -1, {}},
        {{".a..test"}, -1, {}},
    };
    for (const Case& c : kCases) {
        std::vector<std::string> got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(PermittedNames(c.in, &got), c.rc) << c.in[0];
        std::string err = testing::internal::GetCapturedStderr();
        if (c.rc == 0) {
            EXPECT_EQ(got, c.want) << c.in[0];
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find("tls: "), std::string::npos) << err;
        }
    }
}

TEST(MakeCa, ExtensionsReadBackWithOpenSsl) {
    CaAuthority ca;
    ASSERT_EQ(MakeCa({"bbs.test", "bbs2.test"}, &ca), 0);
    X509* cert = ca.cert.get();

    int crit = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_TRUE(bc->ca);
    ASSERT_NE(bc->pathlen, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
    BASIC_CONSTRAINTS_free(bc);

    EXPECT_EQ(X509_get_key_usage(cert), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(X509_get_extension_flags(cert) & EXFLAG_CA, uint32_t(EXFLAG_CA));
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);  // self-signed

    bool critical = false;
    EXPECT_EQ(PermittedDnsNames(cert, &critical),
              (std::vector<std::string>{"bbs.test", "bbs2.test"}));
    EXPECT_TRUE(critical);
    EXPECT_EQ(ca.permitted, (std::vector<std::string>{"bbs.test", "bbs2.test"}));

    EVP_PKEY* pub = X509_get0_pubkey(cert);
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");

    EXPECT_EQ(ca.pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ca.der.data());
    X509Ptr back(d2i_X509(nullptr, &p, long(ca.der.size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), cert), 0);
}

TEST(LoadOrMakeCa, MakesKeepsAndReplacesItsFiles) {
    Home home;
    const std::vector<std::string> suffixes = {".bbs.test", ".bbs2.test"};
    CaAuthority first;
    testing::internal::CaptureStderr();
    ASSERT_EQ(LoadOrMakeCa(home.dir, suffixes, &first), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(home.Files(), (std::vector<std::string>{"ca/kelmor-ca.key", "ca/kelmor-ca.pem"}));
    struct stat st;
    ASSERT_EQ(stat(home.Path("ca/kelmor-ca.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.Path("ca").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(home.Read("ca/kelmor-ca.pem"), first.pem);
    EXPECT_EQ(home.Read("ca/kelmor-ca.key").find("PRIVATE KEY"), 11u);

    // The next start loads the same CA.
    CaAuthority again;
    ASSERT_EQ(LoadOrMakeCa(home.dir, suffixes, &again), 0);
    EXPECT_EQ(again.der, first.der);
    EXPECT_EQ(EVP_PKEY_eq(again.key.get(), first.key.get()), 1);

    // Other suffixes: a new CA, the old files kept under a dated name.
    CaAuthority changed;
    testing::internal::CaptureStderr();
    ASSERT_EQ(LoadOrMakeCa(home.dir, {".bbs.test", ".other.test"}, &changed), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("suffixes changed"), std::string::npos) << err;
    EXPECT_EQ(changed.permitted, (std::vector<std::string>{"bbs.test", "other.test"}));
    EXPECT_NE(changed.der, first.der);
    std::vector<std::string> files = home.Files();
    ASSERT_EQ(files.size(), 4u);
    std::string oldPem;
    for (const std::string& f : files)
        if (f.starts_with("ca/kelmor-ca-") && f.ends_with(".pem"))
            oldPem = f;
    ASSERT_NE(oldPem, "");
    EXPECT_EQ(home.Read(oldPem), first.pem);
    EXPECT_TRUE(fs::exists(home.Path(oldPem.substr(0, oldPem.size() - 4) + ".key")));
    EXPECT_EQ(err.find("PRIVATE"), std::string::npos);
}

TEST(LoadOrMakeCa, BadFilesAreNamedAndLeftAlone) {
    CaAuthority good;
    ASSERT_EQ(MakeCa({"bbs.test"}, &good), 0);
    struct Case {
        const char* what;
        const char* pem;  // nullptr: no file
        const char* key;
        const char* named;  // the file the stderr line names
    };
    const std::string pem = good.pem;
    const Case kCases[] = {
        {"corrupt certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "x", "kelmor-ca.pem"},
        {"empty certificate", "", "x", "kelmor-ca.pem"},
        {"corrupt key", pem.c_str(), "garbage", "kelmor-ca.key"},
        {"key without certificate", nullptr, "garbage", "kelmor-ca.pem"},
        {"certificate without key", pem.c_str(), nullptr, "kelmor-ca.key"},
    };
    for (const Case& c : kCases) {
        Home home;
        if (c.pem)
            home.Write("ca/kelmor-ca.pem", c.pem);
        if (c.key)
            home.Write("ca/kelmor-ca.key", c.key);
        std::vector<std::string> before = home.Files();
        CaAuthority ca;
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadOrMakeCa(home.dir, {".bbs.test"}, &ca), -1) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("ca/") + c.named), std::string::npos)
            << c.what << ": " << err;
        EXPECT_EQ(home.Files(), before) << c.what;
        if (c.pem) {
            EXPECT_EQ(home.Read("ca/kelmor-ca.pem"), c.pem) << c.what;
        }
        if (c.key) {
            EXPECT_EQ(home.Read("ca/kelmor-ca.key"), c.key) << c.what;
        }
        EXPECT_FALSE(ca.cert) << c.what;
    }
}

}  // namespace
