#pragma once

// The part of the per-session VPN client that the client listeners rely on: its loop, its
// handler towards the core, the socket manager, the listener settings and the connection
// id counter. The session engine itself builds on these members.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/memfile_buffer.h"
#include "common/memory_buffer.h"
#include "common/socket_address.h"
#include "common/vpn_records.h"
#include "net/socket_manager.h"
#include "vpn/buffer_files.h"
#include "vpn/client_listener.h"
#include "vpn/dns/dns_handler.h"
#include "vpn/domain_filter.h"
#include "vpn/ping.h"
#include "vpn/server_upstream.h"

struct VpnEventLoop;

namespace qv {

/** Events the VPN client raises to its owner. */
enum VpnClientEventType {
    VCE_PROTECT_SOCKET = 0,           ///< `SocketProtectEvent *`
    VCE_VERIFY_CERTIFICATE = 1,
    VCE_CONNECTED = 2,
    VCE_DISCONNECTED = 3,
    VCE_CLIENT_OUTPUT = 4,
    VCE_CONNECT_REQUEST = 5,
    VCE_ERROR = 6,
    VCE_DNS_UPSTREAM_UNAVAILABLE = 7,
    VCE_TUNNEL_CONNECTION_STATS = 8,
    VCE_TUNNEL_CONNECTION_CLOSED = 9,
    VCE_CONNECTION_INFO = 10,
};

struct VpnClientHandler {
    void (*func)(void *arg, VpnClientEventType what, void *data);
    void *arg;
};

/** The server certificate of an endpoint connection under check. */
struct CertVerifyContext {
    X509 *cert;
    STACK_OF(X509) *chain;
    SSL *ssl;
};

/**
 * The owner's certificate check: gets the name to check the certificate against, the
 * endpoint record and the certificate; a positive result accepts it.
 */
struct CertVerifyHandler {
    int (*func)(const char *host_name, const VpnEndpoint *endpoint, const CertVerifyContext *context, void *arg);
    void *arg;
};

struct VpnClientParameters {
    VpnEventLoop *ev_loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    VpnClientHandler handler{};
    CertVerifyHandler cert_verify_handler{};
};

/** Fallback protocol of the endpoint connector, tried after `delay_ms`. */
struct EndpointFallbackSettings {
    uint32_t delay_ms = 0;
    UpstreamProtocolSettings protocol;
};

/** The endpoint connection settings the client keeps and the endpoint upstreams read. */
struct EndpointUpstreamSettings {
    UpstreamProtocolSettings protocol;
    std::optional<EndpointFallbackSettings> fallback;
    AutoVpnEndpoint endpoint;
    uint64_t timeout_ms = 30000;
    uint64_t health_check_timeout_ms = 7000;
    std::string username;
    std::string password;
    /** Bit 0 IPv4, bit 1 IPv6. */
    uint64_t ip_availability = 0;
    bool anti_dpi = false;
};

/** The listener configuration given with `listen`. */
struct VpnListenerConfig {
    /** Connection time-out of the listeners, milliseconds; 0 is taken as 7 days. */
    uint32_t timeout_ms = 0;
    /** The user's DNS upstreams (address texts), in the configured order. */
    std::vector<std::string> dns_upstreams;
};

/**
 * Makers of the tunnel's companions whose implementations live in modules above this one;
 * set by whoever builds the client.
 */
struct TunnelCompanionFactories {
    std::function<std::shared_ptr<ServerUpstream>(int32_t id)> fake_upstream;
    std::function<std::shared_ptr<VpnDnsResolver>()> vpn_dns_resolver;
    std::function<std::shared_ptr<DnsHandler>(int32_t id, DnsHandlerParameters parameters)> dns_handler;
};

/** Ids 1, 2, 3... by default: taking one returns `next` and adds `step` to it. */
struct ConnectionIdGenerator {
    uint64_t step = 1;
    uint64_t next = 1;

    uint64_t take() {
        uint64_t id = next;
        next += step;
        return id;
    }
};

class VpnClient {
public:
    static constexpr uint32_t DEFAULT_LISTENER_TIMEOUT_MS = 604800000;
    static constexpr int64_t DEFAULT_BUFFER_THRESHOLD = 4194304;

    explicit VpnClient(VpnClientParameters parameters)
            : parameters(parameters) {
    }

    /** The socket manager of the client's network manager, or null. */
    SocketManager *socket_manager() const {
        return parameters.network_manager != nullptr ? parameters.network_manager->socket_manager : nullptr;
    }

    /** Raises an event to the owner's handler. */
    void raise(VpnClientEventType what, void *data) const {
        if (parameters.handler.func != nullptr) {
            parameters.handler.func(parameters.handler.arg, what, data);
        }
    }

    VpnClientParameters parameters;
    VpnListenerConfig listener_config{DEFAULT_LISTENER_TIMEOUT_MS, {}};
    /** Directory of file-backed connection buffers; present only when buffer settings were given. */
    std::optional<std::string> buffer_dir;
    int64_t buffer_memory_threshold = DEFAULT_BUFFER_THRESHOLD;
    /** Ids of listener-side connections ("[L:{}]"). */
    ConnectionIdGenerator listener_conn_ids;
    /** Ids of upstream-side connections ("[R:{}]"). */
    ConnectionIdGenerator upstream_conn_ids;
    /** Where the SOCKS listener initialised last listens, with its real port. */
    SocketAddress socks_listener_address;

    /** The endpoint the upstreams connect to, with the account and the time-outs. */
    EndpointUpstreamSettings endpoint_settings;
    /** A TLS connection the endpoint pinger left open; the HTTP/2 upstream takes it over. */
    TcpSocketPtr handed_off_tcp;
    int64_t buffer_file_threshold = DEFAULT_BUFFER_THRESHOLD;

    /** Whether the client's own state machine is in its connected state. */
    bool is_connected() const {
        return connected;
    }
    bool connected = false;
    bool kill_switch_on = false;
    /** The exclusion list and its mode. */
    DomainFilter domain_filter;
    /** Period of the endpoint health checks the tunnel triggers, milliseconds. */
    uint32_t health_check_period_ms = 30000;
    std::shared_ptr<ServerUpstream> endpoint_upstream;
    /** The direct upstream of bypassed connections. */
    std::shared_ptr<ServerUpstream> bypass_upstream;
    /** The TUN or SOCKS listener handed over by `listen`. */
    std::shared_ptr<ClientListener> listener;
    /** The SOCKS listener through which the DNS library reaches the user's DNS upstreams. */
    std::shared_ptr<ClientListener> dns_proxy_listener;
    /** What the DNS proxy listener requires of its clients. */
    SocksCredentials dns_proxy_credentials;
    TunnelCompanionFactories tunnel_companions;

    /**
     * The buffer for received bytes of a connection its reader cannot take yet: file-backed
     * in `buffer_dir` when one is set, else in memory. Not yet initialised.
     */
    std::unique_ptr<DataBuffer> make_buffer(uint64_t connection_id) const {
        if (buffer_dir.has_value()) {
            return std::make_unique<MemfileBuffer>(make_buffer_file_name(*buffer_dir, connection_id),
                    uint64_t(buffer_memory_threshold), uint64_t(buffer_file_threshold));
        }
        return std::make_unique<MemoryBuffer>();
    }
};

} // namespace qv
