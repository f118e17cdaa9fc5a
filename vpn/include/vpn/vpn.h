#pragma once

// The VPN core's function interface: one opaque `qv::Vpn` per `vpn_open`, driven from any
// application thread. Every function validates its arguments, takes the core's API mutex
// and posts its work to the core's event-loop thread; results reach the application through
// its handler, called on that thread with a `VPN_EVENT_` code and a record valid only during
// the call.
//
// Life cycle: vpn_open -> vpn_connect -> vpn_listen -> ... -> vpn_stop -> vpn_close. After
// vpn_stop the core may be connected again (a new loop and thread).

#include <cstdint>

#include <openssl/x509.h>

#include "common/socket_address.h"
#include "common/utils.h"
#include "common/vpn_records.h"
#include "tcpip/tcpip.h"
#include "vpn/client_listener.h"
#include "vpn/socks_listener.h"
#include "vpn/tun_listener.h"
#include "vpn/tunnel_events.h"
#include "vpn/upstream_config.h"
#include "vpn/vpn_client.h"
#include "vpn/vpn_dns_validate.h"
#include "vpn/vpn_error_codes.h"

struct VpnEventLoop;

namespace qv {

/** The VPN core. Opaque to the application. */
struct Vpn;

enum VpnEventType {
    VPN_EVENT_PROTECT_SOCKET = 0,              ///< `SocketProtectEvent *`
    VPN_EVENT_VERIFY_CERTIFICATE = 1,          ///< `VpnVerifyCertificateEvent *`
    VPN_EVENT_STATE_CHANGED = 2,               ///< `VpnStateChangedEvent *`
    VPN_EVENT_CLIENT_OUTPUT = 3,               ///< `VpnClientOutputEvent *`
    VPN_EVENT_CONNECT_REQUEST = 4,             ///< `VpnConnectRequestEvent *`
    VPN_EVENT_ENDPOINT_CONNECTION_STATS = 5,   ///< `VpnEndpointConnectionStatsEvent *`
    VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE = 6,    ///< the DNS handler's record, passed through
    VPN_EVENT_TUNNEL_CONNECTION_STATS = 7,     ///< `ConnectionStatistics *`
    VPN_EVENT_TUNNEL_CONNECTION_CLOSED = 8,    ///< `VpnTunnelConnectionCloseEvent *`
    VPN_EVENT_CONNECTION_INFO = 9,             ///< `VpnConnectionInfoEvent *`
};

/** "VPN_EVENT_PROTECT_SOCKET" ...; "UNKNOWN" out of range. */
const char *vpn_event_type_name(int event);

/** States of the session, reported with `VPN_EVENT_STATE_CHANGED`. */
enum VpnSessionState {
    VPN_SS_DISCONNECTED = 0,
    VPN_SS_CONNECTING = 1,
    VPN_SS_CONNECTED = 2,
    VPN_SS_WAITING_RECOVERY = 3,
    VPN_SS_RECOVERING = 4,
    VPN_SS_WAITING_FOR_NETWORK = 5,
};

/** "VPN_SS_DISCONNECTED" ...; "UNKNOWN" out of range. */
const char *vpn_session_state_name(int state);

enum VpnNetworkState {
    VPN_NS_CONNECTED = 0,
    VPN_NS_NOT_CONNECTED = 1,
};

/** "VPN_NS_CONNECTED" or "VPN_NS_NOT_CONNECTED"; "UNKNOWN" out of range. */
const char *vpn_network_state_name(int state);

/** The application's handler; `data` is valid only during the call. */
struct VpnHandler {
    void (*func)(void *arg, VpnEventType what, void *data);
    void *arg;
};

/** Text with a length; `data` may be null when `size` is 0. */
struct VpnText {
    const char *data;
    uint32_t size;
};

/** Argument of `vpn_open`, read during the call only. */
struct VpnSettings {
    VpnHandler handler;
    VpnMode mode;
    /** The exclusion list: entries separated by white space. */
    VpnText exclusions;
    /** Directory of connection buffers spilled to files; null: memory only. */
    const char *buffer_dir;
    /** 0 selects 4 MiB. */
    int32_t buffer_memory_threshold;
    /** 0 selects 4 MiB. */
    int32_t buffer_file_threshold;
    uint8_t killswitch_enabled;
    /** Directory of the endpoint TLS session cache; null: none. */
    const char *ssl_session_cache_dir;
};

/**
 * Record of `VPN_EVENT_VERIFY_CERTIFICATE`. The handler sets `result`: 0 the chain is
 * trusted (the host name is checked next), 100 trusted without the host-name check, any other
 * value (-1) not trusted.
 */
struct VpnVerifyCertificateEvent {
    X509 *cert;
    STACK_OF(X509) *chain;
    int result;
    /** The certificate is a DNS upstream's, not the endpoint's. */
    bool dns_upstream = false;
};

inline constexpr int VPN_VERIFY_RESULT_TRUSTED = 0;
inline constexpr int VPN_VERIFY_RESULT_SKIP_HOST_CHECK = 100;

/** What `VPN_SS_CONNECTED` carries. */
struct VpnConnectedInfo {
    const VpnEndpoint *endpoint;
    /** Null when none. */
    const VpnRelay *relay;
    /** 0 HTTP/2, 1 HTTP/3. */
    uint32_t protocol;
    /** Name of the negotiated TLS key-exchange group. */
    const char *group_name;
};

/** What `VPN_SS_WAITING_RECOVERY` carries. */
struct VpnWaitingRecoveryInfo {
    VpnError error;
    uint32_t time_to_next_ms;
};

/**
 * Record of `VPN_EVENT_STATE_CHANGED`. Read `connected_info` for `VPN_SS_CONNECTED`,
 * `waiting_recovery_info` for `VPN_SS_WAITING_RECOVERY`, `error` for the other states. An
 * error code 0 with a null text means no error. Pointers are valid only during the call.
 */
struct VpnStateChangedEvent {
    const char *location_id;
    uint32_t state;
    union {
        VpnError error;
        VpnConnectedInfo connected_info;
        VpnWaitingRecoveryInfo waiting_recovery_info;
    };
};

/** Record of `VPN_EVENT_ENDPOINT_CONNECTION_STATS`. */
struct VpnEndpointConnectionStatsEvent {
    VpnError error;
    /** 0 HTTP/2, 1 HTTP/3. */
    uint32_t protocol;
    uint32_t rtt_us;
    double loss_ratio;
};

/** Argument of `vpn_connect`. */
struct VpnConnectParameters {
    VpnUpstreamConfig upstream_config;
    /**
     * 0: `connection_attempts` attempts (below 1 means 5); 1: unlimited recovery (5 attempts,
     * not consumed); anything else: 5 attempts.
     */
    int retry_mode;
    int connection_attempts;
};

/** The completion of `vpn_notify_sleep`. */
using VpnSleepCompletion = void (*)(void *arg);

/**
 * Creates a core with its event loop and VPN client.
 * @return null after logging "Failed to create event loop" or "Failed: {text} ({code})"
 *         (the VPN client refused the settings).
 */
Vpn *vpn_open(const VpnSettings *settings);

/** Destroys the core; `vpn_stop` must have run when `vpn_connect` started its thread. Null is ignored. */
void vpn_close(Vpn *vpn);

/**
 * Validates the upstream configuration, starts the core's thread and posts the connect;
 * returns at once.
 * @return {VPN_EC_INVALID_SETTINGS, reason} for an invalid configuration,
 *         {VPN_EC_ERROR, "VPN client worker is already running"},
 *         {VPN_EC_EVENT_LOOP_FAILURE, "Failed to start event loop for operation"}, else success.
 */
VpnError vpn_connect(Vpn *vpn, const VpnConnectParameters *parameters);

/**
 * Hands the listener to the core and waits until the core's loop has taken it. From the
 * checks of both arguments on, the core owns the listener (and destroys it on failure).
 * The listener's own start-up result arrives later as a state change.
 * @return {VPN_EC_INVALID_SETTINGS, "Listener is NULL" / "Listener config is NULL"},
 *         {VPN_EC_ERROR, "VPN client worker is not running"}, else success.
 */
VpnError vpn_listen(Vpn *vpn, ClientListener *listener, const VpnListenerConfig *config);

/** Shuts the session down, stops and joins the core's thread; no event follows. */
void vpn_stop(Vpn *vpn);

/** Starts a recovery. Between `vpn_open` and `vpn_stop`. */
void vpn_force_reconnect(Vpn *vpn);

/**
 * Ends the session; `fatal` reports {VPN_EC_FATAL_CONNECTIVITY_ERROR, "Fatal connectivity error
 * occurred"} with the disconnected state. Between `vpn_open` and `vpn_stop`.
 */
void vpn_force_disconnect(Vpn *vpn, bool fatal);

/** The application's answer to `VPN_EVENT_CONNECT_REQUEST`; copied. Any thread. */
void vpn_complete_connect_request(Vpn *vpn, const VpnConnectRequestResult *result);

/** Closes the tunnel connections of this UID (-1 all) while connected. */
void vpn_reset_connections(Vpn *vpn, int uid);

/**
 * Raises `VPN_EVENT_ENDPOINT_CONNECTION_STATS` on the core's thread; without an active loop
 * at once on the calling thread with {VPN_EC_ERROR, "Event loop is stopped"}.
 */
void vpn_request_endpoint_connection_stats(Vpn *vpn);

void vpn_notify_network_change(Vpn *vpn, VpnNetworkState state);

/**
 * Prepares for sleep; `completion(arg)` runs once everything the sleep handling queued has
 * run. Not called when the loop is not active.
 */
void vpn_notify_sleep(Vpn *vpn, VpnSleepCompletion completion, void *arg);

void vpn_notify_wake(Vpn *vpn);

/** Drops the endpoint from the configured location; copied. Between `vpn_open` and `vpn_stop`. */
void vpn_abandon_endpoint(Vpn *vpn, const VpnEndpoint *endpoint);

/** Replaces the exclusions; a previous update that has not run yet is cancelled. */
void vpn_update_exclusions(Vpn *vpn, VpnMode mode, const char *text, uint32_t length);

/**
 * Hands packets to the TUN listener; the records are copied.
 * @return false when the core has no loop: every packet has been released.
 */
bool vpn_process_client_packets(Vpn *vpn, const VpnPacket *packets, uint32_t count);

/** A new listener for `vpn_listen`, which takes it over. */
ClientListener *vpn_create_tun_listener(Vpn *vpn, const VpnTunListenerConfig *config);
ClientListener *vpn_create_socks_listener(Vpn *vpn, const VpnSocksListenerConfig *config);

/** The core's loop; null after `vpn_stop`. */
VpnEventLoop *vpn_get_event_loop(Vpn *vpn);

/** The address the SOCKS listener listens on; all zero when unknown. */
SockAddrStorage vpn_get_socks_listen_address(Vpn *vpn);

/** A copy of the listener configuration the VPN client keeps; free with `vpn_listener_config_destroy`. */
VpnListenerConfig vpn_get_listener_config(Vpn *vpn);
void vpn_listener_config_destroy(VpnListenerConfig *config);

/** True when the text is neither an address, a network nor a domain pattern. */
bool vpn_exclusion_is_invalid(const char *text);

} // namespace qv
