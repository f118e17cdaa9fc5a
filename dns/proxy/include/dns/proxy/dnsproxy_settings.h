#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/net/outbound_proxy_settings.h"
#include "dns/net/socket.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/** How a blocked query is answered. */
enum class DnsProxyBlockingMode : uint32_t {
    REFUSED = 0,
    /** NXDOMAIN with a synthetic SOA in the authority section. */
    NXDOMAIN = 1,
    /** A/AAAA answers with the settings' custom blocking addresses. */
    CUSTOM_ADDRESS = 2,
    /** A/AAAA answers with 0.0.0.0 or ::. */
    UNSPECIFIED_ADDRESS = 3,
};

/** Pref64 discovery. */
struct Dns64Settings {
    /** The servers asked for the prefixes. */
    std::vector<UpstreamOptions> upstreams;
    uint32_t max_tries = 0;
    /** The pause before each attempt. */
    Millis wait_time{0};
    /** The time-out of the discovery exchanges; 0 stands for 5000 ms. */
    Millis upstream_timeout{0};
};

/**
 * Requests of one connection of a TCP listener that are read and not yet answered at most:
 * meanwhile the listener reads no more of that connection.
 */
constexpr size_t TCP_LISTENER_MAX_REQUESTS_IN_FLIGHT = 64;

/** The time-out of a whole request when the settings name none. */
constexpr Millis DEFAULT_REQUEST_TIMEOUT{5000};

/** One listening socket of a DNS proxy. */
struct ListenerSettings {
    /** The IP address text to bind to. */
    std::string address;
    /** 0 lets the system choose; the proxy writes the bound port back here. */
    uint16_t port = 0;
    /** `TP_UDP` or `TP_TCP`; anything else is refused at start. */
    utils::TransportProtocol protocol = utils::TP_UDP;
    /** TCP only: keep a connection open after the first answer. */
    bool persistent = false;
    /** TCP only: closes a connection after this long without a complete request; 0: 30000 ms. */
    Millis idle_timeout{0};
    /** Present: overrides the proxy-wide `block_ech` for the queries of this listener. */
    std::optional<bool> block_ech;
    /** An open socket to serve in place of binding `address` and `port`; -1: none. */
    int fd = -1;
};

/**
 * The configuration of one DNS proxy; plain data, not validated here (each consumer checks
 * what it reads at start). A default-constructed record is the empty one (every list empty,
 * every optional absent, every scalar zero or false): start from a copy of `get_default()`.
 */
struct DnsProxySettings {
    std::vector<UpstreamOptions> upstreams;
    std::vector<UpstreamOptions> fallbacks;
    /** Patterns ('*' a wildcard) of names whose queries go to the fallback upstreams. */
    std::vector<std::string> fallback_domains;
    /** Absent: no DNS64. */
    std::optional<Dns64Settings> dns64;
    /** The TTL of every record synthesised for a blocked query. */
    uint32_t blocked_response_ttl_secs = 0;
    DnsFilter::EngineParams filter_params;
    std::vector<ListenerSettings> listeners;
    std::optional<OutboundProxySettings> outbound_proxy;
    /**
     * Descriptors that the outbound proxy's server holds in this same process for each UDP
     * association (a SOCKS listener of the program itself); they count in the descriptors
     * of every exchange that goes through a SOCKS5_UDP outbound proxy.
     */
    size_t outbound_proxy_descriptors_per_association = 0;
    /** Answer AAAA queries with the IPv6 blocking response. */
    bool block_ipv6 = false;
    bool ipv6_available = false;
    DnsProxyBlockingMode adblock_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    DnsProxyBlockingMode hosts_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    std::string custom_blocking_ipv4;
    std::string custom_blocking_ipv6;
    /** Response cache entries; 0 disables caching. */
    uint64_t dns_cache_size = 0;
    /** Of a whole request and of each upstream exchange; values below 1 ms stand for 5000 ms. */
    Millis upstream_timeout{0};
    bool optimistic_cache = false;
    bool enable_dnssec_ok = false;
    bool enable_retransmission_handling = false;
    bool block_ech = false;
    bool block_h3_alpn = false;
    bool enable_route_resolver = false;
    bool enable_parallel_upstream_queries = false;
    bool enable_fallback_on_upstreams_failure = false;
    bool enable_servfail_on_upstreams_failure = false;
    bool enable_http3 = false;
    bool enable_post_quantum_cryptography = false;

    /**
     * The process-wide default record: the 43 built-in fallback patterns, TTL 3600, cache size
     * 1000, hosts rules answered with the custom address, `ipv6_available`, `optimistic_cache`,
     * `enable_fallback_on_upstreams_failure` and `enable_post_quantum_cryptography` set, all
     * else empty, zero or false. Built before `main`; never written afterwards.
     */
    static const DnsProxySettings &get_default();

    /** The time-out of a whole request: `upstream_timeout`, or 5000 ms below 1 ms. */
    Millis request_timeout() const {
        return upstream_timeout < Millis{1} ? DEFAULT_REQUEST_TIMEOUT : upstream_timeout;
    }
};

} // namespace qv::dns
