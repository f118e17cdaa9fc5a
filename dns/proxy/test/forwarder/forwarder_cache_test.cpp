#include <stdbool.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <ldns/ldns.h>

#include "forwarder_test_utils.h"
#include "../udp_socket_count.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

using Peer = DnsForwarderTestPeer;

constexpr uint16_t QT_TXT = 16;

/** A cache clock the test moves by hand. */
struct FakeClock {
    std::atomic<int64_t> ms{0};
    ResponseCache::Clock clock() {
        return [this] {
            return ResponseCache::TimePoint{} + std::chrono::milliseconds(ms.load());
        };
    }
};

ldns_pkt_ptr parse(const Uint8Vector &wire) {
    return decoded(wire);
}

/** The answer to `query`: one record per `rr` line (owner taken from the question), with the query's EDNS. */
Uint8Vector answer_with(const Uint8Vector &query, const std::vector<std::string> &rrs, uint8_t rcode = 0) {
    ldns_pkt_ptr q = parse(query);
    ldns_pkt *a = ldns_pkt_clone(q.get());
    ldns_pkt_set_qr(a, true);
    ldns_pkt_set_ra(a, true);
    ldns_pkt_set_rcode(a, rcode);
    char *owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(a), 0)));
    for (const std::string &rr : rrs) {
        ldns_rr *record = nullptr;
        ldns_rr_new_frm_str(&record, fmt::format("{} {}", owner, rr).c_str(), 0, nullptr, nullptr);
        ldns_pkt_push_rr(a, LDNS_SECTION_ANSWER, record);
    }
    free(owner); // NOLINT(cppcoreguidelines-no-malloc)
    ldns_pkt_ptr owned{a};
    return wire_of(owned.get());
}

Uint8Vector query_with_edns(std::string_view name, uint16_t type, bool dnssec_ok, uint16_t size, uint16_t id = 0x2222) {
    ldns_pkt_ptr q = message::make_query(name, message::QueryType(type), id);
    ldns_pkt_set_edns_udp_size(q.get(), size);
    ldns_pkt_set_edns_do(q.get(), dnssec_ok);
    if (!dnssec_ok) {
        // An EDNS record without flags or options.
        ldns_pkt_set_edns_data(q.get(), ldns_rdf_new_frm_str(LDNS_RDF_TYPE_HEX, ""));
    }
    return wire_of(q.get());
}

uint32_t first_ttl(const Uint8Vector &wire) {
    ldns_pkt_ptr pkt = parse(wire);
    const ldns_rr *rr = pkt != nullptr ? ldns_rr_list_rr(ldns_pkt_answer(pkt.get()), 0) : nullptr;
    return rr != nullptr ? ldns_rr_ttl(rr) : 0;
}

DnsMessageInfo udp_info(bool block_ech = false) {
    DnsMessageInfo info;
    info.proto = utils::TP_UDP;
    info.peer = SocketAddress("127.0.0.1", 40000);
    info.block_ech = block_ech;
    return info;
}

/** Polls `pred` on the loop until it holds; false after the guard time-out. */
template <typename F>
bool eventually(ForwarderEnv &env, F pred) {
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
        if (env.run(pred)) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

/**
 * An upstream that answers A queries with `address` and `ttl` (after a CNAME to
 * edge.tracker.test. while `cname` is set), drops them while `drop` is set, and holds its
 * answers back while `hold` is set, until `release_held`.
 */
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings.upstreams = {upstream_at(upstream.address(), 3)};
        env.settings.upstream_timeout = 1000ms;
    }
    void start() {
        ASSERT_FALSE(env.start());
        env.run([this] {
            Peer::cache(*env.forwarder).set_clock(clock.clock());
        });
    }

    size_t held_count() {
        std::scoped_lock l(held_mutex);
        return held.size();
    }
    void release_held() {
        std::vector<std::function<void()>> sends;
        {
            std::scoped_lock l(held_mutex);
            sends.swap(held);
        }
        for (auto &send : sends) {
            send();
        }
    }
    /** Waits for the refresh of the entry of `name` to end; true when it left a fresh entry. */
    bool refreshed(std::string_view name) {
        bool ended = eventually(env, [this, name] {
            ResponseCache::CacheResult r = Peer::cache(*env.forwarder).get(parse(query_wire(name)).get(), false);
            return r.response == nullptr || !r.expired;
        });
        return ended && env.run([this, name] {
            return Peer::cache(*env.forwarder).get(parse(query_wire(name)).get(), false).response != nullptr;
        });
    }

    std::atomic<uint32_t> ttl{60};
    std::atomic<int> address_byte{1};
    std::atomic<bool> drop{false};
    std::atomic<bool> cname{false};
    std::atomic<bool> hold{false};
    std::mutex held_mutex;
    std::vector<std::function<void()>> held;
    FakeUdpDnsServer upstream{[this](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        if (drop) {
            return;
        }
        std::vector<std::string> records{fmt::format("{} IN A 192.0.2.{}", ttl.load(), address_byte.load())};
        if (cname) {
            records.insert(records.begin(), fmt::format("{} IN CNAME edge.tracker.test.", ttl.load()));
        }
        Uint8Vector answer = answer_with(query, records);
        if (hold) {
            std::scoped_lock l(held_mutex);
            held.push_back([send, answer] {
                send(answer);
            });
            return;
        }
        send(answer);
    }};
    FakeClock clock;
    ForwarderEnv env;
};

