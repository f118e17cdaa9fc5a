/*
 * Carries TCP connections and UDP datagrams through a SOCKS4 or SOCKS5 server. A TCP connection
 * opens a socket to the server, on_connected sends the first request, and on_read feeds the
 * replies to the handler for the current state until CS_CONNECTED, after which data passes
 * straight through. A UDP connection first starts a separate TCP control connection that requests
 * an association; once the server names its relay, a UDP socket to that relay is opened.
 * m_connections owns both kinds of connection, and m_udp_associations maps a UDP connection's id
 * to its control connection and relay. User callbacks may remove connections, so presence is
 * checked again after them.
 */
#include "dns/net/socks_oproxy.h"

#include <algorithm>

#include <fmt/chrono.h>

namespace qv::dns {

// Every step logs "{step}: [id={proxy}/{connection}] {step}(): {text}".
#define SOCKS_LOG_(lvl, conn, fmtstr, ...) QV_OPROXY_LOG_(lvl, (conn)->id, fmtstr, ##__VA_ARGS__)
// The socket callbacks are static and have no `this`, yet the log macros refer to m_log and m_id.
// This declares locals with those names.
#define SELF_LOG_VARS(self)                                                                                           \
    const Logger &m_log = (self)->m_log;                                                                               \
    uint64_t m_id = (self)->m_id

static constexpr uint8_t SOCKS4_VERSION = 4;
static constexpr uint8_t SOCKS5_VERSION = 5;
static constexpr uint8_t CMD_CONNECT = 1;
static constexpr uint8_t CMD_UDP_ASSOCIATE = 3;
static constexpr uint8_t ATYP_IPV4 = 1;
static constexpr uint8_t ATYP_NAME = 3;
static constexpr uint8_t ATYP_IPV6 = 4;
static constexpr uint8_t METHOD_NO_AUTH = 0x00;
static constexpr uint8_t METHOD_USER_PASS = 0x02;
static constexpr uint8_t SOCKS4_GRANTED = 90;
// The final zero is part of the request: SOCKS4 ends the user id with a null byte.
static constexpr uint8_t SOCKS4_USER_ID[] = {'t', 'a', 'r', 's', 'e', 'l', 0};

static Uint8View view(const void *data, size_t size) {
    return {static_cast<const uint8_t *>(data), size};
}

SocksOProxy::SocksOProxy(const OutboundProxySettings *settings, Parameters parameters)
        : SocketPerConnectionProxy("SocksOProxy", settings, parameters) {
}

SocksOProxy::~SocksOProxy() {
    m_udp_associations.clear();
    m_connections.clear();
}

// Indexed by the state's value, so the names must keep the order of the states. An unknown state
// gives an empty string.
std::string_view SocksOProxy::state_name(uint32_t state) {
    static constexpr std::string_view NAMES[] = {"CS_IDLE", "CS_CONNECTING_SOCKET", "CS_CONNECTING_SOCKS",
            "CS_AUTHENTICATING", "CS_REQUESTING", "CS_CONNECTED", "CS_CLOSING"};
    return state < std::size(NAMES) ? NAMES[state] : "";
}

// SocketFactory::make_socket asks this before choosing the proxy, so with SOCKS4 and SOCKS5 UDP
// sockets bypass it.
OutboundProxy::Transports SocksOProxy::get_supported_transports() const {
    Transports t{1u << utils::TP_TCP};
    if (m_settings->protocol == SOCKS5_UDP) {
        t.set(utils::TP_UDP);
    }
    return t;
}

// Tells whether `conn` is still the live record for this id. It only compares the pointer and
// never follows it, so it may be called with a pointer that a callback has just made stale,
// provided the id was copied beforehand. Comparing the pointer as well as the id catches a new
// record under the same id.
bool SocksOProxy::is_present(uint32_t conn_id, const Connection *conn) const {
    auto it = m_connections.find(conn_id);
    return it != m_connections.end() && it->second.get() == conn;
}

// True only while the association still names this connection as its control connection. A control
// connection that was replaced, or whose association was erased, no longer qualifies. Unlike
// is_present, this follows `conn`, which must be alive.
bool SocksOProxy::is_udp_association_control(const Connection *conn) const {
    if (!conn->association_of.has_value()) {
        return false;
    }
    auto it = m_udp_associations.find(*conn->association_of);
    return it != m_udp_associations.end() && it->second.id == conn->id && is_present(conn->id, conn);
}

Error<SocketError> SocksOProxy::connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{} == {}", m_address.has_value() ? m_address->str() : "",
            address_variant_str(parameters.peer));
    if (m_connections.contains(conn_id)) {
        return make_error(SE_DUPLICATE_CONNECTION_ID, std::to_string(conn_id));
    }
    auto record = std::make_unique<Connection>(Connection{this, conn_id, parameters, CS_IDLE, nullptr, {}, std::nullopt});
    Connection *conn = record.get();
    // Stored before connecting. The raw pointer stays valid because the map owns the record
    // through a unique_ptr, so rehashing or rebalancing does not move it.
    m_connections[conn_id] = std::move(record);
    if (auto error = connect_to_proxy(conn)) {
        // The caller learns of the failure from the return value, so the callbacks are dropped
        // first. close_connection then removes the association and control connection that a UDP
        // attempt may have left.
        conn->parameters.callbacks = {};
        close_connection(conn);
        m_connections.erase(conn_id);
        return error;
    }
    return {};
}

