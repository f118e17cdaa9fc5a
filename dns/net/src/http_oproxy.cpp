/*
 * Tunnels TCP connections through an HTTP proxy with the CONNECT method, over TLS when the
 * settings ask for HTTPS_CONNECT. connect_to_proxy opens a socket to the proxy and keeps a record
 * in m_connections, on_connected sends the request, and on_read gathers the reply head, then
 * passes tunnel bytes to the owner. The record's state decides how incoming bytes are treated.
 * Failures after the start meet in handle_close, which tells the owner but leaves the record in
 * the map. The socket callbacks carry a raw pointer to the record, so it must outlive them.
 */
#include "dns/net/http_oproxy.h"

#include <utility>

#include <fmt/chrono.h>

#include "common/text_utils.h"

namespace qv::dns {

// Only HTTPS_CONNECT gets a session cache, and its presence is what later makes connect_to_proxy
// ask for a secured socket. The settings are dereferenced here, so they must not be null, although
// the base class copes with null.
HttpOProxy::HttpOProxy(const OutboundProxySettings *settings, Parameters parameters)
        : SocketPerConnectionProxy("HttpOProxy", settings, parameters) {
    if (settings->protocol == HTTPS_CONNECT) {
        m_tls_session_cache.emplace(fmt::format("{}:{}", settings->address, settings->port));
    }
}

HttpOProxy::~HttpOProxy() {
    m_tls_session_cache.reset();
    m_connections.clear();
}

std::string_view HttpOProxy::state_name(uint32_t state) {
    switch (state) {
    case CS_IDLE:
        return "CS_IDLE";
    case CS_CONNECTING_SOCKET:
        return "CS_CONNECTING_SOCKET";
    case CS_CONNECTING_HTTP:
        return "CS_CONNECTING_HTTP";
    case CS_CONNECTED:
        return "CS_CONNECTED";
    case CS_CLOSING:
        return "CS_CLOSING";
    }
    return "";
}

bool HttpOProxy::is_successful_reply(std::string_view head) {
    // "HTTP/1.x 2xx" followed by a blank (reason phrase) or the line end
    static constexpr std::string_view PREFIX = "HTTP/1.";
    // Seven prefix characters plus six make 13, the length of "HTTP/1.1 200\r", so rest[0] to
    // rest[5] below are in range.
    if (head.size() < PREFIX.size() + 6 || head.substr(0, PREFIX.size()) != PREFIX) {
        return false;
    }
    std::string_view rest = head.substr(PREFIX.size());
    auto is_digit = [](char c) {
        return c >= '0' && c <= '9';
    };
    // For "HTTP/1.1 200 OK" rest is "1 200 OK" and passes. A 407 reply fails at rest[2], and a
    // four-digit code such as 2000 fails at rest[5].
    return is_digit(rest[0]) && rest[1] == ' ' && rest[2] == '2' && is_digit(rest[3]) && is_digit(rest[4])
            && (rest[5] == ' ' || rest[5] == '\r');
}

OutboundProxy::Transports HttpOProxy::get_supported_transports() const {
    return Transports{1u << utils::TP_TCP};
}

// Connects to the proxy itself; the final destination stays in parameters.peer until
// connect_through_proxy needs it. An error returned from here comes without a callback and leaves
// no new record behind.
Error<SocketError> HttpOProxy::connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{} == {}", m_address.has_value() ? m_address->str() : "",
            address_variant_str(parameters.peer));
    if (m_connections.contains(conn_id)) {
        return make_error(SE_DUPLICATE_CONNECTION_ID, std::to_string(conn_id));
    }
    auto address = proxy_address();
    if (address.has_error()) {
        return address.error();
    }
    auto record = std::make_unique<Connection>(Connection{this, conn_id, parameters, CS_IDLE, nullptr, {}});
    Connection *conn = record.get();
    // Stored before the socket starts, because the raw pointer becomes the callback argument. The
    // unique_ptr keeps the record at one address however the map changes.
    m_connections[conn_id] = std::move(record);

    std::optional<SecureSocketParameters> secure;
    if (m_tls_session_cache.has_value()) {
        // The proxy's certificate is checked against the proxy's own address (a name or an IP).
        secure = SecureSocketParameters{&*m_tls_session_cache, m_settings->address, {}, {}, false};
    }
    conn->socket = m_parameters.make_socket(m_parameters.make_socket_arg, parameters.proto, std::move(secure));
    Error<SocketError> error;
    if (!conn->socket) {
        error = make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported transport protocol");
    } else {
        AddressVariant peer = *address;
        error = conn->socket->connect({parameters.loop, &peer,
                {&HttpOProxy::on_connected, &HttpOProxy::on_read, &HttpOProxy::on_close, conn}, parameters.timeout});
    }
    if (error) {
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Failed to start socket connection");
        m_connections.erase(conn_id);
        return error;
    }
    // Set after connect has returned, which relies on the socket not calling back from inside it:
    // an on_connected that came earlier would find CS_IDLE and be refused by
    // connect_through_proxy.
    conn->state = CS_CONNECTING_SOCKET;
    return {};
}

