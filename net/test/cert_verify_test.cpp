/*
 * Checks certificate chain verification, host name and IP matching, and certificate serialization
 * against a throwaway CA built for each test. The chain function answers null for success and an
 * error text otherwise, so the tests compare exact messages to tell one cause of failure from
 * another. Passing a null store selects the system store, whose sources are steered through two
 * environment variables. Those variables are process-wide, so the test that sets them clears them
 * around itself.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "net/cert_verify.h"
#include "tls_test_support.h"

using namespace tlstest;

namespace {

// Clears the variables on entry, so the caller's environment cannot change the outcome, and on
// exit, even after a failed ASSERT. Earlier values are not restored.
struct EnvGuard {
    EnvGuard() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    ~EnvGuard() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

// The null that means success becomes an empty string, so both outcomes can be compared with
// EXPECT_EQ.
std::string verify_with_system_store(X509 *leaf) {
    const char *err = tls_verify_cert_chain(leaf, nullptr, nullptr);
    return err ? err : "";
}

} // namespace

TEST(CertVerify, ChainAgainstGivenStore) {
    Pki pki;
    Pki other("Other CA");
    auto good = pki.issue("good", CertParams("good.test", "DNS:good.test"));
    // The validity is given as offsets from now, so this certificate ended an hour ago but is
    // otherwise as good as the first.
    auto expired = pki.issue("expired", CertParams("old.test", "DNS:old.test").valid(-7200, -3600));
    CertPtr self_signed = make_cert(CertParams("self.test"), good.key.get());

    auto store = pki.store();
    EXPECT_EQ(tls_verify_cert_chain(good.cert.get(), nullptr, store.get()), nullptr);
    // The temporary store lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_STREQ(tls_verify_cert_chain(good.cert.get(), nullptr, other.store().get()),
            "unable to get local issuer certificate");
    EXPECT_STREQ(tls_verify_cert_chain(expired.cert.get(), nullptr, store.get()), "certificate has expired");
    EXPECT_STREQ(tls_verify_cert_chain(self_signed.get(), nullptr, store.get()), "self signed certificate");

    // The untrusted chain supplies the intermediate.
    auto inter_key = make_key();
    CertPtr inter = make_cert(CertParams("Intermediate").as_ca(), inter_key.get(), pki.ca.get(), pki.ca_key.get());
    auto leaf_key = make_key();
    CertPtr leaf = make_cert(CertParams("leaf.test"), leaf_key.get(), inter.get(), inter_key.get());
    bssl::UniquePtr<STACK_OF(X509)> chain{sk_X509_new_null()};
    EXPECT_STREQ(tls_verify_cert_chain(leaf.get(), chain.get(), store.get()), "unable to get local issuer certificate");
    // Pushing does not take a reference, yet the stack frees its elements when it is destroyed.
    // Without the extra reference the intermediate would be freed twice, once by the stack and
    // once by inter.
    X509_up_ref(inter.get());
    sk_X509_push(chain.get(), inter.get());
    EXPECT_EQ(tls_verify_cert_chain(leaf.get(), chain.get(), store.get()), nullptr);
}

TEST(CertVerify, ServerPurposeRequired) {
    Pki pki;
    auto key = make_key();
    CertPtr client_only = make_cert(CertParams("client"), key.get(), pki.ca.get(), pki.ca_key.get());
    // Replace the serverAuth usage with clientAuth only.
    int idx = X509_get_ext_by_NID(client_only.get(), NID_ext_key_usage, -1);
    X509_EXTENSION_free(X509_delete_ext(client_only.get(), idx));
    add_ext(client_only.get(), pki.ca.get(), NID_ext_key_usage, "clientAuth");
    // Changing an extension breaks the CA's signature. Without signing again, the check could fail
    // on the signature and never show the purpose error.
    X509_sign(client_only.get(), pki.ca_key.get(), EVP_sha256());
    EXPECT_STREQ(tls_verify_cert_chain(client_only.get(), nullptr, pki.store().get()), "unsupported certificate purpose");
}

TEST(CertVerify, SystemStoreSources) {
    EnvGuard env;
    Pki pki;
    auto leaf = pki.issue("leaf", CertParams("leaf.test"));

    // The distribution bundle is found on a stock machine and does not trust our test CA.
    if (access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
        // More than ten entries show that a real bundle was loaded. The next check needs no
        // bundle, since an empty store gives the same message.
        bssl::UniquePtr<X509_STORE> store{tls_create_ca_store()};
        ASSERT_TRUE(store);
        EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 10u);
    }
    EXPECT_EQ(verify_with_system_store(leaf.cert.get()), "unable to get local issuer certificate");

    // The same leaf now passes in the same process, so the environment is read again for a new
    // store and not remembered from the first call.
    setenv("SSL_CERT_FILE", pki.ca_path.c_str(), 1);
    EXPECT_EQ(verify_with_system_store(leaf.cert.get()), "");

    // A missing file named by the environment is final: no bundle is tried instead.
    setenv("SSL_CERT_FILE", pki.dir.file("missing.pem").c_str(), 1);
    {
        bssl::UniquePtr<X509_STORE> store{tls_create_ca_store()};
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0u);
    }
    EXPECT_EQ(verify_with_system_store(leaf.cert.get()), "unable to get local issuer certificate");
    unsetenv("SSL_CERT_FILE");

    // A hashed directory.
    std::string hashed = pki.dir.file("hashed");
    std::filesystem::create_directory(hashed);
    char name[32];
    // A hashed directory is searched by file name: eight hex digits of the subject hash, then a
    // counter for names sharing that hash. A hash of 1a2b would give "/00001a2b.0".
    snprintf(name, sizeof(name), "/%08lx.0", X509_NAME_hash(X509_get_subject_name(pki.ca.get())));
    write_cert(hashed + name, pki.ca.get());
    setenv("SSL_CERT_DIR", hashed.c_str(), 1);
    EXPECT_EQ(verify_with_system_store(leaf.cert.get()), "");
}

TEST(CertVerify, HostNameAndIp) {
    Pki pki;
    auto named = pki.issue("named", CertParams("ignored.test", "DNS:vpn.example.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1"));
    auto cn_only = pki.issue("cn", CertParams("cn-only.test"));

    // Matching ignores case, and the wildcard covers exactly one label: a.wild.test matches, while
    // wild.test and b.a.wild.test do not. An address does not match as a host name although the
    // certificate has an IP entry for it.
    struct Case {
        const char *host;
        bool matches;
    } host_cases[] = {
            {"vpn.example.test", true},
            {"VPN.Example.Test", true},
            {"sub.vpn.example.test", false},
            {"example.test", false},
            {"a.wild.test", true},
            {"b.a.wild.test", false},
            {"wild.test", false},
            {"127.0.0.1", false},
            {"", false},
    };
    for (const auto &c : host_cases) {
        EXPECT_EQ(tls_verify_cert_host_name(named.cert.get(), c.host), c.matches) << c.host;
    }
    EXPECT_FALSE(tls_verify_cert_host_name(named.cert.get(), nullptr));

    struct {
        const char *ip;
        bool matches;
    } ip_cases[] = {
            {"127.0.0.1", true},
            {"::1", true},
            {"0:0:0:0:0:0:0:1", true},
            {"127.0.0.2", false},
            {"vpn.example.test", false},
            {"not an ip", false},
    };
    // Addresses are compared by value, not by spelling, so the long form of ::1 matches too. Text
    // that is not an address gives false.
    for (const auto &c : ip_cases) {
        EXPECT_EQ(tls_verify_cert_ip(named.cert.get(), c.ip), c.matches) << c.ip;
    }
    // The common name is only a fallback without DNS names; it is never an IP entry.
    EXPECT_TRUE(tls_verify_cert_host_name(cn_only.cert.get(), "cn-only.test"));
    EXPECT_FALSE(tls_verify_cert_ip(cn_only.cert.get(), "127.0.0.1"));
}

TEST(CertVerify, Serialization) {
    Pki pki;
    auto a = pki.issue("a", CertParams("a.test"));
    auto b = pki.issue("b", CertParams("b.test"));

    TlsSerializedCert *one = tls_serialize_cert(a.cert.get());
    ASSERT_NE(one, nullptr);
    // d2i_X509 moves the pointer past what it read, so it works on a copy. Ending exactly at data
    // + size shows that the encoding has no trailing bytes.
    const uint8_t *p = one->data;
    CertPtr back{d2i_X509(nullptr, &p, one->size)};
    ASSERT_TRUE(back);
    EXPECT_EQ(p, one->data + one->size);
    EXPECT_EQ(X509_cmp(back.get(), a.cert.get()), 0);
    tls_free_serialized_cert(one);
    tls_free_serialized_cert(nullptr);

    bssl::UniquePtr<STACK_OF(X509)> chain{sk_X509_new_null()};
    // An empty chain gives a real object of size 0, not null, and it has to be freed like the
    // others.
    TlsSerializedCertChain *empty = tls_serialize_cert_chain(chain.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);
    tls_free_serialized_cert_chain(empty);

    X509_up_ref(a.cert.get());
    sk_X509_push(chain.get(), a.cert.get());
    X509_up_ref(b.cert.get());
    sk_X509_push(chain.get(), b.cert.get());
    TlsSerializedCertChain *two = tls_serialize_cert_chain(chain.get());
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->size, 2u);
    // The entries must come out in the order of the stack, leaf first, as each one is compared
    // with the certificate at the same index.
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t *q = two->data[i].data;
        CertPtr c{d2i_X509(nullptr, &q, two->data[i].size)};
        ASSERT_TRUE(c);
        EXPECT_EQ(X509_cmp(c.get(), sk_X509_value(chain.get(), i)), 0) << i;
    }
    tls_free_serialized_cert_chain(two);
    tls_free_serialized_cert_chain(nullptr);
}
