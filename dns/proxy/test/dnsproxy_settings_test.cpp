/*
 * Pins the values of the built-in settings record, so that a changed default has to be changed
 * here too, then alters a copy of the record to show that the shared one stays as it was.
 */
#include <gtest/gtest.h>

#include "dns/proxy/filter/dns_filter_manager.h"
#include "dns/proxy/dnsproxy_settings.h"

using namespace qv;
using namespace qv::dns;

TEST(DnsProxySettings, DefaultRecord) {
    const DnsProxySettings &d = DnsProxySettings::get_default();
    // Equal addresses mean both calls return the same object, not an equal one, so the changes
    // further down are made to a copy.
    EXPECT_EQ(&d, &DnsProxySettings::get_default());
    DnsProxySettings s = d;

    EXPECT_TRUE(s.upstreams.empty());
    EXPECT_TRUE(s.fallbacks.empty());
    // Stops the test on a mismatch, because the lines below index into the list and would read
    // past the end of a shorter one.
    ASSERT_EQ(s.fallback_domains.size(), 43U);
    EXPECT_EQ(s.fallback_domains[0], "*.local");
    EXPECT_EQ(s.fallback_domains[2], "b._dns-sd._udp.*.in-addr.arpa");
    EXPECT_EQ(s.fallback_domains[3], "lb._dns-sd._udp.*.in-addr.arpa");
    EXPECT_EQ(s.fallback_domains[4], "*.service.arpa");
    // Every built-in pattern gives a rule of the fallback filter.
    std::string rules = DnsFilterManager::make_fallback_filter_params(s.fallback_domains).filters[0].data;
    // Newlines stand for rules here: a pattern left out of the text would bring the count below
    // 43.
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 43);
    EXPECT_FALSE(s.dns64.has_value());
    EXPECT_EQ(s.blocked_response_ttl_secs, 3600U);
    EXPECT_TRUE(s.filter_params.filters.empty());
    EXPECT_EQ(s.filter_params.mem_limit, 0U);
    EXPECT_TRUE(s.listeners.empty());
    EXPECT_FALSE(s.outbound_proxy.has_value());
    EXPECT_FALSE(s.block_ipv6);
    EXPECT_TRUE(s.ipv6_available);
    EXPECT_EQ(s.adblock_rules_blocking_mode, DnsProxyBlockingMode::REFUSED);
    EXPECT_EQ(s.hosts_rules_blocking_mode, DnsProxyBlockingMode::CUSTOM_ADDRESS);
    // Empty even though hosts rules default to CUSTOM_ADDRESS: the record itself supplies no
    // address.
    EXPECT_TRUE(s.custom_blocking_ipv4.empty());
    EXPECT_TRUE(s.custom_blocking_ipv6.empty());
    EXPECT_EQ(s.dns_cache_size, 1000U);
    EXPECT_EQ(s.upstream_timeout, Millis{0});
    EXPECT_TRUE(s.optimistic_cache);
    EXPECT_FALSE(s.enable_dnssec_ok);
    EXPECT_FALSE(s.enable_retransmission_handling);
    EXPECT_FALSE(s.block_ech);
    EXPECT_FALSE(s.block_h3_alpn);
    EXPECT_FALSE(s.enable_route_resolver);
    EXPECT_FALSE(s.enable_parallel_upstream_queries);
    EXPECT_TRUE(s.enable_fallback_on_upstreams_failure);
    EXPECT_FALSE(s.enable_servfail_on_upstreams_failure);
    EXPECT_FALSE(s.enable_http3);
    EXPECT_TRUE(s.enable_post_quantum_cryptography);

    // One list shrinks and another grows, so storage shared with `d` would show up in either
    // check.
    s.fallback_domains.clear();
    s.listeners.push_back({});
    EXPECT_EQ(d.fallback_domains.size(), 43U) << "a copy is deep";
    EXPECT_TRUE(d.listeners.empty());
    // 0 is a valid descriptor, so a listener without a socket of its own needs a negative value.
    EXPECT_EQ(s.listeners[0].fd, -1);
    EXPECT_EQ(s.listeners[0].protocol, utils::TP_UDP);
}
