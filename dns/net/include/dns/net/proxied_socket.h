#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "dns/net/outbound_proxy.h"
#include "dns/net/socket.h"

namespace qv::dns {

/**
 * A socket carried by one connection id of an outbound proxy. Local destinations
 * ("localhost", "localhost6", loopback, 0.0.0.0 / ::, IPv4-mapped loopback) go direct
 * through the factory's fall-back proxy instead. The time-out of a proxied connect is half
 * the caller's, or 30 s when the caller gave none. The socket may outlive its proxy (the
 * factory's `deinit` destroys it): its operations then fail and its destruction is quiet.
 */
class ProxiedSocket : public Socket {
public:
    /** The factory's hooks. */
    struct Callbacks {
        void (*on_successful_proxy_connection)(void *arg) = nullptr;
        /** True: retry the connection directly. */
        bool (*on_proxy_connection_failed)(void *arg, Error<SocketError> error) = nullptr;
        OutboundProxy *(*get_fallback_oproxy)(void *arg) = nullptr;
        void *arg = nullptr;
    };

    struct Parameters {
        OutboundProxy *oproxy = nullptr;
        SocketParameters socket_parameters;
        PrepareFdCallback prepare_fd;
        Callbacks callbacks;
    };

    struct FallbackInfo {
        EventLoop *loop = nullptr;
        AddressVariant peer;
        std::chrono::nanoseconds connect_timestamp{0};
        std::optional<std::chrono::microseconds> timeout;
        OutboundProxy *proxy = nullptr;
    };

    static constexpr std::chrono::microseconds DEFAULT_PROXY_TIMEOUT = std::chrono::seconds(30);

    explicit ProxiedSocket(Parameters parameters);
    ~ProxiedSocket() override;

    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    /** SE_NONEXISTENT_CONNECTION_ID before a successful connect. */
    Error<SocketError> send(Uint8View data) override;
    bool set_timeout(std::chrono::microseconds timeout) override;
    /**
     * Loop thread, like every other operation: it changes the proxy's connection. A null
     * user callback turns the matching proxy callback off; a callback may call it.
     */
    Error<SocketError> set_callbacks(Socket::Callbacks callbacks) override;

    /** The proxy currently carrying the socket. */
    OutboundProxy *get_proxy() const {
        return m_proxy;
    }

private:
    static void on_successful_proxy_connection(void *arg);
    static void on_proxy_connection_failed(void *arg, Error<SocketError> error);
    static void on_connected(void *arg, uint32_t conn_id);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    Socket::Callbacks user_callbacks();
    /** The current proxy, or null once it is destroyed (after the factory's deinit). */
    OutboundProxy *proxy() const;
    void set_proxy(OutboundProxy *proxy);

    OutboundProxy *m_proxy;
    std::weak_ptr<const bool> m_proxy_lifetime;
    Socket::Callbacks m_callbacks;
    std::mutex m_guard;
    std::optional<uint32_t> m_conn_id;
    Callbacks m_parameters_callbacks;
    std::unique_ptr<FallbackInfo> m_fallback_info;
};

} // namespace qv::dns
