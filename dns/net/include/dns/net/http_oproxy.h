#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "dns/net/outbound_proxy.h"
#include "dns/net/socket_per_connection_proxy.h"
#include "dns/net/tls_session_cache.h"

namespace qv::dns {

/**
 * HTTP CONNECT proxy, over plain TCP or (HTTPS_CONNECT) TLS to the proxy; TCP only. One
 * socket to the proxy per connection; after a 2xx answer to the CONNECT request bytes pass
 * through unchanged (those that came after the answer's head in the same read included).
 * Any other answer, or a head longer than `MAX_RESPONSE_HEAD_SIZE`, ends the connection
 * with SE_BAD_PROXY_REPLY. The TLS connection to the proxy checks the proxy's certificate
 * against the settings' address (SNI when it is a name).
 */
class HttpOProxy : public SocketPerConnectionProxy<HttpOProxy> {
public:
    enum ConnectionState : uint32_t {
        CS_IDLE = 0,
        CS_CONNECTING_SOCKET = 1,
        CS_CONNECTING_HTTP = 2,
        CS_CONNECTED = 3,
        CS_CLOSING = 4,
    };

    struct Connection {
        HttpOProxy *proxy = nullptr;
        uint32_t id = 0;
        ConnectParameters parameters;
        ConnectionState state = CS_IDLE;
        std::unique_ptr<Socket> socket;
        std::string recv_buffer;
    };

    /** The response head, its empty line included, must fit in this many bytes. */
    static constexpr size_t MAX_RESPONSE_HEAD_SIZE = 64 * 1024;

    /** `settings` must not be null. */
    HttpOProxy(const OutboundProxySettings *settings, Parameters parameters);
    ~HttpOProxy() override;

    Transports get_supported_transports() const override;
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;
    void close_all_connections() override;

    /** The name of a state in log lines; "" outside the table. */
    static std::string_view state_name(uint32_t state);

    /**
     * Whether a complete response head accepts the tunnel: the status line names HTTP/1.x
     * and a 2xx status.
     */
    static bool is_successful_reply(std::string_view head);

protected:
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;
    Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) override;

private:
    friend class SocketPerConnectionProxy<HttpOProxy>;

    /** Nothing more to do: the record and its socket go with the table's entry. */
    void release_connection(Connection *) {
    }

    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);
    void handle_http_response_chunk(Connection *conn, std::string_view chunk);
    void handle_close(Connection *conn, Error<SocketError> error);

    std::unordered_map<uint32_t, std::unique_ptr<Connection>> m_connections;
    std::optional<TlsSessionCache> m_tls_session_cache;
};

} // namespace qv::dns
