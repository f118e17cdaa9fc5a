#pragma once

// Inside of the VPN core: the `qv::Vpn` object, its session state machine ("VPNCORE") and
// the driver through which the machine reaches the VPN client, the location pinger, the
// clock and the core's loop. `vpn_open` installs the driver over the real VPN client; tests
// install a scripted one. Everything here runs on the core's loop thread unless noted.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "common/fsm.h"
#include "common/logger.h"
#include "vpn/locations_pinger.h"
#include "vpn/vpn.h"

namespace qv {

enum VpnSessionEvent {
    CE_DO_CONNECT = 0,
    CE_RETRY_CONNECT = 1,
    CE_PING_READY = 2,
    CE_PING_FAIL = 3,            ///< `VpnError *`
    CE_CLIENT_READY = 4,
    CE_CLIENT_DISCONNECTED = 5,  ///< `VpnError *` or null
    CE_DO_RECOVERY = 6,
    CE_SHUTDOWN = 7,
    CE_NETWORK_CHANGE = 8,       ///< `VpnNetworkState *`
    CE_START_LISTENING = 9,      ///< `VpnListenRequest *`
    CE_ABANDON_ENDPOINT = 10,
    CE_COMPLETE_REQUEST = 11,    ///< `VpnCompleteRequest *`
};

/** Data of CE_START_LISTENING: the machine takes `listener` when it starts listening. */
struct VpnListenRequest {
    std::unique_ptr<ClientListener> listener;
    const VpnListenerConfig *config;
};

/** Data of CE_COMPLETE_REQUEST. */
struct VpnCompleteRequest {
    uint64_t id;
    std::optional<VpnConnectAction> action;
    /** Kept with a postponed request. */
    std::string app_name;
    int32_t uid = 0;
};

/** A connection request held while the postponement window is open. */
struct VpnPostponedRequest {
    uint64_t id;
    std::optional<VpnConnectAction> action;
    std::string app_name;
    int32_t uid;
};

/** What the core hands to the VPN client's connect. */
struct VpnSessionConnectParameters {
    /** A QUIC connection the pinger prepared waits in the VPN client. */
    bool has_quic_connection = false;
    /** With a relay selected, the relay's address and first bytes replace the endpoint's. */
    AutoVpnEndpoint endpoint;
    uint64_t timeout_ms = 0;
    uint64_t health_check_timeout_ms = 0;
    std::string username;
    std::string password;
    /** 1 IPv4, 3 IPv4 and IPv6. */
    uint64_t ip_availability = 1;
    bool anti_dpi = false;
};

/** Round-trip time and loss of the endpoint session. */
struct VpnSessionConnectionStats {
    uint32_t rtt_us = 0;
    double loss_ratio = 0;
};

/**
 * The core's calls out of the state machine. The base class posts to the core's loop and
 * reads the monotonic clock; the rest is the VPN client and the location pinger.
 */
class VpnSessionDriver {
public:
    virtual ~VpnSessionDriver() = default;

    /** Set by the core before any other call. */
    Vpn *vpn = nullptr;

    /** Monotonic nanoseconds. */
    virtual int64_t now_ns();
    /** Posts `task` to the core's loop, after `delay_ms` when given; the task id or -1. */
    virtual int64_t post(MoveOnlyFunction<void()> task, std::optional<uint32_t> delay_ms);
    /** Cancels a posted task; its captures are freed. */
    virtual void cancel(int64_t task_id);

    virtual VpnError client_init(const VpnSettings *settings) = 0;
    /** Re-installs the client's loop, handlers and network manager (the loop may be new). */
    virtual void client_set_parameters() = 0;
    virtual VpnError client_listen(std::unique_ptr<ClientListener> listener, const VpnListenerConfig &config) = 0;
    virtual VpnError client_connect(VpnSessionConnectParameters parameters, std::optional<uint32_t> timeout_ms) = 0;
    virtual void client_disconnect() = 0;
    virtual void client_finalize_disconnect() = 0;
    virtual void client_deinit() = 0;
    virtual void client_update_exclusions(VpnMode mode, std::string_view text) = 0;
    virtual void client_reset_connections(int uid) = 0;
    virtual VpnSessionConnectionStats client_connection_stats() = 0;
    /** 0 HTTP/2, 1 HTTP/3. */
    virtual uint32_t client_endpoint_protocol() = 0;
    /** The key-exchange group of the endpoint session; 0 when none. */
    virtual int client_negotiated_group() = 0;
    virtual void client_notify_network_change(VpnNetworkState state) = 0;
    virtual void client_handle_sleep() = 0;
    virtual void client_handle_wake() = 0;
    virtual std::optional<VpnConnectAction> client_finalize_connect_action(const VpnConnectRequestResult &result) = 0;
    /** False when the tunnel left the request alone (unknown, or completed before). */
    virtual bool client_complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) = 0;
    /** Through the main listener with CCR_REJECT. */
    virtual void client_reject_connect_request(uint64_t id) = 0;
    virtual void client_reset_connection(uint64_t id) = 0;
    virtual bool client_may_complete_during_recovery(uint64_t id) = 0;
    /** Takes the packets over (releases those it cannot pass on). */
    virtual void client_process_client_packets(std::vector<VpnPacket> packets) = 0;
    virtual void client_update_bypass_ip_availability() = 0;
    virtual void client_submit_health_check() = 0;
    virtual bool client_kill_switch_on() = 0;
    /** Hands the pinger's connection to the client, freeing one it held. */
    virtual void client_take_ping_connection(PingConnection connection) = 0;
    /** Frees the QUIC connection and TCP socket a pinger left in the client. */
    virtual void client_drop_ping_connections() = 0;
    virtual bool client_has_quic_connection() = 0;
    virtual SockAddrStorage client_socks_listen_address() = 0;
    virtual VpnListenerConfig client_listener_config() = 0;
    virtual void stop_socket_manager() = 0;