void HttpOProxy::on_connected(void *arg) {
    auto *conn = static_cast<Connection *>(arg);
    HttpOProxy *self = conn->proxy;
    const Logger &m_log = self->m_log;
    uint64_t m_id = self->m_id;
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn->id, "...");
    // Reports that the proxy was reached, before it has agreed to open the tunnel.
    if (conn->parameters.callbacks.on_successful_proxy_connection != nullptr) {
        conn->parameters.callbacks.on_successful_proxy_connection(conn->parameters.callbacks.arg);
    }
    // If the request fails, the state is still CS_CONNECTING_SOCKET, so handle_close reports a
    // failed proxy connection as well as the close.
    if (auto error = self->connect_through_proxy(conn->id, conn->parameters)) {
        self->handle_close(conn, std::move(error));
    }
}

// Writes the CONNECT request and moves on to waiting for the reply. It does not close on failure;
// on_connected does that with the returned error.
Error<SocketError> HttpOProxy::connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{}:{} == {}", m_settings->address, m_settings->port,
            address_variant_str(parameters.peer));
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Connection *conn = it->second.get();
    if (conn->state != CS_CONNECTING_SOCKET) {
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Invalid connection state: {}", state_name(conn->state));
        return make_error(SE_INVALID_CONNECTION_STATE, fmt::format("id={} state={}", conn_id, state_name(conn->state)));
    }
    std::string target;
    std::string host;
    if (const auto *addr = std::get_if<SocketAddress>(&parameters.peer)) {
        target = addr->str();
        host = addr->host_str(true);
    } else {
        const auto &np = std::get<NamePort>(parameters.peer);
        target = fmt::format("{}:{}", np.name, np.port);
        host = np.name;
    }
    // For the name example.org and port 443 this starts as "CONNECT example.org:443 HTTP/1.1" with
    // "Host: example.org".
    std::vector<std::string> pieces{"CONNECT ", target, " HTTP/1.1\r\nHost: ", host, "\r\n"};
    if (m_settings->auth_info.has_value()) {
        // Basic authentication takes "username:password" joined by a colon and encoded as one
        // base64 string.
        std::string credentials = fmt::format("{}:{}", m_settings->auth_info->username, m_settings->auth_info->password);
        pieces.emplace_back("Proxy-Authorization: Basic ");
        pieces.push_back(utils::encode_to_base64(
                Uint8View{reinterpret_cast<const uint8_t *>(credentials.data()), credentials.size()}, false));
        pieces.emplace_back("\r\n");
    }
    // The empty line ends the request head; without it the proxy would go on waiting for more
    // headers.
    pieces.emplace_back("\r\n");
    for (const std::string &piece : pieces) {
        if (auto error = conn->socket->send({reinterpret_cast<const uint8_t *>(piece.data()), piece.size()})) {
            QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Failed to send connect request");
            return error;
        }
    }
    conn->state = CS_CONNECTING_HTTP;
    return {};
}

void HttpOProxy::on_read(void *arg, Uint8View data) {
    auto *conn = static_cast<Connection *>(arg);
    HttpOProxy *self = conn->proxy;
    const Logger &m_log = self->m_log;
    uint64_t m_id = self->m_id;
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn->id, "{}", data.size());
    if (data.empty()) {
        // Not the end of stream (that comes through on_close): nothing was read this time.
        return;
    }
    switch (conn->state) {
    case CS_CONNECTING_HTTP:
        self->handle_http_response_chunk(conn, {reinterpret_cast<const char *>(data.data()), data.size()});
        break;
    case CS_CONNECTED:
        // A null on_read means the owner has turned reading off; bytes arriving meanwhile are
        // dropped, not kept for later.
        if (conn->parameters.callbacks.on_read != nullptr) {
            conn->parameters.callbacks.on_read(conn->parameters.callbacks.arg, data);
        } else {
            QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn->id, "Dropping packet ({} bytes) as read is turned off", data.size());
        }
        break;
    // Bytes in these states belong to no step of the exchange, so the connection is closed with an
    // error.
    case CS_IDLE:
    case CS_CONNECTING_SOCKET:
    case CS_CLOSING:
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn->id, "Invalid state: {}", state_name(conn->state));
        self->handle_close(conn,
                make_error(SE_INVALID_CONNECTION_STATE,
                        fmt::format("id={} state={}", conn->id, state_name(conn->state))));
        break;
    }
}

