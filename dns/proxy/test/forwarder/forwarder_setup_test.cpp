#include <gtest/gtest.h>

#include <thread>

#include "forwarder_test_utils.h"
#include "socks5_test_server.h"
#include "udp_socket_count.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

TEST(ForwarderSetupTest, InitRejectsBadSettings) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    struct Case {
        const char *what;
        std::function<void(ForwarderEnv &)> change;
        std::optional<DnsProxyInitError> code;
        std::string message;
    };
    const Case cases[] = {
            {"valid", [](ForwarderEnv &) {}, std::nullopt, ""},
            {"IPv6 text as IPv4", [](ForwarderEnv &env) { env.settings.custom_blocking_ipv4 = "::1"; },
                    DnsProxyInitError::INVALID_IPV4, "::1"},
            {"IPv4 text as IPv6", [](ForwarderEnv &env) { env.settings.custom_blocking_ipv6 = "192.0.2.1"; },
                    DnsProxyInitError::INVALID_IPV6, "192.0.2.1"},
            {"custom addresses", [](ForwarderEnv &env) {
                 env.settings.custom_blocking_ipv4 = "192.0.2.1";
                 env.settings.custom_blocking_ipv6 = "2001:db8::1";
             }, std::nullopt, ""},
            {"no upstreams", [](ForwarderEnv &env) { env.settings.upstreams.clear(); },
                    DnsProxyInitError::UPSTREAM_INIT_ERROR, ""},
            {"no filter manager", [](ForwarderEnv &env) { env.filter_manager = nullptr; },
                    DnsProxyInitError::FILTER_LOAD_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ForwarderEnv env;
        env.settings.upstreams = {upstream_at(unbound.address(), 1)};
        c.change(env);
        Error<DnsProxyInitError> error = env.start();
        if (!c.code.has_value()) {
            EXPECT_FALSE(error) << error->str();
            EXPECT_FALSE(env.handle(query_wire("a.test.")).empty());
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, *c.code);
        EXPECT_EQ(error->message, c.message);
    }
}

// Queries waiting for an upstream that never answers end with no answer at deinit, and
// nothing they hold outlives the forwarder.
TEST(ForwarderSetupTest, DeinitEndsQueriesInFlight) {
    std::atomic<int> received{0};
    Waiter<bool> all_received;
    FakeUdpDnsServer black_hole([&](const Uint8Vector &, const FakeUdpDnsServer::Send &) {
        if (++received == 3) {
            all_received.set(true);
        }
    });
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(black_hole.address(), 1)};
    env.settings.upstream_timeout = 60s;
    env.settings.enable_servfail_on_upstreams_failure = true;
    ASSERT_FALSE(env.start());
    std::vector<std::future<Uint8Vector>> answers;
    for (uint16_t id = 1; id <= 3; ++id) {
        answers.push_back(env.send(query_wire("a.test.", message::QT_A, id)));
    }
    ASSERT_TRUE(all_received.wait());
    env.stop();
    for (auto &answer : answers) {
        ASSERT_EQ(answer.wait_for(WAIT_LIMIT), std::future_status::ready);
        EXPECT_TRUE(answer.get().empty());
    }
    EXPECT_TRUE(env.event_log->events().empty());
}

} // namespace

namespace {

/** Polls `pred` until it holds or the deadline passes. */
bool eventually(const std::function<bool()> &pred) {
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Queries to an upstream behind a SOCKS5_UDP outbound proxy whose association is not set up,
// or set up with a relay that never answers, end when the forwarder stops: every handling has
// completed once its loop has ended, and no socket to the proxy is left. The DNS64 discovery
// waits on the proxy in the same way (a leak at exit in a sanitizer build when it does not end).
TEST(ForwarderSetupTest, DeinitEndsQueriesWaitingOnTheOutboundProxy) {
    constexpr size_t QUERIES = 5;
    struct Case {
        const char *what;
        Socks5TestServer::Mode mode;
    } cases[] = {
            {"silent server", Socks5TestServer::SILENT},
            {"greeting only", Socks5TestServer::GREETING_ONLY},
            {"SYN never answered", Socks5TestServer::FULL_BACKLOG},
            {"association up, relay silent", Socks5TestServer::ASSOCIATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Socks5TestServer server(c.mode);
        ForwarderEnv env;
        env.settings.outbound_proxy = OutboundProxySettings{SOCKS5_UDP, "127.0.0.1", server.port(), {}, {}, false};
        // Not loopback, which would go around the proxy; the server never relays a byte to it.
        env.settings.upstreams = {upstream_at("192.0.2.1:53", 1)};
        env.settings.upstream_timeout = 60s;
        env.settings.enable_servfail_on_upstreams_failure = true;
        env.settings.dns64 = Dns64Settings{{upstream_at("192.0.2.2:53", 2)}, 1, 0ms, 60s};
        ASSERT_FALSE(env.start());
        std::shared_ptr<size_t> pending = DnsForwarderTestPeer::pending_work(*env.forwarder);
        std::vector<std::future<Uint8Vector>> answers;
        for (uint16_t id = 1; id <= QUERIES; ++id) {
            answers.push_back(env.send(query_wire(fmt::format("q{}.test.", id), message::QT_A, id)));
        }
        // Each query and the discovery hold their own association, stuck at the step the server
        // stops at.
        ASSERT_TRUE(eventually([&] {
            if (c.mode == Socks5TestServer::ASSOCIATE) {
                return server.relayed() == QUERIES + 1;
            }
            return tcp_sockets_to(server.port()) == QUERIES + 1 + server.own_sockets();
        }));
        env.stop();
        size_t completed = 0;
        for (auto &answer : answers) {
            if (answer.wait_for(0s) == std::future_status::ready) {
                ++completed;
                EXPECT_TRUE(answer.get().empty());
            }
        }
        EXPECT_EQ(completed, QUERIES);
        // Also the handlings and exchanges behind them, which the answers do not wait for.
        EXPECT_EQ(*pending, 0u);
        EXPECT_EQ(tcp_sockets_to(server.port()), server.own_sockets());
        EXPECT_EQ(udp_sockets_to({server.relay_port()}), 0u);
    }
}

} // namespace
