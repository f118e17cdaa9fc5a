/*
 * Holds what the proxy kinds share: connection ids, the proxy's own address, and the queue of
 * connects that wait for that address. When the settings give a host name, connect parks the
 * request and starts one resolution for all waiting requests; on_bootstrap_ready stores the
 * address and finish_pending_connections passes each request to connect_to_proxy or fails it. Once
 * the address is known, or if it was a literal, connects go straight through. Owners' callbacks
 * may close connections or destroy the proxy midway, which the token, m_finishing and the lifetime
 * pointer account for.
 */
#include "dns/net/outbound_proxy.h"

#include "dns/net/event_loop.h"

#include <limits>
#include <utility>

namespace qv::dns {

// Shared by all proxies, so an id from one proxy doesn't match a connection of another until the
// 32-bit counter wraps.
std::atomic<uint32_t> OutboundProxy::next_connection_id{0};
static std::atomic<uint64_t> g_next_proxy_id{0};

bool oproxy_resolves_host_names(int64_t protocol) {
    switch (protocol) {
    case HTTP_CONNECT:
    case HTTPS_CONNECT:
    case SOCKS5:
    case SOCKS5_UDP:
        return true;
    default:
        return false;
    }
}

OutboundProxy::OutboundProxy(std::string logger_name, const OutboundProxySettings *settings, Parameters parameters)
        : m_log(std::move(logger_name))
        , m_id(g_next_proxy_id.fetch_add(1))
        , m_settings(settings)
        , m_parameters(parameters)
        , m_bootstrap_token(std::make_shared<OutboundProxy *>(this)) {
    if (m_settings != nullptr) {
        SocketAddress literal(m_settings->address, m_settings->port);
        // A literal IP needs no resolution; for a host name m_address stays empty until
        // on_bootstrap_ready.
        if (literal.valid()) {
            m_address = literal;
        }
    }
}

OutboundProxy::~OutboundProxy() = default;

// An error returned here comes without a callback. Once an id has been returned for a parked
// request, a later failure is told through on_close.
Result<uint32_t, SocketError> OutboundProxy::connect(ConnectParameters parameters) {
    uint32_t conn_id = next_connection_id.fetch_add(1);
    if (!m_address.has_value() && m_parameters.bootstrapper != nullptr && m_settings != nullptr
            && !SocketAddress(std::string_view(m_settings->address)).valid()) {
        // Copied out first, because the parameters are moved into the queue on the way.
        std::optional<std::chrono::microseconds> timeout = parameters.timeout;
        IfIdVariant outbound_interface = parameters.outbound_interface;
        EventLoop *parameters_loop = parameters.loop;
        m_pending_connections.emplace(conn_id, std::move(parameters));
        // Only the first waiting request starts a resolution, and its timeout and interface apply
        // to it; later ones just join the queue.
        if (m_pending_connections.size() == 1) {
            std::chrono::milliseconds timeout_ms = timeout.has_value()
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(*timeout)
                    : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds::max());
            // Each attempt has a token of its own: what an earlier one reports late finds none.
            m_bootstrap_token = std::make_shared<OutboundProxy *>(this);
            std::weak_ptr<OutboundProxy *> token = m_bootstrap_token;
            bool started = m_parameters.bootstrapper->resolve(m_settings->address, m_settings->bootstrap, timeout_ms,
                    outbound_interface, [token](std::optional<SocketAddress> address) {
                        // A completion after deinit (or destruction) finds no token.
                        if (auto proxy = token.lock()) {
                            (*proxy)->on_bootstrap_ready(std::move(address));
                        }
                    });
            if (!started) {
                // Told on a later turn: a socket never calls back from inside its connect.
                parameters_loop->submit([token] {
                    if (auto proxy = token.lock()) {
                        (*proxy)->finish_pending_connections(make_error(SE_PROXY_ERROR, "Bootstrap failure"));
                    }
                });
            }
        }
        return conn_id;
    }
    if (auto error = connect_to_proxy(conn_id, parameters)) {
        return error;
    }
    return conn_id;
}

void OutboundProxy::on_bootstrap_ready(std::optional<SocketAddress> address) {
    if (address.has_value() && address->valid()) {
        m_address = *address;
        // The port comes from the settings, whatever port the resolver's address carries.
        m_address->set_port(m_settings != nullptr ? m_settings->port : 0);
        finish_pending_connections(nullptr);
        return;
    }
    finish_pending_connections(make_error(SE_PROXY_ERROR, "Bootstrap failure"));
}

// Finishes every waiting request, with the given error or by connecting. The queue is swapped out
// first, so a connect made from a callback lands in a fresh queue and not in this pass.
void OutboundProxy::finish_pending_connections(Error<SocketError> error) {
    PendingConnections pending = std::exchange(m_pending_connections, {});
    // A callback may close or change a connect still waiting in this pass: it is looked up
    // here as well, and each entry is taken out before it is finished.
    m_finishing.push_back(&pending);
    std::weak_ptr<const bool> alive = m_lifetime;
    while (!pending.empty()) {
        auto node = pending.extract(pending.begin());
        uint32_t conn_id = node.key();
        // Read at extraction, so changes made through set_callbacks while the request waited are
        // honoured.
        Callbacks cbs = node.mapped().callbacks;
        if (!error) {
            // connect has already returned the id to the owner, so on_close is the only way left
            // to report this error.
            if (auto connect_error = connect_to_proxy(conn_id, node.mapped())) {
                if (cbs.on_close != nullptr) {
                    cbs.on_close(cbs.arg, std::move(connect_error));
                }
            }
        } else if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, error);
        }
        // The callback destroyed the proxy, and m_finishing with it, so even the pop_back below
        // must be skipped.
        if (alive.expired()) {
            return;
        }
    }
    m_finishing.pop_back();
}

// Finds a request that has not reached connect_to_proxy yet, in the queue or in a running pass.
// The pointer holds only until that entry is removed.
OutboundProxy::ConnectParameters *OutboundProxy::find_waiting(uint32_t conn_id) {
    if (auto it = m_pending_connections.find(conn_id); it != m_pending_connections.end()) {
        return &it->second;
    }
    for (PendingConnections *table : m_finishing) {
        if (auto it = table->find(conn_id); it != table->end()) {
            return &it->second;
        }
    }
    return nullptr;
}

Error<SocketError> OutboundProxy::set_callbacks(uint32_t conn_id, Callbacks callbacks) {
    if (ConnectParameters *waiting = find_waiting(conn_id)) {
        waiting->callbacks = callbacks;
        return {};
    }
    return set_callbacks_impl(conn_id, callbacks);
}

// A request that is still waiting is dropped without any callback; otherwise the concrete proxy
// closes the connection.
void OutboundProxy::close_connection(uint32_t conn_id) {
    if (m_pending_connections.erase(conn_id) != 0) {
        return;
    }
    for (PendingConnections *table : m_finishing) {
        if (table->erase(conn_id) != 0) {
            return;
        }
    }
    close_connection_impl(conn_id);
}

void OutboundProxy::deinit() {
    // Dropped first, so that a late resolution can't reach the proxy while the waiting requests
    // are failed and the open connections closed.
    m_bootstrap_token.reset();
    finish_pending_connections(make_error(SE_PROXY_ERROR, "Proxy has been destroyed"));
    close_all_connections();
}

Result<SocketAddress, SocketError> OutboundProxy::proxy_address() const {
    if (!m_address.has_value()) {
        return make_error(SE_PROXY_ERROR, "Proxy address is not resolved");
    }
    return *m_address;
}

} // namespace qv::dns
