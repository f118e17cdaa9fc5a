/*
 * Runs apply_filter on made-up queries against rule lists held in memory and checks the packet it
 * gives back, or the lack of one, and what it leaves in the event and context. The fixture passes
 * its settings, engine handle and an exchange function with a canned answer through env(), so no
 * network is used. A test sets the settings, calls load(), then filter(), which builds a new
 * context for the query. Tests of later passes change that context by hand and call apply_filter
 * on it again. The last test checks record_matched_rules alone, without an engine.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_test_packets.h"
#include "run_now.h"
#include "forwarder/request_filter.h"
#include "forwarder/response_filter.h"

namespace qv::dns::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Differs from the 60 and 300 seconds of the canned records, so a record that carries it must have
// got its TTL from the settings.
constexpr uint32_t BLOCKED_TTL = 1234;
constexpr uint16_t QT_HTTPS = 65;

// Plays the upstream: with an answer it returns a packet, with nullopt a DE_EXCHANGE_ERROR and no
// packet. The answer comes by value, so the coroutine holds its own copy.
coro::Task<UpstreamExchangeResult> canned_exchange(std::optional<std::string> answer, std::string *asked) {
    *asked = "asked";
    if (!answer.has_value()) {
        co_return UpstreamExchangeResult{make_error(DE_EXCHANGE_ERROR, "unreachable"), nullptr};
    }
    // The CNAME of another name and the AAAA around the wanted record are there to be dropped:
    // RewriteToCnameResolvesTheTarget expects just the A record of the target out of these three.
    ldns_pkt_ptr pkt = make_response("target.example. IN A",
            {"alias2.example. 60 IN CNAME target.example.", *answer, "target.example. 60 IN AAAA 2001:db8::1"});
    co_return UpstreamExchangeResult{std::move(pkt), nullptr};
}

/** Rule lists in memory, the settings and one query's event and context. */
class FilterTest : public testing::Test {
protected:
    FilterTest() {
        settings = DnsProxySettings::get_default();
        settings.blocked_response_ttl_secs = BLOCKED_TTL;
    }

    // Replaces the engine of an earlier load(), which is destroyed first, so one test can go
    // through many rule lists.
    void load(std::string rules) {
        DnsFilter::destroy(handle);
        auto [h, error] = DnsFilter::create({{{1, std::move(rules), true}}, 0});
        // A failed assertion here returns from load() alone; the calling test goes on.
        ASSERT_FALSE(error) << error->str();
        handle = std::move(h);
    }

    // Built anew for each pass, so changes to the settings or the handle between two passes take
    // effect. The lambda holds `this` and must not outlive the fixture.
    FilterEnv env() {
        return FilterEnv{settings, handle, log,
                [this](std::string_view domain, ldns_pkt *request, bool) {
                    exchanged_domain = std::string(domain);
                    exchanged_question = section_texts(request, LDNS_SECTION_QUESTION).at(0);
                    // upstream_answer is read when the exchange happens, so a test can change or
                    // reset it between queries.
                    return canned_exchange(upstream_answer, &asked);
                },
                guard};
    }

    /** The request phase of a query "name type". */
    std::optional<ldns_pkt_ptr> filter(std::string_view question) {
        // The fixture keeps the packet, since the context gets just its raw pointer and later
        // passes work on the same context.
        request = make_request(question);
        const ldns_rr *q = ldns_rr_list_rr(ldns_pkt_question(request.get()), 0);
        std::string name = rdf_text(ldns_rr_owner(q));
        // ldns writes names with the final dot; the filter gets them without it: "ads.example."
        // becomes "ads.example".
        name.pop_back();
        // A new context drops the kept rules and the response of the query before. The event is
        // not renewed here, so a test that needs a clean one has to assign it first.
        context.emplace(name, uint16_t(ldns_rr_get_type(q)), request.get(), nullptr, event, false);
        return run_now(apply_filter(env(), *context));
    }

    ~FilterTest() override {
        DnsFilter::destroy(handle);
    }

