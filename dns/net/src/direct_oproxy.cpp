/*
 * Implements the outbound proxy interface by connecting straight to the peer. Each connection is a
 * heap record in m_connections, keyed by its id, that holds the socket and the caller's
 * parameters. The socket gets static callbacks with the record as `arg`, and these pass events on
 * to whatever callbacks the record holds at that moment. Calls that come in by id look the record
 * up and treat an unknown id as an error or a no-op.
 */
#include "dns/net/direct_oproxy.h"

#include <utility>

namespace qv::dns {

DirectOProxy::DirectOProxy(Parameters parameters)
        : OutboundProxy("DirectOProxy", nullptr, parameters) {
}

DirectOProxy::~DirectOProxy() = default;

OutboundProxy::Transports DirectOProxy::get_supported_transports() const {
    return Transports{0b11};
}

std::optional<int> DirectOProxy::get_fd(uint32_t conn_id) const {
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return std::nullopt;
    }
    return it->second->socket->get_fd();
}

Error<SocketError> DirectOProxy::send(uint32_t conn_id, Uint8View data) {
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    return it->second->socket->send(data);
}

bool DirectOProxy::set_timeout(uint32_t conn_id, std::chrono::microseconds timeout) {
    auto it = m_connections.find(conn_id);
    return it != m_connections.end() && it->second->socket->set_timeout(timeout);
}

void DirectOProxy::close_all_connections() {
}

Error<SocketError> DirectOProxy::connect_to_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    return connect_through_proxy(conn_id, parameters);
}

Error<SocketError> DirectOProxy::connect_through_proxy(uint32_t conn_id, const ConnectParameters &parameters) {
    std::unique_ptr<Socket> socket = m_parameters.make_socket(m_parameters.make_socket_arg, parameters.proto, std::nullopt);
    if (!socket) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported transport protocol");
    }
    // The record is on the heap because the socket keeps its address as the callback argument, and
    // map changes must not move it. The id must not be in use, since the assignment below would
    // destroy the earlier record.
    auto record = std::make_unique<Connection>(Connection{this, conn_id, std::move(socket), parameters});
    Connection *conn = record.get();
    m_connections[conn_id] = std::move(record);
    Error<SocketError> error = conn->socket->connect({parameters.loop, &conn->parameters.peer,
            {&DirectOProxy::on_connected, &DirectOProxy::on_read, &DirectOProxy::on_close, conn}, parameters.timeout});
    // A connect that fails to start is reported by the return value, and its record goes at once,
    // so the id is unknown again.
    if (error) {
        m_connections.erase(conn_id);
        return error;
    }
    return {};
}

Error<SocketError> DirectOProxy::set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) {
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Connection *conn = it->second.get();
    conn->parameters.callbacks = callbacks;
    // A callback the caller left null is null for the socket too, so the socket can tell, for
    // instance, that nobody wants to read.
    return conn->socket->set_callbacks({callbacks.on_connected != nullptr ? &DirectOProxy::on_connected : nullptr,
            callbacks.on_read != nullptr ? &DirectOProxy::on_read : nullptr,
            callbacks.on_close != nullptr ? &DirectOProxy::on_close : nullptr, conn});
}

void DirectOProxy::close_connection_impl(uint32_t conn_id) {
    auto node = m_connections.extract(conn_id);
    if (node.empty()) {
        return;
    }
    // The record has already left the map and dies with `node` at the end of the method. Clearing
    // the callbacks first keeps the socket from reporting to a caller that has closed the
    // connection.
    node.mapped()->socket->set_callbacks({});
}

void DirectOProxy::reset_connections() {
    // The map is emptied before any callback runs, so a callback that closes or opens connections
    // changes the new map and not the one being iterated. The old records live until the method
    // returns.
    auto connections = std::exchange(m_connections, {});
    for (auto &[id, conn] : connections) {
        Callbacks cbs = conn->parameters.callbacks;
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, make_error(SE_PROXY_ERROR, "Reset re-routed directly connection"));
        }
    }
}

void DirectOProxy::on_connected(void *arg) {
    auto *conn = static_cast<Connection *>(arg);
    Callbacks cbs = conn->parameters.callbacks;
    if (cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg, conn->id);
    }
}

void DirectOProxy::on_read(void *arg, Uint8View data) {
    auto *conn = static_cast<Connection *>(arg);
    Callbacks cbs = conn->parameters.callbacks;
    if (cbs.on_read != nullptr) {
        cbs.on_read(cbs.arg, data);
    }
}

void DirectOProxy::on_close(void *arg, Error<SocketError> error) {
    auto *conn = static_cast<Connection *>(arg);
    // Copied because the callback may close the connection and destroy `conn`, which is not
    // touched after the call.
    Callbacks cbs = conn->parameters.callbacks;
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

} // namespace qv::dns