// Runs twice for a UDP connection. The first pass finds no relay and opens the TCP control
// connection instead, leaving the UDP connection in CS_IDLE without a socket. The second pass
// comes from on_udp_association_established, finds the relay and opens the UDP socket to it. A TCP
// connection needs one pass.
Error<SocketError> SocksOProxy::connect_to_proxy(Connection *conn) {
    SocketAddress address;
    if (conn->parameters.proto == utils::TP_UDP) {
        // Each UDP connection has an association of its own: the server takes the first
        // datagram's port for the association's client and drops those from any other.
        if (auto assoc = m_udp_associations.find(conn->id);
                assoc != m_udp_associations.end() && assoc->second.relay.valid()) {
            address = assoc->second.relay;
        } else {
            auto proxy = proxy_address();
            if (proxy.has_error()) {
                return proxy.error();
            }
            // An association without a usable relay is about to be overwritten. Its control
            // connection goes first, or it would stay in m_connections with nothing referring to
            // it.
            if (assoc != m_udp_associations.end()) {
                m_connections.erase(assoc->second.id);
            }
            // The control connection lives in m_connections beside the UDP connection, so it needs
            // an id of its own.
            uint32_t control_id = next_connection_id.fetch_add(1);
            m_udp_associations[conn->id] = UdpAssociation{control_id, {}};
            QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, control_id, "Starting UDP association for {}", conn->id);
            // The control connection is an ordinary TCP record with the UDP connection's id in
            // association_of. It carries a copy of the user's callbacks, so the outcome of
            // reaching the proxy is reported through them too.
            auto control = std::make_unique<Connection>(Connection{this, control_id,
                    {conn->parameters.loop, utils::TP_TCP, *proxy, conn->parameters.callbacks,
                            conn->parameters.timeout, {}},
                    CS_IDLE, nullptr, {}, conn->id});
            // From here on `conn` is the control connection, so the code below opens its socket
            // and changes its state, not the UDP connection's.
            conn = control.get();
            m_connections[control_id] = std::move(control);
            address = *proxy;
        }
    } else {
        auto proxy = proxy_address();
        if (proxy.has_error()) {
            return proxy.error();
        }
        address = *proxy;
    }

    conn->socket = m_parameters.make_socket(m_parameters.make_socket_arg, conn->parameters.proto, std::nullopt);
    if (!conn->socket) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported transport protocol");
    }
    AddressVariant peer = address;
    if (auto error = conn->socket->connect({conn->parameters.loop, &peer,
                {&SocksOProxy::on_connected, &SocksOProxy::on_read, &SocksOProxy::on_close, conn},
                conn->parameters.timeout})) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Failed to start socket connection");
        return error;
    }
    conn->state = CS_CONNECTING_SOCKET;
    return {};
}

// Starts the SOCKS exchange once the socket to the proxy is up. CS_CONNECTING_SOCKET is the only
// state it accepts, so a second call for the same connection fails with
// SE_INVALID_CONNECTION_STATE.
Error<SocketError> SocksOProxy::connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{}:{} == {}", m_settings->address, m_settings->port,
            address_variant_str(parameters.peer));
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Connection *conn = it->second.get();
    if (conn->state != CS_CONNECTING_SOCKET) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Invalid connection state: {}", state_name(conn->state));
        return make_error(SE_INVALID_CONNECTION_STATE, fmt::format("id={} state={}", conn_id, state_name(conn->state)));
    }
    // For UDP the handshake already took place on the control connection, so the socket to the
    // relay can be used at once.
    if (conn->parameters.proto == utils::TP_UDP) {
        conn->state = CS_CONNECTED;
        // The callbacks are copied because the user may close the connection from inside the call,
        // which would destroy the record they are stored in.
        Callbacks cbs = conn->parameters.callbacks;
        if (cbs.on_connected != nullptr) {
            cbs.on_connected(cbs.arg, conn_id);
        }
        return {};
    }
    Error<SocketError> error = m_settings->protocol == SOCKS4 ? send_socks4_request(conn)
                                                              : send_socks5_auth_method_request(conn);
    if (error) {
        return error;
    }
    // Moves on only after the request was sent; from now on on_read treats incoming bytes as the
    // server's first reply.
    conn->state = CS_CONNECTING_SOCKS;
    return {};
}

