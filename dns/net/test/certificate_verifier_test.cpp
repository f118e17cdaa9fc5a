/*
 * Checks how the two certificate verifiers decide on host name, chain and pins, using certificates
 * that TestPki makes for the suite. The fixture's verify helper packs a leaf and the certificates
 * sent with it into an X509_STORE_CTX, as a handshake would, and passes that to the verifier. A
 * result of nullopt means accepted, and otherwise the text is the reason for refusal. Tests
 * compare these texts to learn which check refused first. The default verifier takes its roots
 * from the environment when it is constructed, so SSL_CERT_FILE is set only around that point.
 */
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "dns/net/certificate_verifier.h"
#include "tls_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

class CertificateVerifierTest : public ::testing::Test {
protected:
    // One set of certificate files serves the whole suite; SetUp stops a test early if making them
    // failed.
    static void SetUpTestSuite() {
        pki = new TestPki;
    }
    static void TearDownTestSuite() {
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(pki->ok) << "openssl CLI failed";
        leaf = TestPki::load(pki->file("leaf.pem"));
        intermediate = TestPki::load(pki->file("int.pem"));
        stranger = TestPki::load(pki->file("stranger.pem"));
        ASSERT_TRUE(leaf && intermediate && stranger);
    }

    /** What the handshake hands to verification: the leaf and the chain as sent, leaf first. */
    std::optional<std::string> verify(const CertificateVerifier &verifier, X509 *cert, std::vector<X509 *> sent,
            std::string_view host, CertFingerprints pins = {}) {
        bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
        // The stack frees its certificates when it is destroyed, so each one pushed needs a
        // reference of its own. Without it the fixture's pointers would be released twice.
        for (X509 *c : sent) {
            X509_up_ref(c);
            sk_X509_push(chain.get(), c);
        }
        // The context gets an empty store, so whatever is trusted comes from the verifier's own
        // store. The context only borrows the store and the chain; being declared last, it is
        // destroyed before them.
        bssl::UniquePtr<X509_STORE> empty(X509_STORE_new());
        bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        EXPECT_TRUE(X509_STORE_CTX_init(ctx.get(), empty.get(), cert, chain.get()));
        return verifier.verify(ctx.get(), host, pins);
    }

    static inline TestPki *pki = nullptr;
    bssl::UniquePtr<X509> leaf;
    bssl::UniquePtr<X509> intermediate;
    bssl::UniquePtr<X509> stranger;
};

// These must equal the verifiers' texts exactly, because the tests tell the refusing check by
// them.
constexpr const char *PIN_TEXT = "Fingerprints doesn't match with any certificate in chain";
constexpr const char *HOST_TEXT = "Host name does not match certificate subject names";

