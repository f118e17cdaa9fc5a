// Filtering on the whole request path: a forwarder in front of a local-only unbound (whose
// local data answers a CNAME without chasing it).

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarder_test_utils.h"
#include "proxy_test_packets.h"

namespace qv::dns::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char *ECH = "ech=AEX+DQBBpQAgACB/RQ==";
constexpr uint16_t QT_HTTPS = 65;

// Runs one forwarder in front of one local unbound. A test first changes the settings it needs,
// then calls start with its rule text, then asks queries one at a time; settings changed after
// start come too late for the forwarder's start-up.
class ForwarderFilteringTest : public testing::Test {
protected:
    void start(std::string rules) {
        ASSERT_TRUE(unbound.running());
        env.settings.upstreams = {upstream_at(unbound.address(), 3)};
        // Differs from the 600 of svc.test, so the TTL in an expected record tells whether the
        // blocking setting or the upstream supplied it.
        env.settings.blocked_response_ttl_secs = 321;
        env.settings.filter_params = {{{5, std::move(rules), true}}, 0};
        // A failed ASSERT here returns from this helper only, and the calling test goes on.
        ASSERT_FALSE(env.start());
    }

    /** The answer to "name type" and the event reported for it. */
    std::pair<ldns_pkt_ptr, QueryProcessedEvent> ask(std::string_view name, uint16_t type) {
        Uint8Vector wire = env.handle(query_wire(name, type, ++m_id));
        std::vector<QueryProcessedEvent> events = env.event_log->events();
        EXPECT_FALSE(wire.empty()) << name;
        EXPECT_FALSE(events.empty()) << name;
        // The last event belongs to this query because queries run one after another. With no
        // event a default one is returned, as back() on an empty vector is undefined.
        return {decoded(wire), events.empty() ? QueryProcessedEvent{} : events.back()};
    }

    Unbound unbound{{"ads.test. A 192.0.2.50", "www.test. CNAME edge.tracker.test.", "cdn.test. CNAME edge.tracker.test.",
            "edge.tracker.test. A 192.0.2.60", "bad-ip.test. A 192.0.2.66", "target.test. A 192.0.2.70",
            "allowed.test. A 192.0.2.80", "hosted.test. A 192.0.2.90",
            std::string("svc.test. 600 HTTPS 1 . alpn=h3,h2 ipv4hint=192.0.2.10 ipv6hint=2001:db8::10 ") + ECH,
            std::string("bad-hint.test. HTTPS 1 . alpn=h2 ipv6hint=2001:db8::66")}};
    ForwarderEnv env;

private:
    uint16_t m_id = 0x100;
};

// The two blocking modes differ on purpose: the response code shows whether a rule was handled as
// adblock or hosts syntax. Rules that carry an address or a rewrite answer with that value and not
// with the mode's code.
TEST_F(ForwarderFilteringTest, QueryRulesAnswerByModeAndKind) {
    env.settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::NXDOMAIN;
    env.settings.hosts_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    start("||ads.test^\n0.0.0.0 zero.test\n192.0.2.5 hosted.test\n@@||allowed.test^\n||allowed.test^\n"
          "||rewrite.test^$dnsrewrite=192.0.2.7\n||alias.test^$dnsrewrite=target.test\n");

    auto [nx, nx_event] = ask("ads.test.", message::QT_A);
    EXPECT_EQ(ldns_pkt_get_rcode(nx.get()), LDNS_RCODE_NXDOMAIN);
    // The negative answer carries a made-up SOA for the blocked name, with the blocking TTL of
    // 321.
    std::vector<std::string> soa = section_texts(nx.get(), LDNS_SECTION_AUTHORITY);
    ASSERT_EQ(soa.size(), 1u);
    EXPECT_THAT(soa[0], HasSubstr("ads.test.\t321\tIN\tSOA"));
    EXPECT_EQ(nx_event.block_reason, BR_QUERY_RULE);
    EXPECT_THAT(nx_event.rules, ElementsAre("||ads.test^"));
    EXPECT_EQ(nx_event.upstream_id, std::nullopt);

    auto [refused, refused_event] = ask("zero.test.", message::QT_A);
    EXPECT_EQ(ldns_pkt_get_rcode(refused.get()), LDNS_RCODE_REFUSED);

    auto [hosted, hosted_event] = ask("hosted.test.", message::QT_A);
    EXPECT_THAT(section_texts(hosted.get(), LDNS_SECTION_ANSWER), ElementsAre("hosted.test.\t321\tIN\tA\t192.0.2.5"));

    // The name matches both a blocking rule and an exception. The exception wins, and the answer
    // and upstream id 3 come from the real exchange.
    auto [allowed, allowed_event] = ask("allowed.test.", message::QT_A);
    EXPECT_THAT(section_texts(allowed.get(), LDNS_SECTION_ANSWER), ElementsAre(HasSubstr("192.0.2.80")));
    EXPECT_TRUE(allowed_event.allowlisted);
    EXPECT_EQ(allowed_event.block_reason, BR_NONE);
    EXPECT_EQ(allowed_event.upstream_id, 3);

    auto [rewritten, rewritten_event] = ask("rewrite.test.", message::QT_A);
    EXPECT_THAT(section_texts(rewritten.get(), LDNS_SECTION_ANSWER), ElementsAre("rewrite.test.\t321\tIN\tA\t192.0.2.7"));

    // The CNAME target is resolved through the upstream.
    auto [alias, alias_event] = ask("alias.test.", message::QT_A);
    // Both records carry 321, including the address fetched from the upstream.
    EXPECT_THAT(section_texts(alias.get(), LDNS_SECTION_ANSWER),
            ElementsAre("alias.test.\t321\tIN\tCNAME\ttarget.test.", "target.test.\t321\tIN\tA\t192.0.2.70"));
    EXPECT_EQ(alias_event.block_reason, BR_QUERY_RULE);
}

