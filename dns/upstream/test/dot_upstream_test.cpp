// DNS over TLS against unbound and dnsdist on loopback with a test CA.

#include <gtest/gtest.h>

#include "dns/upstream/dot_upstream.h"
#include "doh_test_peers.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

/** Returns once a task scheduled on the loop `delay` from now has run. */
void wait_on_loop(SecureUpstreamEnv &env, Millis delay) {
    Waiter<bool> done;
    env.loop->schedule(std::chrono::duration_cast<std::chrono::microseconds>(delay), [&done] {
        done.set(true);
    });
    ASSERT_TRUE(done.wait().has_value());
}

class DotUpstreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki;
        unbound = new UnboundTls(*pki, {"a.test. A 192.0.2.1", "test.example. A 127.0.0.1", "test.example. AAAA ::1"});
    }
    static void TearDownTestSuite() {
        delete unbound;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(pki->ok);
        ASSERT_TRUE(unbound->running());
        env = std::make_unique<SecureUpstreamEnv>(*pki);
    }
    void TearDown() override {
        env.reset();
    }

    std::string tls_url(const std::string &host) const {
        return fmt::format("tls://{}:{}", host, unbound->tls_port());
    }

    static void expect_answer(const ExchangeResult &result, uint16_t id) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        EXPECT_EQ(message::id(result->get()), id);
        auto answers = message::answer_addresses(result->get());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].bytes, (Uint8Vector{192, 0, 2, 1}));
    }

    std::vector<SocketAddress> stored_addresses(const UpstreamPtr &upstream) {
        return env->loop.run([&] {
            auto *dot = static_cast<DotUpstream *>(upstream.get());
            auto ready = dot->bootstrapper()->try_get_ready_result();
            return ready.has_value() ? ready->addresses : std::vector<SocketAddress>{};
        });
    }

    static inline TestPki *pki = nullptr;
    static inline UnboundTls *unbound = nullptr;
    std::unique_ptr<SecureUpstreamEnv> env;
};

TEST_F(DotUpstreamTest, NumericHostWithEmptyBootstrapAnswersWithTheCallersId) {
    UpstreamPtr upstream = env->make(tls_url("127.0.0.1"));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x4321);
    expect_answer(env->exchange(upstream, query.get()), 0x4321);
    // the pool shares its connection: more queries at once all come back
    for (auto &result : env->exchange_many(upstream, "a.test.", 20)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    env->drop(upstream);
}

TEST_F(DotUpstreamTest, HostNamesAndBootstrapAtInit) {
    struct Case {
        std::string address;
        std::vector<std::string> bootstrap;
        bool ok;
    };
    std::vector<Case> cases = {
            {"tls://127.0.0.1", {}, true},
            {"tls://[::1]", {}, true},
            {"tls://[::1]:8853", {}, true},
            {"tls://dns.test.example", {}, false},
            {"tls://dns.test.example", {unbound->plain_address()}, true},
    };
    for (const Case &c : cases) {
        UpstreamOptions options;
        options.address = c.address;
        options.bootstrap = c.bootstrap;
        auto result = env->create(options);
        EXPECT_EQ(result.has_value(), c.ok) << c.address;
        if (!c.ok && result.has_error()) {
            EXPECT_NE(result.error()->description().find(
                              "Bootstrap should not be empty when server IP address is not known"),
                    std::string::npos)
                    << result.error()->description();
        }
        if (result.has_value()) {
            UpstreamPtr upstream = *result;
            env->drop(upstream);
        }
    }
}

TEST_F(DotUpstreamTest, PinsDecideTheHandshake) {
    struct Case {
        std::string pin;
        bool ok;
    };
    SpkiSha256Digest right = pki->spki_pin("leaf.pem");
    SpkiSha256Digest wrong = pki->spki_pin("stranger.pem");
    for (const Case &c : {Case{utils::encode_to_base64({right.data.data(), 32}, false), true},
                 Case{utils::encode_to_base64({wrong.data.data(), 32}, false), false}}) {
        UpstreamOptions options;
        options.address = tls_url("127.0.0.1");
        options.fingerprints = {c.pin};
        UpstreamPtr upstream = env->make(options);
        ASSERT_TRUE(upstream);
        auto query = query_a("a.test.", 7);
        ExchangeResult result = env->exchange(upstream, query.get());
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error()->code, DE_SOCKET_ERROR) << result.error()->str();
        }
        env->drop(upstream);
    }
}

