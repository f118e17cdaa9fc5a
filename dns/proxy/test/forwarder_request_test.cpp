/*
 * Sends raw DNS messages through a forwarder backed by a local Unbound and checks both the bytes
 * of the answer and the events logged for it. A test adjusts the settings first, then starts the
 * environment, then calls handle(), where an empty result means no answer. The event log grows
 * over the life of an environment, so tests expect an exact count in a fresh one or compare with
 * the count before the call.
 */
#include <gtest/gtest.h>

#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr uint8_t RCODE_NOERROR = 0;
constexpr uint8_t RCODE_FORMERR = 1;
constexpr uint8_t RCODE_SERVFAIL = 2;
constexpr uint8_t RCODE_NXDOMAIN = 3;

class ForwarderRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unbound.running());
        // The id 7 comes back as upstream_id in the event of a forwarded query. The forwarder is
        // not started here, so each test can still change the settings.
        env.settings.upstreams = {upstream_at(unbound.address(), 7)};
    }

    // The special names have records here too, so a query forwarded by mistake would show up as a
    // non-empty answer.
    Unbound unbound{{"a.test. A 192.0.2.1", "a.test. AAAA 2001:db8::1", "use-application-dns.net. A 192.0.2.7",
            "_dns.resolver.arpa. TXT x"}};
    ForwarderEnv env;
};

