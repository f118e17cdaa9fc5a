/*
 * Sends single DNS messages through a running forwarder and checks the bytes that come back, along
 * with the event reported for them. The fixture prepares an Unbound upstream and settings but
 * leaves env.start() to the tests, because start() hands settings and callbacks to the forwarder's
 * init and changes must come before it. env.handle() then blocks the test thread until there is a
 * result, where an empty one means no answer. Some tests use an upstream of their own instead, to
 * stay silent, fail or record queries.
 */
#include <stdbool.h>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr uint8_t RCODE_NOERROR = 0;
constexpr uint8_t RCODE_FORMERR = 1;
constexpr uint8_t RCODE_SERVFAIL = 2;
constexpr uint8_t REQUEST_RCODE_NXDOMAIN = 3;

class ForwarderRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unbound.running());
        env.settings.upstreams = {upstream_at(unbound.address(), 7)};
        env.settings.dns_cache_size = 0; // every query reaches the upstream
    }

    // Holds records even for names the forwarder should answer itself, so a query that slips
    // through shows up: a.test. AAAA would come back with one address instead of none.
    Unbound unbound{{"a.test. A 192.0.2.1", "a.test. AAAA 2001:db8::1", "use-application-dns.net. A 192.0.2.7",
            "_dns.resolver.arpa. TXT x"}};
    // Declared after the upstream, so it is destroyed first and the forwarder stops while its
    // upstream still exists.
    ForwarderEnv env;
};

