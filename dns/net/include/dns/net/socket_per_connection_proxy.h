#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <fmt/chrono.h>

#include "dns/net/outbound_proxy.h"

namespace qv::dns {

/**
 * The steps that the proxies with one socket to the proxy server per connection (HTTP
 * CONNECT, SOCKS) share over their table of connections. `Self` keeps the table
 * (`m_connections`: id -> `std::unique_ptr<Self::Connection>`, whose record has `socket`,
 * `state` and `parameters`), its socket handlers `on_connected`, `on_read` and `on_close`,
 * the state `CS_CONNECTING_SOCKET`, and `release_connection`, which runs on a record taken
 * out of the table.
 */
template <typename Self>
class SocketPerConnectionProxy : public OutboundProxy {
public:
    using OutboundProxy::OutboundProxy;

    std::optional<int> get_fd(uint32_t conn_id) const override {
        const auto &connections = self().m_connections;
        auto it = connections.find(conn_id);
        if (it == connections.end() || !it->second->socket) {
            return std::nullopt;
        }
        return it->second->socket->get_fd();
    }

    /** False for an unknown id and for a connection without its socket yet. */
    bool set_timeout(uint32_t conn_id, std::chrono::microseconds timeout) override {
        QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "{}", timeout);
        auto &connections = self().m_connections;
        auto it = connections.find(conn_id);
        if (it == connections.end()) {
            QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Non-existent connection: {}", conn_id);
            return false;
        }
        return it->second->socket && it->second->socket->set_timeout(timeout);
    }

protected:
    /**
     * Keeps the owner's callbacks and gives the socket the proxy's handler for each one the
     * owner set. SE_NONEXISTENT_CONNECTION_ID for an unknown id.
     */
    Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) override {
        QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "...");
        auto &connections = self().m_connections;
        auto it = connections.find(conn_id);
        if (it == connections.end()) {
            return make_error(SE_NONEXISTENT_CONNECTION_ID, std::to_string(conn_id));
        }
        auto *conn = it->second.get();
        conn->parameters.callbacks = callbacks;
        if (!conn->socket) {
            return {};
        }
        return conn->socket->set_callbacks({callbacks.on_connected != nullptr ? &Self::on_connected : nullptr,
                callbacks.on_read != nullptr ? &Self::on_read : nullptr,
                callbacks.on_close != nullptr ? &Self::on_close : nullptr, conn});
    }

    /** A connection still connecting to the proxy reports that to its owner first. */
    void close_connection_impl(uint32_t conn_id) override {
        QV_OPROXY_LOG_(LOG_LEVEL_TRACE, conn_id, "...");
        auto node = self().m_connections.extract(conn_id);
        if (node.empty()) {
            QV_OPROXY_LOG_(LOG_LEVEL_DEBUG, conn_id, "Connection was not found");
            return;
        }
        auto *conn = node.mapped().get();
        if (conn->state == Self::CS_CONNECTING_SOCKET && conn->parameters.callbacks.on_proxy_connection_failed != nullptr) {
            conn->parameters.callbacks.on_proxy_connection_failed(conn->parameters.callbacks.arg, nullptr);
        }
        self().release_connection(conn);
    }

private:
    Self &self() {
        return static_cast<Self &>(*this);
    }
    const Self &self() const {
        return static_cast<const Self &>(*this);
    }
};

} // namespace qv::dns