TEST_F(ForwarderRequestTest, MalformedMessagesGetFormerrOrNothing) {
    ASSERT_FALSE(env.start());
    // One byte short of the 12-byte DNS header.
    EXPECT_TRUE(env.handle(Uint8Vector(11, 0xab)).empty());

    // A full header whose counts each claim 65535 records with nothing after them. The expected
    // answer keeps the id, sets only QR (0x80) and the response code, and zeroes the counts.
    Uint8Vector garbage(12, 0xff);
    garbage[0] = 0x12;
    garbage[1] = 0x34;
    Uint8Vector answer = env.handle(garbage);
    EXPECT_EQ(answer, (Uint8Vector{0x12, 0x34, 0x80, RCODE_FORMERR, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(env.event_log->events().empty());
}

TEST_F(ForwarderRequestTest, QueryWithoutQuestionGetsServfail) {
    ASSERT_FALSE(env.start());
    // The header is complete, with RD set and all four counts zero, so unlike the garbage above it
    // gets SERVFAIL and an event.
    Uint8Vector header{0x0a, 0x0b, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Uint8Vector answer = env.handle(header);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(id_of(answer), 0x0a0b);
    EXPECT_EQ(answer[2], 0x81); // QR, RD
    EXPECT_EQ(answer[3], 0x80 | RCODE_SERVFAIL);
    auto events = env.event_log->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "SERVFAIL");
    EXPECT_EQ(events[0].domain, "");
    EXPECT_EQ(events[0].type, "");
    EXPECT_EQ(events[0].error, "Can't decode reply");
}

TEST_F(ForwarderRequestTest, AnsweredQueryFillsTheEvent) {
    ASSERT_FALSE(env.start());
    Uint8Vector query = query_wire("a.test.", message::QT_A, 0x5151);
    Uint8Vector answer = env.handle(query);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(id_of(answer), 0x5151);
    EXPECT_EQ(addresses_in(answer), std::vector<std::string>{"192.0.2.1"});
    auto events = env.event_log->events();
    ASSERT_EQ(events.size(), 1u);
    const QueryProcessedEvent &e = events[0];
    EXPECT_EQ(e.domain, "a.test.");
    EXPECT_EQ(e.type, "A");
    EXPECT_EQ(e.status, "NOERROR");
    EXPECT_EQ(e.answer, "A, 192.0.2.1\n");
    EXPECT_EQ(e.upstream_id, 7);
    EXPECT_EQ(e.bytes_sent, int32_t(query.size()));
    EXPECT_EQ(e.bytes_received, int32_t(answer.size()));
    EXPECT_GE(e.elapsed_ms, 0);
    EXPECT_GT(e.start_time_ms, 0);
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.block_reason, BR_NONE);
    EXPECT_FALSE(e.cache_hit);
}

// Names the forwarder answers itself, and near misses that go to the upstream.
TEST_F(ForwarderRequestTest, SpecialNamesAreAnsweredLocally) {
    // Unbound has an AAAA record for a.test., so the empty NOERROR expected below depends on this
    // setting.
    env.settings.block_ipv6 = true;
    ASSERT_FALSE(env.start());
    struct Case {
        const char *name;
        uint16_t type;
        uint8_t rcode;
        BlockReason reason;
        size_t answers;
    };
    // The mixed-case row is forwarded and gets its one record, which pins the name match as
    // case-sensitive.
    const Case cases[] = {
            {"use-application-dns.net.", message::QT_A, RCODE_NXDOMAIN, BR_CANARY_DOMAIN, 0},
            {"use-application-dns.net.", message::QT_AAAA, RCODE_NXDOMAIN, BR_CANARY_DOMAIN, 0},
            {"Use-Application-DNS.net.", message::QT_A, RCODE_NOERROR, BR_NONE, 1},
            {"_dns.resolver.arpa.", QT_SVCB, RCODE_NOERROR, BR_DDR, 0},
            {"a.test.", message::QT_AAAA, RCODE_NOERROR, BR_IPV6, 0},
            {"a.test.", message::QT_A, RCODE_NOERROR, BR_NONE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        // All cases share one environment, so its log already holds the events of earlier rows.
        size_t before = env.event_log->events().size();
        Uint8Vector answer = env.handle(query_wire(c.name, c.type));
        ASSERT_GE(answer.size(), 12u);
        EXPECT_EQ(rcode_of(answer), c.rcode);
        ldns_pkt_ptr pkt = decoded(answer);
        ASSERT_NE(pkt, nullptr);
        EXPECT_EQ(message::answer_count(pkt.get()), c.answers);
        auto events = env.event_log->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().block_reason, c.reason);
        // In the header, bytes 8 and 9 are the authority count, so byte 9 alone is 1 for a single
        // SOA.
        if (c.reason != BR_NONE) {
            // negative answers carry the SOA with the blocked-answer TTL
            EXPECT_EQ(answer[9], 1) << "authority count";
            EXPECT_FALSE(events.back().upstream_id.has_value());
        }
    }
}

TEST_F(ForwarderRequestTest, TimeOutAnswersServfailOnlyWhenAsked) {
    // A bound socket that never replies, so the query runs into the time-out.
    UdpPeer black_hole;
    env.settings.upstreams = {upstream_at(black_hole.address().str(), 3)};
    env.settings.upstream_timeout = 300ms;
    for (bool servfail : {false, true}) {
        SCOPED_TRACE(servfail);
        // The flag has to be set before start(), so each value gets its own environment; the outer
        // one only carries settings.
        ForwarderEnv local;
        local.settings.upstreams = env.settings.upstreams;
        local.settings.upstream_timeout = env.settings.upstream_timeout;
        local.settings.enable_servfail_on_upstreams_failure = servfail;
        ASSERT_FALSE(local.start());
        Uint8Vector answer = local.handle(query_wire("a.test.", message::QT_A, 0x7777));
        auto events = local.event_log->events();
        if (!servfail) {
            EXPECT_TRUE(answer.empty());
            EXPECT_TRUE(events.empty());
            continue;
        }
        EXPECT_EQ(id_of(answer), 0x7777);
        EXPECT_EQ(rcode_of(answer), RCODE_SERVFAIL);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, "SERVFAIL");
        EXPECT_EQ(events[0].domain, "a.test.");
        // An exact match with upstream_timeout above: change both together.
        EXPECT_EQ(events[0].elapsed_ms, 300);
        EXPECT_EQ(events[0].error, "Timed out: Message has not been handled within the allotted amount of time");
    }
}

} // namespace