TEST_F(CacheTest, RepeatedQueryIsAnsweredFromCacheWithRemainingTtl) {
    start();
    Uint8Vector first = env.handle(query_wire("a.test.", message::QT_A, 0x0101), udp_info());
    EXPECT_EQ(first_ttl(first), 60u);
    clock.ms = 10'500;
    Uint8Vector again = env.handle(query_wire("A.Test.", message::QT_A, 0x0202), udp_info());
    EXPECT_EQ(upstream.queries(), 1);
    EXPECT_EQ(id_of(again), 0x0202);
    EXPECT_EQ(first_ttl(again), 50u);
    ldns_pkt_ptr pkt = parse(again);
    char *qname = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0)));
    EXPECT_STREQ(qname, "A.Test.");
    free(qname); // NOLINT(cppcoreguidelines-no-malloc)
    auto events = env.event_log->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].cache_hit);
    EXPECT_TRUE(events[1].cache_hit);
    EXPECT_EQ(events[1].upstream_id, 3);
}

TEST_F(CacheTest, UncacheableAnswersAndCacheOffGoUpstreamEachTime) {
    struct Case {
        const char *name;
        uint32_t ttl;
        size_t cache_size;
    };
    for (const Case &c : {Case{"ttl 0", 0, 1000}, Case{"cache off", 60, 0}}) {
        SCOPED_TRACE(c.name);
        ttl = c.ttl;
        env.settings.dns_cache_size = c.cache_size;
        start();
        int before = upstream.queries();
        env.handle(query_wire("a.test."), udp_info());
        env.handle(query_wire("a.test."), udp_info());
        EXPECT_EQ(upstream.queries() - before, 2);
        env.stop();
    }
}

