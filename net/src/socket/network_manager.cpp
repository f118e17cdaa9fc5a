/*
 * Hands out network managers and keeps the settings they share in one process-wide object: the DNS
 * manager, the outbound interface index and a cache of app-request domains. Each manager owns its
 * socket manager but only borrows the DNS manager. The cache is guarded by a mutex, while the
 * interface index and the clock pointer are atomics.
 */
#include "net/network_manager.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <net/if.h>

#include "common/logger.h"
#include "common/lru_cache.h"
#include "network_manager_internal.h"

namespace qv {

namespace {

const Logger g_network_manager_log{"NETWORK_MANAGER"};

constexpr uint64_t APP_REQUEST_CACHE_SIZE = 100;
constexpr int64_t APP_REQUEST_DEFAULT_TIMEOUT_NS = 600LL * 1'000'000'000;

std::atomic<int64_t (*)()> g_app_request_clock{&monotonic_clock_ns};

struct DnsManagerDeleter {
    void operator()(DnsManager *manager) const {
        dns_manager_destroy(manager);
    }
};

struct NetworkGlobals {
    std::unique_ptr<DnsManager, DnsManagerDeleter> dns_manager{dns_manager_create()};
    std::mutex app_request_mutex;
    LruTimeoutCache<std::string, bool> app_request_domains{APP_REQUEST_CACHE_SIZE, APP_REQUEST_DEFAULT_TIMEOUT_NS,
            true, [] {
                // Loads the pointer on each call, so a clock set later reaches the cache that
                // already exists.
                return g_app_request_clock.load()();
            }};
    std::atomic<int> outbound_interface{0};
};

NetworkGlobals g_network;

} // namespace

void network_manager_set_clock(int64_t (*clock)()) {
    g_app_request_clock.store(clock != nullptr ? clock : &monotonic_clock_ns);
}

// The caller owns the result and ends it with vpn_network_manager_destroy, which leaves the shared
// DNS manager alone.
VpnNetworkManager *vpn_network_manager_get() {
    return new VpnNetworkManager{g_network.dns_manager.get(), socket_manager_create()};
}

void vpn_network_manager_destroy(VpnNetworkManager *manager) {
    if (manager == nullptr) {
        return;
    }
    socket_manager_destroy(manager->socket_manager);
    delete manager;
}

bool vpn_network_manager_update_system_dns(SystemDnsServers servers) {
    return dns_manager_set_system_servers(g_network.dns_manager.get(), std::move(servers));
}

void vpn_network_manager_set_outbound_interface(int if_index) {
    // The name is looked up for the log alone; an index without a name is stored all the same.
    if (Logger::is_enabled(g_network_manager_log, LOG_LEVEL_DEBUG)) {
        char name[IF_NAMESIZE]{};
        const char *found = if_indextoname(static_cast<unsigned>(if_index), name);
        g_network_manager_log.log(LOG_LEVEL_DEBUG, "{}: Interface name {} with index {}", "vpn_network_manager_set_outbound_interface",
                found != nullptr ? found : "(unknown)", if_index);
    }
    g_network.outbound_interface.exchange(if_index);
}

int vpn_network_manager_get_outbound_interface() {
    return g_network.outbound_interface.load();
}

bool vpn_network_manager_is_app_request_domain(const char *domain) {
    std::scoped_lock l(g_network.app_request_mutex);
    // Presence is the answer, not the value: entries are stored with false and still count.
    return g_network.app_request_domains.get(domain) != nullptr;
}

void vpn_network_manager_add_app_request_domain(const char *domain, int timeout_ms) {
    std::scoped_lock l(g_network.app_request_mutex);
    // A negative time-out means the default of 600 seconds. The widening comes before the
    // multiplication because 3000 ms is already 3,000,000,000 ns, too much for a 32-bit int.
    int64_t timeout_ns = timeout_ms < 0 ? APP_REQUEST_DEFAULT_TIMEOUT_NS : int64_t(timeout_ms) * 1'000'000;
    g_network.app_request_domains.insert(domain, false, timeout_ns, false);
}

} // namespace qv
