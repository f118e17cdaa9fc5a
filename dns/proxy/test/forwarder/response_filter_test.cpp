/*
 * Feeds made-up upstream answers through `handle_response` and checks whether the answer is
 * replaced by a blocked one, edited in place or left alone, and what the query event records about
 * it. The fixture holds the settings, the rule engine handle, the request, the event and the
 * filter context, and the test bodies set up settings and rules before calling `post_process`. An
 * empty result means the answer in the context still stands, so tests then read
 * `context->response`; a packet in the result is the replacement. Two helper classes measure cost
 * instead of outcome, one by counting engine matches in the log and one by counting allocations. A
 * last test checks DNSSEC record scrubbing without the fixture.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/regex.h"
#include "proxy_test_packets.h"
#include "run_now.h"
#include "forwarder/response_filter.h"

namespace qv::dns::test {
namespace {

using testing::ElementsAre;
using testing::Not;

constexpr const char *RESPONSE_ECH = "ech=AEX+DQBBpQAgACB/RQ==";

// Stands in for a second upstream query. It finishes at once with an error and a null response, so
// code that asks the upstream again gets a failure and no network is touched.
coro::Task<UpstreamExchangeResult> no_exchange() {
    co_return UpstreamExchangeResult{make_error(DE_EXCHANGE_ERROR, "none here"), nullptr};
}

/** One answer from the upstream, post-processed against rule lists in memory. */
class ResponseTest : public testing::Test {
protected:
    ResponseTest() {
        settings = DnsProxySettings::get_default();
        settings.blocked_response_ttl_secs = 77;
    }
    // The fixture owns the engine handle. `load` overwrites it without freeing the previous one,
    // so a test that loads a second list has to destroy the first itself.
    ~ResponseTest() override {
        DnsFilter::destroy(handle);
    }

    // The rules are passed as text under list id 7, the id that tests expect back in
    // `event.filter_list_ids`. The assertion returns from this helper alone: on a bad list the
    // test goes on with the handle it had.
    void load(std::string rules) {
        auto [h, error] = DnsFilter::create({{{7, std::move(rules), true}}, 0});
        ASSERT_FALSE(error) << error->str();
        handle = std::move(h);
    }

    /** The answer to "question" with the given records passes through `handle_response`. */
    std::optional<ldns_pkt_ptr> post_process(
            std::string_view question, const std::vector<std::string> &answer, const DnsMessageInfo *info = nullptr) {
        // The request is kept in the fixture because the context gets a raw pointer to it, and
        // tests go on using the context after this method returns.
        request = make_request(question);
        const ldns_rr *q = ldns_rr_list_rr(ldns_pkt_question(request.get()), 0);
        std::string domain = rdf_text(ldns_rr_owner(q));
        domain.pop_back();
        uint16_t qtype = ldns_rr_get_type(q);
        ldns_pkt_ptr response = make_response(question, {});
        for (const std::string &text : answer) {
            ldns_pkt_push_rr(response.get(), LDNS_SECTION_ANSWER, rr_from_str(text));
        }
        // Each call builds a new context, but the event is the fixture's and is not reset here.
        // Tests that compare event fields over several answers assign a fresh event before each
        // call.
        context.emplace(domain, qtype, request.get(), std::move(response), event, false);
        FilterEnv env{settings, handle, log,
                [](std::string_view, ldns_pkt *, bool) {
                    return no_exchange();
                },
                guard};
        // The 42 is the upstream id that tests look for in `event.upstream_id`. The coroutine is
        // run to its end here, so the context and event are ready to be read when this returns.
        return run_now(handle_response(env, *context, 42, domain, qtype, info, {}));
    }

    // Order matters on destruction: members go in reverse, so the context is destroyed first,
    // while the request and event handed to it still exist.
    DnsProxySettings settings;
    DnsFilter::Handle handle;
    Logger log{"response_test"};
    std::shared_ptr<bool> guard = std::make_shared<bool>(true);
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    ldns_pkt_ptr request;
    std::optional<FilterContext> context;
};