TEST_F(ForwarderRequestTest, MalformedMessagesGetFormerrOrNothing) {
    ASSERT_FALSE(env.start());
    // One byte short of the 12-byte DNS header, so not even an error reply is given.
    EXPECT_TRUE(env.handle(Uint8Vector(11, 0xab)).empty());

    // The counts claim 65,535 records each, yet the message ends at the header. The reply keeps
    // only the ID, 0x1234: its flags are QR alone (0x80) beside the FORMERR code, and its counts
    // are zero.
    Uint8Vector garbage(12, 0xff);
    garbage[0] = 0x12;
    garbage[1] = 0x34;
    Uint8Vector answer = env.handle(garbage);
    EXPECT_EQ(answer, (Uint8Vector{0x12, 0x34, 0x80, RCODE_FORMERR, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(env.event_log->events().empty());
}

TEST_F(ForwarderRequestTest, QueryWithoutQuestionGetsServfail) {
    ASSERT_FALSE(env.start());
    // A well-formed header with RD set and all counts zero. Unlike the garbage above it gets
    // SERVFAIL and an event, whose domain and type stay empty as there is no question to take them
    // from.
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
    env.settings.block_ipv6 = true;
    ASSERT_FALSE(env.start());
    struct Case {
        const char *name;
        uint16_t type;
        uint8_t rcode;
        BlockReason reason;
        size_t answers;
    };
    // The canary name is matched by exact case: the mixed-case spelling goes to Unbound and
    // returns its A record. block_ipv6 empties the AAAA answer for a.test. but leaves its A answer
    // alone.
    const Case cases[] = {
            {"use-application-dns.net.", message::QT_A, REQUEST_RCODE_NXDOMAIN, BR_CANARY_DOMAIN, 0},
            {"use-application-dns.net.", message::QT_AAAA, REQUEST_RCODE_NXDOMAIN, BR_CANARY_DOMAIN, 0},
            {"Use-Application-DNS.net.", message::QT_A, RCODE_NOERROR, BR_NONE, 1},
            {"_dns.resolver.arpa.", QT_SVCB, RCODE_NOERROR, BR_DDR, 0},
            {"a.test.", message::QT_AAAA, RCODE_NOERROR, BR_IPV6, 0},
            {"a.test.", message::QT_A, RCODE_NOERROR, BR_NONE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        // The cases share one forwarder and one log, so the count must grow by exactly one and
        // back() is this case's event.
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
        if (c.reason != BR_NONE) {
            // negative answers carry the SOA with the blocked-answer TTL
            EXPECT_EQ(answer[9], 1) << "authority count";
            EXPECT_FALSE(events.back().upstream_id.has_value());
        }
    }
}

TEST_F(ForwarderRequestTest, TimeOutAnswersServfailOnlyWhenAsked) {
    UdpPeer black_hole;
    struct Case {
        Millis timeout;
        bool servfail;
        int32_t reported_ms;
    };
    // a time-out of 0 stands for 5000 ms
    for (const Case &c : {Case{300ms, false, 0}, Case{300ms, true, 300}, Case{0ms, true, 5000}}) {
        SCOPED_TRACE(fmt::format("{} ms, SERVFAIL {}", c.timeout.count(), c.servfail));
        ForwarderEnv local;
        local.settings.upstreams = {upstream_at(black_hole.address().str(), 3)};
        local.settings.upstream_timeout = c.timeout;
        local.settings.enable_servfail_on_upstreams_failure = c.servfail;
        ASSERT_FALSE(local.start());
        // handle() aborts the process if no result comes within WAIT_LIMIT, so that limit has to
        // exceed the 5000 ms of the last case.
        Uint8Vector answer = local.handle(query_wire("a.test.", message::QT_A, 0x7777));
        auto events = local.event_log->events();
        if (!c.servfail) {
            EXPECT_TRUE(answer.empty());
            EXPECT_TRUE(events.empty());
            continue;
        }
        EXPECT_EQ(id_of(answer), 0x7777);
        EXPECT_EQ(rcode_of(answer), RCODE_SERVFAIL);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, "SERVFAIL");
        EXPECT_EQ(events[0].domain, "a.test.");
        // The reported time must equal the effective time-out exactly: 300 for 300 ms, 5000 for
        // the setting 0.
        EXPECT_EQ(events[0].elapsed_ms, c.reported_ms);
        EXPECT_EQ(events[0].error, "Timed out: Message has not been handled within the allotted amount of time");
    }
}

TEST_F(ForwarderRequestTest, UpstreamFailureAnswersServfailWithTheUpstream) {
    // With no listener on the port, the exchange fails with an error of its own instead of running
    // into the time-out. The error prefix checked below tells the two apart.
    env.settings.upstreams = {upstream_at("tcp://" + unused_loopback_port().str(), 9)};
    env.settings.enable_servfail_on_upstreams_failure = true;
    ASSERT_FALSE(env.start());
    Uint8Vector answer = env.handle(query_wire("a.test.", message::QT_A, 0x0909));
    EXPECT_EQ(id_of(answer), 0x0909);
    EXPECT_EQ(rcode_of(answer), RCODE_SERVFAIL);
    auto events = env.event_log->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "SERVFAIL");
    EXPECT_EQ(events[0].domain, "a.test.");
    EXPECT_EQ(events[0].upstream_id, 9);
    EXPECT_TRUE(events[0].error.starts_with("Upstream exchange error. ")) << events[0].error;
}

// The DNSSEC OK bit is added with a 4096-byte payload size, and taken out of the answer again
// (the upstream echoes the OPT record): no OPT record for a query without one, DO clear for a
// query that left it clear. A transparent response is handled as an upstream's answer without
// an upstream.
TEST_F(ForwarderRequestTest, DnssecOkBitAndTransparentResponses) {
    // The recorder's callback runs while the test thread waits in handle(), so `seen` is shared
    // between threads. Both variables are declared before the recorder, which refers to them and
    // is destroyed first.
    std::mutex mutex;
    Uint8Vector seen;
    FakeUdpDnsServer recorder([&](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        {
            std::scoped_lock l(mutex);
            seen = query;
        }
        Uint8Vector question = query;
        Uint8Vector opt;
        // Byte 11 is the low byte of the additional count. An OPT record without options takes 11
        // bytes: owner 1, type 2, payload size 2, extended code, version and flags 4, data length
        // 2. It is cut off so that make_reply() gets a plain question, then put back behind the
        // answer.
        if (question[11] == 1) {
            opt.assign(question.end() - 11, question.end()); // the OPT record, without options
            question.resize(question.size() - 11);
            question[11] = 0;
        }
        Uint8Vector reply = make_reply(question, {{192, 0, 2, 5}});
        if (!opt.empty()) {
            reply.insert(reply.end(), opt.begin(), opt.end());
            reply[11] = 1;
        }
        send(reply);
    });
    env.settings.upstreams = {upstream_at(recorder.address(), 1)};
    env.settings.enable_dnssec_ok = true;
    ASSERT_FALSE(env.start());
    Uint8Vector plain = env.handle(query_wire("a.test."));
    EXPECT_EQ(addresses_in(plain), std::vector<std::string>{"192.0.2.5"});
    ldns_pkt_ptr plain_answer = decoded(plain);
    ASSERT_TRUE(plain_answer);
    EXPECT_FALSE(ldns_pkt_edns(plain_answer.get()));
    {
        std::scoped_lock l(mutex);
        // OPT: root owner, type 41, payload 4096, flags with DO
        const Uint8Vector opt{0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};
        ASSERT_GE(seen.size(), opt.size());
        EXPECT_EQ(Uint8Vector(seen.end() - ptrdiff_t(opt.size()), seen.end()), opt);
        EXPECT_EQ(seen[11], 1) << "one additional record";
    }
    // This query has an OPT record of its own with DO clear. The forwarder sets DO towards the
    // upstream, which echoes it, so the answer must keep the record but lose the bit.
    ldns_pkt_ptr edns_query = message::make_query("a.test.", message::QT_A, 0x4e4e);
    ldns_pkt_set_edns_udp_size(edns_query.get(), 1232);
    ldns_pkt_set_edns_data(edns_query.get(), ldns_rdf_new_frm_str(LDNS_RDF_TYPE_HEX, ""));
    ldns_pkt_ptr edns_answer = decoded(env.handle(wire_of(edns_query.get())));
    ASSERT_TRUE(edns_answer);
    EXPECT_TRUE(ldns_pkt_edns(edns_answer.get()));
    EXPECT_FALSE(ldns_pkt_edns_do(edns_answer.get()));

    DnsMessageInfo transparent;
    transparent.transparent = true;
    Uint8Vector response = make_reply(query_wire("b.test."), {{192, 0, 2, 6}});
    Uint8Vector echoed = env.handle(response, transparent);
    EXPECT_EQ(addresses_in(echoed), std::vector<std::string>{"192.0.2.6"});
    ldns_pkt_ptr echoed_answer = decoded(echoed);
    ASSERT_TRUE(echoed_answer);
    EXPECT_FALSE(ldns_pkt_edns(echoed_answer.get())) << "the response is its own request";
    auto events = env.event_log->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].domain, "b.test.");
    EXPECT_FALSE(events[2].upstream_id.has_value());
    // The plain and the EDNS query reached the recorder; the transparent response did not.
    EXPECT_EQ(recorder.queries(), 2);
}

