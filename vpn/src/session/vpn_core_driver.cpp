// The core's driver over its VPN client and the location pinger, and the functions that
// make the real client's pieces: `vpn_open` and the listener factories.

#include <cstring>
#include <memory>
#include <variant>

#include "net/socket_manager.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_session.h"

namespace qv {

namespace {

// Lets a unique_ptr own the pinger, which is freed through its own function rather than by delete.
struct PingerDeleter {
    void operator()(LocationsPinger *pinger) const {
        locations_pinger_delete(pinger);
    }
};
using PingerPtr = std::unique_ptr<LocationsPinger, PingerDeleter>;

// The base's `vpn` pointer must be set before client_init, since the parameters are built from it.
// Most overrides forward to m_client, which exists from client_init on, so they must not be called
// earlier.
class VpnClientDriver : public VpnSessionDriver {
public:
    VpnError client_init(const VpnSettings *settings) override {
        m_client = std::make_unique<VpnClient>(client_parameters());
        return m_client->init(settings);
    }

    // Needed when the loop has changed: vpn_stop destroys it and the next connect creates another,
    // while the client still holds the pointer it was given before.
    void client_set_parameters() override {
        m_client->set_parameters(client_parameters());
    }

    VpnError client_listen(std::unique_ptr<ClientListener> listener, const VpnListenerConfig &config) override {
        return m_client->listen(std::move(listener), &config);
    }

    // Two separate timeouts pass through here: the one in `parameters` becomes part of the
    // endpoint settings, while the `timeout_ms` argument bounds this connect call.
    VpnError client_connect(VpnSessionConnectParameters parameters, std::optional<uint32_t> timeout_ms) override {
        EndpointUpstreamSettings settings;
        settings.protocol.protocol = parameters.has_quic_connection ? 1 : 0;
        settings.protocol.max_connections = 0;
        settings.endpoint = std::move(parameters.endpoint);
        settings.timeout_ms = parameters.timeout_ms;
        settings.health_check_timeout_ms = parameters.health_check_timeout_ms;
        settings.username = std::move(parameters.username);
        settings.password = std::move(parameters.password);
        settings.ip_availability = parameters.ip_availability;
        settings.anti_dpi = parameters.anti_dpi;
        // An absent timeout stays absent instead of turning into 0 ms.
        std::optional<Millis> timeout;
        if (timeout_ms.has_value()) {
            timeout = Millis{*timeout_ms};
        }
        return m_client->connect(std::move(settings), timeout);
    }

    void client_disconnect() override {
        m_client->disconnect();
    }
    void client_finalize_disconnect() override {
        m_client->finalize_disconnect();
    }
    void client_deinit() override {
        // vpn_close calls this even when vpn_open failed before client_init, and there is no
        // client yet in that case.
        if (m_client != nullptr) {
            m_client->deinit();
        }
    }
    void client_update_exclusions(VpnMode mode, std::string_view text) override {
        m_client->update_exclusions(mode, text);
    }
    void client_reset_connections(int uid) override {
        m_client->reset_connections(uid);
    }
    VpnSessionConnectionStats client_connection_stats() override {
        VpnConnectionStats stats = m_client->get_connection_stats();
        // Filled by position: packet_loss ends up in the field that the statistics event reads as
        // loss_ratio.
        return {stats.rtt_us, stats.packet_loss};
    }
    uint32_t client_endpoint_protocol() override {
        return m_client->endpoint_settings.protocol.protocol;
    }
    int client_negotiated_group() override {
        // Zero means that there is no upstream to ask.
        return m_client->endpoint_upstream != nullptr ? m_client->endpoint_upstream->get_negotiated_group() : 0;
    }
    // The state itself is not forwarded; the session machine gets it separately, with
    // CE_NETWORK_CHANGE.
    void client_notify_network_change(VpnNetworkState) override {
        m_client->notify_network_change();
    }
    void client_handle_sleep() override {
        m_client->handle_sleep();
    }
    void client_handle_wake() override {
        m_client->handle_wake();
    }
    std::optional<VpnConnectAction> client_finalize_connect_action(const VpnConnectRequestResult &result) override {
        return m_client->finalize_connect_action(VpnConnectRequestResult(result));
    }
    bool client_complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) override {
        return m_client->complete_connect_request(id, action);
    }
    void client_reject_connect_request(uint64_t id) override {
        m_client->reject_connect_request(id);
    }
    void client_reset_connection(uint64_t id) override {
        m_client->reset_connection(id);
    }
    bool client_may_complete_during_recovery(uint64_t id) override {
        return m_client->tunnel != nullptr && m_client->tunnel->may_complete_during_recovery(id);
    }
    // The array lives only for the duration of the call. Releasing the packets is now up to the
    // client, as the vector's destructor does not do it.
    void client_process_client_packets(std::vector<VpnPacket> packets) override {
        m_client->process_client_packets(packets.data(), uint32_t(packets.size()));
    }
    void client_update_bypass_ip_availability() override {
        m_client->update_bypass_ip_availability();
    }
    void client_submit_health_check() override {
        m_client->schedule_health_check();
    }
    bool client_kill_switch_on() override {
        return m_client->kill_switch_on;
    }
    // Parks the connection that the ping opened in the client, by transport. Moving it out
    // transfers ownership, so the ping side no longer closes it.
    void client_take_ping_connection(PingConnection connection) override {
        if (auto *tcp = std::get_if<TcpSocketPtr>(&connection)) {
            m_client->handed_off_tcp = std::move(*tcp);
        } else if (auto *quic = std::get_if<QuicConnectorPtr>(&connection)) {
            m_client->handed_off_quic = std::move(*quic);
        }
    }
    void client_drop_ping_connections() override {
        m_client->handed_off_quic.reset();
        m_client->handed_off_tcp.reset();
    }
    bool client_has_quic_connection() override {
        return m_client->handed_off_quic != nullptr;
    }
    SockAddrStorage client_socks_listen_address() override {
        // Zeroed first, so with no listener address, or one too large for the storage, the caller
        // gets an unspecified family rather than garbage.
        SockAddrStorage storage{};
        const SocketAddress &address = m_client->socks_listener_address;
        if (address.c_sockaddr() != nullptr && address.c_socklen() <= sizeof(storage)) {
            std::memcpy(&storage, address.c_sockaddr(), address.c_socklen());
        }
        return storage;
    }
    VpnListenerConfig client_listener_config() override {
        return m_client->listener_config;
    }
    void stop_socket_manager() override {
        if (SocketManager *manager = m_client->socket_manager(); manager != nullptr) {
            socket_manager_stop(manager);
        }
    }

