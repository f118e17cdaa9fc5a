#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/net_utils.h"
#include "common/socket_address.h"

struct VpnEventLoop;

namespace qv {

/**
 * The system DNS servers of the process and the parties that want to hear when they
 * change. Every operation may be called from any thread.
 */
class DnsManager;

using DnsManagerCallback = void (*)(void *arg);

/**
 * DNS-over-TLS upstreams appended to `fallback` when the system names no usable server.
 * Build setting: public resolvers reachable from anywhere.
 */
inline constexpr std::array<std::string_view, 2> DNS_MANAGER_EXTRA_FALLBACKS = {
        "tls://1.1.1.1",
        "tls://8.8.8.8",
};

/** Our own public resolvers (two IPv4, then two IPv6) with port 0, built at start-up. */
const std::array<SocketAddress, 4> &dns_manager_public_resolvers();

/** A manager with empty lists and no subscribers (the process-wide one lives in the network manager). */
DnsManager *dns_manager_create();
void dns_manager_destroy(DnsManager *manager);

/**
 * Stores the record. When, apart from loopback addresses and our own public resolvers, it
 * names no server at all while `main` and `fallback` are both non-empty, two extra
 * DNS-over-TLS fallbacks are appended to `fallback`. Every subscriber without a pending
 * notice gets one posted to its loop; notices coalesce, and a notice reads the newest record.
 * @return true (always).
 */
bool dns_manager_set_system_servers(DnsManager *manager, SystemDnsServers servers);

/** A copy of the current record. */
SystemDnsServers dns_manager_get_system_servers(DnsManager *manager);

/**
 * `callback(arg)` runs on `loop` after each change (not for the record already stored),
 * without the manager's lock held: it may read, subscribe or unsubscribe.
 * @return the subscription id.
 */
uint32_t dns_manager_subscribe(DnsManager *manager, VpnEventLoop *loop, DnsManagerCallback callback, void *arg);

/** Removes the subscription and cancels its pending notice; unknown ids are ignored. */
void dns_manager_unsubscribe(DnsManager *manager, uint32_t id);

} // namespace qv