void SocksOProxy::on_connected(void *arg) {
    auto *conn = static_cast<Connection *>(arg);
    SocksOProxy *self = conn->proxy;
    SELF_LOG_VARS(self);
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    // Copied while `conn` is known to be alive, as the callback below may destroy it and
    // is_present needs the id afterwards.
    uint32_t conn_id = conn->id;
    if (self->is_present(conn_id, conn)) {
        Callbacks cbs = conn->parameters.callbacks;
        if (cbs.on_successful_proxy_connection != nullptr) {
            cbs.on_successful_proxy_connection(cbs.arg);
        }
    }
    if (!self->is_present(conn_id, conn)) {
        return;
    }
    if (auto error = self->connect_through_proxy(conn_id, conn->parameters)) {
        if (self->is_present(conn_id, conn)) {
            self->handle_connection_close(conn, std::move(error));
        }
    }
}

// Routes incoming bytes by state: each handshake state has one reply handler, and CS_CONNECTED
// delivers to the user. Data in another state is a protocol error and closes the connection.
void SocksOProxy::on_read(void *arg, Uint8View data) {
    auto *conn = static_cast<Connection *>(arg);
    SocksOProxy *self = conn->proxy;
    SELF_LOG_VARS(self);
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "{}", data.size());
    if (data.empty()) {
        // Not the end of stream (that comes through on_close): nothing was read this time.
        return;
    }
    switch (conn->state) {
    case CS_CONNECTING_SOCKS:
        if (self->m_settings->protocol == SOCKS4) {
            self->on_socks4_reply(conn, data);
        } else {
            self->on_socks5_auth_method_response(conn, data);
        }
        break;
    case CS_AUTHENTICATING:
        self->on_socks5_user_pass_auth_response(conn, data);
        break;
    case CS_REQUESTING:
        self->on_socks5_connect_response(conn, data);
        break;
    case CS_CONNECTED:
        // Has to be tested before the delivery below. The control connection holds the UDP user's
        // callbacks, so its bytes would otherwise reach the user as payload. The server has
        // nothing to send there after its reply, so any data ends the association.
        if (self->is_udp_association_control(conn)) {
            SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Unexpected data ({} bytes) on UDP association connection", data.size());
            self->terminate_udp_association(conn,
                    make_error(SE_UNEXPECTED_DATA,
                            fmt::format("Unexpected data ({} bytes) on UDP association connection", data.size())));
        } else if (self->is_present(conn->id, conn) && conn->parameters.callbacks.on_read != nullptr) {
            if (conn->parameters.proto == utils::TP_UDP) {
                self->on_udp_datagram(conn, data);
            } else {
                Callbacks cbs = conn->parameters.callbacks;
                cbs.on_read(cbs.arg, data);
            }
        } else {
            SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Dropping packet ({} bytes) as read is turned off", data.size());
        }
        break;
    default:
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Invalid state: {}", state_name(conn->state));
        self->handle_connection_close(conn,
                make_error(SE_INVALID_CONNECTION_STATE,
                        fmt::format("id={} state={}", conn->id, state_name(conn->state))));
        break;
    }
}

