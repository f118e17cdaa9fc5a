#pragma once

// The per-session VPN client: opens, watches and tears down the endpoint session through
// its "VPNCLIENT" state machine and an endpoint connector, owns the tunnel, the listener,
// the bypass upstream and the DNS proxy listener, and reports to its owner through one
// handler with numbered events. Upstreams and listeners see it through their parent pointer
// as an UpstreamOwner or a ListenerOwner; the tunnel reads its members. Everything runs on the VPN core's loop thread; see
// vpn_client.md.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/fsm.h"
#include "common/logger.h"
#include "common/memfile_buffer.h"
#include "common/memory_buffer.h"
#include "common/socket_address.h"
#include "common/vpn_records.h"
#include "net/socket_manager.h"
#include "vpn/buffer_files.h"
#include "vpn/client_listener.h"
#include "vpn/dns/dns_handler.h"
#include "vpn/domain_filter.h"
#include "vpn/endpoint_connector.h"
#include "vpn/listener_owner.h"
#include "vpn/ping.h"
#include "vpn/server_upstream.h"
#include "vpn/tunnel_events.h"
#include "vpn/upstream_owner.h"
#include "vpn/vpn_error_codes.h"

struct VpnEventLoop;

namespace qv {

/** The settings of `vpn_open` (vpn/vpn.h). */
struct VpnSettings;
struct VpnPacket;
class Tunnel;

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
    /** `const VpnError *`: the listener's traffic source is gone for good; the session cannot go on. */
    VCE_LISTENER_FAILED = 11,
};

struct VpnClientHandler {
    void (*func)(void *arg, VpnClientEventType what, void *data);
    void *arg;
};

struct VpnClientParameters {
    VpnEventLoop *ev_loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    VpnClientHandler handler{};
    CertVerifyHandler cert_verify_handler{};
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

class VpnClient final : public UpstreamOwner, public ListenerOwner {
public:
    static constexpr uint32_t DEFAULT_LISTENER_TIMEOUT_MS = 604800000;
    static constexpr int64_t DEFAULT_BUFFER_THRESHOLD = 4194304;
    static constexpr uint64_t DEFAULT_TIMEOUT_MS = 30000;
    static constexpr uint64_t DEFAULT_HEALTH_CHECK_TIMEOUT_MS = 7000;

    enum State {
        S_DISCONNECTED = 0,
        S_CONNECTING = 1,
        S_CONNECTED = 2,
        S_DISCONNECTING = 3,
    };
    enum Event {
        E_RUN_CONNECT = 0,
        E_DISCONNECT = 1,
        E_DEFERRED_DISCONNECT = 2,
        E_RUN_PREPARATION_FAIL = 3,
        E_SESSION_OPENED = 4,
        E_SESSION_CLOSED = 5,
        E_SESSION_ERROR = 6,
        E_HEALTH_CHECK_ERROR = 7,
    };

    /** Creates the tunnel and sets the default tunnel companions. */
    explicit VpnClient(VpnClientParameters parameters);
    ~VpnClient();
    VpnClient(const VpnClient &) = delete;
    VpnClient &operator=(const VpnClient &) = delete;

    /**
     * Applies the settings after the handler, initialises the tunnel and creates the bypass
     * upstream. {2, "Failed to initialize connection tunnelling module"} or
     * {2, "Failed to initialize an upstream for bypassed connections"} on failure.
     */
    VpnError init(const VpnSettings *settings);
    /**
     * Starts the endpoint session (the settings are exchanged into the client) and opens the
     * bypass session. {1, "Invalid state"} unless disconnected; a connector that cannot start
     * gives its error (no event follows). Else VCE_CONNECTED or VCE_ERROR follows.
     */
    VpnError connect(EndpointUpstreamSettings &&settings, std::optional<Millis> timeout = std::nullopt);
    /** Tears the session down; reports no event. */
    void disconnect();
    /** After the core's loop has stopped: releases listeners and upstreams and destroys the tunnel. */
    void finalize_disconnect();
    /** Saves the TLS session cache and releases the bypass upstream. */
    void deinit();

    /** Whether the client's own state machine is in its connected state. */
    bool is_connected() const {
        return connected || m_fsm.get_state() == S_CONNECTED;
    }
    int state() const {
        return m_fsm.get_state();
    }

    /** 0: a multiplexer of HTTP/2 children; 1: HTTP/3; null for anything else. */
    std::unique_ptr<ServerUpstream> make_endpoint_upstream(const UpstreamProtocolSettings &protocol);
    /** The endpoint upstream's handler once its session is open. */
    void vpn_upstream_handler(ServerEvent what, void *data);
    void endpoint_connector_result_handler(EndpointConnectorResult *result);

