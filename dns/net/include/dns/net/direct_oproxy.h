#pragma once

#include <unordered_map>

#include "dns/net/outbound_proxy.h"

namespace qv::dns {

/**
 * The proxy that is no proxy: each connection is a plain socket straight to its peer, events
 * passed through unchanged. The factory's fall-back for local destinations.
 */
class DirectOProxy : public OutboundProxy {
public:
    struct Connection {
        DirectOProxy *proxy = nullptr;
        uint32_t id = 0;
        std::unique_ptr<Socket> socket;
        ConnectParameters parameters;
    };

    explicit DirectOProxy(Parameters parameters);
    ~DirectOProxy() override;

    Transports get_supported_transports() const override;
    std::optional<int> get_fd(uint32_t conn_id) const override;
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;
    bool set_timeout(uint32_t conn_id, std::chrono::microseconds timeout) override;
    /** Does nothing. */
    void close_all_connections() override;

    /** Every connection gets `on_close` with SE_PROXY_ERROR, then all are dropped. */
    void reset_connections();

protected:
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;
    Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;
    Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) override;
    void close_connection_impl(uint32_t conn_id) override;

private:
    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    // Records are heap-held so their address (the sockets' argument) is stable.
    std::unordered_map<uint32_t, std::unique_ptr<Connection>> m_connections;
};

} // namespace qv::dns