    DnsProxySettings settings;
    DnsFilter::Handle handle;
    Logger log{"filter_test"};
    std::shared_ptr<bool> guard = std::make_shared<bool>(true);
    // The record canned_exchange puts in the middle of its answer; reset it to make the exchange
    // fail.
    std::optional<std::string> upstream_answer = "target.example. 60 IN A 192.0.2.7";
    std::string asked;
    std::string exchanged_domain;
    std::string exchanged_question;
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    ldns_pkt_ptr request;
    std::optional<FilterContext> context;
};

/** The answer's rcode, its answer records as "TYPE rdata" and whether the authority holds the SOA. */
struct Outcome {
    uint8_t rcode;
    std::vector<std::string> answers;
    bool soa;
};

// Also checks that each record has the blocked TTL, so it suits answers the filter makes itself. A
// rewritten upstream answer, such as the HTTPS ones below with their 300 seconds, would fail here.
Outcome outcome_of(const ldns_pkt *pkt) {
    Outcome out{uint8_t(ldns_pkt_get_rcode(pkt)), {}, false};
    for (int section : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY}) {
        ldns_rr_list *list = section == LDNS_SECTION_ANSWER ? ldns_pkt_answer(pkt) : ldns_pkt_authority(pkt);
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            const ldns_rr *rr = ldns_rr_list_rr(list, i);
            EXPECT_EQ(ldns_rr_ttl(rr), BLOCKED_TTL) << rr_text(rr);
            if (section == LDNS_SECTION_AUTHORITY) {
                out.soa = ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA;
                // SOA fields count from 0: two names, serial, refresh, then retry as number 4.
                EXPECT_EQ(rdf_text(ldns_rr_rdf(rr, 4)), "900") << "retry";
                continue;
            }
            char *type = ldns_rr_type2str(ldns_rr_get_type(rr));
            // The first field is enough for the A and AAAA records expected here, which have just
            // one.
            out.answers.push_back(std::string(type) + " " + rdf_text(ldns_rr_rdf(rr, 0)));
            // ldns_rr_type2str returns a malloc'd string that the caller must free; the text was
            // copied above.
            free(type);
        }
    }
    return out;
}

