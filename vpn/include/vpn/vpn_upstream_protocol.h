#pragma once

#include <cstdint>

namespace qv {

/** Protocol of the endpoint session. */
enum VpnUpstreamProtocol : uint32_t {
    VPN_UP_HTTP2 = 0, ///< TLS over TCP
    VPN_UP_HTTP3 = 1, ///< QUIC
    VPN_UP_AUTO = 2,  ///< chosen by the endpoint pinger
};

} // namespace qv
