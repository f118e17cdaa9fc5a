#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/outbound_proxy_settings.h"
#include "dns/net/secured_socket.h"
#include "dns/net/socket.h"
#include "dns/net/socket_factory.h"

namespace qv::dns {

class EventLoop;

/** True for the protocols whose proxy takes host names: every one but SOCKS4. */
bool oproxy_resolves_host_names(int64_t protocol);

/**
 * One outbound proxy carrying many connections, each named by a process-wide 32-bit id.
 * The base resolves the proxy's host name (once, before the first connection; connects
 * made meanwhile wait for it) and keeps the waiting connects; the concrete proxies supply
 * the virtual back ends. Loop thread only; no locks.
 *
 * Per connection: `connect_to_proxy` opens the socket to the proxy server; when it connects,
 * `on_successful_proxy_connection`, then the proxy handshake (`connect_through_proxy`),
 * then `on_connected` with the id, `on_read` per chunk, `on_close` once. A failure while
 * that socket still connects calls `on_proxy_connection_failed` before `on_close`. After
 * `on_close` the record stays until the owner calls `close_connection`.
 */
class OutboundProxy {
public:
    using MakeSocketFn = std::unique_ptr<Socket> (*)(
            void *arg, utils::TransportProtocol proto, std::optional<SecureSocketParameters> secure);

    struct Parameters {
        /** Carried for the proxies; not consulted by them. */
        CertificateVerifier *verifier = nullptr;
        /** Null: the proxy address is never resolved. */
        SocketFactory::ProxyBootstrapper *bootstrapper = nullptr;
        /** A direct socket, TLS-wrapped when `secure` is given. */
        MakeSocketFn make_socket = nullptr;
        void *make_socket_arg = nullptr;
    };

    /** Any member may be null. */
    struct Callbacks {
        void (*on_successful_proxy_connection)(void *arg) = nullptr;
        /** The error may be empty (the connection was closed while connecting). */
        void (*on_proxy_connection_failed)(void *arg, Error<SocketError> error) = nullptr;
        void (*on_connected)(void *arg, uint32_t conn_id) = nullptr;
        void (*on_read)(void *arg, Uint8View data) = nullptr;
        /** Empty error: orderly end. */
        void (*on_close)(void *arg, Error<SocketError> error) = nullptr;
        void *arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop *loop = nullptr;
        utils::TransportProtocol proto = utils::TP_TCP;
        AddressVariant peer;
        Callbacks callbacks;
        std::optional<std::chrono::microseconds> timeout;
        IfIdVariant outbound_interface;
    };

    /** Bit 0 UDP, bit 1 TCP (indexed by `utils::TransportProtocol`). */
    using Transports = std::bitset<2>;

    /** Shared by all proxies; starts at 0. */
    static std::atomic<uint32_t> next_connection_id;

    OutboundProxy(std::string logger_name, const OutboundProxySettings *settings, Parameters parameters);
    virtual ~OutboundProxy();

    OutboundProxy(const OutboundProxy &) = delete;
    OutboundProxy &operator=(const OutboundProxy &) = delete;

    virtual Transports get_supported_transports() const = 0;
    /** Empty for an unknown id. */
    virtual std::optional<int> get_fd(uint32_t conn_id) const = 0;
    virtual Error<SocketError> send(uint32_t conn_id, Uint8View data) = 0;
    /** False for an unknown id. */
    virtual bool set_timeout(uint32_t conn_id, std::chrono::microseconds timeout) = 0;
    virtual void close_all_connections() = 0;

    /**
     * The new connection id, or the error of `connect_to_proxy`. The connection may still
     * wait for the proxy address when this returns; a failed resolution, or one that could
     * not start, then reaches it as `on_close` with SE_PROXY_ERROR "Bootstrap failure",
     * always on a later turn of `parameters.loop`.
     */
    Result<uint32_t, SocketError> connect(ConnectParameters parameters);
    Error<SocketError> set_callbacks(uint32_t conn_id, Callbacks callbacks);
    /** Drops a waiting connect without calling it back; else the concrete close. */
    void close_connection(uint32_t conn_id);
    /**
     * The orderly end: every waiting connect gets `on_close` with SE_PROXY_ERROR "Proxy has
     * been destroyed", then every connection is closed. A resolution still running is
     * ignored when it completes.
     */
    void deinit();
    void on_bootstrap_ready(std::optional<SocketAddress> address);

    uint64_t get_id() const {
        return m_id;
    }
    /** Expires when the proxy is destroyed: sockets may outlive the factory's `deinit`. */
    std::weak_ptr<const bool> lifetime() const {
        return m_lifetime;
    }
    const std::optional<SocketAddress> &get_proxy_address() const {
        return m_address;
    }

protected:
    virtual Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) = 0;
    virtual Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) = 0;
    virtual Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) = 0;
    virtual void close_connection_impl(uint32_t conn_id) = 0;

    void finish_pending_connections(Error<SocketError> error);
    /** A connect waiting for the proxy address, or one still to be finished; null when none. */
    ConnectParameters *find_waiting(uint32_t conn_id);
    /** The proxy address; SE_PROXY_ERROR when it is not known. */
    Result<SocketAddress, SocketError> proxy_address() const;

    Logger m_log;
    uint64_t m_id;
    const OutboundProxySettings *m_settings;
    std::optional<SocketAddress> m_address;
    Parameters m_parameters;
    using PendingConnections = std::unordered_map<uint32_t, ConnectParameters>;
    PendingConnections m_pending_connections;
    /** The tables that `finish_pending_connections` passes over now (innermost last). */
    std::vector<PendingConnections *> m_finishing;
    /** Held weakly by the bootstrap completion; gone after `deinit`. */
    std::shared_ptr<OutboundProxy *> m_bootstrap_token;
    std::shared_ptr<const bool> m_lifetime = std::make_shared<const bool>(true);
};

} // namespace qv::dns

/** Proxy log lines: "{function}: [id={proxy}/{connection}] {function}(): {text}" */
#define QV_OPROXY_LOG_(lvl, conn_id, fmtstr, ...)                                                                     \
    QV_LOG_(m_log, lvl, "{}: [id={}/{}] {}(): " fmtstr, __func__, m_id, (conn_id), __func__, ##__VA_ARGS__)