TEST_F(CacheTest, ExpiredEntryIsServedWithTtl1AndRefreshed) {
    start();
    env.handle(query_wire("a.test."), udp_info());
    clock.ms = 61'000;
    address_byte = 2;
    Uint8Vector stale = env.handle(query_wire("a.test."), udp_info());
    EXPECT_EQ(first_ttl(stale), 1u);
    EXPECT_EQ(addresses_in(stale), std::vector<std::string>{"192.0.2.1"});
    // The refresh replaces the entry with the upstream's new answer.
    ASSERT_TRUE(eventually(env, [this] {
        ResponseCache::CacheResult r = Peer::cache(*env.forwarder).get(parse(query_wire("a.test.")).get(), false);
        return r.response != nullptr && !r.expired;
    }));
    EXPECT_EQ(upstream.queries(), 2);
    Uint8Vector fresh = env.handle(query_wire("a.test."), udp_info());
    EXPECT_EQ(addresses_in(fresh), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(first_ttl(fresh), 60u);
    EXPECT_EQ(upstream.queries(), 2);
}

TEST_F(CacheTest, ExpiredEntryWithoutOptimisticCacheIsAMiss) {
    env.settings.optimistic_cache = false;
    start();
    env.handle(query_wire("a.test."), udp_info());
    clock.ms = 61'000;
    address_byte = 2;
    Uint8Vector answer = env.handle(query_wire("a.test."), udp_info());
    EXPECT_EQ(addresses_in(answer), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(first_ttl(answer), 60u);
    EXPECT_EQ(upstream.queries(), 2);
}

// While the refresh of an expired entry is out, further hits get the stale answer at once and
// start no exchange of their own; once it has ended, the next expiry refreshes again.
TEST_F(CacheTest, OneRefreshAtATimePerEntry) {
    env.settings.upstream_timeout = 60s; // the held refresh must not time out
    start();
    env.handle(query_wire("a.test."), udp_info());
    clock.ms = 61'000;
    address_byte = 2;
    hold = true;
    LogCapture logs(LOG_LEVEL_DEBUG);
    for (uint16_t id = 1; id <= 50; ++id) {
        Uint8Vector stale = env.handle(query_wire("a.test.", message::QT_A, id), udp_info());
        ASSERT_EQ(first_ttl(stale), 1u);
        ASSERT_EQ(addresses_in(stale), std::vector<std::string>{"192.0.2.1"});
    }
    EXPECT_EQ(logs.count("Starting async upstream exchange"), 1u);
    ASSERT_TRUE(eventually(env, [this] {
        return held_count() > 0;
    }));
    hold = false;
    release_held();
    ASSERT_TRUE(refreshed("a.test."));
    EXPECT_EQ(upstream.queries(), 2);

    clock.ms = 122'000;
    EXPECT_EQ(first_ttl(env.handle(query_wire("a.test."), udp_info())), 1u);
    ASSERT_TRUE(refreshed("a.test."));
    EXPECT_EQ(upstream.queries(), 3);
}

// Refreshes in flight are capped: past the cap an expired entry is still served stale, and
// starts no exchange.
TEST_F(CacheTest, RefreshesInFlightStayUnderTheirCap) {
    env.settings.upstream_timeout = 60s; // the silent refreshes must not time out
    start();
    env.run([this] {
        env.forwarder->set_refresh_limit(100);
    });
    auto name = [](int i) {
        return fmt::format("k{}.test.", i);
    };
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(first_ttl(env.handle(query_wire(name(i)), udp_info())), 60u);
    }
    clock.ms = 61'000;
    drop = true;
    for (int i = 0; i < 300; ++i) {
        Uint8Vector stale = env.handle(query_wire(name(i)), udp_info());
        ASSERT_EQ(first_ttl(stale), 1u) << i;
        ASSERT_EQ(addresses_in(stale), std::vector<std::string>{"192.0.2.1"});
    }
    EXPECT_EQ(env.run([this] {
        return Peer::refreshes_in_flight(*env.forwarder);
    }),
            100u);
    ASSERT_TRUE(eventually(env, [this] {
        return upstream.queries() >= 400;
    }));
    EXPECT_EQ(upstream.queries(), 400);
}


// Settings reapplied end the forwarder, not the refreshes' exchanges: those wait for their
// silent upstream with their sockets until they time out. They still count against the cap
// when the forwarder starts again, whose new stale entries are served without a refresh.
TEST_F(CacheTest, RefreshesOfAnEndedForwarderStillCount) {
    env.settings.upstream_timeout = 60s; // the silent refreshes must not time out
    start();
    constexpr size_t LIMIT = 10;
    auto stale_round = [this](std::string_view prefix, int64_t later_ms) {
        drop = false;
        for (size_t i = 0; i < 3 * LIMIT; ++i) {
            ASSERT_EQ(first_ttl(env.handle(query_wire(fmt::format("{}{}.test.", prefix, i)), udp_info())), 60u);
        }
        clock.ms = later_ms;
        drop = true;
        for (size_t i = 0; i < 3 * LIMIT; ++i) {
            Uint8Vector stale = env.handle(query_wire(fmt::format("{}{}.test.", prefix, i)), udp_info());
            ASSERT_EQ(first_ttl(stale), 1u) << i;
            ASSERT_EQ(addresses_in(stale), std::vector<std::string>{"192.0.2.1"});
        }
    };
    env.run([this] {
        env.forwarder->set_refresh_limit(LIMIT);
    });
    stale_round("old", 61'000);
    ASSERT_TRUE(eventually(env, [this] {
        return upstream.queries() >= int(4 * LIMIT);
    }));
    // As reapplied settings do: the forwarder ends and starts again on the same loop.
    env.run([this] {
        EventLoopPtr loop = Peer::loop_of(*env.forwarder);
        env.forwarder->deinit();
        ASSERT_FALSE(env.forwarder->init(loop, env.settings, env.events, env.filter_manager));
        Peer::cache(*env.forwarder).set_clock(clock.clock());
    });
    stale_round("new", 122'000);
    // The sockets of the answered queries close on later loop turns (a few); the refreshes' stay.
    uint16_t port = SocketAddress(upstream.address()).port();
    bool within = false;
    for (int turn = 0; turn < 100 && !within; ++turn) {
        within = env.run([port] {
            return udp_sockets_to({port}) <= LIMIT;
        });
    }
    EXPECT_TRUE(within) << udp_sockets_to({port});
}

// A query of another opcode than QUERY is neither looked up nor stored, whatever opcode the
// upstream's answer carries: an UPDATE answered as if it were a query leaves no entry that a
// QUERY for the name would then get.
TEST(ForwarderOpcodes, AnAnswerToAnotherOpcodeIsNotStored) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        bool other = ((query[2] >> 3) & 0x0f) != 0;
        Uint8Vector answer = answer_with(query, {other ? "60 IN A 192.0.2.66" : "60 IN A 192.0.2.1"});
        answer[2] = uint8_t(answer[2] & 0x87); // opcode QUERY in the answer
        send(answer);
    }};
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    ASSERT_FALSE(env.start());
    for (uint8_t opcode : {uint8_t(4), uint8_t(5)}) {
        SCOPED_TRACE(int(opcode));
        std::string name = fmt::format("op{}.test.", opcode);
        Uint8Vector other = query_wire(name);
        other[2] = uint8_t((other[2] & 0x87) | (opcode << 3));
        EXPECT_EQ(addresses_in(env.handle(other, udp_info())), std::vector<std::string>{"192.0.2.66"});
        int before = upstream.queries();
        EXPECT_EQ(addresses_in(env.handle(query_wire(name), udp_info())), std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(upstream.queries(), before + 1);
    }
}

// A refresh keeps the exceptions of its query: an allowed name whose answer holds a CNAME to a
// blocked one stays cached, and the next query is answered locally.
TEST_F(CacheTest, RefreshKeepsTheExceptionsOfTheQuery) {
    env.settings.filter_params = {{{1, "||tracker.test^\n@@||cnshort.test^\n", true}}, 0};
    cname = true;
    start();
    EXPECT_EQ(addresses_in(env.handle(query_wire("cnshort.test."), udp_info())), std::vector<std::string>{"192.0.2.1"});
    clock.ms = 61'000;
    address_byte = 2;
    EXPECT_EQ(first_ttl(env.handle(query_wire("cnshort.test."), udp_info())), 1u);
    ASSERT_TRUE(refreshed("cnshort.test."));
    Uint8Vector fresh = env.handle(query_wire("cnshort.test."), udp_info());
    EXPECT_EQ(addresses_in(fresh), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(first_ttl(fresh), 60u);
    EXPECT_EQ(upstream.queries(), 2);
}

// A refresh that fails, or whose answer may not be cached, leaves no stale entry behind.
TEST_F(CacheTest, UnsuccessfulRefreshErasesTheEntry) {
    struct Case {
        const char *name;
        bool drop;
        uint32_t ttl;
    };
    for (const Case &c : {Case{"no answer", true, 60}, Case{"ttl 0 answer", false, 0}}) {
        SCOPED_TRACE(c.name);
        drop = false;
        ttl = 60;
        clock.ms = 0;
        start();
        env.handle(query_wire("a.test."), udp_info());
        clock.ms = 61'000;
        drop = c.drop;
        ttl = c.ttl;
        EXPECT_EQ(first_ttl(env.handle(query_wire("a.test."), udp_info())), 1u);
        EXPECT_TRUE(eventually(env, [this] {
            return Peer::cache(*env.forwarder).size() == 0;
        }));
        env.stop();
    }
}

// The entry is found again by the request as the client sent it: with the DO bit the forwarder
// adds, and with a listener's ECH flag that differs from the settings'.
TEST_F(CacheTest, AnswerIsStoredUnderTheKeyOfTheRequestAsReceived) {
    env.settings.enable_dnssec_ok = true;
    start();
    env.handle(query_wire("a.test."), udp_info());
    env.handle(query_wire("a.test."), udp_info());
    EXPECT_EQ(upstream.queries(), 1);
    Uint8Vector signed_query = query_with_edns("a.test.", message::QT_A, true, 1232);
    env.handle(signed_query, udp_info());
    EXPECT_EQ(upstream.queries(), 2);
    env.handle(signed_query, udp_info());
    EXPECT_EQ(upstream.queries(), 2);
}

TEST_F(CacheTest, RefreshStoresUnderTheLookupKey) {
    start();
    DnsMessageInfo info = udp_info(true); // the settings' flag is clear
    env.handle(query_wire("a.test."), info);
    clock.ms = 61'000;
    address_byte = 2;
    env.handle(query_wire("a.test."), info);
    ASSERT_TRUE(eventually(env, [this] {
        ResponseCache::CacheResult r = Peer::cache(*env.forwarder).get(parse(query_wire("a.test.")).get(), true);
        return r.response != nullptr && !r.expired;
    }));
    Uint8Vector fresh = env.handle(query_wire("a.test."), info);
    EXPECT_EQ(addresses_in(fresh), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(first_ttl(fresh), 60u);
    EXPECT_EQ(env.run([this] {
        return Peer::cache(*env.forwarder).size();
    }), 1u);
}

std::vector<std::string> txt_records(std::string_view name, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(fmt::format("{} TXT record-{:02}-of-a-set-too-large-for-one-small-datagram", name, i));
    }
    return out;
}

size_t answer_count(const Uint8Vector &wire) {
    ldns_pkt_ptr pkt = parse(wire);
    return pkt != nullptr ? ldns_rr_list_rr_count(ldns_pkt_answer(pkt.get())) : 0;
}

bool tc_of(const Uint8Vector &wire) {
    return wire.size() > 2 && (wire[2] & 0x02) != 0;
}

TEST(ForwarderTruncation, UdpAnswersFitTheClientsSize) {
    Unbound unbound{txt_records("many.test.", 40)};
    ASSERT_TRUE(unbound.running());
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(unbound.address(), 1)};
    ASSERT_FALSE(env.start());

    DnsMessageInfo tcp = udp_info();
    tcp.proto = utils::TP_TCP;
    Uint8Vector full = env.handle(query_wire("many.test.", QT_TXT), tcp);
    EXPECT_EQ(answer_count(full), 40u);
    EXPECT_FALSE(tc_of(full));

    struct Case {
        const char *name;
        Uint8Vector query;
        size_t limit;
    };
    for (const Case &c : {Case{"no EDNS", query_wire("many.test.", QT_TXT), 512},
                 Case{"EDNS 1232", query_with_edns("many.test.", QT_TXT, false, 1232), 1232},
                 Case{"EDNS 200 counts as 512", query_with_edns("many.test.", QT_TXT, false, 200), 512}}) {
        SCOPED_TRACE(c.name);
        Uint8Vector cut = env.handle(c.query, udp_info());
        EXPECT_TRUE(tc_of(cut));
        EXPECT_LE(cut.size(), c.limit);
        EXPECT_GT(cut.size(), c.limit - 100);
        EXPECT_GT(answer_count(cut), 0u);
    }
    // The cut answer was not cached: TCP still gets everything.
    EXPECT_EQ(answer_count(env.handle(query_wire("many.test.", QT_TXT), tcp)), 40u);
}

// A DO bit the proxy adds asks the upstream for 4096 bytes; the client still gets its own size.
TEST(ForwarderTruncation, DnssecOkAddedByTheProxyKeepsTheClientsLimit) {
    Unbound unbound{txt_records("many.test.", 40)};
    ASSERT_TRUE(unbound.running());
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(unbound.address(), 1)};
    env.settings.enable_dnssec_ok = true;
    ASSERT_FALSE(env.start());
    Uint8Vector cut = env.handle(query_wire("many.test.", QT_TXT), udp_info());
    EXPECT_TRUE(tc_of(cut));
    EXPECT_LE(cut.size(), 512u);
    EXPECT_GT(answer_count(cut), 0u);
}

