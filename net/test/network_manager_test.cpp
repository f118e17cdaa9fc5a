/*
 * Tests the DNS server record with its change notices, and the network manager state that the
 * whole process shares. The DNS manager stores a record, may extend its fallbacks, and schedules
 * notices on the subscriber's event loop; a notice carries no data, so the subscriber reads the
 * record itself. The network manager tests cover handles, the outbound interface and the
 * app-request domains, with a settable clock in place of real waiting. Logger callback and clock
 * are global, so the tests that replace them put them back at the end.
 */
#include <net/if.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "net/dns_manager.h"
#include "net/network_manager.h"
#include "socket/network_manager_internal.h"
#include "socket_test_utils.h"

using namespace qv;
using namespace qv::test;

namespace {

// Builds a record from plain addresses; the second field of each main entry stays empty, and so
// does the additional list.
SystemDnsServers servers(std::vector<std::string> main, std::vector<std::string> fallback) {
    SystemDnsServers s;
    for (auto &m : main) {
        s.main.push_back({m, std::nullopt});
    }
    s.fallback = std::move(fallback);
    return s;
}

// The given fallbacks followed by the built-in extras, which is the order the manager is expected
// to store.
std::vector<std::string> with_extras(std::vector<std::string> v) {
    v.insert(v.end(), DNS_MANAGER_EXTRA_FALLBACKS.begin(), DNS_MANAGER_EXTRA_FALLBACKS.end());
    return v;
}

TEST(DnsManager, ExtraFallbacksOnlyWhenNothingUsableWasGiven) {
    std::string builtin(utils::PUBLIC_RESOLVER_ADDRESSES[0]);
    std::string builtin6 = "[" + std::string(utils::PUBLIC_RESOLVER_ADDRESSES[2]) + "]:53";
    struct Case {
        std::vector<std::string> main;
        std::vector<std::string> fallback;
        std::vector<std::string> expected_fallback;
    };
    // The extras are added when main and fallback both have entries and these are just loopback or
    // built-in resolver addresses, also when written with brackets and a port. One other server in
    // either list, as in the third and fifth cases, prevents it, and so does an empty list, as in
    // the first and last.
    std::vector<Case> cases = {
            {{"127.0.0.53"}, {}, {}},
            {{"127.0.0.53"}, {"127.0.0.1"}, with_extras({"127.0.0.1"})},
            {{"127.0.0.53"}, {"tls://dns.example.test"}, {"tls://dns.example.test"}},
            {{builtin, "::1"}, {builtin6}, with_extras({builtin6})},
            {{"192.0.2.53"}, {"127.0.0.1"}, {"127.0.0.1"}},
            {{}, {"127.0.0.1"}, {"127.0.0.1"}},
    };
    DnsManager *m = dns_manager_create();
    // One manager serves all cases, so each call must replace the previous record completely.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.main.empty() ? "-" : c.main[0]);
        SystemDnsServers given = servers(c.main, c.fallback);
        given.additional = {"extra"};
        EXPECT_TRUE(dns_manager_set_system_servers(m, given));
        SystemDnsServers stored = dns_manager_get_system_servers(m);
        ASSERT_EQ(stored.main.size(), c.main.size());
        for (size_t i = 0; i < c.main.size(); ++i) {
            // Main and additional servers come back unchanged; just the fallback list may grow.
            EXPECT_EQ(stored.main[i].address, c.main[i]);
        }
        EXPECT_EQ(stored.fallback, c.expected_fallback);
        EXPECT_EQ(stored.additional, std::vector<std::string>{"extra"});
    }
    dns_manager_destroy(m);
}

// The test thread reads calls while the loop thread increments it, hence the atomic. The vector
// has no such protection and is read through the loop instead.
struct Subscriber {
    DnsManager *manager;
    std::atomic<int> calls{0};
    std::vector<std::string> seen_main{}; // loop thread only
};

void on_change(void *arg) {
    auto *s = static_cast<Subscriber *>(arg);
    // Reads the record when the notice runs, not when the change was made, so a single notice
    // after two updates sees the newer one.
    SystemDnsServers now = dns_manager_get_system_servers(s->manager);
    s->seen_main.push_back(now.main.empty() ? "" : now.main[0].address);
    ++s->calls;
}