TEST_F(ResponseTest, BlockedNameOrAddressInTheAnswerReplacesIt) {
    struct Case {
        const char *rules;
        const char *question;
        std::vector<std::string> answer;
        BlockReason reason;
    };
    // None of the rules names the domain asked for, so the block has to come from the records. In
    // the first case the name is reached through two CNAME steps, in the second only the later of
    // two addresses matches, and in the last the address is an `ipv6hint`, which is reported as an
    // HTTPS block and not as an address block.
    const Case cases[] = {
            {"||tracker.example^", "www.example. IN A",
                    {"www.example. 60 IN CNAME cdn.example.", "cdn.example. 60 IN CNAME tracker.example.",
                            "tracker.example. 60 IN A 192.0.2.1"},
                    BR_RESPONSE_CNAME},
            {"||192.0.2.66^", "www.example. IN A", {"www.example. 60 IN A 192.0.2.1", "www.example. 60 IN A 192.0.2.66"},
                    BR_RESPONSE_IP},
            {"2001:db8::66", "www.example. IN AAAA", {"www.example. 60 IN AAAA 2001:db8::66"}, BR_RESPONSE_IP},
            {"||2001:db8::66^", "svc.example. IN HTTPS",
                    {std::string("svc.example. 60 IN HTTPS 1 . alpn=h3,h2 ipv6hint=2001:db8::66 ") + RESPONSE_ECH},
                    BR_RESPONSE_HTTPS},
    };
    settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::NXDOMAIN;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        DnsFilter::destroy(handle);
        load(c.rules);
        // Without a fresh event the rules and the reason of the previous case would still be there
        // and could hide a failure.
        event = QueryProcessedEvent::fresh();
        std::optional<ldns_pkt_ptr> replaced = post_process(c.question, c.answer);
        ASSERT_TRUE(replaced.has_value());
        EXPECT_EQ(ldns_pkt_get_rcode(replaced->get()), LDNS_RCODE_NXDOMAIN);
        EXPECT_EQ(event.block_reason, c.reason);
        EXPECT_EQ(event.status, "NXDOMAIN");
        // The NXDOMAIN reply carries no records, so the answer text is empty, while what the
        // upstream really sent is kept apart in `upstream_answer`.
        EXPECT_EQ(event.answer, "");
        EXPECT_THAT(event.upstream_answer, Not(testing::IsEmpty()));
        EXPECT_EQ(event.upstream_id, 42);
        EXPECT_THAT(event.rules, ElementsAre(c.rules));
        EXPECT_THAT(event.filter_list_ids, ElementsAre(7));
    }
}

TEST_F(ResponseTest, EchAndH3RemovalFollowTheSettingsAndTheOverride) {
    std::string https = std::string("svc.example. 60 IN HTTPS 1 . alpn=h3,h2 ipv4hint=192.0.2.1 ") + RESPONSE_ECH;
    struct Case {
        bool ech;
        bool h3;
        // Unset means that `settings.block_ech` decides; a value wins over it in both directions.
        // There is no such override for h3, so in the fourth case ECH stays while h3 still goes.
        std::optional<bool> override_ech;
        const char *expected;
    };
    const Case cases[] = {
            {false, false, std::nullopt, "1 . alpn=h3,h2 ipv4hint=192.0.2.1 ech="},
            {true, false, std::nullopt, "1 . alpn=h3,h2 ipv4hint=192.0.2.1"},
            {false, true, std::nullopt, "1 . alpn=h2 ipv4hint=192.0.2.1 ech="},
            {true, true, false, "1 . alpn=h2 ipv4hint=192.0.2.1 ech="},
            {false, false, true, "1 . alpn=h3,h2 ipv4hint=192.0.2.1"},
    };
    load("||unrelated.example^");
    for (const Case &c : cases) {
        settings.block_ech = c.ech;
        settings.block_h3_alpn = c.h3;
        DnsMessageInfo info;
        info.block_ech = c.override_ech;
        // Removing parameters edits the response inside the context and does not count as
        // blocking, so no replacement comes back and the block reason stays `BR_NONE`.
        EXPECT_FALSE(post_process("svc.example. IN HTTPS", {https}, &info).has_value());
        std::vector<std::string> texts = section_texts(context->response.get(), LDNS_SECTION_ANSWER);
        ASSERT_EQ(texts.size(), 1u);
        // "HTTPS" and the tab are 6 characters, so the rest starts at the record's priority, as
        // the expected strings do.
        std::string rdata = texts[0].substr(texts[0].find("HTTPS\t") + 6);
        EXPECT_EQ(rdata.substr(0, std::string(c.expected).size()), c.expected);
        EXPECT_EQ(rdata.find("ech=") != std::string::npos, std::string(c.expected).find("ech=") != std::string::npos);
        EXPECT_EQ(event.block_reason, BR_NONE);
    }
}