// Strips the SOCKS5 UDP header and passes on the payload. The source address in the header is used
// only to find the header's length. A datagram of 40 bytes with an IPv4 header gives 4 + 4 + 2 =
// 10 bytes of header and 30 of payload.
void SocksOProxy::on_udp_datagram(Connection *conn, Uint8View data) {
    // RSV(2) FRAG(1) ATYP(1) DST.ADDR DST.PORT(2) DATA; fragments are not reassembled.
    size_t header = 0;
    // The third byte is the fragment number, and zero means the datagram is whole. A nonzero one
    // leaves `header` at 0, which is dropped below.
    if (data.size() >= 4 && data[2] == 0) {
        switch (data[3]) {
        case ATYP_IPV4:
            header = 4 + 4 + 2;
            break;
        case ATYP_IPV6:
            header = 4 + 16 + 2;
            break;
        case ATYP_NAME:
            // The name's length is in the fifth byte, so that byte must exist before it is read. A
            // length of 11 gives 4 + 1 + 11 + 2 = 18.
            header = data.size() >= 5 ? 4 + 1 + size_t(data[4]) + 2 : 0;
            break;
        default:
            break;
        }
    }
    // A header that runs past the end of the data is dropped without closing the connection. A
    // datagram that is exactly as long as its header passes, with an empty payload.
    if (header == 0 || data.size() < header) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Dropping malformed or fragmented datagram ({} bytes)", data.size());
        return;
    }
    Callbacks cbs = conn->parameters.callbacks;
    cbs.on_read(cbs.arg, data.substr(header));
}

// Sends the parts of one handshake message in order. It is used on TCP sockets, where the server
// sees one continuous stream however the parts are cut. It stops at the first error, when earlier
// parts may already have been sent, so callers close the connection instead of trying again.
Error<SocketError> SocksOProxy::send_pieces(Connection *conn, std::initializer_list<Uint8View> pieces) {
    for (Uint8View piece : pieces) {
        if (auto error = conn->socket->send(piece)) {
            SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Failed to send data");
            return error;
        }
    }
    return {};
}

// Builds version, command, two port bytes and four address bytes, followed by the user id. Port
// 443 is 0x01BB and is written as 01 BB. This request has no room for names or IPv6, so such peers
// are refused before anything is sent.
Error<SocketError> SocksOProxy::send_socks4_request(Connection *conn) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    const auto *addr = std::get_if<SocketAddress>(&conn->parameters.peer);
    if (addr == nullptr || !addr->is_ipv4()) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS,
                fmt::format("Unsupported peer address: {}", address_variant_str(conn->parameters.peer)));
    }
    // The cast gives the address its AF_INET form, so that the first four bytes copied below are
    // the IPv4 address.
    SocketAddress v4 = addr->socket_family_cast(AF_INET);
    uint8_t request[8] = {SOCKS4_VERSION, CMD_CONNECT, uint8_t(v4.port() >> 8), uint8_t(v4.port())};
    std::copy_n(v4.addr().data(), 4, request + 4);
    return send_pieces(conn, {view(request, sizeof(request)), view(SOCKS4_USER_ID, sizeof(SOCKS4_USER_ID))});
}

// Offers the login methods: version, number of methods, then the methods. With credentials this is
// 05 02 00 02, without them 05 01 00. The server's choice arrives in
// on_socks5_auth_method_response.
Error<SocketError> SocksOProxy::send_socks5_auth_method_request(Connection *conn) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    static constexpr uint8_t NO_AUTH[] = {METHOD_NO_AUTH};
    static constexpr uint8_t WITH_AUTH[] = {METHOD_NO_AUTH, METHOD_USER_PASS};
    bool auth = m_settings->auth_info.has_value();
    uint8_t head[2] = {SOCKS5_VERSION, uint8_t(auth ? 2 : 1)};
    return send_pieces(conn, {view(head, 2), auth ? view(WITH_AUTH, 2) : view(NO_AUTH, 1)});
}

// Requires auth_info to be set, which holds because the caller checks that this method was
// offered. The user "bob" with password "key" becomes 01 03 b o b 03 k e y, nine bytes.
Error<SocketError> SocksOProxy::send_socks5_user_pass_auth_request(Connection *conn) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    static constexpr uint8_t SUBNEGOTIATION_VERSION[] = {0x01};
    const std::string &user = m_settings->auth_info->username;
    const std::string &pass = m_settings->auth_info->password;
    // The length field is a single byte, so at most the first 255 bytes of the name and of the
    // password are sent.
    uint8_t ulen = uint8_t(std::min<size_t>(user.size(), 255));
    uint8_t plen = uint8_t(std::min<size_t>(pass.size(), 255));
    return send_pieces(conn,
            {view(SUBNEGOTIATION_VERSION, 1), view(&ulen, 1), view(user.data(), ulen), view(&plen, 1),
                    view(pass.data(), plen)});
}

