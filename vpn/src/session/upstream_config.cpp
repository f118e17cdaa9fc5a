/*
 * Copies, frees and completes upstream configurations. A clone owns its location and strings and
 * must go through vpn_upstream_config_destroy, which also cleans up a clone that failed halfway.
 */
#include "vpn/upstream_config.h"

#include <algorithm>
#include <cstdlib>

#include "common/text_utils.h"

namespace qv {
namespace {

// False only when a non-null source could not be copied.
bool clone_string(const char *&dst, const char *src) {
    dst = safe_strdup(src);
    return src == nullptr || dst != nullptr;
}

} // namespace

VpnUpstreamConfig vpn_upstream_config_clone(const VpnUpstreamConfig *src) {
    VpnUpstreamConfig dst{};
    if (src == nullptr) {
        return dst;
    }
    dst = *src;
    // The plain copy above shares the source's pointers. They are cleared first, so that a failed
    // clone never frees the source's memory.
    dst.location = {};
    dst.username = nullptr;
    dst.password = nullptr;
    bool ok = vpn_location_clone(&dst.location, &src->location) != nullptr && clone_string(dst.username, src->username)
            && clone_string(dst.password, src->password);
    if (!ok) {
        vpn_upstream_config_destroy(&dst);
    }
    return dst;
}

void vpn_upstream_config_destroy(VpnUpstreamConfig *config) {
    if (config == nullptr) {
        return;
    }
    vpn_location_destroy(&config->location);
    free(const_cast<char *>(config->username));
    free(const_cast<char *>(config->password));
    *config = {};
}

void vpn_upstream_config_fill_defaults(VpnUpstreamConfig *config) {
    if (config->ping_timeout_ms == 0) {
        config->ping_timeout_ms = DEFAULT_PING_TIMEOUT_MS;
    }
    if (config->timeout_ms == 0) {
        config->timeout_ms = DEFAULT_CONNECTION_TIMEOUT_MS;
    }
    if (config->health_check_timeout_ms == 0) {
        config->health_check_timeout_ms = DEFAULT_HEALTH_CHECK_TIMEOUT_MS;
    }
    // Runs after both defaults are set, so the cap never comes from a zero time-out.
    config->health_check_timeout_ms = std::min(config->health_check_timeout_ms, config->timeout_ms);
    // The negated comparison also catches NaN.
    if (!(config->recovery_backoff_factor >= 1.0f)) {
        config->recovery_backoff_factor = DEFAULT_RECOVERY_BACKOFF_FACTOR;
    }
    if (config->recovery_time_limit_ms == 0) {
        config->recovery_time_limit_ms = DEFAULT_RECOVERY_TIME_LIMIT_MS;
    }
}

} // namespace qv