TEST_F(DotUpstreamTest, PostQuantumSwitchFallsBackToClassicGroups) {
    UpstreamOptions options;
    options.address = tls_url("127.0.0.1");
    options.enable_post_quantum_cryptography = true;
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 8);
    expect_answer(env->exchange(upstream, query.get()), 8);
    env->drop(upstream);
}

TEST_F(DotUpstreamTest, RacesDeadIpv6AgainstLiveIpv4AndKeepsTheLiveAddress) {
    // test.example resolves to 127.0.0.1 (unbound's DoT port) and ::1 (nothing listens)
    UpstreamOptions options;
    options.address = tls_url("test.example");
    options.bootstrap = {unbound->plain_address()};
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x0a0a);
    expect_answer(env->exchange(upstream, query.get()), 0x0a0a);
    // many exchanges, many connections: the answered ones never evict their address
    for (int round = 0; round < 5; ++round) {
        for (auto &result : env->exchange_many(upstream, "a.test.", 30)) {
            ASSERT_TRUE(result.has_value()) << result.error()->str();
        }
    }
    // every answered request's deadline passes: that evicts nothing
    wait_on_loop(*env, Millis{3500});
    std::vector<SocketAddress> stored = stored_addresses(upstream);
    SocketAddress live("127.0.0.1", unbound->tls_port());
    EXPECT_NE(std::find(stored.begin(), stored.end(), live), stored.end());
    // the dead address failed its attempt and is gone
    SocketAddress dead("::1", unbound->tls_port());
    EXPECT_EQ(std::find(stored.begin(), stored.end(), dead), stored.end());
    env->drop(upstream);
}

TEST_F(DotUpstreamTest, ConnectionFailureAndEmptyBootstrapAnswer) {
    // a refused port fails every waiting request with a socket error
    UpstreamPtr refused = env->make(fmt::format("tls://127.0.0.1:{}", unused_loopback_port().port()));
    ASSERT_TRUE(refused);
    auto query = query_a("a.test.", 1);
    ExchangeResult result = env->exchange(refused, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_SOCKET_ERROR);
    env->drop(refused);

    // a name with no address records: the attempt ends as a bootstrap error
    UpstreamOptions options;
    options.address = tls_url("noaddr.test");
    options.bootstrap = {unbound->plain_address()};
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
    result = env->exchange(upstream, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_BOOTSTRAP_ERROR) << result.error()->str();
    env->drop(upstream);
}

TEST_F(DotUpstreamTest, NewUpstreamResumesTheSession) {
    auto query = query_a("a.test.", 2);
    UpstreamPtr first = env->make(tls_url("127.0.0.1"));
    ASSERT_TRUE(first);
    expect_answer(env->exchange(first, query.get()), 2);
    env->drop(first);
    int verified = env->verifier_ptr->calls;
    EXPECT_GE(verified, 1);
    UpstreamPtr second = env->make(tls_url("127.0.0.1"));
    ASSERT_TRUE(second);
    expect_answer(env->exchange(second, query.get()), 2);
    EXPECT_EQ(env->verifier_ptr->calls, verified) << "the second handshake was verified again: not resumed";
    env->drop(second);
}

TEST_F(DotUpstreamTest, DnsdistOnIpv6LiteralWithEmptyBootstrap) {
    DnsdistTls dnsdist(*pki, unbound->plain_address(), "::1");
    ASSERT_TRUE(dnsdist.running());
    UpstreamPtr upstream = env->make(fmt::format("tls://[::1]:{}", dnsdist.tls_port()));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x5555);
    expect_answer(env->exchange(upstream, query.get()), 0x5555);
    env->drop(upstream);
}

} // namespace