    // Listening, health checks and pass-through operations.

    /**
     * Attaches the listener. {3, "Failed to initialize client listener: address in use"},
     * {1, "Failed to initialize client listener"}, a DNS proxy listener failure, or
     * {0, "Failed to start DNS upstream health check"}.
     */
    VpnError listen(std::unique_ptr<ClientListener> listener, const VpnListenerConfig *config);
    /** {2, "Failed to initialize DNS proxy listener"} or {1, "Failed to initialize the DNS handler"}. */
    VpnError make_dns_proxy_listener();
    /** True when the health-check query was queued. */
    bool start_dns_resolver_health_check();
    void dns_resolver_handler(VpnDnsResolveResult result);
    void schedule_health_check();
    void update_bypass_ip_availability();
    /** Whether the host routes the address's family; never fails outward. */
    bool is_reachable(const SocketAddress &address);
    void handle_sleep();
    void handle_wake();
    /** Without a listener every packet is released. */
    void process_client_packets(VpnPacket *packets, uint32_t count);
    void update_exclusions(uint32_t mode, std::string_view text);
    void reset_connections(int uid);
    void reset_connection(uint64_t client_id);
    /** False when the tunnel left the request alone (unknown, or completed before). */
    bool complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action);
    void reject_connect_request(uint64_t id);
    std::optional<VpnConnectAction> finalize_connect_action(VpnConnectRequestResult &&result);
    /** Zeros unless connected. */
    VpnConnectionStats get_endpoint_connection_stats() const;
    VpnConnectionStats get_connection_stats() const {
        return get_endpoint_connection_stats();
    }
    void notify_network_change();
    void set_parameters(VpnClientParameters parameters);

    /** The child factory of the HTTP/2 multiplexer. */
    static std::unique_ptr<MultiplexableUpstream> make_http2_upstream(const UpstreamProtocolSettings &protocol,
            int32_t id, UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data),
            void *handler_arg);

    // What the upstreams and listeners see of their owner.

    VpnEventLoop *event_loop() const override {
        return parameters.ev_loop;
    }
    VpnNetworkManager *network_manager() const override {
        return parameters.network_manager;
    }
    SocketManager *socket_manager() const override {
        return parameters.network_manager != nullptr ? parameters.network_manager->socket_manager : nullptr;
    }
    uint64_t new_upstream_connection_id() override {
        return upstream_conn_ids.take();
    }
    uint64_t new_listener_connection_id() override {
        return listener_conn_ids.take();
    }
    uint64_t read_threshold() const override {
        return buffer_dir.has_value() ? uint64_t(buffer_memory_threshold) : 0;
    }
    void protect_socket(SocketProtectEvent *event) override {
        raise(VCE_PROTECT_SOCKET, event);
    }
    const EndpointUpstreamSettings &upstream_settings() const override {
        return endpoint_settings;
    }
    const CertVerifyHandler &cert_verify_handler() const override {
        return parameters.cert_verify_handler;
    }
    TcpSocketPtr take_handed_off_tcp() override {
        return std::move(handed_off_tcp);
    }
    QuicConnectorPtr take_handed_off_quic() override {
        return std::move(handed_off_quic);
    }
    /** The tunnel's flag, which follows the endpoint session itself; without a tunnel, the state. */
    bool endpoint_connected() const override;
    bool kill_switch_enabled() const override {
        return kill_switch_on;
    }
    DomainFilter &exclusions() override {
        return domain_filter;
    }
    uint32_t listener_timeout_ms() const override {
        return listener_config.timeout_ms;
    }
    uint64_t endpoint_timeout_ms() const override {
        return endpoint_settings.timeout_ms;
    }
    void set_socks_listener_address(const SocketAddress &address) override {
        socks_listener_address = address;
    }

    /** Raises an event to the owner's handler. */
    void raise(VpnClientEventType what, void *data) const {
        if (parameters.handler.func != nullptr) {
            parameters.handler.func(parameters.handler.arg, what, data);
        }
    }

    /**
     * The buffer for received bytes of a connection its reader cannot take yet: file-backed
     * in `buffer_dir` when one is set, else in memory. Not yet initialised.
     */
    std::unique_ptr<DataBuffer> make_buffer(uint64_t connection_id) const override {
        if (buffer_dir.has_value()) {
            return std::make_unique<MemfileBuffer>(make_buffer_file_name(*buffer_dir, connection_id),
                    uint64_t(buffer_memory_threshold), uint64_t(buffer_file_threshold));
        }
        return std::make_unique<MemoryBuffer>();
    }

    /** The tunnel; null after `finalize_disconnect`. */
    std::unique_ptr<Tunnel> tunnel;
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
    /** A QUIC connection the endpoint pinger left open; the HTTP/3 upstream takes it over. */
    QuicConnectorPtr handed_off_quic;
    int64_t buffer_file_threshold = DEFAULT_BUFFER_THRESHOLD;
    std::optional<std::string> ssl_session_cache_dir;

    /** Stands in for the connected state where a test drives the tunnel alone. */
    bool connected = false;
    /** The kill switch: the DNS handler drops queries while the client is not connected. */
    bool kill_switch_on = false;
    /** The exclusion list and its mode. */
    DomainFilter domain_filter;
    /** The mode last given to `update_exclusions`. */
    uint32_t mode = VPN_MODE_GENERAL;
    /** Period of the endpoint health checks the tunnel triggers, milliseconds. */
    uint32_t health_check_period_ms = 30000;
    std::shared_ptr<ServerUpstream> endpoint_upstream;
    /** The direct upstream of bypassed connections. */
    std::shared_ptr<ServerUpstream> bypass_upstream;
    /** The TUN or SOCKS listener handed over by `listen`. */
    std::shared_ptr<ClientListener> listener;
    /** The SOCKS listener through which the DNS library reaches the user's DNS upstreams. */
    std::shared_ptr<ClientListener> dns_proxy_listener;
    /** What the DNS proxy listener requires of its clients: made anew for every listener. */
    SocksCredentials dns_proxy_credentials;
    TunnelCompanionFactories tunnel_companions;
    /** When set, makes the endpoint upstreams in place of `make_endpoint_upstream` (tests). */
    std::function<std::unique_ptr<ServerUpstream>(const UpstreamProtocolSettings &)> endpoint_upstream_factory;
    /** The pending request of the DNS resolver health check. */
    std::optional<uint32_t> dns_health_check_id;
    /** The opener of the endpoint session, from `connect` until its result is processed. */
    std::unique_ptr<EndpointConnector> connector;
    /** The error to report when the session ends; the first failure wins. */
    std::optional<VpnError> pending_error;
    bool bypass_session_open = false;
    /** True only while `disconnect` runs. */
    bool owner_disconnecting = false;
    /** Probed by `update_bypass_ip_availability`; only routing is tested, nothing is sent. */
    SocketAddress bypass_probe_ipv4{"1.1.1.1", 443};
    SocketAddress bypass_probe_ipv6{"2606:4700:4700::1111", 443};

    uint32_t id() const {
        return m_id;
    }

