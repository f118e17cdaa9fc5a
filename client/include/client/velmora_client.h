#pragma once

// The one object through which the client program drives the VPN core: it owns the
// configuration, its own event loop (which only answers the core's connect requests), the
// application callbacks and the core handle. See velmora_client.md.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "client/os_tunnel.h"
#include "client/velmora_config.h"
#include "common/error.h"
#include "common/logger.h"
#include "net/socket_manager.h"
#include "vpn/vpn.h"

struct VpnEventLoop;

namespace qv {

/** The application's callables; each writes its answer, if any, into the event record. */
struct VpnCallbacks {
    /** Required. */
    std::function<void(SocketProtectEvent *)> protect_socket;
    /** Required. */
    std::function<void(VpnVerifyCertificateEvent *)> verify_certificate;
    /** Required. */
    std::function<void(VpnStateChangedEvent *)> state_changed;
    std::function<void(VpnClientOutputEvent *)> client_output;
    std::function<void(VpnConnectionInfoEvent *)> connection_info;
};

/** The "|" relay marker, the host part, and the excluded routes of the endpoint addresses. */
struct EndpointAddressParts {
    bool relay = false;
    /** The address text without the marker. */
    std::string address;
};

/** Splits an `addresses` element: "|host:port" is a relay. */
EndpointAddressParts split_endpoint_address(std::string_view text);

/** `hostname` split at its first "|": {TLS server name, certificate-check name or ""}. */
std::pair<std::string, std::string> split_endpoint_hostname(std::string_view text);

class VelmoraClient {
public:
    enum class ConnectResultError {
        CONNECT_FAILED = 0,
    };

    /** The client builds the listener from the configuration. */
    struct AutoSetup {};
    /** A TUN descriptor opened by the caller; taken over (closed when unused). */
    struct TunFd {
        int fd = -1;
    };
    /** A TUN listener without a descriptor, fed through `process_client_packets`. */
    struct NoTunFd {};
    using ListenerSettings = std::variant<AutoSetup, TunFd, NoTunFd>;

    VelmoraClient(VelmoraConfig &&config, VpnCallbacks &&callbacks);
    /** Stops and joins the own loop. `disconnect` must have closed the core before. */
    ~VelmoraClient();
    VelmoraClient(const VelmoraClient &) = delete;
    VelmoraClient &operator=(const VelmoraClient &) = delete;

    /** Hands the system DNS servers to the network layer. */
    Error<ConnectResultError> set_system_dns();
    /** Creates the core, connects it and starts its listener; on failure no core is left. */
    Error<ConnectResultError> connect(ListenerSettings settings);
    /** Stops and closes the core; a second call does nothing. */
    void disconnect();

    /** Any thread: the TUN set-up in progress (or a later one) retries no more; for a stop during `connect`. */
    void stop_setup();

    /** Any thread. Nothing without a core. */
    void notify_network_change(VpnNetworkState state);
    void notify_sleep();
    void notify_wake();
    /** False without a core (the packets are not taken). */
    bool process_client_packets(const VpnPacket *packets, uint32_t count);
    /** Binds the socket to the configured TUN `bound_if`, as the protect callable of `main` does. */
    void protect_socket(SocketProtectEvent *event);

    /** The core's event handler; runs on the core's loop thread. */
    void vpn_handler(VpnEventType what, void *data);

    /** The core handle, null when none (for tests and accessors of the core). */
    Vpn *core() const {
        return m_vpn.load();
    }
    const VelmoraConfig &config() const {
        return m_config;
    }

private:
    static void vpn_handler_trampoline(void *arg, VpnEventType what, void *data);

    Error<ConnectResultError> connect_impl(ListenerSettings settings);
    Error<ConnectResultError> vpn_runner(ListenerSettings settings);
    Error<ConnectResultError> connect_to_server();
    int set_outbound_interface();
    ClientListener *make_tun_listener(ListenerSettings &settings);
    ClientListener *make_socks_listener(ListenerSettings &settings);
    /** The AutoSetup TUN listener over the Linux tunnel: see velmora_client_tun.cpp. */
    ClientListener *make_auto_setup_tun_listener();
    void verify_certificate(VpnVerifyCertificateEvent *event);
    void answer_connect_request(const VpnConnectRequestEvent *event);
    void complete_connect_request(const VpnConnectRequestResult &result);

    Logger m_log{"VELMORA_CLIENT"};
    std::atomic<Vpn *> m_vpn{nullptr};
    /** Held by every call on the core from another thread and by `disconnect` taking it out. */
    std::mutex m_vpn_users;
    VelmoraConfig m_config;
    std::thread m_loop_thread;
    VpnEventLoop *m_loop = nullptr;
    /** The Linux tunnel of an AutoSetup TUN listener; destroyed without `deinit` (its rules stay). */
    std::unique_ptr<VpnOsTunnel> m_tunnel;
    /** Guards `m_tunnel` being set and reset against `stop_setup` on another thread. */
    std::mutex m_tunnel_mutex;
    bool m_setup_stopped = false;
    VpnCallbacks m_callbacks;
};

template <>
struct ErrorCodeText<VelmoraClient::ConnectResultError> {
    std::string operator()(VelmoraClient::ConnectResultError) const {
        return {};
    }
};

/**
 * The routes kept out of a TUN tunnel: `excluded_routes`, then the host of every endpoint and
 * relay address (the "|" of a relay removed). Nothing after logging
 * "Failed to parse endpoint address: address={}, error={}" when an address cannot be split.
 */
std::optional<std::vector<std::string>> tun_excluded_routes(const VelmoraConfig &config);

/** "VPN_EC_NOERROR" ... "VPN_EC_FATAL_CONNECTIVITY_ERROR" for 0..9; "" otherwise. */
std::string_view vpn_error_code_setting_name(int code);

} // namespace qv
