#include "vpn/dns/vpn_dns_factories.h"

namespace qv {

// Not built yet: the tunnel refuses to start without them.
std::shared_ptr<VpnDnsResolver> make_vpn_dns_resolver() {
    return nullptr;
}

std::shared_ptr<DnsHandler> make_dns_handler(int32_t, DnsHandlerParameters) {
    return nullptr;
}

} // namespace qv
