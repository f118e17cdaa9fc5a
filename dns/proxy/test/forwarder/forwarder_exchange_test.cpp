#include <gtest/gtest.h>

#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr uint8_t RCODE_NXDOMAIN = 3;

std::string started(const UpstreamOptions &upstream) {
    return fmt::format("Upstream [{}] ({}) exchange starting", upstream.id, upstream.address);
}

TEST(WeightedChoiceTest, DrawsByShareOfTheWeights) {
    // averages of 10 ms and 40 ms: the faster one has the share 0.8
    const std::vector<double> weights{1.0 / 10, 1.0 / 40};
    struct Case {
        double u;
        size_t index;
    };
    for (const Case &c : {Case{0.0, 0}, Case{0.79, 0}, Case{0.8, 0}, Case{0.81, 1}, Case{std::nextafter(1.0, 0.0), 1}}) {
        SCOPED_TRACE(c.u);
        EXPECT_EQ(weighted_index(weights, c.u), c.index);
    }
    EXPECT_EQ(uniform_from_minstd(1, 1), 0.0);
    EXPECT_LT(uniform_from_minstd(MINSTD_MODULUS - 1, MINSTD_MODULUS - 1), 1.0);
}

// Servers on loopback or the LAN average 0 ms: every weight stays finite and both are drawn.
TEST(WeightedChoiceTest, ZeroAveragesAreDrawnAlike) {
    std::vector<double> weights{1.0, 1.0};
    divide_by_averages(weights, {Millis{0}, Millis{0}});
    EXPECT_EQ(weighted_index(weights, 0.25), 0u);
    EXPECT_EQ(weighted_index(weights, 0.75), 1u);
    // the weights carry over: after a second step a 2 ms server weighs a quarter of a 1 ms one
    weights = {1.0, 1.0};
    divide_by_averages(weights, {Millis{1}, Millis{2}});
    divide_by_averages(weights, {Millis{1}, Millis{2}});
    EXPECT_EQ(weighted_index(weights, 0.79), 0u);
    EXPECT_EQ(weighted_index(weights, 0.81), 1u);
}

// Loopback servers answer within 0 ms on average; the draw must still reach both.
TEST(ForwarderExchangeTest, AllUpstreamsUntilTenSamplesThenOneDrawnAtRandom) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    Dnsmasq dnsmasq({"--host-record=a.test,192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    ASSERT_TRUE(dnsmasq.running());
    LogCapture logs;
    ForwarderEnv env;
    env.settings.dns_cache_size = 0; // every query reaches the upstreams
    UpstreamOptions first = upstream_at(unbound.address(), 1);
    UpstreamOptions second = upstream_at(fmt::format("127.0.0.1:{}", dnsmasq.port()), 2);
    env.settings.upstreams = {first, second};
    ASSERT_FALSE(env.start());

    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(addresses_in(env.handle(query_wire("a.test.", message::QT_A, uint16_t(i)))),
                std::vector<std::string>{"192.0.2.1"});
    }
    EXPECT_EQ(logs.count(started(first)), 10u);
    EXPECT_EQ(logs.count(started(second)), 10u);
    // the losing exchange of the last race records its sample a little later
    ASSERT_TRUE(logs.wait_count("exchange done", 20));

    // enough draws that a stalled sample (a higher average for a while) cannot starve one server
    constexpr int DRAWS = 200;
    for (int i = 0; i < DRAWS; ++i) {
        ASSERT_FALSE(env.handle(query_wire("a.test.", message::QT_A, uint16_t(100 + i))).empty());
    }
    size_t to_first = logs.count(started(first)) - 10;
    size_t to_second = logs.count(started(second)) - 10;
    EXPECT_EQ(to_first + to_second, size_t(DRAWS));
    EXPECT_GT(to_first, 0u);
    EXPECT_GT(to_second, 0u);
}