    /** Starts a location ping; its reports go to `vpn_session_pinger_handler`. */
    virtual void start_ping(const LocationsPingerInfo &info) = 0;
    /** Stops and frees the running ping, if any. */
    virtual void stop_ping() = 0;
    virtual bool ping_running() = 0;
};

/** The VPN client's state as the core sees it. */
enum VpnClientState {
    VCS_NONE,
    VCS_CONNECT_STARTED,
    VCS_READY,
};

/** Back-off of the recovery. */
struct VpnRecoveryState {
    int64_t start_ns = 0;
    int64_t last_attempt_ns = 0;
    int64_t interval_ms = 1000;
    int64_t to_next_ms = 0;
};

struct Vpn {
    explicit Vpn(std::unique_ptr<VpnSessionDriver> driver);
    ~Vpn();
    Vpn(const Vpn &) = delete;
    Vpn &operator=(const Vpn &) = delete;

    /** Posts `task` to the core's loop (through the driver). */
    int64_t submit(MoveOnlyFunction<void()> task, std::optional<uint32_t> delay_ms = std::nullopt);
    /** Runs one event through the session machine. */
    void run_event(VpnSessionEvent event, void *data = nullptr);
    /** The handler of the VPN client's events. */
    void on_client_event(int what, void *data);
    /** Calls the application's handler. */
    void raise(VpnEventType what, void *data) const;
    /** Stop and free the pinger, clear the abandoned flag, disconnect the VPN client. */
    void disconnect();
    void reset_recovery() {
        recovery = VpnRecoveryState{};
    }
    void close_postponement_window();
    /** Cancels the scheduled recovery attempt, if any. */
    void cancel_recovery_attempt();
    /**
     * The connect task: re-installs the client's parameters, takes the configuration, applies
     * its defaults, sets the attempt budget and runs CE_DO_CONNECT.
     */
    void connect_task(AutoVpnUpstreamConfig config, int retry_mode, int attempts);
    /** The abandon-endpoint task. */
    void abandon_endpoint(const VpnEndpoint &endpoint);
    /** The network-change task. */
    void network_change_task(VpnNetworkState state);
    /** The complete-connect-request task. */
    void complete_connect_request_task(const VpnConnectRequestResult &result);
    /** `vpn_stop`'s reset after the loop stopped, on the calling thread. */
    void reset_after_stop();

    std::unique_ptr<VpnSessionDriver> driver;
    Fsm fsm;
    std::optional<VpnError> pending_error;
    /** The text of a listener failure's pending error; kept until the next failure. */
    std::string listener_error_text;
    std::thread thread;
    VpnEventLoop *ev_loop = nullptr;
    VpnRecoveryState recovery;
    VpnHandler handler{};
    /** The application's handler behind the profiling wrapper, when it is installed. */
    std::unique_ptr<VpnHandler> profiled_handler;
    VpnNetworkManager *network_manager = nullptr;
    AutoVpnUpstreamConfig upstream_config;
    struct Selection {
        AutoVpnEndpoint endpoint;
        std::optional<AutoVpnRelay> relay;
    };
    std::optional<Selection> selection;
    bool network_changed = false;
    bool connected_once = false;
    bool endpoint_abandoned = false;
    VpnClientState client_state = VCS_NONE;
    int remaining_attempts = 5;
    bool unlimited_recovery = false;
    std::vector<uint64_t> bypassed_connections;
    std::list<VpnPostponedRequest> postponed_requests;
    /** The task that closes the postponement window; present while the window is open. */
    std::optional<int64_t> postponement_window_task;
    /** The task of the next recovery attempt; present while one is scheduled. */
    std::optional<int64_t> recovery_task;
    std::mutex api_mutex;
    event_loop::AutoTaskId exclusions_update_task;
    Logger log{"VPNCORE"};
    uint32_t id;
};

/** Opens a core over `driver` (vpn_open uses the driver of the real VPN client). */
Vpn *vpn_open_with_driver(const VpnSettings *settings, std::unique_ptr<VpnSessionDriver> driver);

/** The real driver over the core's VPN client and the location pinger. */
std::unique_ptr<VpnSessionDriver> make_vpn_client_driver();

/** The location pinger's report handler; `arg` is the core. */
void vpn_session_pinger_handler(void *arg, LocationsPingerResult *result);

/** The VPN client's handler towards the core; `arg` is the core. */
void vpn_session_client_handler(void *arg, int what, void *data);

/**
 * The certificate check the core gives its VPN client for every endpoint TLS connection:
 * the application's verdict first, then `host_name` as a DNS name, then `address`'s numeric
 * IP. Sends the alert unknown_ca (untrusted chain) or certificate_unknown (name mismatch) on
 * `ssl` when given. `dns_upstream` marks the event as a DNS upstream's check.
 * @return true when the certificate is accepted.
 */
bool ssl_verify_callback(const char *host_name, const sockaddr *address, X509 *cert, STACK_OF(X509) *chain,
        SSL *ssl, void *arg, bool dns_upstream = false);

/** Interval after one more failure: `interval` times `factor` in single precision, rounded half to even. */
int64_t vpn_next_recovery_interval(int64_t interval_ms, float factor);

} // namespace qv