// Collects the reply until its head is complete, then either opens the tunnel or closes the
// connection. A reply split over several reads just returns early and waits for the next chunk.
void HttpOProxy::handle_http_response_chunk(Connection *conn, std::string_view chunk) {
    static constexpr std::string_view HEAD_END = "\r\n\r\n";
    // The head ends at the first empty line; a body (a refusal's page) or tunnel bytes may
    // follow in the same read.
    // Only the new bytes are searched, with the three before them for a split empty line.
    size_t held = conn->recv_buffer.size();
    // With 10 bytes held the search starts at 7; with 2 held it starts at 0, which also keeps the
    // unsigned subtraction from wrapping.
    size_t from = held >= HEAD_END.size() - 1 ? held - (HEAD_END.size() - 1) : 0;
    conn->recv_buffer.append(chunk);
    size_t end = conn->recv_buffer.find(HEAD_END, from);
    // Without a terminator, a buffer already at the limit can only give a head beyond it. With
    // one, only the head counts, so tunnel bytes in the same read don't trip the limit.
    if (end == std::string::npos ? conn->recv_buffer.size() >= MAX_RESPONSE_HEAD_SIZE
                                 : end + HEAD_END.size() > MAX_RESPONSE_HEAD_SIZE) {
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn->id, "Response head is longer than {} bytes", MAX_RESPONSE_HEAD_SIZE);
        conn->recv_buffer = {};
        handle_close(conn, make_error(SE_BAD_PROXY_REPLY, "Response head too long"));
        return;
    }
    if (end == std::string::npos) {
        return;
    }
    // Moved into a local because the owner's callback may destroy the record, while head and rest
    // still point into these bytes.
    std::string received = std::exchange(conn->recv_buffer, {});
    std::string_view head = std::string_view(received).substr(0, end + HEAD_END.size());
    QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn->id, "{}", head);
    if (!is_successful_reply(head)) {
        handle_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    // Set before the callback, so that the owner already sees an open tunnel from inside
    // on_connected.
    conn->state = CS_CONNECTED;
    uint32_t conn_id = conn->id;
    Callbacks cbs = conn->parameters.callbacks;
    if (cbs.on_connected == nullptr) {
        return;
    }
    cbs.on_connected(cbs.arg, conn_id);
    std::string_view rest = std::string_view(received).substr(head.size());
    if (rest.empty()) {
        return;
    }
    // The owner may have closed the connection in on_connected, so conn is not dereferenced until
    // the map shows that the same record is still there.
    auto it = m_connections.find(conn_id);
    if (it != m_connections.end() && it->second.get() == conn && conn->parameters.callbacks.on_read != nullptr) {
        // Read again because on_connected may have installed other callbacks.
        cbs = conn->parameters.callbacks;
        cbs.on_read(cbs.arg, {reinterpret_cast<const uint8_t *>(rest.data()), rest.size()});
    }
}

void HttpOProxy::on_close(void *arg, Error<SocketError> error) {
    auto *conn = static_cast<Connection *>(arg);
    conn->proxy->handle_close(conn, std::move(error));
}

// Reports the end of a connection to its owner. on_proxy_connection_failed must leave the record
// alive, as the state is written after it; on_close may remove it, since nothing touches conn
// afterwards.
void HttpOProxy::handle_close(Connection *conn, Error<SocketError> error) {
    if (error) {
        QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn->id, "{}", error->str());
    }
    Callbacks cbs = conn->parameters.callbacks;
    // Only a failure before the request is fully sent counts as not reaching the proxy. A refusal
    // such as 407 arrives in CS_CONNECTING_HTTP and gives just on_close.
    if (conn->state == CS_CONNECTING_SOCKET && cbs.on_proxy_connection_failed != nullptr) {
        cbs.on_proxy_connection_failed(cbs.arg, error);
    }
    conn->state = CS_CLOSING;
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

// The state is not checked, so callers have to wait for on_connected; earlier bytes would mix with
// the CONNECT exchange.
Error<SocketError> HttpOProxy::send(uint32_t conn_id, Uint8View data) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{}", data.size());
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    if (auto error = it->second->socket->send(data)) {
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Failed to send data chunk");
        return error;
    }
    return {};
}

void HttpOProxy::close_all_connections() {
    // The ids are copied first, so that the loop doesn't iterate over the map while connections
    // are being closed.
    std::vector<uint32_t> ids;
    ids.reserve(m_connections.size());
    for (const auto &[id, conn] : m_connections) {
        ids.push_back(id);
    }
    for (uint32_t id : ids) {
        close_connection_impl(id);
    }
}

} // namespace qv::dns
