#pragma once

// Actions, modes and event records the tunnel exchanges with the VPN client and, through it,
// with the application.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace qv {

/** The application's answer to a connect request. */
enum VpnConnectAction : uint32_t {
    VPN_CA_DEFAULT = 0,
    VPN_CA_FORCE_BYPASS = 1,
    VPN_CA_FORCE_REDIRECT = 2,
    VPN_CA_REJECT = 3,
};

/** "VPN_CA_DEFAULT" ...; "<none>" for no action. */
std::string_view vpn_connect_action_name(std::optional<VpnConnectAction> action);

enum VpnMode : uint32_t {
    /** Everything through the endpoint, exclusions directly. */
    VPN_MODE_GENERAL = 0,
    /** Everything directly, exclusions through the endpoint. */
    VPN_MODE_SELECTIVE = 1,
};

/** The route reported with the connection-info event. */
enum VpnFinalConnectAction : int {
    VPN_FCA_BYPASS = 0,
    VPN_FCA_TUNNEL = 1,
    VPN_FCA_REJECT = 2,
};

/** The application's answer as the tunnel reads it. */
struct VpnConnectRequestResult {
    uint64_t id;
    std::optional<VpnConnectAction> action;
    std::string app_name;
    int32_t uid = 0;
};

/** Destination of `VpnConnectRequestEvent`: a socket address or a host name with a port. */
struct VpnTunnelAddress {
    enum Kind : int { SOCKADDR = 0, HOSTNAME = 1 } kind;
    const sockaddr *address; ///< SOCKADDR
    const char *name;        ///< HOSTNAME, not terminated
    size_t name_length;
    uint16_t port;
};

/** Raised as VCE_CONNECT_REQUEST; pointers live for the duration of the call. */
struct VpnConnectRequestEvent {
    uint64_t id;
    int protocol;
    const sockaddr *source; ///< null when the listener gave none
    const VpnTunnelAddress *destination;
    const char *app_name;   ///< terminated, may be empty
};

/** Raised as VCE_CONNECTION_INFO, once per connection. */
struct VpnConnectionInfoEvent {
    const sockaddr *source;
    const sockaddr *destination; ///< null for a host-name destination
    const char *domain;          ///< null when none
    int protocol;
    VpnFinalConnectAction action;
};

/** Raised as VCE_TUNNEL_CONNECTION_CLOSED; the tunnel fills the id. */
struct VpnTunnelConnectionCloseEvent {
    uint64_t id;
};

/** Raised as VCE_TUNNEL_CONNECTION_STATS. */
struct ConnectionStatistics {
    uint64_t id;
    uint64_t upload;
    uint64_t download;
};

} // namespace qv