// None of the queried names matches a rule. The match comes from the CNAME target, the A address
// or the ipv6hint in the upstream's answer, and each gives its own block reason.
TEST_F(ForwarderFilteringTest, MatchesInsideTheAnswerReplaceIt) {
    env.settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    start("||tracker.test^\n||192.0.2.66^\n||2001:db8::66^\n");

    auto [cname, cname_event] = ask("www.test.", message::QT_A);
    EXPECT_EQ(ldns_pkt_get_rcode(cname.get()), LDNS_RCODE_REFUSED);
    EXPECT_EQ(cname_event.block_reason, BR_RESPONSE_CNAME);
    // The event keeps what the upstream said, while its status is that of the replacement sent to
    // the client.
    EXPECT_THAT(cname_event.upstream_answer, HasSubstr("edge.tracker.test."));
    EXPECT_EQ(cname_event.status, "REFUSED");

    auto [ip, ip_event] = ask("bad-ip.test.", message::QT_A);
    EXPECT_EQ(ldns_pkt_get_rcode(ip.get()), LDNS_RCODE_REFUSED);
    EXPECT_EQ(ip_event.block_reason, BR_RESPONSE_IP);
    EXPECT_THAT(ip_event.rules, ElementsAre("||192.0.2.66^"));

    auto [hint, hint_event] = ask("bad-hint.test.", QT_HTTPS);
    EXPECT_EQ(ldns_pkt_get_rcode(hint.get()), LDNS_RCODE_REFUSED);
    EXPECT_EQ(hint_event.block_reason, BR_RESPONSE_HTTPS);
}

TEST_F(ForwarderFilteringTest, ExceptionIsKeptAcrossThePassesOfAQuery) {
    start("||tracker.test^\n@@||cdn.test^\n");
    auto [kept, kept_event] = ask("cdn.test.", message::QT_A);
    EXPECT_EQ(ldns_pkt_get_rcode(kept.get()), LDNS_RCODE_NOERROR);
    EXPECT_THAT(section_texts(kept.get(), LDNS_SECTION_ANSWER), ElementsAre(HasSubstr("CNAME\tedge.tracker.test.")));
    EXPECT_EQ(kept_event.block_reason, BR_NONE);
    EXPECT_TRUE(kept_event.allowlisted);
}

TEST_F(ForwarderFilteringTest, HttpsAnswersLoseEchAndH3AndTakeCustomHints) {
    env.settings.block_ech = true;
    env.settings.block_h3_alpn = true;
    // The rule matches none of the queried names, so the changes to the record come from the two
    // settings alone.
    start("||other.test^\n");

    auto [plain, plain_event] = ask("svc.test.", QT_HTTPS);
    EXPECT_THAT(section_texts(plain.get(), LDNS_SECTION_ANSWER),
            ElementsAre("svc.test.\t600\tIN\tHTTPS\t1 . alpn=h2 ipv4hint=192.0.2.10 ipv6hint=2001:db8::10"));
    // Removing parameters does not count as blocking.
    EXPECT_EQ(plain_event.block_reason, BR_NONE);
}

// An HTTPS query for a blocked name still gets the upstream's record, with its TTL of 600 and not
// 321. Its ipv4hint becomes the custom address, and ipv6hint is dropped, as no custom IPv6 address
// is set. The alpn list stays whole because block_h3_alpn is not switched on.
TEST_F(ForwarderFilteringTest, HttpsUnderAddressModeKeepsUpstreamTtls) {
    env.settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::CUSTOM_ADDRESS;
    env.settings.custom_blocking_ipv4 = "192.0.2.9";
    start("||svc.test^\n");
    auto [https, https_event] = ask("svc.test.", QT_HTTPS);
    std::vector<std::string> answer = section_texts(https.get(), LDNS_SECTION_ANSWER);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_THAT(answer[0], HasSubstr("svc.test.\t600\tIN\tHTTPS\t1 . alpn=h3,h2 ipv4hint=192.0.2.9 "));
    EXPECT_THAT(answer[0], Not(HasSubstr("ipv6hint")));
    EXPECT_EQ(https_event.block_reason, BR_RESPONSE_HTTPS);
}

} // namespace
} // namespace qv::dns::test

