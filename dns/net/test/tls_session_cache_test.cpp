/*
 * Checks which TLS sessions a TlsSessionCache keeps and to whom it hands them back. No handshake
 * is run: a test binds an SSL to a cache with prepare_ssl, passes a fresh SSL_SESSION to the
 * static session_new_cb and asks get_session for it. Sessions are compared by pointer, so the
 * checks see identity, not content. Handles with the same key share their entries, which is why
 * the tests use different host names.
 */
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "dns/net/tls_session_cache.h"
#include "dns_net_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

class TlsSessionCacheTest : public ::testing::Test {
protected:
    bssl::UniquePtr<SSL> bound_ssl(TlsSessionCache &cache, const CertificateVerifier *verifier = nullptr,
            CertFingerprintsView pins = {}) {
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        // session_new_cb is static and receives nothing but the SSL and the session, so the link
        // to the cache, verifier and pins has to be made here first.
        cache.prepare_ssl(ssl.get(), verifier, pins);
        return ssl;
    }
    /** A new session whose reference the cache takes on success. */
    SSL_SESSION *save(SSL *ssl) {
        SSL_SESSION *session = SSL_SESSION_new(ctx.get());
        // A return of 1 means the callback now owns the reference; otherwise it stays here and
        // must be freed. The pointer handed back owns nothing and is meant for comparison, since
        // the cache may drop the session later.
        if (TlsSessionCache::session_new_cb(ssl, session) != 1) {
            SSL_SESSION_free(session);
            return nullptr;
        }
        return session;
    }

    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
};

class AcceptAll : public CertificateVerifier {
public:
    std::optional<std::string> verify(X509_STORE_CTX *, std::string_view, CertFingerprintsView) const override {
        return std::nullopt;
    }
};

TEST_F(TlsSessionCacheTest, KeepsFiveNewestHandedOutOnceNewestFirst) {
    LogCapture logs(LOG_LEVEL_DEBUG);
    TlsSessionCache cache("evict.example:853");
    auto ssl = bound_ssl(cache);
    std::vector<SSL_SESSION *> saved;
    for (int i = 0; i < 6; ++i) {
        saved.push_back(save(ssl.get()));
        ASSERT_NE(saved.back(), nullptr);
    }
    EXPECT_TRUE(logs.contains("Session cache for evict.example:853 is full at 5 sessions, truncating"));
    // The fifth save reaches 5 and the sixth is cut back to 5, so the line is logged twice.
    EXPECT_EQ(logs.count("Session saved, 5 sessions available for evict.example:853"), 2u);

    // another handle with the same key sees the same sessions
    TlsSessionCache other("evict.example:853");
    for (int i = 5; i >= 1; --i) {
        // Odd i reads through cache and even i through other, so the order 5, 4, 3, 2, 1 needs
        // both to take from one list.
        bssl::UniquePtr<SSL_SESSION> s = (i % 2 ? cache : other).get_session();
        EXPECT_EQ(s.get(), saved[size_t(i)]) << i;
    }
    EXPECT_EQ(cache.get_session(), nullptr); // the first one was evicted
    EXPECT_TRUE(logs.contains("Session cache for evict.example:853 is empty"));
}

TEST_F(TlsSessionCacheTest, UnboundOrNullIsNotStored) {
    TlsSessionCache cache("unbound.example:853");
    bssl::UniquePtr<SSL> unbound(SSL_new(ctx.get()));
    EXPECT_EQ(save(unbound.get()), nullptr);
    EXPECT_EQ(TlsSessionCache::session_new_cb(unbound.get(), nullptr), 0);
    EXPECT_EQ(TlsSessionCache::session_new_cb(nullptr, nullptr), 0);
    EXPECT_EQ(TlsSessionCache("never.example:853").get_session(), nullptr);
    // slot 0 holds the app data of the QUIC paths
    EXPECT_NE(TlsSessionCache::ex_data_index(), 0);
    auto ssl = bound_ssl(cache);
    EXPECT_EQ(SSL_get_app_data(ssl.get()), nullptr);
}

