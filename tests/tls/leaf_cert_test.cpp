// Leaves signed by Kelmor's CA: what they carry, that OpenSSL's verifier takes
// them for BBS hosts and refuses them for any other name (the CA's name
// constraint), and the bounded, shared cache.
#include "tls/leaf_cert.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace {

// X509_verify_cert of `leaf` against `ca` as the only trust anchor, for a TLS
// server; returns the verifier's error (X509_V_OK when it verifies).
int Verify(X509* ca, X509* leaf) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    int ok = X509_verify_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok == 1 ? X509_V_OK : err;
}

class LeafTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(MakeCa({"bbs.test", "bbs2.test"}, &ca_), 0); }
    CaAuthority ca_;
};

TEST_F(LeafTest, VerifiesForBbsHostsOnly) {
    struct Case {
        const char* host;
        int want;
    };
    const Case kCases[] = {
        {"news.bbs.test", X509_V_OK},
        {"bbs.test", X509_V_OK},
        {"a.b.bbs2.test", X509_V_OK},
        {"NEWS.BBS.TEST", X509_V_OK},
        {"evilbbs.test", X509_V_ERR_PERMITTED_VIOLATION},
        {"bbs.test.evil.test", X509_V_ERR_PERMITTED_VIOLATION},
        {"example.test", X509_V_ERR_PERMITTED_VIOLATION},
        {"bank.example", X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const Case& c : kCases) {
        LeafCert leaf;
        ASSERT_EQ(MintLeaf(ca_, c.host, &leaf), 0) << c.host;
        EXPECT_EQ(Verify(ca_.cert.get(), leaf.cert.get()), c.want) << c.host;
    }
}

TEST_F(LeafTest, CarriesHostNameUsageAndBoundedValidity) {
    LeafCert a, b;
    ASSERT_EQ(MintLeaf(ca_, "News.BBS.test.", &a), 0);
    ASSERT_EQ(MintLeaf(ca_, "news.bbs.test", &b), 0);
    X509* cert = a.cert.get();
    EXPECT_EQ(
        X509_check_host(cert, "news.bbs.test", 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr),
        1);
    EXPECT_EQ(X509_check_host(cert, "other.bbs.test", 0, 0, nullptr), 0);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          size_t(ASN1_STRING_length(dns))),
              "news.bbs.test");
    GENERAL_NAMES_free(names);

    EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_EQ(X509_check_private_key(cert, a.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(a.key.get(), b.key.get()), 0);  // a key of its own

    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_LE(days * 86400LL + secs, kLeafDays * 86400LL);
    EXPECT_GE(days, kLeafDays - 1);

    const ASN1_INTEGER* sa = X509_get0_serialNumber(a.cert.get());
    const ASN1_INTEGER* sb = X509_get0_serialNumber(b.cert.get());
    EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
    EXPECT_LE(ASN1_STRING_length(sa), 16);
    EXPECT_GE(ASN1_STRING_length(sa), 12);  // random, so shorter is all but impossible
}

TEST_F(LeafTest, CacheIsBoundedAndShared) {
    LeafCache cache(&ca_, 3);
    auto first = cache.Get("a.bbs.test");
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.Get("A.bbs.test").get(), first.get());
    EXPECT_EQ(cache.MintCount(), 1u);
    (void)cache.Get("b.bbs.test");
    (void)cache.Get("c.bbs.test");
    (void)cache.Get("a.bbs.test");  // a is now the most recent; b goes next
    (void)cache.Get("d.bbs.test");
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.MintCount(), 4u);
    EXPECT_EQ(cache.Get("a.bbs.test").get(), first.get());
    EXPECT_EQ(cache.MintCount(), 4u);
    (void)cache.Get("b.bbs.test");
    EXPECT_EQ(cache.MintCount(), 5u);

    // Many workers at once: one leaf per host, never more hosts than the bound.
    LeafCache shared(&ca_, 8);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<const LeafCert*> seen;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                auto leaf = shared.Get("h" + std::to_string((i + t) % 12) + ".bbs.test");
                ASSERT_TRUE(leaf);
                std::lock_guard<std::mutex> lock(mu);
                seen.insert(leaf.get());
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(shared.Size(), 8u);
    EXPECT_GE(seen.size(), 12u);
}

}  // namespace
