/*
 * Checks how DnsFilterManager turns fallback domain patterns into filter rules and how init and
 * deinit manage its two engines. The pattern test reads the generated rule text directly, while
 * the others start a manager from settings and inspect its handles. Names go through
 * apply_fallback_filter as a real ldns query packet, so a verdict covers the path from pattern to
 * match. Each manager is initialised, queried, then deinitialised twice.
 */
#include <stdbool.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "common/logger.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/proxy/filter/dns_filter_manager.h"

using namespace qv;
using namespace qv::dns;

namespace {

// The comma operator runs the call during static initialisation, so the log level is set before
// any test starts; the variable itself just holds true.
const bool g_quiet = (Logger::set_log_level(LOG_LEVEL_WARN), true);

ldns_pkt_ptr make_query(const char *name, ldns_rr_type type) {
    // The packet takes over the name without cloning it, so freeing the packet through the smart
    // pointer frees both.
    return ldns_pkt_ptr(ldns_pkt_query_new(ldns_dname_new_frm_str(name), type, LDNS_RR_CLASS_IN, LDNS_RD));
}

bool fallback_matches(const DnsFilterManager &manager, const char *name, ldns_rr_type type = LDNS_RR_TYPE_A) {
    ldns_pkt_ptr query = make_query(name, type);
    return manager.apply_fallback_filter(name, query.get());
}

} // namespace

TEST(DnsFilterManager, FallbackPatternsBecomeRules) {
    // The first pattern is trimmed and, starting with its only wildcard, gets no leading bar. The
    // other kept ones are anchored with a bar, even "*.x*.example", which has a second wildcard.
    // The empty, spaced, slashed, trailing-wildcard and bare "*" patterns yield no line.
    DnsFilter::EngineParams params = DnsFilterManager::make_fallback_filter_params({" *.local\t", "example.org", "",
            "bad pattern", "a/b", "example.*", "b._dns-sd._udp.*.in-addr.arpa", "*.x*.example", "*"});
    EXPECT_EQ(params.mem_limit, 0U);
    ASSERT_EQ(params.filters.size(), 1U);
    const DnsFilter::FilterParams &list = params.filters[0];
    EXPECT_EQ(list.id, 0);
    EXPECT_TRUE(list.in_memory);
    EXPECT_EQ(list.data, "*.local^\n|example.org^\n|b._dns-sd._udp.*.in-addr.arpa^\n|*.x*.example^\n");

    // With every pattern rejected there is still one list, with empty text, so indexing the first
    // filter holds.
    EXPECT_EQ(DnsFilterManager::make_fallback_filter_params({"a b", "*"}).filters[0].data, "");
}

TEST(DnsFilterManager, DefaultPatternsSendLocalNamesToTheFallbacks) {
    DnsProxySettings settings = DnsProxySettings::get_default();
    DnsFilterManager manager;
    auto [ok, warning] = manager.init(settings);
    ASSERT_TRUE(ok);
    EXPECT_EQ(warning, nullptr);
    ASSERT_NE(manager.filter_handle, nullptr);
    ASSERT_NE(manager.fallback_filter_handle, nullptr);

    struct Case {
        const char *name;
        bool fallback;
    };
    // "a.b.local" matches at any depth, but bare "local" does not: a label is needed before the
    // suffix.
    const std::vector<Case> cases = {
            {"a.b.local", true},
            {"printer.local", true},
            {"local", false},
            {"lb._dns-sd._udp.0.1.168.192.in-addr.arpa", true},
            {"epdg.epc.mnc001.mcc234.pub.3gppnetwork.org", true},
            {"routerlogin.net", true},
            {"example.com", false},
            {"notlocal.example", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fallback_matches(manager, c.name), c.fallback) << c.name;
    }
    EXPECT_TRUE(DnsFilter::match(manager.filter_handle, {"a.b.local", 1}).empty()) << "no main lists configured";

    manager.deinit();
    EXPECT_EQ(manager.filter_handle, nullptr);
    EXPECT_EQ(manager.fallback_filter_handle, nullptr);
    // With the handle gone, a name that matched before gives false.
    EXPECT_FALSE(fallback_matches(manager, "a.b.local"));
    manager.deinit();
}

TEST(DnsFilterManager, InitResults) {
    DnsProxySettings no_fallbacks = DnsProxySettings::get_default();
    no_fallbacks.fallback_domains.clear();
    no_fallbacks.filter_params.filters = {{1, "blocked.example", true, 0}};

    DnsProxySettings repeated_id = DnsProxySettings::get_default();
    repeated_id.filter_params.filters = {{1, "a.example", true, 0}, {1, "b.example", true, 0}};

    DnsProxySettings missing_file = DnsProxySettings::get_default();
    missing_file.filter_params.filters = {{5, "/nonexistent/velmora/list.txt", false, 0}};

    struct Case {
        const char *name;
        // A reference, so the settings objects above must outlive the table.
        const DnsProxySettings &settings;
        bool ok;
        std::optional<DnsProxyInitError> code;
        bool main_engine;
        bool fallback_engine;
    };
    const std::vector<Case> cases = {
            {"no fallback patterns", no_fallbacks, true, std::nullopt, true, false},
            {"warning passed up", repeated_id, true, NON_UNIQUE_FILTER_ID, true, true},
            {"main list fails", missing_file, false, FILTER_LOAD_ERROR, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DnsFilterManager manager;
        auto [ok, error] = manager.init(c.settings);
        EXPECT_EQ(ok, c.ok);
        // Fatal on mismatch, so the dereference of the expected code below is reached only when it
        // has a value.
        ASSERT_EQ(error != nullptr, c.code.has_value());
        if (error) {
            EXPECT_EQ(error->code, *c.code);
        }
        // A failed main list leaves both handles null, even though the default fallback patterns
        // are present.
        EXPECT_EQ(manager.filter_handle != nullptr, c.main_engine);
        EXPECT_EQ(manager.fallback_filter_handle != nullptr, c.fallback_engine);
        // The first case blocks this name in its main list, which must not count as a fallback
        // match.
        EXPECT_FALSE(fallback_matches(manager, "blocked.example"));
        manager.deinit();
        manager.deinit();
    }
}
