// The check of a DNS upstream address given to the VPN core.

#include "dns/upstream/upstream_utils.h"
#include "vpn/vpn_dns_validate.h"

namespace qv {

namespace {
// Public resolver used only as the bootstrap of an upstream that is constructed, never queried.
constexpr const char *VALIDATION_BOOTSTRAP = "1.1.1.1";
} // namespace

VpnErrorCode vpn_validate_dns_upstream(const char *upstream) {
    dns::UpstreamOptions options;
    options.address = upstream;
    options.bootstrap = {VALIDATION_BOOTSTRAP};
    Error<dns::UpstreamUtilsError> error = dns::test_upstream(options, Millis{0}, true, nullptr, true);
    if (error) {
        Logger log{"vpn_validate_dns_upstream"};
        dbglog(log, "{}", error->str());
        return VPN_EC_ERROR;
    }
    return VPN_EC_NOERROR;
}

} // namespace qv