TEST(DnsManager, NoticesCoalesceAndComeOnlyForLaterChanges) {
    DnsManager *m = dns_manager_create();
    dns_manager_set_system_servers(m, servers({"192.0.2.1"}, {}));
    LoopThread lt;
    Subscriber sub{m, {0}, {}};
    Subscriber gone{m, {0}, {}};
    dns_manager_subscribe(m, lt.loop(), on_change, &sub);
    uint32_t gone_id = dns_manager_subscribe(m, lt.loop(), on_change, &gone);
    // An empty task gives notices queued before it their turn on the loop, so the count checked
    // next is settled.
    lt.run([] {});
    EXPECT_EQ(sub.calls, 0); // nothing for the record already there

    // Two updates while the loop is busy give one notice that reads the second record; a
    // subscriber that leaves before its notice runs never hears of them.
    lt.run([&] {
        // This code occupies the loop thread, so no notice can run between the two updates or
        // before the unsubscribe.
        dns_manager_set_system_servers(m, servers({"192.0.2.2"}, {}));
        dns_manager_set_system_servers(m, servers({"192.0.2.3"}, {}));
        dns_manager_unsubscribe(m, gone_id);
    });
    lt.run([] {});
    EXPECT_EQ(sub.calls, 1);
    EXPECT_EQ(gone.calls, 0);
    lt.run([&] {
        EXPECT_EQ(sub.seen_main, std::vector<std::string>{"192.0.2.3"});
    });

    dns_manager_set_system_servers(m, servers({"192.0.2.4"}, {}));
    lt.run([] {});
    EXPECT_EQ(sub.calls, 2);
    dns_manager_unsubscribe(m, 999); // unknown: nothing
    dns_manager_destroy(m);
}

TEST(NetworkManager, HandlesShareTheDnsManagerAndOwnASocketManager) {
    VpnNetworkManager *a = vpn_network_manager_get();
    VpnNetworkManager *b = vpn_network_manager_get();
    EXPECT_EQ(a->dns_manager, b->dns_manager);
    EXPECT_NE(a->socket_manager, nullptr);
    EXPECT_NE(a->socket_manager, b->socket_manager);
    // The update takes no handle, yet it is visible through the DNS manager that the handles
    // share.
    EXPECT_TRUE(vpn_network_manager_update_system_dns(servers({"192.0.2.9"}, {})));
    EXPECT_EQ(dns_manager_get_system_servers(a->dns_manager).main.at(0).address, "192.0.2.9");
    vpn_network_manager_destroy(a);
    vpn_network_manager_destroy(b);
    // Destroying a null handle is allowed and does nothing.
    vpn_network_manager_destroy(nullptr);
}

TEST(NetworkManager, OutboundInterfaceIsStoredAndLogged) {
    std::vector<std::string> lines;
    Logger::set_log_level(LOG_LEVEL_DEBUG);
    // The callback holds a reference to the local vector, so it must be removed before this test
    // returns.
    Logger::set_callback([&](LogLevel, std::string_view text) {
        lines.emplace_back(text);
    });
    unsigned lo = if_nametoindex("lo");
    vpn_network_manager_set_outbound_interface(int(lo));
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), int(lo));
    vpn_network_manager_set_outbound_interface(0);
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), 0);
    Logger::set_callback({});
    // One line for each set call and none for the getters; the assertion also protects the
    // indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Interface name lo with index " + std::to_string(lo)), std::string::npos);
    EXPECT_NE(lines[1].find("Interface name (unknown) with index 0"), std::string::npos);
}

// Fake time in nanoseconds. It lives outside the test because the clock lambda captures nothing.
std::atomic<int64_t> g_now{1'000'000'000};

TEST(NetworkManager, AppRequestDomainsExpireAfterTheirTimeout) {
    network_manager_set_clock([] {
        return g_now.load();
    });
    auto advance_ms = [](int64_t ms) {
        g_now += ms * 1'000'000;
    };
    // A time-out of -1 selects the default, 600 seconds by the checks below.
    vpn_network_manager_add_app_request_domain("host1", -1);
    vpn_network_manager_add_app_request_domain("host2", 1000);
    EXPECT_TRUE(vpn_network_manager_is_app_request_domain("host1"));
    // Names are compared with their case.
    EXPECT_FALSE(vpn_network_manager_is_app_request_domain("HOST1"));
    EXPECT_TRUE(vpn_network_manager_is_app_request_domain("host2"));

    advance_ms(900);
    EXPECT_TRUE(vpn_network_manager_is_app_request_domain("host2")); // a hit restarts the time-out
    // Now 1800 ms after the registration but 900 ms after the last hit, so host2 survives just
    // because the hit restarted its 1000 ms. The next step of 1001 ms exceeds them.
    advance_ms(900);
    EXPECT_TRUE(vpn_network_manager_is_app_request_domain("host2"));
    advance_ms(1001);
    EXPECT_FALSE(vpn_network_manager_is_app_request_domain("host2"));

    advance_ms(596'000); // host1 was last looked up 598801 ms ago: within its 600 s
    EXPECT_TRUE(vpn_network_manager_is_app_request_domain("host1"));
    advance_ms(600'001);
    EXPECT_FALSE(vpn_network_manager_is_app_request_domain("host1"));
    // Takes the fake clock out again, so that later tests do not run on frozen time.
    network_manager_set_clock(nullptr);
}

} // namespace
