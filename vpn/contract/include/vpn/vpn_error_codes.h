#pragma once

// Codes of the `qv::VpnError` a VPN session reports.

namespace qv {

enum VpnErrorCode {
    VPN_EC_NOERROR = 0,
    VPN_EC_ERROR = 1,
    VPN_EC_INVALID_SETTINGS = 2,
    VPN_EC_ADDR_IN_USE = 3,
    VPN_EC_INVALID_STATE = 4,
    VPN_EC_AUTH_REQUIRED = 5,
    VPN_EC_LOCATION_UNAVAILABLE = 6,
    VPN_EC_EVENT_LOOP_FAILURE = 7,
    VPN_EC_INITIAL_CONNECT_FAILED = 8,
    VPN_EC_FATAL_CONNECTIVITY_ERROR = 9,
};

} // namespace qv