// EDNS options of the upstream's answer count at their real size.
TEST(ForwarderTruncation, AnswerWithEdnsOptionStaysUnderTheLimit) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        std::vector<std::string> rrs;
        for (int i = 1; i <= 25; ++i) {
            rrs.push_back(fmt::format("60 IN A 10.0.0.{}", i));
        }
        ldns_pkt_ptr answer = parse(answer_with(query, rrs));
        ldns_edns_option_list *options = ldns_edns_option_list_new();
        Uint8Vector padding(300, 0);
        ldns_edns_option_list_push(options, ldns_edns_new_from_data(LDNS_EDNS_PADDING, padding.size(), padding.data()));
        ldns_pkt_set_edns_option_list(answer.get(), options);
        send(wire_of(answer.get()));
    }};
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    ASSERT_FALSE(env.start());
    Uint8Vector answer = env.handle(query_with_edns("pad.test.", message::QT_A, false, 512), udp_info());
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(tc_of(answer));
    EXPECT_LE(answer.size(), 512u);
}

// A rewrite answer is cut for a UDP client like an upstream's, whatever size the client offers;
// over TCP its records stop at one message. Only the records the question asks for count toward
// it: TXT rules that fill a message leave an A rule of the same name its A answer.
TEST(ForwarderTruncation, RewriteAnswersFitTheTransport) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &, const FakeUdpDnsServer::Send &) {}};
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
            + std::string(48, 'd'); // 240 characters
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    std::string rules;
    for (const char *name : {"t6.rw.example", "mixed.rw.example"}) {
        for (char c : {'p', 'q'}) {
            rules += fmt::format("||{}^$dnsrewrite=NOERROR;TXT;{}\n", name, std::string(40000, c));
        }
    }
    rules += "||mixed.rw.example^$dnsrewrite=NOERROR;A;192.0.2.1\n";
    rules += "||" + long_name + "^$dnsrewrite=NOERROR;TXT;" + std::string(64990, 't') + "\n";
    env.settings.filter_params = {{{1, rules, true}}, 0};
    ASSERT_FALSE(env.start());
    DnsMessageInfo tcp = udp_info();
    tcp.proto = utils::TP_TCP;
    struct Case {
        std::string name;
        uint16_t type;
        uint16_t edns_size;
        DnsMessageInfo info;
        size_t limit;
        bool tc;
        size_t answers;
    } cases[] = {
            {"t6.rw.example.", QT_TXT, 1232, udp_info(), 1232, true, 0},
            {"t6.rw.example.", QT_TXT, 1232, tcp, 65535, false, 1},
            {long_name + ".", QT_TXT, 1232, udp_info(), 1232, true, 0},
            {long_name + ".", QT_TXT, 1232, tcp, 65535, false, 1},
            // No datagram carries more than 65,507 bytes of DNS message.
            {long_name + ".", QT_TXT, 65535, udp_info(), 65507, true, 0},
            {long_name + ".", QT_TXT, 65507, udp_info(), 65507, true, 0},
            {"mixed.rw.example.", message::QT_A, 1232, udp_info(), 1232, false, 1},
            {"mixed.rw.example.", message::QT_A, 1232, tcp, 65535, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.name.substr(0, 20), c.type,
                c.info.proto == utils::TP_UDP ? "UDP" : "TCP", c.edns_size));
        Uint8Vector answer = env.handle(query_with_edns(c.name, c.type, false, c.edns_size), c.info);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(rcode_of(answer), LDNS_RCODE_NOERROR);
        EXPECT_LE(answer.size(), c.limit);
        EXPECT_EQ(tc_of(answer), c.tc);
        EXPECT_EQ(answer_count(answer), c.answers);
    }
    EXPECT_EQ(upstream.queries(), 0);
}

