// The core's driver over its VPN client and the location pinger.

#include <memory>

#include "net/socket_manager.h"
#include "vpn/vpn_session.h"

namespace qv {

namespace {

// Lets a unique_ptr own the pinger handle. Deleting is separate from stopping: stop_ping stops the
// pinger first and leaves the deletion to this.
struct PingerDeleter {
    void operator()(LocationsPinger *pinger) const {
        locations_pinger_delete(pinger);
    }
};
using PingerPtr = std::unique_ptr<LocationsPinger, PingerDeleter>;

class VpnClientDriver : public VpnSessionDriver {
public:
    // Creates the client that later calls such as client_listen and client_kill_switch_on rely on
    // without checking for null, so it must come first. Calling it again replaces the client
    // together with its listener and stored configuration.
    VpnError client_init(const VpnSettings *settings) override {
        m_client = std::make_unique<VpnClient>(client_parameters());
        m_client->kill_switch_on = settings->killswitch_enabled != 0;
        return {VPN_EC_NOERROR, nullptr};
    }

    // Rebuilds the whole parameter set from vpn, so a changed loop or network manager is picked up
    // while the listener and kill switch setting stay as they are.
    void client_set_parameters() override {
        m_client->parameters = client_parameters();
    }

    VpnError client_listen(std::unique_ptr<ClientListener> listener, const VpnListenerConfig &config) override {
        // Stored before init, so the listener can already find the configuration in the client it
        // is handed. A timeout of 0 counts as unset and becomes the default; 5000 stays 5000.
        m_client->listener_config = config;
        if (m_client->listener_config.timeout_ms == 0) {
            m_client->listener_config.timeout_ms = VpnClient::DEFAULT_LISTENER_TIMEOUT_MS;
        }
        // Zero means success, 1 an address in use, and other values a general failure. On failure
        // the new listener is destroyed with the parameter and m_client->listener is left as it
        // was.
        int result = listener->init(m_client.get(), ClientHandler{});
        if (result != 0) {
            return result == 1 ? VpnError{VPN_EC_ADDR_IN_USE, "Failed to initialize client listener: address in use"}
                               : VpnError{VPN_EC_ERROR, "Failed to initialize client listener"};
        }
        m_client->listener = std::move(listener);
        return {VPN_EC_NOERROR, nullptr};
    }

    VpnError client_connect(VpnSessionConnectParameters, std::optional<uint32_t>) override {
        return {VPN_EC_ERROR, "Endpoint session is not available"};
    }

    void client_disconnect() override {
    }
    void client_finalize_disconnect() override {
    }
    // The listener is shut down before it is destroyed. The client object stays, so its settings
    // remain readable, and a second call finds no listener and does nothing.
    void client_deinit() override {
        if (m_client != nullptr && m_client->listener != nullptr) {
            m_client->listener->deinit();
            m_client->listener.reset();
        }
    }
    void client_update_exclusions(VpnMode, std::string_view) override {
    }
    void client_reset_connections(int) override {
    }
    VpnSessionConnectionStats client_connection_stats() override {
        return {};
    }
    uint32_t client_endpoint_protocol() override {
        return 0;
    }
    int client_negotiated_group() override {
        return 0;
    }
    void client_notify_network_change(VpnNetworkState) override {
    }
    void client_handle_sleep() override {
    }
    void client_handle_wake() override {
    }
    std::optional<VpnConnectAction> client_finalize_connect_action(const VpnConnectRequestResult &result) override {
        return result.action;
    }
    void client_complete_connect_request(uint64_t, std::optional<VpnConnectAction>) override {
    }
    void client_reject_connect_request(uint64_t id) override {
        if (m_client->listener != nullptr) {
            m_client->listener->complete_connect_request(id, CCR_REJECT);
        }
    }
    void client_reset_connection(uint64_t) override {
    }
    bool client_may_complete_during_recovery(uint64_t) override {
        return false;
    }
    // The listener receives a pointer into this local vector, which is gone after the call, so it
    // must not keep the array itself. With no listener the packets are released here, passing over
    // those that carry no release function.
    void client_process_client_packets(std::vector<VpnPacket> packets) override {
        if (m_client->listener != nullptr) {
            m_client->listener->process_client_packets(packets.data(), uint32_t(packets.size()));
            return;
        }
        for (VpnPacket &packet : packets) {
            if (packet.release != nullptr) {
                packet.release(packet.arg, const_cast<uint8_t *>(packet.data));
            }
        }
    }
    void client_update_bypass_ip_availability() override {
    }
    void client_submit_health_check() override {
    }
    bool client_kill_switch_on() override {
        return m_client->kill_switch_on;
    }
    void client_take_ping_connection(PingConnection connection) override {
        m_ping_connection = std::move(connection);
    }
    void client_drop_ping_connections() override {
        // Assigning monostate destroys the held connection, so client_has_quic_connection turns
        // false at once.
        m_ping_connection = std::monostate{};
    }
    bool client_has_quic_connection() override {
        return std::holds_alternative<QuicConnectorPtr>(m_ping_connection);
    }
    SockAddrStorage client_socks_listen_address() override {
        // Zeroed first, so a client without a SOCKS address yields an all-zero storage.
        SockAddrStorage storage{};
        const sockaddr *sa = m_client->socks_listener_address.c_sockaddr();
        if (sa != nullptr) {
            std::memcpy(&storage, sa, m_client->socks_listener_address.c_socklen());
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
        // A previous pinger has to go through stop_ping; otherwise the reset below would delete it
        // directly, even from inside its own report.
        stop_ping();
        m_pinger.reset(locations_pinger_start(&info, vpn_session_pinger_handler, vpn, vpn->ev_loop,
                vpn->network_manager));
    }

    void stop_ping() override {
        if (m_pinger == nullptr) {
            return;
        }
        // This may run inside the pinger's own report: stop it now, free it from the loop.
        locations_pinger_stop(m_pinger.get());
        // Moving the pinger out makes ping_running false at once and leaves room for a new one.
        // PingerPtr is move-only, so the shared holder keeps the closure copyable; the pinger is
        // deleted when the last copy goes.
        auto holder = std::make_shared<PingerPtr>(std::move(m_pinger));
        if (post([holder] {}, std::nullopt) < 0) {
            // Finalized at once: the holder went with the task.
        }
    }

    bool ping_running() override {
        return m_pinger != nullptr;
    }

private:
    // Both handlers carry vpn as a raw argument, so vpn must outlive the client that holds these
    // parameters.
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
                    // The verdict is turned into 1 or 0, and a missing endpoint is passed on as a
                    // null address instead of being dereferenced.
                    return ssl_verify_callback(host_name, endpoint != nullptr ? &endpoint->address.sa : nullptr,
                                   context->cert, context->chain, context->ssl, arg)
                            ? 1
                            : 0;
                },
                vpn};
        return parameters;
    }

    std::unique_ptr<VpnClient> m_client;
    PingerPtr m_pinger;
    PingConnection m_ping_connection;
};

} // namespace

std::unique_ptr<VpnSessionDriver> make_vpn_client_driver() {
    return std::make_unique<VpnClientDriver>();
}

} // namespace qv