Error<SocketError> SocksOProxy::send_socks5_connect_request(Connection *conn) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    // The association decides the command, not the protocol: a control connection has protocol TCP
    // like any other, and its peer is the proxy itself.
    bool associate = is_udp_association_control(conn);
    uint8_t head[4] = {SOCKS5_VERSION, associate ? CMD_UDP_ASSOCIATE : CMD_CONNECT, 0, 0};
    std::vector<uint8_t> address;
    uint16_t port = 0;
    if (associate) {
        // The client's UDP source is not known yet: 0.0.0.0:0 lets the server accept the
        // datagrams from wherever they come (a named address would be taken as the source).
        head[3] = ATYP_IPV4;
        address.assign(4, 0);
    } else if (const auto *np = std::get_if<NamePort>(&conn->parameters.peer)) {
        size_t len = std::min<size_t>(np->name.size(), 255);
        head[3] = ATYP_NAME;
        address.push_back(uint8_t(len));
        address.insert(address.end(), np->name.begin(), np->name.begin() + ptrdiff_t(len));
        port = np->port;
    } else if (const auto *addr = std::get_if<SocketAddress>(&conn->parameters.peer); addr != nullptr && addr->valid()) {
        // An IPv4 peer is brought to AF_INET form first, so the address type and the number of
        // address bytes written below agree.
        SocketAddress a = addr->is_ipv4() ? addr->socket_family_cast(AF_INET) : *addr;
        head[3] = a.family() == AF_INET ? ATYP_IPV4 : ATYP_IPV6;
        address.assign(a.addr().begin(), a.addr().end());
        port = a.port();
    } else {
        return make_error(SE_INVALID_SOCKET_PARAMETERS,
                fmt::format("Unsupported peer address: {}", address_variant_str(conn->parameters.peer)));
    }
    uint8_t port_bytes[2] = {uint8_t(port >> 8), uint8_t(port)};
    return send_pieces(conn, {view(head, 4), view(address.data(), address.size()), view(port_bytes, 2)});
}

// Gathers a reply of known length that may arrive in parts. With size 8, a part of 5 bytes is
// stored and gives nullopt, and the next 3 complete it; 9 bytes in total close the connection.
// After nullopt the caller must return without touching `conn`, which may already be gone. The
// returned view may point into recv_buffer, so it must be read before that buffer is cleared.
std::optional<Uint8View> SocksOProxy::collect_fixed_reply(Connection *conn, Uint8View data, size_t size) {
    size_t total = conn->recv_buffer.size() + data.size();
    if (total > size) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Too long: {} bytes", total);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return std::nullopt;
    }
    // A reply that arrives whole, the usual case, is returned without copying.
    if (conn->recv_buffer.empty() && data.size() == size) {
        return data;
    }
    conn->recv_buffer.insert(conn->recv_buffer.end(), data.begin(), data.end());
    if (conn->recv_buffer.size() < size) {
        return std::nullopt;
    }
    return Uint8View{conn->recv_buffer.data(), conn->recv_buffer.size()};
}

// Only the first two bytes matter: the first must be 0 and the second must report that the request
// was granted. The other six are ignored.
void SocksOProxy::on_socks4_reply(Connection *conn, Uint8View data) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    std::optional<Uint8View> reply = collect_fixed_reply(conn, data, 8);
    if (!reply) {
        return;
    }
    if ((*reply)[0] != 0) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Malformed version number: {}", (*reply)[0]);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    if ((*reply)[1] != SOCKS4_GRANTED) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Bad command: {}", (*reply)[1]);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    // Set before the user is told, so that data arriving from now on goes to on_read's delivery
    // branch and not back into this handler.
    conn->state = CS_CONNECTED;
    conn->recv_buffer.clear();
    Callbacks cbs = conn->parameters.callbacks;
    if (is_present(conn->id, conn) && cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg, conn->id);
    }
}

// The values are copied out of the reply before recv_buffer is cleared, and the buffer must be
// empty for the next reply, which is collected in the same place. A server may pick no
// authentication even when credentials were offered; the login step is then skipped.
void SocksOProxy::on_socks5_auth_method_response(Connection *conn, Uint8View data) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    std::optional<Uint8View> reply = collect_fixed_reply(conn, data, 2);
    if (!reply) {
        return;
    }
    uint8_t version = (*reply)[0];
    uint8_t method = (*reply)[1];
    conn->recv_buffer.clear();
    if (version != SOCKS5_VERSION) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Malformed version number: {}", version);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    // User/password is acceptable only when it was offered.
    bool offered_auth = m_settings->auth_info.has_value();
    Error<SocketError> error;
    if (method == METHOD_USER_PASS && offered_auth) {
        error = send_socks5_user_pass_auth_request(conn);
        conn->state = CS_AUTHENTICATING;
    } else if (method == METHOD_NO_AUTH) {
        error = send_socks5_connect_request(conn);
        conn->state = CS_REQUESTING;
    } else {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Unsupported authentication method: {}", method);
        error = make_error(SE_BAD_PROXY_REPLY);
    }
    if (error) {
        handle_connection_close(conn, std::move(error));
    }
}