// A CNAME rewrite answers with the target's records the upstream gives: they too stop at one
// message, so an upstream answer that nearly fills one still answers a long name over TCP.
TEST(ForwarderTruncation, CnameRewriteAnswerFitsOneMessage) {
    // 249 TXT records of 263 bytes: an answer of 65,513 bytes for big.test.
    std::vector<std::string> records;
    for (int i = 0; i < 249; ++i) {
        records.push_back(fmt::format("big.test. TXT {:03}{}", i, std::string(247, 'x')));
    }
    Unbound unbound{records};
    ASSERT_TRUE(unbound.running());
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
            + std::string(48, 'd') + "."; // 240 characters
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(unbound.address(), 1)};
    env.settings.filter_params = {{{1, "||" + long_name + "^$dnsrewrite=NOERROR;CNAME;big.test\n", true}}, 0};
    ASSERT_FALSE(env.start());
    DnsMessageInfo tcp = udp_info();
    tcp.proto = utils::TP_TCP;
    struct Case {
        DnsMessageInfo info;
        size_t limit;
        bool tc;
    } cases[] = {
            {tcp, 65535, false},
            {udp_info(), 1232, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info.proto == utils::TP_UDP ? "UDP" : "TCP");
        Uint8Vector answer = env.handle(query_with_edns(long_name, QT_TXT, false, 1232), c.info);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(rcode_of(answer), LDNS_RCODE_NOERROR);
        EXPECT_LE(answer.size(), c.limit);
        EXPECT_GT(answer.size(), c.limit - 300);
        EXPECT_EQ(tc_of(answer), c.tc);
        EXPECT_GT(answer_count(answer), 1u);
    }
}