// The event callback may destroy the forwarder that calls it: the handling then ends with
// no answer and touches nothing more.
TEST_F(ForwarderRequestTest, EventCallbackMayDestroyTheForwarder) {
    // Replaces the callback that fills the event log, so it must be set before start(). The
    // env.stop() at the end accepts the null forwarder left behind.
    env.events.on_request_processed = [this](const QueryProcessedEvent &) {
        env.forwarder.reset();
    };
    ASSERT_FALSE(env.start());
    // The handling must still complete with an empty result, or handle() would wait for its
    // promise until WAIT_LIMIT and abort.
    EXPECT_TRUE(env.handle(query_wire("a.test.")).empty());
    EXPECT_EQ(env.forwarder, nullptr);
}

TEST_F(ForwarderRequestTest, MessagesAreDumpedAtDebugOnly) {
    ASSERT_FALSE(env.start());
    DnsMessageInfo from;
    from.peer = SocketAddress("127.0.0.1", 5353);
    for (LogLevel level : {LOG_LEVEL_INFO, LOG_LEVEL_DEBUG}) {
        // A new capture for each level keeps the two rounds' counts apart.
        LogCapture logs;
        Logger::set_log_level(level);
        ASSERT_FALSE(env.handle(query_wire("a.test.", message::QT_A, 0x0102), from).empty());
        size_t expected = level == LOG_LEVEL_DEBUG ? 1 : 0;
        // The number in brackets is the query ID in decimal: 0x0102 is 1 * 256 + 2 = 258.
        EXPECT_EQ(logs.count("log_packet: [258] Handling message from 127.0.0.1:5353 over TP_UDP:\n;; ->>HEADER<<-"),
                expected);
        // Both rounds ask for the same name, so this relies on the cache being off: a cached
        // answer would leave no upstream response to dump.
        EXPECT_EQ(logs.count(fmt::format("log_packet: [258] Upstream ({}) response:\n", unbound.address())), expected);
    }
}

} // namespace