namespace qv::dns::test {
namespace {

/** A zone file with signatures in a directory of its own, removed at the end. */
class SignedZone {
public:
    SignedZone() {
        char dir_template[] = "/tmp/velmora-signed-XXXXXX";
        // mkdtemp fills in the X characters in place, so the template must be a writable array.
        // path() depends on m_dir, which therefore has to be set before the file is opened.
        m_dir = mkdtemp(dir_template);
        std::ofstream out(path());
        out << "$ORIGIN signed.example.\n$TTL 300\n"
            << "@ IN SOA ns.signed.example. hostmaster.signed.example. 1 3600 600 86400 300\n"
            << "@ IN NS ns.signed.example.\n"
            << "ns IN A 192.0.2.53\n"
            << "www IN A 192.0.2.41\n"
            << "www IN RRSIG A 13 3 300 20300101000000 20200101000000 12345 signed.example. "
               "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgZG9lcyBub3QgbWF0dGVy\n";
    }
    ~SignedZone() {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal cannot end the test run from
        // a destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string path() const {
        return m_dir + "/signed.zone";
    }
    std::string config() const {
        // A transparent local-zone lets names without local data pass on, so the auth-zone can
        // answer them from the file, signatures included. local-zone is a server option and must
        // come before the auth-zone clause opens.
        return "  local-zone: \"signed.example.\" transparent\n"
               "auth-zone:\n  name: \"signed.example.\"\n  zonefile: \""
                + path() + "\"\n  for-downstream: yes\n  for-upstream: yes\n";
    }

private:
    std::string m_dir;
};

TEST(ForwarderDnssecTest, SignaturesAreScrubbedUnlessTheClientAskedForThem) {
    // Declared before unbound so that the zone file outlives the server reading it.
    SignedZone zone;
    Unbound unbound{{}, true, zone.config()};
    ASSERT_TRUE(unbound.running());
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(unbound.address(), 1)};
    // Makes the forwarder itself request DNSSEC data, so signatures arrive even when the client
    // did not ask for them.
    env.settings.enable_dnssec_ok = true;
    ASSERT_FALSE(env.start());

    for (bool client_do : {false, true}) {
        SCOPED_TRACE(client_do);
        ldns_pkt_ptr query = message::make_query("www.signed.example.", message::QT_A, client_do ? 0x77 : 0x78);
        if (client_do) {
            ldns_pkt_set_edns_do(query.get(), true);
            ldns_pkt_set_edns_udp_size(query.get(), 1232);
        }
        ldns_pkt_ptr answer = decoded(env.handle(wire_of(query.get())));
        ASSERT_NE(answer, nullptr);
        std::vector<std::string> records = section_texts(answer.get(), LDNS_SECTION_ANSWER);
        std::vector<QueryProcessedEvent> events = env.event_log->events();
        ASSERT_FALSE(events.empty());
        // Holds in both passes: the event reports DNSSEC even where the RRSIG was removed from the
        // client's answer.
        EXPECT_TRUE(events.back().dnssec);
        if (client_do) {
            EXPECT_THAT(records, ElementsAre(HasSubstr("192.0.2.41"), HasSubstr("RRSIG")));
        } else {
            EXPECT_THAT(records, ElementsAre(HasSubstr("192.0.2.41")));
        }
    }
}

} // namespace
} // namespace qv::dns::test

namespace qv::dns::test {
namespace {

// The forwarder goes away while a rewritten CNAME target is being resolved.
TEST(ForwarderDeinitTest, DeinitDuringRewrittenCnameExchangeEndsWithoutAnswer) {
    UdpPeer silent;
    ASSERT_TRUE(silent.bound());
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(silent.address().str(), 1)};
    // Far longer than the test needs, so the exchange ends through stop and not by timing out.
    env.settings.upstream_timeout = Millis{60000};
    env.settings.filter_params = {{{1, "||alias.test^$dnsrewrite=target.test", true}}, 0};
    ASSERT_FALSE(env.start());
    std::future<Uint8Vector> answer = env.send(query_wire("alias.test.", message::QT_A));
    // The rule answers alias.test itself, so a packet arriving here is the lookup of target.test.
    // Waiting for it ensures that stop happens in the middle of the exchange.
    ASSERT_FALSE(silent.receive(WAIT_LIMIT).first.empty());
    env.stop();
    // Checked before get(), which would block forever if stop left the query hanging.
    ASSERT_EQ(answer.wait_for(WAIT_LIMIT), std::future_status::ready);
    EXPECT_TRUE(answer.get().empty());
}

} // namespace
} // namespace qv::dns::test