// Goes through rule kind, mode, custom addresses and query type in one table. The plain blocking
// rows give the two modes different values, so reading the setting of the wrong rule kind gives a
// wrong rcode or answer.
TEST_F(FilterTest, BlockingModesPerRuleKind) {
    using M = DnsProxyBlockingMode;
    struct Case {
        const char *rules;
        M adblock_mode;
        M hosts_mode;
        const char *v4;
        const char *v6;
        const char *question;
        Outcome expected;
    };
    const Case cases[] = {
            {"||ads.example^", M::REFUSED, M::NXDOMAIN, "", "", "ads.example. IN A", {LDNS_RCODE_REFUSED, {}, false}},
            {"||ads.example^", M::NXDOMAIN, M::REFUSED, "", "", "ads.example. IN A", {LDNS_RCODE_NXDOMAIN, {}, true}},
            {"||ads.example^", M::UNSPECIFIED_ADDRESS, M::REFUSED, "192.0.2.9", "", "ads.example. IN A",
                    {0, {"A 0.0.0.0"}, false}},
            {"||ads.example^", M::UNSPECIFIED_ADDRESS, M::REFUSED, "", "", "ads.example. IN AAAA", {0, {"AAAA ::"}, false}},
            {"||ads.example^", M::UNSPECIFIED_ADDRESS, M::REFUSED, "", "", "ads.example. IN TXT", {0, {}, true}},
            // Only an IPv4 custom address: AAAA gets NODATA, unless that address is itself a blocking one.
            {"||ads.example^", M::CUSTOM_ADDRESS, M::REFUSED, "192.0.2.9", "", "ads.example. IN A",
                    {0, {"A 192.0.2.9"}, false}},
            {"||ads.example^", M::CUSTOM_ADDRESS, M::REFUSED, "192.0.2.9", "", "ads.example. IN AAAA", {0, {}, true}},
            {"||ads.example^", M::CUSTOM_ADDRESS, M::REFUSED, "127.0.0.1", "", "ads.example. IN AAAA",
                    {0, {"AAAA ::"}, false}},
            {"||ads.example^", M::CUSTOM_ADDRESS, M::REFUSED, "", "2001:db8::9", "ads.example. IN A", {0, {}, true}},
            {"||ads.example^", M::CUSTOM_ADDRESS, M::REFUSED, "", "", "ads.example. IN A", {0, {"A 0.0.0.0"}, false}},
            // A hosts rule with a blocking address follows the hosts mode for every type.
            {"0.0.0.0 ads.example", M::REFUSED, M::NXDOMAIN, "", "", "ads.example. IN A", {LDNS_RCODE_NXDOMAIN, {}, true}},
            {"0.0.0.0 ads.example", M::REFUSED, M::NXDOMAIN, "", "", "ads.example. IN AAAA",
                    {LDNS_RCODE_NXDOMAIN, {}, true}},
            {"0.0.0.0 ads.example", M::REFUSED, M::NXDOMAIN, "", "", "ads.example. IN TXT",
                    {LDNS_RCODE_NXDOMAIN, {}, true}},
            // Hosts rules with addresses answer with them, per family.
            {"192.0.2.1 ads.example\n192.0.2.2 ads.example", M::REFUSED, M::REFUSED, "", "", "ads.example. IN A",
                    {0, {"A 192.0.2.1", "A 192.0.2.2"}, false}},
            {"192.0.2.1 ads.example\n192.0.2.2 ads.example", M::REFUSED, M::REFUSED, "", "", "ads.example. IN AAAA",
                    {0, {}, true}},
            {"2001:db8::5 ads.example", M::REFUSED, M::REFUSED, "", "", "ads.example. IN AAAA",
                    {0, {"AAAA 2001:db8::5"}, false}},
            // A scoped address makes no record: NODATA.
            {"fe80::1%lo ads.example", M::REFUSED, M::REFUSED, "", "", "ads.example. IN AAAA", {0, {}, true}},
            // A rewrite to an address of another type leaves an empty answer without SOA.
            {"||ads.example^$dnsrewrite=192.0.2.3", M::REFUSED, M::REFUSED, "", "", "ads.example. IN AAAA",
                    {0, {}, false}},
            {"||ads.example^$dnsrewrite=192.0.2.3", M::REFUSED, M::REFUSED, "", "", "ads.example. IN A",
                    {0, {"A 192.0.2.3"}, false}},
            {"||ads.example^$dnsrewrite=REFUSED;;", M::NXDOMAIN, M::REFUSED, "", "", "ads.example. IN A",
                    {LDNS_RCODE_REFUSED, {}, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rules << " / " << c.question << " / " << int(c.adblock_mode));
        settings.adblock_rules_blocking_mode = c.adblock_mode;
        settings.hosts_rules_blocking_mode = c.hosts_mode;
        settings.custom_blocking_ipv4 = c.v4;
        settings.custom_blocking_ipv6 = c.v6;
        load(c.rules);
        // Without a fresh event, the block reason of the row before would hide one that this row
        // failed to set.
        event = QueryProcessedEvent::fresh();
        std::optional<ldns_pkt_ptr> answer = filter(c.question);
        ASSERT_TRUE(answer.has_value());
        Outcome got = outcome_of(answer->get());
        EXPECT_EQ(got.rcode, c.expected.rcode);
        EXPECT_EQ(got.answers, c.expected.answers);
        EXPECT_EQ(got.soa, c.expected.soa);
        EXPECT_EQ(ldns_pkt_id(answer->get()), ldns_pkt_id(request.get()));
        EXPECT_EQ(event.block_reason, BR_QUERY_RULE);
        ASSERT_FALSE(event.rules.empty());
        // The rule of the first line must come first in the event. For a list of one line find()
        // gives npos, and substr then takes the whole text.
        EXPECT_EQ(event.rules.front(), std::string(c.rules).substr(0, std::string(c.rules).find('\n')));
    }
}

// The rule names the parent "example", yet the SOA must belong to the name that was asked,
// ads.example.
TEST_F(FilterTest, SoaOfSynthesisedAnswers) {
    settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::NXDOMAIN;
    load("||example^");
    std::optional<ldns_pkt_ptr> answer = filter("ads.example. IN A");
    ASSERT_TRUE(answer.has_value());
    std::vector<std::string> soa = section_texts(answer->get(), LDNS_SECTION_AUTHORITY);
    ASSERT_EQ(soa.size(), 1u);
    EXPECT_THAT(soa[0], HasSubstr("ads.example.\t1234\tIN\tSOA\t"));
    EXPECT_THAT(soa[0], HasSubstr(" hostmaster.ads.example. "));
    // Refresh, retry, expire and minimum are fixed; the serial in front of them is left unchecked.
    EXPECT_THAT(soa[0], testing::EndsWith(" 1800 900 604800 86400"));

    // A name that cannot take the prefix gives "hostmaster." alone.
    std::string label(63, 'a');
    // 252 bytes in wire form: valid alone, too long behind "hostmaster.".
    std::string longname = label + "." + label + "." + label + "." + std::string(50, 'b') + ".example.";
    // The name takes 3 * 64 + 51 + 8 + 1 = 252 bytes. The label "hostmaster" adds 11, which makes
    // 263, over the DNS limit of 255.
    answer = filter(longname + " IN A");
    ASSERT_TRUE(answer.has_value());
    soa = section_texts(answer->get(), LDNS_SECTION_AUTHORITY);
    ASSERT_EQ(soa.size(), 1u);
    EXPECT_THAT(soa[0], HasSubstr(" hostmaster. "));
    EXPECT_GT(wire_size(answer->get()), 0u);
}

// Three passes share one event, and the last two also reuse the context of the first: the
// exception matches, then protects a blocked name, then is taken away.
TEST_F(FilterTest, ExceptionLetsTheQueryThroughAndIsKeptForTheResponsePasses) {
    load("||example.org^\n@@||www.example.org^\n||tracker.example^");
    EXPECT_FALSE(filter("www.example.org. IN A").has_value());
    EXPECT_TRUE(event.allowlisted);
    EXPECT_EQ(event.block_reason, BR_NONE);
    EXPECT_THAT(event.rules, ElementsAre("@@||www.example.org^"));
    ASSERT_EQ(context->kept_rules.size(), 1u);

    // A CNAME to a blocked name: the kept exception still wins.
    context->domain = "tracker.example";
    context->qtype = LDNS_RR_TYPE_CNAME;
    EXPECT_FALSE(run_now(apply_filter(env(), *context)).has_value());
    // The kept exception was matched again, but its text is not listed twice.
    EXPECT_THAT(event.rules, ElementsAre("@@||www.example.org^"));

    // Without it the same pass blocks.
    context->kept_rules.clear();
    EXPECT_TRUE(run_now(apply_filter(env(), *context)).has_value());
    // The blocking rule turns the flag off again, while the exception's text stays in the list
    // behind it.
    EXPECT_FALSE(event.allowlisted);
    EXPECT_THAT(event.rules, ElementsAre("||tracker.example^", "@@||www.example.org^"));
}

TEST_F(FilterTest, RewriteToCnameResolvesTheTarget) {
    load("||alias.example^$dnsrewrite=target.example.");
    std::optional<ldns_pkt_ptr> answer = filter("alias.example. IN A");
    ASSERT_TRUE(answer.has_value());
    // The exchange function gets the domain without the final dot, though the rule and the
    // question have it.
    EXPECT_EQ(exchanged_domain, "target.example");
    EXPECT_THAT(exchanged_question, HasSubstr("target.example.\tIN\tA"));
    // The CNAME gets the query's name, the target's records keep theirs; all get the blocked TTL.
    EXPECT_THAT(section_texts(answer->get(), LDNS_SECTION_ANSWER),
            ElementsAre("alias.example.\t1234\tIN\tCNAME\ttarget.example.", "target.example.\t1234\tIN\tA\t192.0.2.7"));
    EXPECT_EQ(event.block_reason, BR_QUERY_RULE);

    // An unresolvable target: not blocked, and no reason is left in the event.
    upstream_answer.reset();
    event = QueryProcessedEvent::fresh();
    EXPECT_FALSE(filter("alias.example. IN A").has_value());
    EXPECT_EQ(event.block_reason, BR_NONE);
    // The matched rule is still reported, although the query goes on unblocked.
    EXPECT_THAT(event.rules, ElementsAre("||alias.example^$dnsrewrite=target.example."));
}

// An HTTPS record can't be made from an address alone, so the first pass lets the query through
// and the second puts the custom addresses into the hints of the upstream's record.
TEST_F(FilterTest, HttpsUnderAddressModeWaitsForTheUpstreamAnswer) {
    settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::CUSTOM_ADDRESS;
    settings.custom_blocking_ipv4 = "192.0.2.9";
    settings.custom_blocking_ipv6 = "2001:db8::9";
    load("||svc.example^");
    EXPECT_FALSE(filter("svc.example. IN HTTPS").has_value());
    // Nothing is kept from the first pass, yet the second one below still applies the rule.
    EXPECT_THAT(context->kept_rules, IsEmpty());
    EXPECT_EQ(event.block_reason, BR_NONE);

    context->response = make_response(
            "svc.example. IN HTTPS", {"svc.example. 300 IN HTTPS 1 . alpn=h2 ipv4hint=1.1.1.1,1.0.0.1 ipv6hint=::5"});
    // Both IPv4 hints give way to the one custom address, while alpn and the TTL of 300 stay as
    // the upstream sent them.
    std::optional<ldns_pkt_ptr> answer = run_now(apply_filter(env(), *context));
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(section_texts(answer->get(), LDNS_SECTION_ANSWER),
            ElementsAre("svc.example.\t300\tIN\tHTTPS\t1 . alpn=h2 ipv4hint=192.0.2.9 ipv6hint=2001:db8::9"));

    // No custom address at all: NODATA at once.
    settings.custom_blocking_ipv4.clear();
    settings.custom_blocking_ipv6.clear();
    answer = filter("svc.example. IN HTTPS");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(outcome_of(answer->get()).soa, true);
}

// Just the hints that the record already has are replaced: the rule's 2001:db8::1 is not added, as
// the upstream sent no ipv6hint.
TEST_F(FilterTest, HostsRuleOnHttpsRewritesTheHints) {
    load("192.0.2.1 svc.example\n2001:db8::1 svc.example");
    EXPECT_FALSE(filter("svc.example. IN HTTPS").has_value());
    context->response = make_response("svc.example. IN HTTPS", {"svc.example. 300 IN HTTPS 1 . ipv4hint=1.1.1.1"});
    std::optional<ldns_pkt_ptr> answer = run_now(apply_filter(env(), *context));
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(section_texts(answer->get(), LDNS_SECTION_ANSWER),
            ElementsAre("svc.example.\t300\tIN\tHTTPS\t1 . ipv4hint=192.0.2.1"));
}

TEST(RecordMatchedRules, NewTextsGoInFrontInTheirOrder) {
    auto rule = [](int32_t id, std::string text, bool exception) {
        DnsFilter::AdblockRuleInfo info;
        info.props = exception ? uint64_t(DnsFilter::AdblockRuleInfo::EXCEPTION) : 0;
        return DnsFilter::Rule{id, std::move(text), info};
    };
    DnsFilter::Rule a = rule(1, "a", false);
    DnsFilter::Rule b = rule(2, "b", false);
    DnsFilter::Rule c = rule(3, "c", true);
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    record_matched_rules(event, {&a, &b});
    EXPECT_FALSE(event.allowlisted);
    // "a" is already recorded, so it moves to the front part behind "c" instead of appearing
    // twice, and the list ids move with the texts.
    record_matched_rules(event, {&c, &a});
    EXPECT_THAT(event.rules, ElementsAre("c", "a", "b"));
    EXPECT_THAT(event.filter_list_ids, ElementsAre(3, 1, 2));
    EXPECT_TRUE(event.allowlisted);
    // An empty match must leave the flag from the last real match as it was.
    record_matched_rules(event, {});
    EXPECT_TRUE(event.allowlisted);
}

} // namespace
} // namespace qv::dns::test
