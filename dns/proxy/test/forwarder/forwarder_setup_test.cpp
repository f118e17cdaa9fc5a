#include <gtest/gtest.h>

#include "forwarder_test_utils.h"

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