TEST_F(ResponseTest, BlockedHttpsAnswerStillLosesEchAndH3) {
    settings.block_ech = true;
    settings.block_h3_alpn = true;
    settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::CUSTOM_ADDRESS;
    settings.custom_blocking_ipv4 = "192.0.2.9";
    load("||svc.example^");
    std::string https = std::string("svc.example. 300 IN HTTPS 1 . alpn=h3,h2 ipv4hint=192.0.2.1 ") + RESPONSE_ECH;
    std::optional<ldns_pkt_ptr> replaced = post_process("svc.example. IN HTTPS", {https});
    ASSERT_TRUE(replaced.has_value());
    // The blocked reply is the upstream record with its hint swapped for the custom address, so
    // the ECH and h3 settings have to apply to it too. It keeps the record's TTL of 300 and does
    // not take the 77 seconds set in the fixture.
    EXPECT_THAT(section_texts(replaced->get(), LDNS_SECTION_ANSWER),
            ElementsAre("svc.example.\t300\tIN\tHTTPS\t1 . alpn=h2 ipv4hint=192.0.2.9"));
    EXPECT_EQ(event.block_reason, BR_RESPONSE_HTTPS);
}

TEST_F(ResponseTest, TransparentRequestVerdictIsNotApplied) {
    load("||www.example^\n||192.0.2.66^");
    DnsMessageInfo info;
    // For a transparent request, the rule that matches the asked name is written to the event but
    // does not block.
    info.transparent = true;
    EXPECT_FALSE(post_process("www.example. IN A", {"www.example. 60 IN A 192.0.2.1"}, &info).has_value());
    EXPECT_THAT(event.rules, ElementsAre("||www.example^"));
    EXPECT_EQ(event.block_reason, BR_NONE);

    // Matches inside its answer still block it.
    settings.adblock_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    // The event is deliberately usable as it is: the first call left its reason at `BR_NONE`, so
    // `BR_RESPONSE_IP` below can only come from this answer. The rule for the asked name still
    // matches here, yet the address decides.
    std::optional<ldns_pkt_ptr> replaced = post_process("www.example. IN A", {"www.example. 60 IN A 192.0.2.66"}, &info);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(event.block_reason, BR_RESPONSE_IP);
}

/** Counts the engine's matches (its "Matching" trace lines) while it lives. */
class MatchCounter {
public:
    // The log level and callback are global to the logger, so the old level is saved for the
    // destructor. Trace level is needed because the counted lines are trace output.
    MatchCounter()
            : m_saved(Logger::get_log_level()) {
        Logger::set_log_level(LOG_LEVEL_TRACE);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            // The count hangs on this exact text. If the engine's log message is reworded, the
            // count drops to zero and the tests using it fail.
            if (text.find("match: Matching ") != std::string_view::npos) {
                ++m_count;
            }
        });
    }
    // The callback holds a pointer to this object, so it has to be taken away before the object is
    // gone.
    ~MatchCounter() {
        Logger::set_callback({});
        Logger::set_log_level(m_saved);
    }
    // A copy would not be the object the callback points to, and its destructor would stop the
    // counting early.
    MatchCounter(const MatchCounter &) = delete;
    MatchCounter &operator=(const MatchCounter &) = delete;
    [[nodiscard]] size_t count() const {
        return m_count;
    }

private:
    LogLevel m_saved;
    size_t m_count = 0;
};

