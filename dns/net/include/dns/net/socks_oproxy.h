#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dns/net/outbound_proxy.h"
#include "dns/net/socket_per_connection_proxy.h"

namespace qv::dns {

/**
 * SOCKS4 (IPv4 peers only) and SOCKS5 (no authentication or user/password; IPv4, IPv6 and
 * host-name peers) outbound proxy. With SOCKS5_UDP it also carries UDP: each UDP connection
 * has a UDP socket to the relay and a UDP association of its own over a TCP control
 * connection (a server ties an association to the one client port it hears first), each
 * datagram wrapped in the SOCKS5 UDP request header.
 */
class SocksOProxy : public SocketPerConnectionProxy<SocksOProxy> {
public:
    enum ConnectionState : uint32_t {
        CS_IDLE = 0,
        CS_CONNECTING_SOCKET = 1,
        CS_CONNECTING_SOCKS = 2,
        CS_AUTHENTICATING = 3,
        CS_REQUESTING = 4,
        CS_CONNECTED = 5,
        CS_CLOSING = 6,
    };

    struct Connection {
        SocksOProxy *proxy = nullptr;
        uint32_t id = 0;
        ConnectParameters parameters;
        ConnectionState state = CS_IDLE;
        std::unique_ptr<Socket> socket;
        std::vector<uint8_t> recv_buffer;
        /** A control connection: the id of the UDP connection whose association it holds. */
        std::optional<uint32_t> association_of;
    };

    struct UdpAssociation {
        /** Id of the control connection. */
        uint32_t id = 0;
        /** Empty until the UDP ASSOCIATE reply. */
        SocketAddress relay;
    };

    /** `settings` must not be null. */
    SocksOProxy(const OutboundProxySettings *settings, Parameters parameters);
    ~SocksOProxy() override;

    using OutboundProxy::close_connection;

    Transports get_supported_transports() const override;
    /** A UDP connection sends one datagram; one still waiting for its relay has nothing to send on. */
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;
    /** UDP connections first, then TCP ones. */
    void close_all_connections() override;

    static std::string_view state_name(uint32_t state);

protected:
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;
    Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;

private:
    friend class SocketPerConnectionProxy<SocksOProxy>;

    /** A record taken out of the table: closed without calling its owner back. */
    void release_connection(Connection *conn);

    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    /** The record is still in `m_connections` under its id (compared by address). */
    bool is_present(uint32_t conn_id, const Connection *conn) const;
    bool is_udp_association_control(const Connection *conn) const;

    Error<SocketError> connect_to_proxy(Connection *conn);
    Error<SocketError> send_socks4_request(Connection *conn);
    Error<SocketError> send_socks5_auth_method_request(Connection *conn);
    Error<SocketError> send_socks5_user_pass_auth_request(Connection *conn);
    Error<SocketError> send_socks5_connect_request(Connection *conn);
    Error<SocketError> send_pieces(Connection *conn, std::initializer_list<Uint8View> pieces);

    /**
     * The reply of `size` bytes from `recv_buffer` plus `data`, or none while it is incomplete
     * (the bytes are kept). More than `size` bytes fail the connection.
     */
    std::optional<Uint8View> collect_fixed_reply(Connection *conn, Uint8View data, size_t size);

    void on_socks4_reply(Connection *conn, Uint8View data);
    void on_socks5_auth_method_response(Connection *conn, Uint8View data);
    void on_socks5_user_pass_auth_response(Connection *conn, Uint8View data);
    void on_socks5_connect_response(Connection *conn, Uint8View data);
    void on_udp_datagram(Connection *conn, Uint8View data);

    void handle_connection_close(Connection *conn, Error<SocketError> error);
    void close_connection(Connection *conn);
    void on_udp_association_established(Connection *control, SocketAddress relay);
    /** Ends the control connection's association and its UDP connection, whose `on_close` is told last. */
    void terminate_udp_association(Connection *control, Error<SocketError> error);

    std::unordered_map<uint32_t, std::unique_ptr<Connection>> m_connections;
    /** By the id of the UDP connection each serves. */
    std::unordered_map<uint32_t, UdpAssociation> m_udp_associations;
};

} // namespace qv::dns
