#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::dns {

/** The kind of outbound proxy. */
enum OutboundProxyProtocol : uint32_t {
    HTTP_CONNECT = 0,  ///< HTTP CONNECT over plain TCP; TCP only
    HTTPS_CONNECT = 1, ///< HTTP CONNECT over TLS to the proxy; TCP only
    SOCKS4 = 2,        ///< TCP only, IPv4 peers only
    SOCKS5 = 3,        ///< TCP only
    SOCKS5_UDP = 4,    ///< TCP, and UDP through one UDP association
};

struct OutboundProxyAuthInfo {
    std::string username;
    std::string password;
};

/** The outbound proxy of the DNS library; the socket factory and its proxies keep a pointer. */
struct OutboundProxySettings {
    OutboundProxyProtocol protocol = HTTP_CONNECT;
    /** An IP address literal or a host name, without a port. */
    std::string address;
    uint16_t port = 0;
    /** Resolvers for a host name in `address`. */
    std::vector<std::string> bootstrap;
    std::optional<OutboundProxyAuthInfo> auth_info;
    /** Not read by DNS networking. */
    bool last_flag = false;
};

} // namespace qv::dns