// The A answer behind a synthesis passes the response rules as an A answer does: a blocked
// address or CNAME target blocks the AAAA query with the same reason.
TEST(ForwarderDns64, AOnlyNameGetsSynthesisedAaaaUnlessItsAnswerIsBlocked) {
    Unbound unbound{{"ipv4only.arpa. AAAA 64:ff9b::c000:aa"}, false};
    ASSERT_TRUE(unbound.running());
    // A answers only: the CNAME of cn.test. comes in the A answer, never in the empty AAAA
    // one; alias.test., a CNAME to an IPv4-only name, has it in both, as a server gives it.
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        ldns_pkt_ptr q = parse(query);
        const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(q.get()), 0);
        char *owner = ldns_rdf2str(ldns_rr_owner(question));
        std::string name = owner;
        free(owner); // NOLINT(cppcoreguidelines-no-malloc)
        bool a = ldns_rr_get_type(question) == LDNS_RR_TYPE_A;
        if (name == "alias.test.") {
            ldns_pkt_ptr answer = parse(answer_with(query, {"60 IN CNAME v4.target.test."}));
            if (a) {
                ldns_rr *record = nullptr;
                ldns_rr_new_frm_str(&record, "v4.target.test. 60 IN A 192.0.2.7", 0, nullptr, nullptr);
                ldns_pkt_push_rr(answer.get(), LDNS_SECTION_ANSWER, record);
            }
            send(wire_of(answer.get()));
            return;
        }
        if (!a) {
            send(answer_with(query, {}));
            return;
        }
        if (name == "cn.test.") {
            ldns_pkt_ptr answer = parse(answer_with(query, {"60 IN CNAME edge.tracker.test."}));
            ldns_rr *a = nullptr;
            ldns_rr_new_frm_str(&a, "edge.tracker.test. 60 IN A 192.0.2.55", 0, nullptr, nullptr);
            ldns_pkt_push_rr(answer.get(), LDNS_SECTION_ANSWER, a);
            send(wire_of(answer.get()));
        } else {
            send(answer_with(query, {name == "v4only.test." ? "60 IN A 192.0.2.33" : "60 IN A 192.0.2.1"}));
        }
    }};
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    env.settings.dns64 = Dns64Settings{{upstream_at(unbound.address(), 2)}, 5, 10ms};
    env.settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    env.settings.filter_params = {{{1, "||192.0.2.33^\n||tracker.test^\n", true}}, 0};
    ASSERT_FALSE(env.start());
    ASSERT_TRUE(eventually(env, [&env] {
        return Peer::has_dns64_prefixes(*env.forwarder);
    }));
    struct Case {
        const char *name;
        uint16_t type;
        uint8_t rcode;
        std::vector<std::string> addresses;
        BlockReason reason;
    };
    const Case cases[] = {
            {"a.test.", message::QT_AAAA, LDNS_RCODE_NOERROR, {"64:ff9b::c000:201"}, BR_NONE},
            {"v4only.test.", message::QT_A, LDNS_RCODE_REFUSED, {}, BR_RESPONSE_IP},
            {"v4only.test.", message::QT_AAAA, LDNS_RCODE_REFUSED, {}, BR_RESPONSE_IP},
            {"cn.test.", message::QT_A, LDNS_RCODE_REFUSED, {}, BR_RESPONSE_CNAME},
            {"cn.test.", message::QT_AAAA, LDNS_RCODE_REFUSED, {}, BR_RESPONSE_CNAME},
            {"alias.test.", message::QT_A, LDNS_RCODE_NOERROR, {"192.0.2.7"}, BR_NONE},
            {"alias.test.", message::QT_AAAA, LDNS_RCODE_NOERROR, {"64:ff9b::c000:207"}, BR_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.type);
        Uint8Vector answer = env.handle(query_wire(c.name, c.type), udp_info());
        EXPECT_EQ(rcode_of(answer), c.rcode);
        EXPECT_EQ(addresses_in(answer), c.addresses);
        std::vector<QueryProcessedEvent> events = env.event_log->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().block_reason, c.reason);
    }
}

enum class ClientEdnsKind { NONE, DO_CLEAR, DO_SET };

Uint8Vector query_of_kind(ClientEdnsKind kind, std::string_view name, uint16_t id) {
    if (kind == ClientEdnsKind::NONE) {
        return query_wire(name, message::QT_A, id);
    }
    return query_with_edns(name, message::QT_A, kind == ClientEdnsKind::DO_SET, 1232, id);
}

// Answers carry EDNS as their query did, fresh or from the cache, whatever the upstream sent:
// no OPT record without one in the query, DO only when the query set it. An EDNS client gets
// the upstream's payload size fresh and 4096 from the cache.
TEST(ForwarderEdns, AnswersFollowTheEdnsOfTheQuery) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        ldns_pkt_ptr answer = parse(answer_with(query, {"60 IN A 192.0.2.1"}));
        ldns_pkt_set_edns_udp_size(answer.get(), 1400);
        ldns_pkt_set_edns_do(answer.get(), true);
        send(wire_of(answer.get()));
    }};
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    env.settings.enable_dnssec_ok = true;
    ASSERT_FALSE(env.start());
    using K = ClientEdnsKind;
    struct Case {
        const char *name;
        K stored_by;
        K read_by;
    };
    const Case cases[] = {
            {"none.test.", K::NONE, K::NONE},
            {"clear.test.", K::DO_CLEAR, K::DO_CLEAR},
            {"set.test.", K::DO_SET, K::DO_SET},
            // the same key: the entry keeps the upstream's OPT record for EDNS clients
            {"none-then-clear.test.", K::NONE, K::DO_CLEAR},
            {"clear-then-none.test.", K::DO_CLEAR, K::NONE},
    };
    auto check = [](const Uint8Vector &wire, K kind, uint16_t udp_size) {
        ldns_pkt_ptr answer = parse(wire);
        ASSERT_TRUE(answer);
        EXPECT_EQ(addresses_in(wire), std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(ldns_pkt_edns(answer.get()), kind != K::NONE);
        EXPECT_EQ(ldns_pkt_edns_do(answer.get()), kind == K::DO_SET);
        if (kind != K::NONE) {
            EXPECT_EQ(ldns_pkt_edns_udp_size(answer.get()), udp_size);
        }
    };
    uint16_t id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = upstream.queries();
        {
            SCOPED_TRACE("fresh");
            check(env.handle(query_of_kind(c.stored_by, c.name, id++), udp_info()), c.stored_by, 1400);
        }
        {
            SCOPED_TRACE("cached");
            check(env.handle(query_of_kind(c.read_by, c.name, id++), udp_info()), c.read_by, 4096);
        }
        EXPECT_EQ(upstream.queries(), before + 1);
    }
}