// Pins are checked on the chain that verification built from the leaf: a certificate the
// peer only appended (any public one, such as the pinned server's) must not pass them.
TEST_F(CertificateVerifierTest, PinsMatchAnyCertificateOfTheVerifiedChainByKind) {
    SpkiSha256Digest leaf_spki = pki->spki_pin("leaf.pem");
    SpkiSha256Digest int_spki = pki->spki_pin("int.pem");
    SpkiSha256Digest ca_spki = pki->spki_pin("ca.pem");
    TbsCertSha256Digest leaf_tbs = pki->tbs_pin("leaf.pem");
    TbsCertSha256Digest int_tbs = pki->tbs_pin("int.pem");
    SpkiSha256Digest stranger_spki = pki->spki_pin("stranger.pem");
    TbsCertSha256Digest stranger_tbs = pki->tbs_pin("stranger.pem");
    // the same 32 bytes under the other kind
    TbsCertSha256Digest leaf_spki_as_tbs{leaf_spki.data};
    SpkiSha256Digest leaf_tbs_as_spki{leaf_tbs.data};
    bssl::UniquePtr<X509> ca = TestPki::load(pki->file("ca.pem"));
    ASSERT_TRUE(ca);

    // The chains as a peer might send them. In the last, a certificate that signs nothing here
    // sits between the leaf and its issuer.
    const std::vector<X509 *> sent = {leaf.get(), intermediate.get()};
    const std::vector<X509 *> with_root = {leaf.get(), intermediate.get(), ca.get()};
    const std::vector<X509 *> appended = {leaf.get(), stranger.get(), intermediate.get()};
    struct Case {
        const char *name;
        CertFingerprints pins;
        // A reference, so the vectors above must outlive the table.
        const std::vector<X509 *> &chain;
        bool application_accepts;
        bool default_accepts;
    };
    const Case cases[] = {
            {"no pins", {}, sent, true, true},
            {"leaf SPKI", {leaf_spki}, sent, true, true},
            {"intermediate SPKI", {int_spki}, sent, true, true},
            {"leaf TBS", {leaf_tbs}, sent, true, true},
            {"intermediate TBS", {int_tbs}, sent, true, true},
            // the store's root completes the verified chain; the application sees only what was sent
            {"root not sent", {ca_spki}, sent, false, true},
            {"root sent", {ca_spki}, with_root, true, true},
            {"other certificate", {stranger_spki}, sent, false, false},
            {"other certificate appended, SPKI", {stranger_spki}, appended, false, false},
            {"other certificate appended, TBS", {stranger_tbs}, appended, false, false},
            {"SPKI bytes as TBS pin", {leaf_spki_as_tbs}, sent, false, false},
            {"TBS bytes as SPKI pin", {leaf_tbs_as_spki}, sent, false, false},
            {"second pin matches", {stranger_spki, leaf_spki_as_tbs, int_tbs}, appended, true, true},
    };
    // Accepts whatever reaches it, so a refusal in the table comes from the checks made before the
    // callback.
    ApplicationVerifier application([](CertificateVerificationEvent) {
        return std::nullopt;
    });
    // The variable can be cleared right after construction because the verifier has loaded its
    // store by then. Clearing it keeps the setting from reaching later tests, as the environment
    // belongs to the whole process.
    setenv("SSL_CERT_FILE", pki->file("ca.pem").c_str(), 1);
    DefaultVerifier trusting;
    unsetenv("SSL_CERT_FILE");
    for (const Case &c : cases) {
        // Each case runs through both verifiers with a host name that matches, which leaves the
        // pins to decide. They differ only for "root not sent": the default verifier finds the
        // root in its store, while the application verifier has just the two certificates sent.
        for (auto [verifier, accepts] : {std::pair<const CertificateVerifier *, bool>{&application, c.application_accepts},
                     {&trusting, c.default_accepts}}) {
            auto result = verify(*verifier, leaf.get(), c.chain, "localhost", c.pins);
            if (accepts) {
                EXPECT_FALSE(result.has_value()) << c.name << ": " << result.value_or("");
            } else {
                EXPECT_EQ(result, PIN_TEXT) << c.name << (verifier == &application ? " (application)" : " (default)");
            }
        }
    }

    // the check itself: no pins accept even no certificates, pins never match none
    bssl::UniquePtr<STACK_OF(X509)> none(sk_X509_new_null());
    EXPECT_EQ(application.verify_fingerprints(none.get(), {}), std::nullopt);
    CertFingerprints pins{leaf_spki};
    EXPECT_EQ(application.verify_fingerprints(none.get(), pins), PIN_TEXT);
}

TEST_F(CertificateVerifierTest, HostNamesMatchDnsAndIpSubjectNames) {
    ApplicationVerifier verifier([](CertificateVerificationEvent) {
        return std::nullopt;
    });
    // The name check is called directly, with no chain involved. Letter case is ignored, a name
    // does not cover its subdomains, addresses must match exactly, and an empty host is refused.
    const std::pair<const char *, bool> cases[] = {
            {"localhost", true},
            {"test.example", true},
            {"TEST.example", true},
            {"127.0.0.1", true},
            {"::1", true},
            {"other.example", false},
            {"sub.test.example", false},
            {"127.0.0.2", false},
            {"", false},
    };
    for (auto [host, accepted] : cases) {
        auto result = verifier.verify_host_name(leaf.get(), host);
        if (accepted) {
            EXPECT_FALSE(result.has_value()) << host;
        } else {
            EXPECT_EQ(result, HOST_TEXT) << host;
        }
    }
}

