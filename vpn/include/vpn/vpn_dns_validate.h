#pragma once

// The check of a DNS upstream address, apart from the rest of the `vpn_` interface (vpn.h)
// so that a configuration reader can use it without the core's headers.

#include "vpn/vpn_error_codes.h"

namespace qv {

/** VPN_EC_ERROR when the DNS upstream address cannot be used; `upstream` must not be null. */
VpnErrorCode vpn_validate_dns_upstream(const char *upstream);

} // namespace qv