// Each (text, type) pair of an answer is matched once, in the order it first appears: the hints
// are not matched again for every HTTPS record, nor an address for every record that holds it.
// An address as an A record and as a hint are two pairs ($dnstype rules tell them apart).
TEST_F(ResponseTest, EachNameAndAddressOfAnAnswerIsMatchedOnce) {
    struct Case {
        const char *what;
        std::string question;
        std::vector<std::string> answer;
        // An HTTPS record brings its own name and its hints, an A record just its address. So 200
        // equal HTTPS records give 2 matches (name and hint), 200 A records of two addresses give
        // 2, and the last case gives 3: the name, the hint and the A address.
        size_t matches;
    };
    auto repeated = [](const std::string &record, int times) {
        return std::vector<std::string>(size_t(times), record);
    };
    std::vector<std::string> two_addresses = repeated("www.example. 60 IN A 192.0.2.1", 100);
    for (int i = 0; i < 100; ++i) {
        two_addresses.push_back("www.example. 60 IN A 192.0.2.2");
    }
    const Case cases[] = {
            {"HTTPS records with one hint", "svc.example. IN HTTPS",
                    repeated("svc.example. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.7", 200), 2},
            {"A records of two addresses", "www.example. IN A", two_addresses, 2},
            {"an address as a record and as a hint", "svc.example. IN HTTPS",
                    {"svc.example. 60 IN HTTPS 1 . ipv4hint=192.0.2.7", "svc.example. 60 IN HTTPS 2 . ipv4hint=192.0.2.7",
                            "svc.example. 60 IN A 192.0.2.7"},
                    3},
    };
    // The rule matches nothing in the answers, so no block can cut the walk over the records
    // short.
    load("||other.example^");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        event = QueryProcessedEvent::fresh();
        // Created after the list is loaded and anew for each case, so it starts at zero and sees
        // the matches of one answer.
        MatchCounter counter;
        EXPECT_FALSE(post_process(c.question, c.answer).has_value());
        EXPECT_EQ(counter.count(), c.matches);
    }

    // The pair of the last record still decides.
    DnsFilter::destroy(handle);
    // The rule applies to type A alone, so the 50 hints with the same address do not match. If
    // repeats were recognized by text without the type, the final A record would be skipped and
    // the answer would pass.
    load("||192.0.2.7^$dnstype=A");
    std::vector<std::string> answer = repeated("svc.example. 60 IN HTTPS 1 . ipv4hint=192.0.2.7", 50);
    answer.push_back("svc.example. 60 IN A 192.0.2.7");
    event = QueryProcessedEvent::fresh();
    ASSERT_TRUE(post_process("svc.example. IN HTTPS", answer).has_value());
    EXPECT_EQ(event.block_reason, BR_RESPONSE_IP);
}

// An answer's matches share one budget per list, a few queries' worth: the expression runs of
// an answer of many addresses over a costly list (counted by the regex wrapper) stay within a few
// times those of one query, and the answer still comes back.
TEST_F(ResponseTest, AnAnswersMatchesShareOneBudget) {
    constexpr int RULES = 3000;
    std::string list;
    for (int i = 1; i <= RULES; ++i) {
        // The upper bound differs in each rule, so the expressions are distinct. Each needs a
        // letter from g to z, which an IPv4 address never has, so every one that runs fails to
        // match.
        list += "/.*.*.*.*[g-z]{1," + std::to_string(i) + "}/\n";
    }
    load(list);
    // These counts are running totals for the current thread, so a cost is the difference between
    // two readings, and the work has to run on this thread to show up.
    Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
    EXPECT_TRUE(DnsFilter::match(handle, {"192.0.2.1", LDNS_RR_TYPE_A}).empty());
    uint64_t one_query = Regex::thread_limited_match_counts().matches - before.matches;
    ASSERT_GT(one_query, 0U);
    // Fewer runs than rules shows that the budget stopped the query partway. If all 3000 had run,
    // the comparison below would say nothing about a budget.
    ASSERT_LT(one_query, uint64_t(RULES)) << "one query spends its budget";

    std::vector<std::string> answer;
    for (int i = 0; i < 400; ++i) {
        answer.push_back("www.example. 60 IN A " + std::string(i < 200 ? "192.0.2." : "198.51.100.")
                + std::to_string(i % 200));
    }
    before = Regex::thread_limited_match_counts();
    EXPECT_FALSE(post_process("www.example. IN A", answer).has_value());
    uint64_t whole_answer = Regex::thread_limited_match_counts().matches - before.matches;
    // Without a shared budget the cost could approach 400 times `one_query`. The one extra query
    // in the bound leaves some slack above the budget.
    EXPECT_LE(whole_answer, uint64_t(DnsFilter::ANSWER_BUDGET_QUERIES + 1) * one_query);
    // The lower bound makes sure that matching really took place and was not skipped for a large
    // answer.
    EXPECT_GE(whole_answer, one_query);
}

// Being weak, the symbol is null when no sanitizer runtime provides it, which lets the file link
// in ordinary builds.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
        void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));