// A resumed session skips certificate verification: it must stay with the pins and the
// verifier it was checked under.
TEST_F(TlsSessionCacheTest, SessionsAreScopedByVerifierAndPins) {
    TlsSessionCache cache("scoped.example:853");
    AcceptAll verifier_a;
    AcceptAll verifier_b;
    CertFingerprints pins_1{SpkiSha256Digest{{1}}};
    CertFingerprints pins_2{SpkiSha256Digest{{2}}};
    CertFingerprints tbs_1{TbsCertSha256Digest{{1}}};

    auto ssl = bound_ssl(cache, &verifier_a, pins_1);
    SSL_SESSION *saved = save(ssl.get());
    ASSERT_NE(saved, nullptr);
    // The misses come before the hit because get_session removes what it returns. pins_1 and tbs_1
    // hold the same bytes, so the miss on tbs_1 rests on the digest type.
    EXPECT_EQ(cache.get_session(&verifier_a, pins_2), nullptr);
    EXPECT_EQ(cache.get_session(&verifier_a, tbs_1), nullptr);
    EXPECT_EQ(cache.get_session(&verifier_b, pins_1), nullptr);
    EXPECT_EQ(cache.get_session(&verifier_a), nullptr);
    EXPECT_EQ(cache.get_session(), nullptr);
    EXPECT_EQ(cache.get_session(&verifier_a, pins_1).get(), saved);
}

// Nothing resumes a session of a verifier that is gone: it is freed with the verifier.
TEST_F(TlsSessionCacheTest, DestroyedVerifierFreesItsSessions) {
    // The free function of this slot runs when a session is destroyed and adds one to the counter
    // the slot points to; sessions without a counter are skipped.
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr,
            [](void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
                if (ptr != nullptr) {
                    ++*static_cast<int *>(ptr);
                }
            });
    TlsSessionCache cache("forget.example:853");
    auto kept = std::make_unique<AcceptAll>();
    auto dying = std::make_unique<AcceptAll>();
    CertFingerprints pins{SpkiSha256Digest{{7}}};
    int kept_freed = 0;
    int dying_freed = 0;
    SSL_SESSION *kept_session = nullptr;
    // One session goes to kept and two to dying, without and with pins, so destroying dying must
    // free 2, across both pin sets.
    for (auto [verifier, freed, session_pins] : {std::tuple{kept.get(), &kept_freed, CertFingerprintsView{}},
                 std::tuple{dying.get(), &dying_freed, CertFingerprintsView{}},
                 std::tuple{dying.get(), &dying_freed, CertFingerprintsView{pins}}}) {
        auto ssl = bound_ssl(cache, verifier, session_pins);
        SSL_SESSION *session = SSL_SESSION_new(ctx.get());
        SSL_SESSION_set_ex_data(session, index, freed);
        ASSERT_EQ(TlsSessionCache::session_new_cb(ssl.get(), session), 1);
        if (verifier == kept.get()) {
            kept_session = session;
        }
    }
    dying.reset();
    EXPECT_EQ(dying_freed, 2);
    EXPECT_EQ(kept_freed, 0);
    bssl::UniquePtr<SSL_SESSION> resumed = cache.get_session(kept.get());
    EXPECT_EQ(resumed.get(), kept_session);
    // get_session passed the cache's reference on, so this reset drops the last one and kept_freed
    // goes from 0 to 1.
    resumed.reset();
    EXPECT_EQ(kept_freed, 1);
}

TEST_F(TlsSessionCacheTest, TwoThreadsShareOneKey) {
    TlsSessionCache cache("threads.example:853");
    constexpr int ROUNDS = 500;
    std::atomic<int> taken{0};
    auto worker = [&] {
        auto ssl = bound_ssl(cache);
        // Each thread saves before it takes, so at most 2 sessions are cached at a time and the
        // limit of 5 evicts none; an eviction would make the final sum fall short of 1000.
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_NE(save(ssl.get()), nullptr);
            if (cache.get_session()) {
                ++taken;
            }
        }
    };
    std::thread t1(worker);
    std::thread t2(worker);
    t1.join();
    t2.join();
    int left = 0;
    while (cache.get_session()) {
        ++left;
    }
    // every saved session is either taken once or still cached (at most 5), none twice
    EXPECT_LE(left, 5);
    EXPECT_EQ(taken + left, 2 * ROUNDS);
}

} // namespace