TEST_F(CertificateVerifierTest, DefaultVerifierChecksStoreThenHostThenChainThenPins) {
    setenv("SSL_CERT_FILE", pki->file("ca.pem").c_str(), 1);
    DefaultVerifier verifier;
    unsetenv("SSL_CERT_FILE");

    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "localhost"), std::nullopt);
    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "127.0.0.1", {pki->spki_pin("int.pem")}),
            std::nullopt);
    // the host name goes first, even for an untrusted chain
    EXPECT_EQ(verify(verifier, stranger.get(), {stranger.get()}, "other.example"), HOST_TEXT);
    // an untrusted chain: the library's text alone
    auto untrusted = verify(verifier, stranger.get(), {stranger.get()}, "localhost");
    ASSERT_TRUE(untrusted.has_value());
    // Only part of the text is compared, as the wording belongs to the TLS library.
    EXPECT_NE(untrusted->find("self signed certificate"), std::string::npos) << *untrusted;
    // the intermediate is not trusted by itself: without it the chain is incomplete
    EXPECT_TRUE(verify(verifier, leaf.get(), {leaf.get()}, "localhost").has_value());
    // pins come after the chain check
    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "localhost", {pki->spki_pin("stranger.pem")}),
            PIN_TEXT);

    // copies share the store; each verifier object is its own identity
    DefaultVerifier copy = verifier;
    // The copy points to the same store but reports another identity, so neither can stand in for
    // the other. Moving from the copy then leaves it without a store.
    EXPECT_EQ(copy.store(), verifier.store());
    EXPECT_NE(copy.identity(), verifier.identity());
    DefaultVerifier moved = std::move(copy);
    EXPECT_EQ(copy.store(), nullptr);
    // This host name would fail as well, so getting the store's text shows that the store is
    // checked first.
    EXPECT_EQ(verify(copy, stranger.get(), {stranger.get()}, "other.example"), "CA store is not set");
    EXPECT_EQ(verify(moved, leaf.get(), {leaf.get(), intermediate.get()}, "localhost"), std::nullopt);
}

TEST_F(CertificateVerifierTest, DefaultStoreFindsSystemRootsWithoutEnvironment) {
    const char *bundle = "/etc/ssl/certs/ca-certificates.crt";
    bssl::UniquePtr<BIO> bio(BIO_new_file(bundle, "r"));
    if (!bio) {
        GTEST_SKIP() << "no CA bundle";
    }
    // a root of the distribution bundle as the chain to verify
    bssl::UniquePtr<X509> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(root);
    // With both variables cleared, the store can be filled only from the locations the verifier
    // finds by itself.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    DefaultVerifier verifier;
    ASSERT_NE(verifier.store(), nullptr);
    bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // No other certificates are supplied, so verification succeeds only if this root is in the
    // verifier's store.
    ASSERT_TRUE(X509_STORE_CTX_init(ctx.get(), verifier.store(), root.get(), nullptr));
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST_F(CertificateVerifierTest, ApplicationVerifierCallsBackOnlyAfterHostAndPins) {
    int calls = 0;
    CertificateVerificationEvent seen;
    // Read by the callback through a reference, so changing it changes later verdicts: nullopt
    // accepts, and a text refuses.
    std::optional<std::string> answer;
    ApplicationVerifier verifier([&](CertificateVerificationEvent event) {
        ++calls;
        seen = std::move(event);
        return answer;
    });
    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "other.example"), HOST_TEXT);
    // The root's pin fails here because the root was not among the certificates sent. The callback
    // count must still be zero after both refusals.
    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "localhost", {pki->spki_pin("ca.pem")}),
            PIN_TEXT);
    EXPECT_EQ(calls, 0);

    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "::1"), std::nullopt);
    ASSERT_EQ(calls, 1);
    // Given a null pointer, i2d_X509 allocates the output itself, so the buffer is released with
    // OPENSSL_free below.
    uint8_t *der = nullptr;
    int len = i2d_X509(leaf.get(), &der);
    EXPECT_EQ(seen.certificate, std::vector<uint8_t>(der, der + len));
    ASSERT_EQ(seen.chain.size(), 2u);
    EXPECT_EQ(seen.chain[0], seen.certificate);
    OPENSSL_free(der);

    // The callback's own text has to come back unchanged as the result.
    answer = "Verification failed";
    EXPECT_EQ(verify(verifier, leaf.get(), {leaf.get(), intermediate.get()}, "localhost"), "Verification failed");
}

} // namespace