// Per thread, so allocations made by other threads do not disturb the count.
thread_local bool t_count_allocations = false;
thread_local uint64_t t_allocations = 0;

/** Counts this thread's allocations while it lives (under the sanitizers' allocator only). */
class AllocationCount {
public:
    // The hooks are installed once, on the first call, and stay in place afterwards; the thread's
    // flag decides whether they count. The null check must come first, since calling the missing
    // function would crash.
    static bool available() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr
                && __sanitizer_install_malloc_and_free_hooks(
                           [](const volatile void *, size_t) {
                               if (t_count_allocations) {
                                   ++t_allocations;
                               }
                           },
                           [](const volatile void *) {})
                        != 0;
        return installed;
    }
    // The counter is shared by all instances on a thread, so they must not be nested: an inner one
    // would reset the outer one's count and switch counting off when it ends.
    AllocationCount() {
        t_allocations = 0;
        t_count_allocations = true;
    }
    ~AllocationCount() {
        t_count_allocations = false;
    }
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;
    [[nodiscard]] uint64_t count() const {
        return t_allocations;
    }
};

// An answer of many HTTPS records, each with a hint of its own, costs about what as many
// records without hints and one record holding all those hints cost together (allocations
// counted): not every record walking every hint.
TEST_F(ResponseTest, HttpsRecordsWithHintsOfTheirOwnCostLinearWork) {
    if (!AllocationCount::available()) {
        GTEST_SKIP() << "allocations are counted under the sanitizers' allocator only";
    }
    constexpr int HINTS = 1500;
    std::vector<std::string> one_each;
    std::vector<std::string> no_hints;
    std::string all_hints;
    for (int i = 1; i <= HINTS; ++i) {
        // The number is read as hexadecimal digits, but up to 1500 it fits the four digits of a
        // group, and different numbers still give different addresses.
        std::string hint = "2001:db8::1:" + std::to_string(i);
        one_each.push_back("svc.example. 60 IN HTTPS 1 . alpn=h2 ipv6hint=" + hint);
        no_hints.push_back("svc.example. 60 IN HTTPS 1 . alpn=h2 port=" + std::to_string(i));
        all_hints += (i == 1 ? "" : ",") + hint;
    }
    const std::vector<std::string> one_record = {"svc.example. 60 IN HTTPS 1 . alpn=h2 ipv6hint=" + all_hints};
    load("||other.example^");
    // The count includes building the request and parsing the records, which is why the reference
    // answers go through the same path.
    auto allocations_of = [&](const std::vector<std::string> &answer) {
        AllocationCount allocations;
        EXPECT_FALSE(post_process("svc.example. IN HTTPS", answer).has_value());
        return allocations.count();
    };
    uint64_t reference = allocations_of(no_hints) + allocations_of(one_record);
    uint64_t spent = allocations_of(one_each);
    // If every record walked every hint, 1500 records would mean 2,250,000 steps instead of 1500,
    // far past three times the reference. The factor leaves room for ordinary variation.
    EXPECT_LT(spent, 3 * reference) << "records without hints and one record with them all: " << reference;
}

TEST(DnssecLogic, FlagAndScrub) {
    Logger log{"dnssec_test"};
    struct Case {
        bool enabled;
        bool do_added;
        bool expected_flag;
        size_t expected_answer;
    };
    // With DNSSEC disabled nothing is removed, even when the DO bit was added. With it enabled,
    // the RRSIG goes only if the proxy added the bit itself, which leaves 1 of the 2 records; a
    // client that asked for signatures keeps them.
    const Case cases[] = {
            {false, true, false, 2},
            {true, false, true, 2},
            {true, true, true, 1},
    };
    for (const Case &c : cases) {
        DnsProxySettings settings;
        settings.enable_dnssec_ok = c.enabled;
        ldns_pkt_ptr answer = make_response("signed.example. IN A",
                {"signed.example. 60 IN A 192.0.2.1",
                        "signed.example. 60 IN RRSIG A 13 2 60 20300101000000 20200101000000 1234 signed.example. "
                        "AAAA"});
        EXPECT_EQ(finalize_dnssec_log_logic(log, settings, answer.get(), c.do_added), c.expected_flag);
        EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(answer.get())), c.expected_answer);
    }
}

} // namespace
} // namespace qv::dns::test
