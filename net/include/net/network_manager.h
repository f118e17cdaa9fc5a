#pragma once

#include "common/net_utils.h"
#include "net/dns_manager.h"
#include "net/socket_manager.h"

namespace qv {

/** A new handle: the process-wide DNS manager and a new socket manager. */
VpnNetworkManager *vpn_network_manager_get();

/** Frees the handle's socket manager and the handle; the DNS manager stays. Null is ignored. */
void vpn_network_manager_destroy(VpnNetworkManager *manager);

/** Stores the system DNS servers in the process-wide DNS manager; true (always). Any thread. */
bool vpn_network_manager_update_system_dns(SystemDnsServers servers);

/** Records the interface through which the program's own traffic leaves (0 = none). Any thread. */
void vpn_network_manager_set_outbound_interface(int if_index);

/** The recorded interface index; 0 means none. Any thread. */
int vpn_network_manager_get_outbound_interface();

/**
 * Whether the application itself is about to resolve `domain` (exact, case-sensitive match).
 * A hit restarts the entry's time-out. Any thread.
 */
bool vpn_network_manager_is_app_request_domain(const char *domain);

/** Remembers `domain` for `timeout_ms` (a negative value: 600 s). Any thread. */
void vpn_network_manager_add_app_request_domain(const char *domain, int timeout_ms);

} // namespace qv
