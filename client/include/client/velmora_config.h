#pragma once

// The client program's configuration record and its reader from the parsed TOML document.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/x509.h>
#include <toml++/toml.h>

#include "common/logger.h"
#include "vpn/tunnel_events.h"
#include "vpn/vpn_upstream_protocol.h"


namespace qv {

/** Lowest accepted `mtu_size`: the IPv6 minimum link MTU, which the tunnel's IPv6 address needs. */
inline constexpr uint32_t MIN_TUN_MTU = 1280;
/** Highest accepted `mtu_size`: the largest IP packet. */
inline constexpr uint32_t MAX_TUN_MTU = 65535;
inline constexpr uint32_t DEFAULT_TUN_MTU = 1500;

struct X509StoreDeleter {
    void operator()(X509_STORE *store) const {
        X509_STORE_free(store);
    }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

/** Move-only: it owns the CA store. */
struct VelmoraConfig {
    struct EndpointAddress {
        /** The endpoint's host name; "name|second" gives a second name for the certificate check. */
        std::string hostname;
        /** "host:port", or "|host:port" for a relay. */
        std::string address;
    };

    struct EndpointSettings {
        std::string username;
        std::string password;
        std::vector<EndpointAddress> addresses;
        /** The system roots plus the configured certificate; null when none is configured. */
        X509StorePtr ca_store;
        VpnUpstreamProtocol upstream_protocol = VPN_UP_HTTP2;
        std::optional<VpnUpstreamProtocol> upstream_fallback_protocol;
        /** Hex text. */
        std::string client_random;
        /** Hex text. */
        std::string client_random_mask;
        bool skip_verification = false;
        bool anti_dpi = false;
        bool has_ipv6 = true;
    };

    struct SocksSettings {
        std::string username;
        std::string password;
        /** Listen address with a port. */
        std::string address;
    };

    struct TunSettings {
        std::vector<std::string> included_routes;
        std::vector<std::string> excluded_routes;
        uint32_t mtu_size = DEFAULT_TUN_MTU;
        /** Outbound interface name or decimal index; empty: none. */
        std::string bound_if;
        bool change_system_dns = true;
        std::optional<std::string> netns;
    };

    using Listener = std::variant<SocksSettings, TunSettings>;

    LogLevel loglevel = LOG_LEVEL_INFO;
    VpnMode vpn_mode = VPN_MODE_GENERAL;
    bool killswitch_enabled = false;
    /** The integers of the key joined by "|". */
    std::string killswitch_allow_ports;
    bool post_quantum_group_enabled = false;
    /** Each entry followed by one blank. */
    std::string exclusions;
    std::optional<std::string> ssl_session_cache_path;
    std::vector<std::string> dns_upstreams;
    EndpointSettings endpoint;
    Listener listener;

    VelmoraConfig() = default;
    VelmoraConfig(VelmoraConfig &&) = default;
    VelmoraConfig &operator=(VelmoraConfig &&) = default;
    VelmoraConfig(const VelmoraConfig &) = delete;
    VelmoraConfig &operator=(const VelmoraConfig &) = delete;
};

/**
 * Reads the parsed document. An empty result means the file was rejected; the reason has
 * been logged through "VELMORA_CLIENT".
 */
std::optional<VelmoraConfig> build_config(const toml::table &root);

/** "error", "warn", "info", "debug", "trace" (exact case); anything else gives nothing. */
std::optional<LogLevel> parse_log_level(std::string_view name);

/** "LOG_LEVEL_ERROR" ... "LOG_LEVEL_TRACE"; "" out of range. */
std::string_view log_level_setting_name(LogLevel level);

} // namespace qv