// The login reply has a version number of its own, 1, and not the 5 of the other SOCKS5 replies.
// Status 0 is success, and the connect request follows at once.
void SocksOProxy::on_socks5_user_pass_auth_response(Connection *conn, Uint8View data) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    std::optional<Uint8View> reply = collect_fixed_reply(conn, data, 2);
    if (!reply) {
        return;
    }
    uint8_t version = (*reply)[0];
    uint8_t status = (*reply)[1];
    conn->recv_buffer.clear();
    if (version != 1) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Malformed version number: {}", version);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    if (status != 0) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Bad authentication status: {}", status);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    Error<SocketError> error = send_socks5_connect_request(conn);
    conn->state = CS_REQUESTING;
    if (error) {
        handle_connection_close(conn, std::move(error));
    }
}

// The length of this reply depends on its address type, so collect_fixed_reply cannot be used.
// Each call examines everything received so far from the start and either stores it and waits,
// closes the connection, or finishes the handshake.
void SocksOProxy::on_socks5_connect_response(Connection *conn, Uint8View data) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "...");
    Uint8View reply = data;
    if (!conn->recv_buffer.empty()) {
        conn->recv_buffer.insert(conn->recv_buffer.end(), data.begin(), data.end());
        reply = Uint8View{conn->recv_buffer.data(), conn->recv_buffer.size()};
    }
    // Stores `data` only when nothing is buffered. Otherwise it was appended above, and storing it
    // again would lose the earlier part.
    auto wait_for_more = [&] {
        if (conn->recv_buffer.empty()) {
            conn->recv_buffer.assign(data.begin(), data.end());
        }
    };
    // Four bytes are needed to reach the address type at index 3.
    if (reply.size() < 4) {
        wait_for_more();
        return;
    }
    if (reply[0] != SOCKS5_VERSION) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Malformed version number: {}", reply[0]);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    if (reply[1] != 0) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Bad status: {}", reply[1]);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    // The whole length is 4 bytes of head, the address and 2 bytes of port: 4 + 4 + 2 = 10 for
    // IPv4 and 4 + 16 + 2 = 22 for IPv6. A name adds a length byte, so one of 11 characters makes
    // 7 + 11 = 18.
    size_t expected = 0;
    switch (reply[3]) {
    case ATYP_IPV4:
        expected = 10;
        break;
    case ATYP_IPV6:
        expected = 22;
        break;
    case ATYP_NAME:
        if (reply.size() < 5) {
            wait_for_more();
            return;
        }
        expected = 7 + size_t(reply[4]);
        break;
    default:
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Bad address type: {}", reply[3]);
        handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
        return;
    }
    if (reply.size() < expected) {
        wait_for_more();
        return;
    }
    conn->state = CS_CONNECTED;
    if (is_udp_association_control(conn)) {
        // Nothing may follow the reply on a control connection, the same rule that on_read applies
        // later. On an ordinary connection, extra bytes are the peer's first data and are kept
        // below.
        if (reply.size() > expected) {
            SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Reply too long: {} bytes", reply.size() - expected);
            handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
            return;
        }
        // The relay has to be an address the UDP socket can connect to, and no name is resolved
        // here.
        if (reply[3] == ATYP_NAME) {
            SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Relay given as a host name");
            handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
            return;
        }
        size_t addr_len = reply[3] == ATYP_IPV4 ? 4 : 16;
        // The port follows the address, high byte first: 04 38 is 4 * 256 + 56 = 1080.
        uint16_t port = uint16_t((reply[4 + addr_len] << 8) | reply[5 + addr_len]);
        SocketAddress relay(reply.substr(4, addr_len), port);
        if (relay.is_any() && m_address.has_value()) {
            // "Same host as the control connection": the proxy's own address.
            relay = *m_address;
            relay.set_port(port);
        }
        conn->recv_buffer.clear();
        on_udp_association_established(conn, relay);
        return;
    }
    // A fast peer's first bytes can arrive together with the reply: 15 bytes with an IPv4 reply of
    // 10 leave 5. They are copied because `reply` may point into recv_buffer, which is cleared
    // next, and because on_connected must run before they are delivered.
    std::vector<uint8_t> surplus(reply.begin() + ptrdiff_t(expected), reply.end());
    conn->recv_buffer.clear();
    uint32_t conn_id = conn->id;
    Callbacks cbs = conn->parameters.callbacks;
    if (!is_present(conn_id, conn) || cbs.on_connected == nullptr) {
        return;
    }
    cbs.on_connected(cbs.arg, conn_id);
    // on_connected may have closed the connection or changed its callbacks, so both are looked up
    // again before the extra bytes are delivered.
    if (!surplus.empty() && is_present(conn_id, conn) && conn->parameters.callbacks.on_read != nullptr) {
        cbs = conn->parameters.callbacks;
        cbs.on_read(cbs.arg, Uint8View{surplus.data(), surplus.size()});
    }
}