// An upstream answer for the quick-answer rows: A queries get two addresses (TTLs 300 and 60)
// and an authority record, TXT queries forty records; every answer has EDNS with DO and 1400.
// opt41.test. gets a record of type 41 in its answer section besides its address, and the
// answer for tsig.test. ends with a TSIG record.
Uint8Vector quick_upstream_answer(const Uint8Vector &query) {
    ldns_pkt_ptr q = parse(query);
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(q.get()), 0);
    char *owner = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = owner;
    free(owner); // NOLINT(cppcoreguidelines-no-malloc)
    std::vector<std::string> records;
    if (ldns_rr_get_type(question) == LDNS_RR_TYPE_TXT) {
        for (int i = 0; i < 40; ++i) {
            records.push_back(fmt::format("300 IN TXT record-{:02}-of-a-set-too-large-for-one-small-datagram", i));
        }
    } else if (name == "opt41.test.") {
        records = {"300 IN A 192.0.2.1", "300 IN TYPE41 \\# 0"};
    } else {
        records = {"300 IN A 192.0.2.1", "60 IN A 192.0.2.2"};
    }
    ldns_pkt_ptr answer = parse(answer_with(query, records));
    ldns_rr *ns = nullptr;
    ldns_rr_new_frm_str(&ns, "test. 120 IN NS ns.test.", 0, nullptr, nullptr);
    ldns_pkt_push_rr(answer.get(), LDNS_SECTION_AUTHORITY, ns);
    ldns_pkt_set_edns_udp_size(answer.get(), 1400);
    ldns_pkt_set_edns_do(answer.get(), true);
    Uint8Vector wire = wire_of(answer.get());
    if (name == "tsig.test.") {
        // key. 0 ANY TSIG hmac-sha256. with a 32-byte MAC, after the OPT record.
        const uint8_t head[] = {3, 'k', 'e', 'y', 0, 0x00, 0xfa, 0x00, 0xff, 0, 0, 0, 0, 0, 61, 11, 'h', 'm', 'a', 'c',
                '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x65, 0x5f, 0x00, 0x00, 0x01, 0x2c, 0, 32};
        wire.insert(wire.end(), std::begin(head), std::end(head));
        wire.insert(wire.end(), 32, 0xab);
        const uint8_t tail[] = {wire[0], wire[1], 0, 0, 0, 0};
        wire.insert(wire.end(), std::begin(tail), std::end(tail));
        wire[11] = uint8_t(wire[11] + 1);
    }
    return wire;
}

/** `query` with its opcode set to `opcode`. */
Uint8Vector with_opcode(Uint8Vector query, uint8_t opcode) {
    query[2] = uint8_t((query[2] & 0x87) | (opcode << 3));
    return query;
}

Uint8Vector query_with_option(std::string_view name, uint16_t id) {
    ldns_pkt_ptr q = message::make_query(name, message::QT_A, id);
    ldns_pkt_set_edns_udp_size(q.get(), 1232);
    // A cookie option of 8 bytes.
    ldns_pkt_set_edns_data(q.get(), ldns_rdf_new_frm_str(LDNS_RDF_TYPE_HEX, "000a00080102030405060708"));
    return wire_of(q.get());
}

DnsMessageInfo info_over(utils::TransportProtocol proto) {
    DnsMessageInfo info = udp_info();
    info.proto = proto;
    return info;
}

