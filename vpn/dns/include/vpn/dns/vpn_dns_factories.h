#pragma once

// Makers of the VPN DNS handling objects the tunnel owns; the VPN client puts them into its
// tunnel companions.

#include <cstdint>
#include <memory>

#include "vpn/dns/dns_handler.h"

namespace qv {

/** The resolver that looks host names up through the tunnel. */
std::shared_ptr<VpnDnsResolver> make_vpn_dns_resolver();

/** The DNS handler of one session, with upstream id `id`. */
std::shared_ptr<DnsHandler> make_dns_handler(int32_t id, DnsHandlerParameters parameters);

} // namespace qv