// TCP data is sent unchanged, while UDP data gets a SOCKS5 header naming the peer. Callers have to
// wait for on_connected, since TCP bytes sent earlier would land in the middle of the handshake.
Error<SocketError> SocksOProxy::send(uint32_t conn_id, Uint8View data) {
    QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{}", data.size());
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Connection *conn = it->second.get();
    // This is the state of a UDP connection whose association is still being set up: the record
    // exists but has no socket.
    if (!conn->socket) {
        return make_error(SE_INVALID_CONNECTION_STATE,
                fmt::format("id={} state={}", conn_id, state_name(conn->state)));
    }
    Error<SocketError> error;
    if (conn->parameters.proto == utils::TP_UDP) {
        std::vector<uint8_t> datagram;
        const auto *addr = std::get_if<SocketAddress>(&conn->parameters.peer);
        // Only a size hint: 3 + 1 + 4 + 2 = 10 bytes of header for IPv4 and 22 for IPv6. With a
        // longer name the vector simply grows.
        datagram.reserve(data.size() + (addr != nullptr && addr->is_ipv4() ? 10 : 22));
        // Two reserved bytes and fragment number 0, which marks a whole datagram, the only kind
        // on_udp_datagram accepts in return.
        datagram.insert(datagram.end(), {0, 0, 0});
        uint16_t port = 0;
        if (const auto *np = std::get_if<NamePort>(&conn->parameters.peer)) {
            size_t len = std::min<size_t>(np->name.size(), 255);
            datagram.push_back(ATYP_NAME);
            datagram.push_back(uint8_t(len));
            datagram.insert(datagram.end(), np->name.begin(), np->name.begin() + ptrdiff_t(len));
            port = np->port;
        } else if (addr != nullptr && addr->valid()) {
            SocketAddress a = addr->is_ipv4() ? addr->socket_family_cast(AF_INET) : *addr;
            datagram.push_back(a.family() == AF_INET ? ATYP_IPV4 : ATYP_IPV6);
            datagram.insert(datagram.end(), a.addr().begin(), a.addr().end());
            port = a.port();
        } else {
            return make_error(SE_INVALID_SOCKET_PARAMETERS,
                    fmt::format("Unsupported peer address: {}", address_variant_str(conn->parameters.peer)));
        }
        datagram.push_back(uint8_t(port >> 8));
        datagram.push_back(uint8_t(port));
        datagram.insert(datagram.end(), data.begin(), data.end());
        // Header and payload go out in one call because each send on a UDP socket makes a datagram
        // of its own; send_pieces would split them.
        error = conn->socket->send({datagram.data(), datagram.size()});
    } else {
        error = conn->socket->send(data);
    }
    if (error) {
        QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Failed to send data chunk");
    }
    return error;
}

// Clears the callbacks first, so nothing that happens during or after the release reaches the user
// through this record.
void SocksOProxy::release_connection(Connection *conn) {
    conn->parameters.callbacks = {};
    close_connection(conn);
}

// The ids are collected before anything is closed, because closing a connection can change
// m_connections while it is being walked. UDP connections go first, as close_connection also
// removes their control connections, which are in the TCP list.
void SocksOProxy::close_all_connections() {
    std::vector<uint32_t> udp;
    std::vector<uint32_t> tcp;
    for (const auto &[id, conn] : m_connections) {
        (conn->parameters.proto == utils::TP_UDP ? udp : tcp).push_back(id);
    }
    for (uint32_t id : udp) {
        close_connection_impl(id);
    }
    for (uint32_t id : tcp) {
        close_connection_impl(id);
    }
}

void SocksOProxy::on_close(void *arg, Error<SocketError> error) {
    auto *conn = static_cast<Connection *>(arg);
    SocksOProxy *self = conn->proxy;
    SELF_LOG_VARS(self);
    if (error) {
        SOCKS_LOG_(LOG_LEVEL_TRACE, conn, "{}", error->str());
    }
    self->handle_connection_close(conn, std::move(error));
}

