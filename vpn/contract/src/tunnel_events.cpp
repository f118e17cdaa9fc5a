/*
 * Names connect actions by table index.
 */
#include "vpn/tunnel_events.h"

#include <array>

namespace qv {

namespace {

// Entries must stay in the order of VpnConnectAction, 0 to 3.
constexpr std::array<std::string_view, 4> ACTION_NAMES = {
        "VPN_CA_DEFAULT",
        "VPN_CA_FORCE_BYPASS",
        "VPN_CA_FORCE_REDIRECT",
        "VPN_CA_REJECT",
};

} // namespace

std::string_view vpn_connect_action_name(std::optional<VpnConnectAction> action) {
    if (!action.has_value()) {
        return "<none>";
    }
    // A value past the table, such as 4, is reported as unknown.
    return uint32_t(*action) < ACTION_NAMES.size() ? ACTION_NAMES[*action] : "VPN_CA_UNKNOWN";
}

} // namespace qv