// An answer given at once from kept bytes equals, byte for byte, the one the full handling
// gives the same query at the same moment: id, letter case of the question, TTLs left (of
// every record of the three sections, whatever its type), truncation for the client's size,
// EDNS as the query had it, no upstream TSIG. Queries the quick way must not take are left to
// the full handling: another client shape than the one kept (a hit there), malformed ones,
// ones with EDNS options or another opcode than QUERY (the upstream is asked, and nothing is
// stored), an expired entry.
TEST(ForwarderQuickAnswer, EqualsTheFullHandlingByteForByte) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        send(quick_upstream_answer(query));
    }};
    enum class Want { SAME, FULL_HIT, FORMERR, BYPASS, EXPIRED };
    constexpr auto UDP = utils::TP_UDP;
    constexpr auto TCP = utils::TP_TCP;
    struct Case {
        const char *name;
        Uint8Vector store;    // fills the entry (over UDP: the upstream has no TCP)
        Uint8Vector keep;     // a hit of the same shape: its answer is kept
        utils::TransportProtocol keep_proto;
        Uint8Vector query;    // asked both ways
        utils::TransportProtocol proto;
        int64_t later_ms;     // clock when `query` is asked
        Want want;
    };
    Uint8Vector malformed = query_wire("a.test.", message::QT_A, 0x0e0e);
    malformed.resize(malformed.size() - 3);
    auto plain = [](std::string_view name, uint16_t id, uint16_t type = message::QT_A) {
        return query_wire(name, type, id);
    };
    auto edns = [](std::string_view name, uint16_t size, uint16_t id, bool dnssec_ok = false) {
        return query_with_edns(name, message::QT_A, dnssec_ok, size, id);
    };
    const Case cases[] = {
            {"plain, other case and id", plain("a.test.", 1), plain("A.test.", 2), UDP, plain("a.TeSt.", 0xbeef), UDP,
                    10'500, Want::SAME},
            {"EDNS without DO", edns("a.test.", 1232, 1), edns("a.test.", 1232, 2), UDP, edns("A.TEST.", 1232, 0x1234),
                    UDP, 59'100, Want::SAME},
            {"EDNS with DO", edns("a.test.", 4096, 1, true), edns("a.test.", 4096, 2, true), UDP,
                    edns("a.tEst.", 4096, 0xffff, true), UDP, 1, Want::SAME},
            {"TCP", plain("a.test.", 1), plain("a.test.", 2), TCP, plain("A.TEST.", 0), TCP, 30'000, Want::SAME},
            {"cut to 512 over UDP", query_with_edns("many.test.", QT_TXT, false, 4096, 1), plain("many.test.", 2, QT_TXT),
                    UDP, plain("Many.Test.", 3, QT_TXT), UDP, 1000, Want::SAME},
            {"cut to the EDNS size", query_with_edns("many.test.", QT_TXT, false, 4096, 1),
                    query_with_edns("many.test.", QT_TXT, false, 1232, 2), UDP,
                    query_with_edns("MANY.test.", QT_TXT, false, 1232, 3), UDP, 1000, Want::SAME},
            {"upstream TSIG", plain("tsig.test.", 1), plain("tsig.test.", 2), UDP, plain("tsig.test.", 3), UDP, 2000,
                    Want::SAME},
            {"type 41 in the answer section", plain("opt41.test.", 1), plain("opt41.test.", 2), UDP,
                    plain("opt41.test.", 3), UDP, 2000, Want::SAME},
            {"kept at EDNS 4096, asked at 1232", edns("a.test.", 4096, 1), edns("a.test.", 4096, 2), UDP,
                    edns("a.test.", 1232, 3), UDP, 1000, Want::FULL_HIT},
            {"kept without OPT, asked with size 0", plain("a.test.", 1), plain("a.test.", 2), UDP, edns("a.test.", 0, 3),
                    UDP, 1000, Want::FULL_HIT},
            {"kept over UDP, asked over TCP", plain("a.test.", 1), plain("a.test.", 2), UDP, plain("a.test.", 3), TCP,
                    1000, Want::FULL_HIT},
            {"malformed", plain("a.test.", 1), plain("a.test.", 2), UDP, malformed, UDP, 1000, Want::FORMERR},
            {"EDNS option", edns("a.test.", 1232, 1), edns("a.test.", 1232, 2), UDP, query_with_option("a.test.", 3),
                    UDP, 1000, Want::BYPASS},
            {"NOTIFY", plain("a.test.", 1), plain("a.test.", 2), UDP, with_opcode(plain("a.test.", 3), 4), UDP, 1000,
                    Want::BYPASS},
            {"UPDATE", plain("a.test.", 1), plain("a.test.", 2), UDP, with_opcode(plain("a.test.", 3), 5), UDP, 1000,
                    Want::BYPASS},
            {"expired entry", plain("a.test.", 1), plain("a.test.", 2), UDP, plain("a.test.", 3), UDP, 61'000,
                    Want::EXPIRED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ForwarderEnv env;
        env.settings.upstreams = {upstream_at(upstream.address(), 1)};
        env.events.on_request_processed = nullptr;
        ASSERT_FALSE(env.start());
        env.run([&] {
            Peer::cache(*env.forwarder).set_clock(clock.clock());
        });
        DnsMessageInfo keep_info = info_over(c.keep_proto);
        DnsMessageInfo info = info_over(c.proto);
        env.handle(c.store, udp_info());
        env.handle(c.keep, keep_info);
        int before = upstream.queries();
        clock.ms = c.later_ms;
        auto at_once = [&env](const Uint8Vector &query, const DnsMessageInfo &info, Uint8Vector &answer) {
            return env.run([&] {
                return env.forwarder->answer_at_once(Uint8View(query.data(), query.size()), info, answer);
            });
        };
        Uint8Vector quick;
        bool answered = at_once(c.query, info, quick);
        Uint8Vector full = env.handle(c.query, info);
        ASSERT_FALSE(full.empty());
        EXPECT_EQ(answered, c.want == Want::SAME);
        switch (c.want) {
        case Want::SAME:
            EXPECT_EQ(quick, full);
            EXPECT_EQ(upstream.queries(), before);
            EXPECT_EQ(ldns_pkt_tsig(parse(full).get()), nullptr);
            break;
        case Want::FULL_HIT:
            EXPECT_EQ(upstream.queries(), before);
            break;
        case Want::FORMERR:
            EXPECT_EQ(rcode_of(full), LDNS_RCODE_FORMERR);
            break;
        case Want::BYPASS: {
            EXPECT_EQ(upstream.queries(), before + 1);
            // The entry still holds the answer to the query.
            Uint8Vector again;
            EXPECT_TRUE(at_once(c.keep, keep_info, again));
            EXPECT_EQ(again, env.handle(c.keep, keep_info));
            EXPECT_EQ(again[2] & 0x78, 0);
            EXPECT_EQ(upstream.queries(), before + 1);
            break;
        }
        case Want::EXPIRED:
            EXPECT_EQ(first_ttl(full), 1u);
            break;
        }
    }
}

// The quick way is off while somebody listens for processed events, which it does not make,
// and while debug lines are on, which it does not write.
TEST(ForwarderQuickAnswer, LeavesEventsAndDebugLinesToTheFullHandling) {
    FakeUdpDnsServer upstream{[](const Uint8Vector &query, const FakeUdpDnsServer::Send &send) {
        send(quick_upstream_answer(query));
    }};
    for (bool events : {true, false}) {
        SCOPED_TRACE(events ? "events" : "debug lines");
        ForwarderEnv env;
        env.settings.upstreams = {upstream_at(upstream.address(), 1)};
        if (!events) {
            env.events.on_request_processed = nullptr;
        }
        ASSERT_FALSE(env.start());
        std::optional<LogCapture> logs;
        if (!events) {
            logs.emplace(LOG_LEVEL_DEBUG);
        }
        env.handle(query_wire("a.test.", message::QT_A, 1), udp_info());
        env.handle(query_wire("a.test.", message::QT_A, 2), udp_info());
        Uint8Vector query = query_wire("a.test.", message::QT_A, 3);
        Uint8Vector quick;
        EXPECT_FALSE(env.run([&] {
            return env.forwarder->answer_at_once(Uint8View(query.data(), query.size()), udp_info(), quick);
        }));
        size_t before = env.event_log->events().size();
        env.handle(query, udp_info());
        EXPECT_EQ(env.event_log->events().size(), before + (events ? 1 : 0));
    }
}

} // namespace