// The common end for socket closures and handshake errors. It notifies the user but leaves an
// ordinary connection's record in m_connections; only an association is taken apart here. Callers
// must not use `conn` afterwards, since the callbacks may destroy it.
void SocksOProxy::handle_connection_close(Connection *conn, Error<SocketError> error) {
    if (error) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "{}", error->str());
    }
    uint32_t conn_id = conn->id;
    if (!is_present(conn_id, conn)) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "Skipping event as connection is closing");
        return;
    }
    // In this state the proxy has not yet been asked for anything, so the failure is reported as
    // one of reaching the proxy, in addition to the on_close below.
    if (conn->state == CS_CONNECTING_SOCKET) {
        Callbacks cbs = conn->parameters.callbacks;
        if (cbs.on_proxy_connection_failed != nullptr) {
            cbs.on_proxy_connection_failed(cbs.arg, error);
        }
        if (!is_present(conn_id, conn)) {
            return;
        }
    }
    if (is_udp_association_control(conn)) {
        // An established control connection is expected to stay silent, so a timeout on it does
        // not end the association.
        if (conn->state == CS_CONNECTED && error && error->code == SE_TIMED_OUT) {
            return;
        }
        terminate_udp_association(conn, std::move(error));
        return;
    }
    conn->state = CS_CLOSING;
    Callbacks cbs = conn->parameters.callbacks;
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

// Undoes what is particular to UDP: the association and its control connection. It does not erase
// `conn` itself, and for TCP there is nothing to do.
void SocksOProxy::close_connection(Connection *conn) {
    if (conn->parameters.proto != utils::TP_UDP) {
        return;
    }
    auto assoc = m_udp_associations.find(conn->id);
    if (assoc == m_udp_associations.end()) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "UDP association is not started");
        return;
    }
    // Copied out because erasing the association invalidates the iterator.
    uint32_t control_id = assoc->second.id;
    m_udp_associations.erase(assoc);
    if (m_connections.erase(control_id) == 0) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, conn, "TCP connection of UDP association is not found");
    }
}

// Stores the relay and starts the second pass of connect_to_proxy for the waiting UDP connection.
// The control id is compared as well, so a late reply on a replaced control connection cannot set
// the relay of the newer association.
void SocksOProxy::on_udp_association_established(Connection *control, SocketAddress relay) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, control, "{}", relay.str());
    auto assoc = m_udp_associations.find(control->association_of.value_or(0));
    if (!control->association_of.has_value() || assoc == m_udp_associations.end()
            || assoc->second.id != control->id) {
        SOCKS_LOG_(LOG_LEVEL_DEBUG, control, "UDP association is not active");
        terminate_udp_association(control, make_error(SE_UDP_ASSOCIATION_NOT_FOUND));
        return;
    }
    assoc->second.relay = relay;
    uint32_t id = assoc->first;
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    Connection *conn = it->second.get();
    if (auto error = connect_to_proxy(conn)) {
        // The user's original connect call returned success long ago, so on_close is the only way
        // left to report this failure.
        if (is_present(id, conn) && conn->parameters.callbacks.on_close != nullptr) {
            Callbacks cbs = conn->parameters.callbacks;
            cbs.on_close(cbs.arg, std::move(error));
        }
    }
}

// Removes the association, its UDP connection and the control connection together, then tells the
// user once, through the UDP connection's on_close. If the association no longer belongs to this
// control connection, only the latter is removed and nobody is called.
void SocksOProxy::terminate_udp_association(Connection *control, Error<SocketError> error) {
    SOCKS_LOG_(LOG_LEVEL_TRACE, control, "...");
    Callbacks cbs{};
    // The 0 only stands in for a missing id during the lookup; the has_value() test keeps it from
    // matching a real connection 0.
    if (auto assoc = m_udp_associations.find(control->association_of.value_or(0));
            control->association_of.has_value() && assoc != m_udp_associations.end()
            && assoc->second.id == control->id) {
        m_udp_associations.erase(assoc);
        if (auto it = m_connections.find(*control->association_of); it != m_connections.end()) {
            // Copied before the record is erased, as they are called after it is gone.
            cbs = it->second->parameters.callbacks;
            m_connections.erase(it);
        }
    }
    m_connections.erase(control->id); // destroys `control`
    // Called last, when the maps no longer hold any of this, so the user may start a new
    // connection from inside the callback. The original error is attached as the cause.
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, make_error(SE_UDP_ASSOCIATION_TERMINATED, "", error));
    }
}

} // namespace qv::dns
