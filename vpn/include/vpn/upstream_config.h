#pragma once

#include <cstdint>

#include "common/vpn_records.h"

namespace qv {

/** Protocol of the main endpoint connector. */
struct VpnUpstreamProtocolConfig {
    int32_t protocol;         ///< 0 HTTP/2, 1 HTTP/3, 2 automatic
    uint32_t max_connections; ///< HTTP/2 session limit of the multiplexer
};

/**
 * The endpoint connection settings that cross the `vpn_` interface. Plain record: the location
 * and both strings are owned, copies are deep (`vpn_upstream_config_clone`) and
 * `vpn_upstream_config_destroy` frees and zeroes it. Zero time-outs and recovery values mean
 * "default" (`vpn_upstream_config_fill_defaults`).
 */
struct VpnUpstreamConfig {
    VpnUpstreamProtocolConfig main_protocol;
    VpnLocation location;
    uint32_t ping_timeout_ms;
    uint32_t timeout_ms;
    uint32_t health_check_timeout_ms;
    const char *username;
    const char *password;
    float recovery_backoff_factor;
    uint32_t recovery_time_limit_ms;
    uint8_t anti_dpi;
};

inline constexpr uint32_t DEFAULT_PING_TIMEOUT_MS = 5000;
inline constexpr uint32_t DEFAULT_CONNECTION_TIMEOUT_MS = 30000;
inline constexpr uint32_t DEFAULT_HEALTH_CHECK_TIMEOUT_MS = 7000;
inline constexpr float DEFAULT_RECOVERY_BACKOFF_FACTOR = 1.3f;
inline constexpr uint32_t DEFAULT_RECOVERY_TIME_LIMIT_MS = 10000;

/**
 * Deep copy. A null string stays null.
 * @return the copy; all zero when memory ran out or `src` is null.
 */
VpnUpstreamConfig vpn_upstream_config_clone(const VpnUpstreamConfig *src);
/** Frees the location and both strings and zeroes the record; null is ignored, twice is harmless. */
void vpn_upstream_config_destroy(VpnUpstreamConfig *config);
/**
 * Replaces zero time-outs and a recovery factor below 1 by the defaults, and lowers the
 * health-check time-out to the connection time-out when it is larger.
 */
void vpn_upstream_config_fill_defaults(VpnUpstreamConfig *config);

using AutoVpnUpstreamConfig = AutoPod<VpnUpstreamConfig, vpn_upstream_config_destroy>;

} // namespace qv
