/*
 * Checks DNS64 from plain byte work up to live lookups. The first tests call address embedding,
 * prefix extraction and response synthesis directly, on literal addresses that small helpers turn
 * into bytes. The fixture tests then run discovery and synthesis as coroutines on an event loop,
 * against a local Unbound whose ipv4only.arpa. record carries the prefix 64:ff9b::/96. Discovery
 * leaves its prefixes in a shared state, and synthesis takes its prefixes from a state of the same
 * type.
 */
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../upstream/test/upstream_test_utils.h"
#include "common/net_utils.h"
#include "dns/proxy/forwarder/dns64.h"
#include "proxy_test_packets.h"

namespace qv::dns::test {
namespace {

using testing::ElementsAre;

// Gives 4 bytes for an IPv4 text and 16 for an IPv6 one. The bytes are copied because the view
// refers to the local `address`.
Uint8Vector ip(const std::string &text) {
    SocketAddress address(text, 0);
    Uint8View bytes = address.addr();
    return Uint8Vector(bytes.begin(), bytes.end());
}

// Keeps the first bits / 8 bytes, so `bits` must be a multiple of 8: "64:ff9b::" with 96 gives 12
// bytes, with 32 it would give 4.
Uint8Vector prefix(const std::string &text, size_t bits) {
    Uint8Vector bytes = ip(text);
    bytes.resize(bits / 8);
    return bytes;
}

std::string text_of(const Uint8Vector &address) {
    return utils::addr_to_str(Uint8View(address.data(), address.size()));
}

// Borrows the vector's bytes. A temporary passed here lives until the end of the full expression,
// which is long enough for the call that takes the view.
Uint8View view(const Uint8Vector &v) {
    return Uint8View(v.data(), v.size());
}

TEST(Dns64, EmbedsAsRfc6052Table) {
    struct Case {
        std::string prefix;
        size_t bits;
        std::string expected;
    };
    // RFC 6052, section 2.4.
    const Case cases[] = {
            {"2001:db8::", 32, "2001:db8:c000:221::"},
            {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
            {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
            {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
            {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
            {"2001:db8:122:344::", 96, "2001:db8:122:344::c000:221"},
            {"64:ff9b::", 96, "64:ff9b::c000:221"},
    };
    for (const Case &c : cases) {
        auto result = dns64::synthesize_ipv4_embedded_ipv6_address(view(prefix(c.prefix, c.bits)), view(ip("192.0.2.33")));
        ASSERT_TRUE(result.has_value()) << c.prefix << "/" << c.bits;
        EXPECT_EQ(text_of(*result), c.expected) << c.prefix << "/" << c.bits;
    }
}

TEST(Dns64, RejectsBadPrefixAndAddress) {
    Uint8Vector u_set = prefix("64:ff9b::", 96);
    // Octet 8 lies inside a 96-bit prefix, so here the prefix itself breaks the zero rule although
    // its length is valid.
    u_set[8] = 1;
    // The other entries fail by length: the accepted sizes are 4 to 8 and 12 bytes.
    for (const Uint8Vector &bad : {u_set, Uint8Vector(3), Uint8Vector(9), Uint8Vector(10), Uint8Vector(11), Uint8Vector(16)}) {
        auto result = dns64::synthesize_ipv4_embedded_ipv6_address(view(bad), view(ip("192.0.2.33")));
        ASSERT_TRUE(result.has_error()) << bad.size();
        EXPECT_EQ(result.error()->code, dns64::INVALID_PREF64);
        EXPECT_EQ(result.error()->description(), "Invalid Pref64::/n");
    }
    // The prefix is good this time, so the error must come from the 16-byte address given where 4
    // bytes are due.
    auto result = dns64::synthesize_ipv4_embedded_ipv6_address(view(prefix("64:ff9b::", 96)), view(ip("::1")));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, dns64::INVALID_IPV4);
}

TEST(Dns64, PrefixesFromDiscoveryAnswer) {
    struct Case {
        std::vector<std::string> aaaa;
        std::vector<std::pair<std::string, size_t>> expected;
    };
    const Case cases[] = {
            {{"64:ff9b::c000:aa"}, {{"64:ff9b::", 96}}},
            {{"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, {{"64:ff9b::", 96}}},
            {{"2001:db8:c000:aa::"}, {{"2001:db8::", 32}}},
            {{"2001:db8:1c0:0:aa::"}, {{"2001:db8:100::", 40}}},
            {{"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:c0:0:ab00:0"}, {{"2001:db8:122:344::", 64}}},
            {{"2001:db8:122:344::c000:ab", "64:ff9b::c000:aa"}, {{"2001:db8:122:344::", 96}, {"64:ff9b::", 96}}},
            // Twice in the address, or the "u" octet set: nothing.
            {{"2001:db8:c000:aa:c0:0:aa00:0"}, {}},
            {{"2001:db8:122:344:1c0:0:aa00:0"}, {}},
    };
    for (const Case &c : cases) {
        ldns_pkt_ptr answer = make_response("ipv4only.arpa. IN AAAA", {});
        for (const std::string &a : c.aaaa) {
            push_records(answer.get(), LDNS_SECTION_ANSWER, {"ipv4only.arpa. 60 IN AAAA " + a});
        }
        // Every case also gets an A record, which must add no prefix of its own.
        push_records(answer.get(), LDNS_SECTION_ANSWER, {"ipv4only.arpa. 60 IN A 192.0.0.170"});
        std::vector<Uint8Vector> expected;
        for (const auto &[p, bits] : c.expected) {
            expected.push_back(prefix(p, bits));
        }
        // The comparison is ordered: prefixes come in the order of their addresses, and one found
        // through both well-known addresses is listed once.
        EXPECT_EQ(dns64::prefixes_from_answer(answer.get()), expected) << c.aaaa[0];
    }
}

TEST(Dns64, SynthesisesPerAddressAndPrefix) {
    Logger log("test");
    ldns_pkt_ptr request = make_request("www.test. IN AAAA", 0x7777);
    ldns_pkt_ptr a_answer = make_response("www.test. IN A",
            {"www.test. 300 IN CNAME v4.test.", "v4.test. 60 IN A 192.0.2.1", "v4.test. 60 IN A 192.0.2.2"}, 0x1111);
    // The CD bit set here is expected in the response, while the authority record and the EDNS
    // size added below must not be carried over.
    ldns_pkt_set_cd(a_answer.get(), true);
    push_records(a_answer.get(), LDNS_SECTION_AUTHORITY, {"test. 60 IN NS ns.test."});
    ldns_pkt_set_edns_udp_size(a_answer.get(), 1232);
    // The 10-byte prefix is invalid and must be skipped without failing the rest, so two addresses
    // times two usable prefixes make 4 records.
    std::vector<Uint8Vector> prefixes = {prefix("64:ff9b::", 96), prefix("2001:db8::", 32), Uint8Vector(10)};
    size_t made = 0;
    ldns_pkt_ptr response = dns64::synthesize_aaaa_response(request.get(), a_answer.get(), prefixes, log, &made);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(made, 4u);
    EXPECT_EQ(ldns_pkt_id(response.get()), 0x7777);
    EXPECT_TRUE(ldns_pkt_qr(response.get()) && ldns_pkt_rd(response.get()) && ldns_pkt_ra(response.get()));
    EXPECT_TRUE(ldns_pkt_cd(response.get()));
    EXPECT_FALSE(ldns_pkt_edns(response.get()));
    EXPECT_EQ(ldns_pkt_nscount(response.get()), 0);
    EXPECT_THAT(section_texts(response.get(), LDNS_SECTION_QUESTION), ElementsAre(testing::HasSubstr("www.test.\tIN\tAAAA")));
    // The order is address first, then prefix. The CNAME is kept with its own TTL, and each AAAA
    // takes the owner and TTL of its A record, v4.test. and 60.
    EXPECT_THAT(section_texts(response.get(), LDNS_SECTION_ANSWER),
            ElementsAre("www.test.\t300\tIN\tCNAME\tv4.test.", "v4.test.\t60\tIN\tAAAA\t64:ff9b::c000:201",
                    "v4.test.\t60\tIN\tAAAA\t2001:db8:c000:201::", "v4.test.\t60\tIN\tAAAA\t64:ff9b::c000:202",
                    "v4.test.\t60\tIN\tAAAA\t2001:db8:c000:202::"));

    // An answer that holds a CNAME but no address gives nothing to embed, so there is no response
    // at all rather than one with the CNAME alone.
    ldns_pkt_ptr cname_only = make_response("www.test. IN A", {"www.test. 300 IN CNAME v4.test."});
    EXPECT_EQ(dns64::synthesize_aaaa_response(request.get(), cname_only.get(), prefixes, log), nullptr);
}

// Gives each test its own Unbound and upstream environment, plus helpers to build discovery
// settings and wait for a discovery to finish.
class Dns64Upstream : public testing::Test {
protected:
    Unbound unbound{{"ipv4only.arpa. AAAA 64:ff9b::c000:aa", "v4only.test. A 192.0.2.33", "v4only.test. A 192.0.2.34",
            "v6.test. AAAA 2001:db8::6"}};
    UpstreamEnv env;

    // Runs the discovery to its end on the loop.
    void discover(Dns64Settings settings, const std::shared_ptr<dns64::State> &state, std::weak_ptr<void> guard) {
        std::promise<void> done;
        struct Run {
            // A static function instead of a capturing lambda: the coroutine frame owns its `task`
            // parameter, whereas captures would stay in a lambda object that may be gone when the
            // coroutine resumes.
            static coro::Task<void> run(coro::Task<void> task, std::promise<void> &done) {
                co_await task;
                done.set_value();
            }
        };
        // The submitted lambda refers to `settings`, `state`, `guard` and `done` in this frame, so
        // the wait below has to come before the return.
        env.loop->submit([&] {
            coro::run_detached(Run::run(
                    dns64::discover_dns64_prefixes(guard, *env.loop, env.config().socket_factory, std::move(settings), state),
                    done));
        });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(90)), std::future_status::ready);
    }

    // The 1 ms wait keeps repeated tries from slowing the tests. The addresses keep their order,
    // on which the order of the upstreams depends.
    static Dns64Settings params(uint32_t tries, std::vector<std::string> addresses) {
        Dns64Settings p;
        p.max_tries = tries;
        p.wait_time = Millis{1};
        p.upstream_timeout = Millis{2000};
        for (std::string &a : addresses) {
            UpstreamOptions o;
            o.address = std::move(a);
            p.upstreams.push_back(std::move(o));
        }
        return p;
    }
};

TEST_F(Dns64Upstream, QueryPrefixesFromUnbound) {
    ASSERT_TRUE(unbound.running());
    UpstreamPtr upstream = env.make(unbound.address());
    ASSERT_NE(upstream, nullptr);
    auto body = [&] {
        return dns64::query_prefixes(upstream);
    };
    dns64::PrefixesResult result = run_coro(env.loop, body);
    ASSERT_TRUE(result.has_value()) << result.error()->str();
    EXPECT_THAT(*result, ElementsAre(prefix("64:ff9b::", 96)));
    env.drop(upstream);
}

TEST_F(Dns64Upstream, DiscoveryTriesUpstreamsInOrder) {
    ASSERT_TRUE(unbound.running());
    auto guard = std::make_shared<bool>(true);
    // An address that cannot be made into an upstream, then one that refuses the name, then unbound.
    Unbound refusing{{}, false};
    auto state = std::make_shared<dns64::State>();
    // Only the last address can supply a prefix, so finding it shows that neither earlier failure
    // ends the discovery.
    discover(params(2, {"bad://upstream", refusing.address(), unbound.address()}), state, guard);
    EXPECT_THAT(state->prefixes, ElementsAre(prefix("64:ff9b::", 96)));
    // Once discovery has ended, the state must not keep hold of an upstream.
    EXPECT_EQ(state->discovery_upstream, nullptr);

    // No tries, or an expired guard: nothing is asked.
    auto none = std::make_shared<dns64::State>();
    discover(params(0, {unbound.address()}), none, guard);
    // The only owner is a temporary destroyed at the end of this statement, so the weak pointer
    // has expired before discovery starts.
    std::weak_ptr<void> expired = std::make_shared<bool>(true);
    discover(params(3, {unbound.address()}), none, expired);
    EXPECT_TRUE(none->prefixes.empty());
}

TEST_F(Dns64Upstream, SynthesisThroughUpstream) {
    ASSERT_TRUE(unbound.running());
    UpstreamPtr upstream = env.make(unbound.address());
    ASSERT_NE(upstream, nullptr);
    Logger log("test");
    dns64::State state;
    state.prefixes = {prefix("64:ff9b::", 96)};
    auto synthesise = [&](const char *question) {
        ldns_pkt_ptr request = make_request(question, 0x5151);
        auto body = [&] {
            return dns64::try_dns64_aaaa_synthesis(state, upstream.get(), request.get(), log);
        };
        return run_coro(env.loop, body);
    };
    std::optional<ldns_pkt_ptr> response = synthesise("v4only.test. IN AAAA");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(ldns_pkt_id(response->get()), 0x5151);
    EXPECT_THAT(section_texts(response->get(), LDNS_SECTION_ANSWER),
            testing::UnorderedElementsAre(testing::EndsWith("AAAA\t64:ff9b::c000:221"), testing::EndsWith("AAAA\t64:ff9b::c000:222")));

    // A name without A records, and no prefixes at all: none.
    EXPECT_FALSE(synthesise("v6.test. IN AAAA").has_value());
    // `synthesise` refers to this same state, and the name gave a response above, so the empty
    // prefix list alone accounts for the missing result.
    state.prefixes.clear();
    EXPECT_FALSE(synthesise("v4only.test. IN AAAA").has_value());
    env.drop(upstream);
}

} // namespace
} // namespace qv::dns::test