    void start_ping(const LocationsPingerInfo &info) override {
        // At most one pinger is current. Stopping the old one first also makes it possible to
        // start a new round from inside a report, where the old pinger's release is deferred.
        stop_ping();
        m_pinger.reset(locations_pinger_start(&info, on_ping_report, this, vpn->ev_loop, vpn->network_manager));
    }

    // Deleting the pinger while it is calling on_ping_report would free it under its own feet, so
    // the depth counter decides between freeing now and freeing later.
    void stop_ping() override {
        if (m_pinger == nullptr) {
            return;
        }
        if (m_in_report == 0) {
            m_pinger.reset();
            return;
        }
        // Inside the pinger's own report: stop it now, free it once the report is over (a task
        // the loop finalizes without running frees it too).
        locations_pinger_stop(m_pinger.get());
        // Moving the pointer out makes ping_running false at once, though the object lives until
        // the task is finalized. Example: a report raises m_in_report to 1, the session calls
        // stop_ping, the report returns and the counter drops to 0, and then the loop frees the
        // pinger.
        post([holder = std::make_shared<PingerPtr>(std::move(m_pinger))] {}, std::nullopt);
    }

    bool ping_running() override {
        return m_pinger != nullptr;
    }

private:
    // Built afresh on each call, so it picks up the current loop. The lambdas capture nothing, as
    // they must convert to plain function pointers; the Vpn reaches them through the argument.
    VpnClientParameters client_parameters() {
        VpnClientParameters parameters;
        parameters.ev_loop = vpn->ev_loop;
        parameters.network_manager = vpn->network_manager;
        parameters.handler = VpnClientHandler{
                [](void *arg, VpnClientEventType what, void *data) {
                    vpn_session_client_handler(arg, what, data);
                },
                vpn};
        parameters.cert_verify_handler = CertVerifyHandler{
                [](const char *host_name, const VpnEndpoint *endpoint, const CertVerifyContext *context, void *arg) {
                    // The callback's truth value is mapped to 1 for accepted and 0 for refused. A
                    // missing endpoint is passed on as a null address.
                    return ssl_verify_callback(host_name, endpoint != nullptr ? &endpoint->address.sa : nullptr,
                                   context->cert, context->chain, context->ssl, arg, context->dns_upstream)
                            ? 1
                            : 0;
                },
                vpn};
        return parameters;
    }

    // The counter brackets the session's handler, so stop_ping can tell that the pinger is still
    // on the call stack. The driver must outlive the report, as the counter is lowered after the
    // handler returns.
    static void on_ping_report(void *arg, LocationsPingerResult *result) {
        auto *self = static_cast<VpnClientDriver *>(arg);
        ++self->m_in_report;
        vpn_session_pinger_handler(self->vpn, result);
        --self->m_in_report;
    }

    std::unique_ptr<VpnClient> m_client;
    PingerPtr m_pinger;
    int m_in_report = 0;
};

} // namespace

// The driver is still empty here: its client is created in client_init, which vpn_open_with_driver
// calls once the loop and the network manager are set.
std::unique_ptr<VpnSessionDriver> make_vpn_client_driver() {
    return std::make_unique<VpnClientDriver>();
}

Vpn *vpn_open(const VpnSettings *settings) {
    return vpn_open_with_driver(settings, make_vpn_client_driver());
}

// A null config gives a null listener, which vpn_listen then rejects. Otherwise the caller owns
// the listener until it hands it to vpn_listen.
ClientListener *vpn_create_tun_listener(Vpn *, const VpnTunListenerConfig *config) {
    return config != nullptr ? new TunListener(*config) : nullptr;
}

ClientListener *vpn_create_socks_listener(Vpn *, const VpnSocksListenerConfig *config) {
    return config != nullptr ? new SocksListener(*config) : nullptr;
}

} // namespace qv