// Once the drawn upstream times out, no other upstream of the list is asked for that query.
TEST(ForwarderExchangeTest, TimeOutOfTheDrawnUpstreamEndsTheQuery) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    std::atomic<int> received{0};
    FakeUdpDnsServer goes_silent([&](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        if (++received <= 10) {
            send(make_reply(query, {{192, 0, 2, 1}}));
        }
    });
    LogCapture logs;
    ForwarderEnv env;
    env.settings.dns_cache_size = 0; // every query reaches the upstreams
    UpstreamOptions fast = upstream_at(unbound.address(), 1);
    UpstreamOptions silent = upstream_at(goes_silent.address(), 2);
    env.settings.upstreams = {fast, silent};
    env.settings.upstream_timeout = 300ms;
    env.settings.enable_servfail_on_upstreams_failure = true;
    ASSERT_FALSE(env.start());
    for (uint16_t id = 1; id <= 10; ++id) {
        ASSERT_EQ(rcode_of(env.handle(query_wire("a.test.", message::QT_A, id))), 0);
    }
    ASSERT_TRUE(logs.wait_count("exchange done", 20));

    std::optional<uint16_t> timed_out;
    for (uint16_t id = 100; id < 200 && !timed_out; ++id) {
        if (rcode_of(env.handle(query_wire("a.test.", message::QT_A, id))) == 2) {
            timed_out = id;
        }
    }
    ASSERT_TRUE(timed_out.has_value());
    ASSERT_TRUE(logs.wait_for(fmt::format("[{}] Upstream [2] ({}) exchange timed out", *timed_out, silent.address)));
    EXPECT_EQ(logs.count(fmt::format("[{}] {}", *timed_out, started(fast))), 0u);
}

// A dead upstream's misses in parallel mode cost it at most twice the time-out each: its
// average, which sets the next race's time-out, stays bounded however many queries it misses.
TEST(ForwarderExchangeTest, TimeOutsKeepTheAverageOfADeadUpstreamBounded) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    UdpPeer black_hole; // bound, never read
    LogCapture logs(LOG_LEVEL_TRACE);
    ForwarderEnv env;
    env.settings.dns_cache_size = 0; // every query reaches the upstreams
    env.settings.enable_parallel_upstream_queries = true;
    env.settings.upstream_timeout = 30ms;
    UpstreamOptions dead = upstream_at(black_hole.address().str(), 2);
    env.settings.upstreams = {upstream_at(unbound.address(), 1), dead};
    ASSERT_FALSE(env.start());
    std::string done = fmt::format("Upstream [2] ({}) exchange done", dead.address);
    constexpr size_t MISSES = 60;
    for (size_t i = 0; i < MISSES; ++i) {
        // Answered or not (the live upstream has the same 30 ms), the dead one's exchange ends
        // by its time-out or by the live one's answer.
        env.handle(query_wire("a.test.", message::QT_A, uint16_t(i)));
        // Its sample is in before the next query computes its time-out.
        ASSERT_TRUE(logs.wait_count(done, i + 1));
    }
    std::optional<Millis> average = env.run([&env] {
        return DnsForwarderTestPeer::average_rtt(*env.forwarder, 1);
    });
    ASSERT_TRUE(average.has_value());
    EXPECT_LE(*average, 2 * env.settings.upstream_timeout);
}

// Only fallbacks: every one is asked, and a NOERROR answer with records wins over an
// NXDOMAIN answer and over an error.
TEST(ForwarderExchangeTest, FallbacksAreAllAskedAndTheBestAnswerWins) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    FakeUdpDnsServer nxdomain([](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        Uint8Vector reply = make_reply(query, {});
        reply[3] = 0x80 | RCODE_NXDOMAIN;
        send(reply);
    });
    SocketAddress closed = unused_loopback_port();
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        ForwarderEnv env;
        env.settings.enable_fallback_on_upstreams_failure = enabled;
        env.settings.upstreams = {upstream_at("256.0.0.1", 1)};
        env.settings.fallbacks = {upstream_at(nxdomain.address(), 2), upstream_at("tcp://" + closed.str(), 3),
                upstream_at(unbound.address(), 4)};
        Error<DnsProxyInitError> error = env.start();
        if (!enabled) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, DnsProxyInitError::UPSTREAM_INIT_ERROR);
            continue;
        }
        ASSERT_FALSE(error) << error->str();
        int asked = nxdomain.queries();
        Uint8Vector answer = env.handle(query_wire("a.test."));
        EXPECT_EQ(addresses_in(answer), std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(nxdomain.queries(), asked + 1);
        auto events = env.event_log->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].upstream_id, 4);
    }
}

} // namespace