private:
    struct PostedTask;

    void post(std::optional<uint32_t> delay_ms, MoveOnlyFunction<void()> fn);
    void perform(Event event, void *data = nullptr);
    void record_error(const void *data);
    void set_pending_error(VpnError error);
    VpnError start_connector(std::optional<Millis> timeout);
    void handle_sleep_or_wake(bool sleep);
    void endpoint_connector_finalizer();
    /** An error of a session handed over and not yet taken: recorded for the finaliser. */
    bool end_before_handover(const VpnError &error);

    static void run_connect(void *ctx, void *data);
    static void submit_disconnect(void *ctx, void *data);
    static void run_disconnect(void *ctx, void *data);
    static void raise_connected(void *ctx, void *data);
    static void raise_disconnected(void *ctx, void *data);

    static void upstream_handler_adapter(void *arg, ServerEvent what, void *data);
    static void connector_result_adapter(void *arg, EndpointConnectorResult *result);
    static void bypass_upstream_handler(void *arg, ServerEvent what, void *data);
    static void client_listener_handler(void *arg, ClientEvent what, void *data);
    static void dns_proxy_listener_handler(void *arg, ClientEvent what, void *data);
    static void dns_resolver_adapter(void *arg, uint32_t id, VpnDnsResolveResult result);

    Fsm m_fsm;
    /** Tasks posted or scheduled that have not run yet; clearing the set cancels them. */
    std::set<event_loop::AutoTaskId> m_pending_tasks;
    /** A copy of the pending error's text, which may belong to an upstream. */
    std::string m_pending_error_text;
    bool m_tunnel_initialized = false;
    /** From the connector's hand-over of an open session until the finaliser takes it. */
    struct Handover {
        bool pending = false;
        /** The session ended (closed or failed) before the finaliser ran. */
        bool lost = false;
    };
    Handover m_handover;
    uint32_t m_id;
    Logger m_log{"VPNCLIENT"};
};

/** "S_DISCONNECTED" ...; "UNKNOWN" outside the table. */
const char *vpn_client_state_name(int state);

} // namespace qv
