/*
 * Creates the concrete DNS resolver and DNS handler as shared pointers to their base types, so
 * callers never name the implementation classes.
 */
#include "vpn/dns/vpn_dns_factories.h"

#include "vpn/dns/dns_handler_impl.h"
#include "vpn/dns/vpn_dns_resolver.h"

namespace qv {

std::shared_ptr<VpnDnsResolver> make_vpn_dns_resolver() {
    return std::make_shared<VpnDnsResolverImpl>();
}

std::shared_ptr<DnsHandler> make_dns_handler(int32_t id, DnsHandlerParameters parameters) {
    return std::make_shared<DnsHandlerImpl>(id, std::move(parameters));
}

} // namespace qv
