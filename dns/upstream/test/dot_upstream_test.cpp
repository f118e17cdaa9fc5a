// DNS over TLS against unbound and dnsdist on loopback with a test CA.

#include <gtest/gtest.h>

#include "../../../net/test/tls_test_support.h"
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

/** stunnel on 127.0.0.1 with the test CA's leaf, in front of a plain TCP DNS server on loopback. */
class StunnelDot {
public:
    StunnelDot(const TestPki &pki, const SocketAddress &backend) {
        m_port = free_tcp_port();
        std::string conf = m_dir.file("stunnel.conf");
        {
            std::ofstream out(conf);
            out << "foreground = yes\npid =\n[dot]\n"
                << "accept = 127.0.0.1:" << m_port << "\nconnect = " << backend.str() << "\n"
                << "cert = " << pki.file("chain.pem") << "\nkey = " << pki.file("leaf.key") << "\n";
        }
        m_process = std::make_unique<PeerProcess>(std::vector<std::string>{"stunnel4", conf});
        m_running = m_process->started() && m_process->wait_output("Configuration successful")
                && wait_tcp(SocketAddress("127.0.0.1", m_port));
    }
    bool running() const {
        return m_running;
    }
    uint16_t port() const {
        return m_port;
    }

private:
    TempDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    bool m_running = false;
    uint16_t m_port = 0;
};

class DotUpstreamTest : public SecureUpstreamTest {
protected:
    static void SetUpTestSuite() {
        start_peers({"a.test. A 192.0.2.1", "test.example. A 127.0.0.1", "test.example. AAAA ::1"});
    }

    std::string tls_url(const std::string &host) const {
        return fmt::format("tls://{}:{}", host, unbound->tls_port());
    }

    std::vector<SocketAddress> stored_addresses(const UpstreamPtr &upstream) {
        return env->loop.run([&] {
            auto *dot = static_cast<DotUpstream *>(upstream.get());
            auto ready = dot->bootstrapper()->try_get_ready_result();
            return ready.has_value() ? ready->addresses : std::vector<SocketAddress>{};
        });
    }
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

/** The groups a ClientHello offers, GREASE left out. */
std::vector<uint16_t> offered_groups(const tlstest::ClientHello &hello) {
    std::vector<uint16_t> groups;
    auto it = hello.extensions.find(10); // supported_groups
    if (it == hello.extensions.end()) {
        return groups;
    }
    const std::vector<uint8_t> &list = it->second;
    for (size_t i = 2; i + 1 < list.size(); i += 2) {
        uint16_t group = tlstest::be16(&list[i]);
        if (!tlstest::is_grease(group)) {
            groups.push_back(group);
        }
    }
    return groups;
}

// The library has no post-quantum hybrid: the switch offers the classic groups of its list,
// and the handshake with a real server goes through with them.
TEST_F(DotUpstreamTest, PostQuantumSwitchFallsBackToClassicGroups) {
    LogCapture logs(LOG_LEVEL_WARN);
    tlstest::HelloCapture capture;
    UpstreamOptions captured;
    captured.address = fmt::format("tls://127.0.0.1:{}", capture.port());
    captured.enable_post_quantum_cryptography = true;
    UpstreamPtr probe = env->make(captured, Millis{1000});
    ASSERT_TRUE(probe);
    auto query = query_a("a.test.", 8);
    EXPECT_TRUE(env->exchange(probe, query.get()).has_error()); // the capture answers nothing
    env->drop(probe);
    std::optional<tlstest::ClientHello> hello = tlstest::parse_client_hello(capture.take());
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(offered_groups(*hello),
            (std::vector<uint16_t>{SSL_CURVE_X25519, SSL_CURVE_SECP256R1, SSL_CURVE_SECP384R1}));
    // said once per process
    static bool first_run = true;
    EXPECT_EQ(logs.contains("Failed to set post-quantum groups, continuing with defaults"), first_run);
    first_run = false;

    UpstreamOptions options;
    options.address = tls_url("127.0.0.1");
    options.enable_post_quantum_cryptography = true;
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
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

// An error for an id without a request (what the deadline of an answered request would
// deliver) keeps the connection's address; a request timing out on the live connection evicts it.
TEST_F(DotUpstreamTest, OnlyAFailedLiveRequestEvictsItsAddress) {
    // TLS in front of a server that leaves names under silent.test. unanswered
    FakeTcpDnsServer backend([](const Uint8Vector &query) -> std::optional<Uint8Vector> {
        if (std::string(query.begin(), query.end()).find("silent") != std::string::npos) {
            return std::nullopt;
        }
        return make_reply(query, {Ipv4Address{192, 0, 2, 1}});
    });
    ASSERT_TRUE(backend.bound());
    StunnelDot tls(*pki, backend.address());
    ASSERT_TRUE(tls.running());
    UpstreamOptions options;
    options.address = fmt::format("tls://test.example:{}", tls.port());
    options.bootstrap = {unbound->plain_address()};
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
    const SocketAddress live("127.0.0.1", tls.port());
    auto stores_live = [&] {
        std::vector<SocketAddress> stored = stored_addresses(upstream);
        return std::find(stored.begin(), stored.end(), live) != stored.end();
    };
    // a pool of one connection of our own, on the upstream's bootstrapper
    auto pool = env->loop.run([&] {
        return std::make_shared<ConnectionPool<DotConnection>>(*env->loop, upstream, 1);
    });
    auto request = [&](std::string_view name, Millis timeout) {
        Uint8Vector wire = wire_of(query_a(name, 0x0c0c).get());
        auto body = [&]() {
            return pool->perform_request({wire.data(), wire.size()}, timeout);
        };
        return run_coro(env->loop, body);
    };
    for (int i = 0; i < 3; ++i) {
        ConnectionResult reply = request("a.test.", Millis{3000});
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    }
    ASSERT_TRUE(stores_live());

    ConnectionPtr connection = env->loop.run([&] {
        return pool->m_connections.size() == 1 ? pool->m_connections[0] : nullptr;
    });
    ASSERT_TRUE(connection);
    env->loop.run([&] {
        for (DnsError code : {DE_TIMED_OUT, DE_SOCKET_ERROR, DE_CONNECTION_ERROR}) {
            for (uint32_t id = 0; id <= 0xffff; ++id) {
                connection->finish_request(uint16_t(id), make_error(code));
            }
        }
    });
    EXPECT_TRUE(stores_live());

    // the deadline passes on the live connection; with no reply since, that also retires it,
    // but its closing has no request left to fail: the timed-out request evicted the address
    ConnectionResult dropped = request("q.silent.test.", Millis{300});
    ASSERT_TRUE(dropped.has_error());
    EXPECT_EQ(dropped.error()->code, DE_TIMED_OUT) << dropped.error()->str();
    EXPECT_TRUE(env->loop.run([&] {
        return connection->retired();
    }));
    EXPECT_FALSE(stores_live());

    env->loop.run([&] {
        connection.reset();
        pool.reset();
    });
    env->drop(upstream);
}

// No usable address and no error in the bootstrap answer: the attempt ends with that error.
TEST_F(DotUpstreamTest, BootstrapAnswerWithoutAddressesEndsTheAttempt) {
    ExchangeResult result = exchange_with_empty_bootstrap_answer(*env, tls_url("held.example"), [](Upstream &u) {
        return static_cast<DotUpstream &>(u).bootstrapper();
    });
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_BOOTSTRAP_ERROR) << result.error()->str();
    EXPECT_EQ(result.error()->message, "Empty address list");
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
