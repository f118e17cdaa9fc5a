/*
 * A socket that sends its traffic through an outbound proxy and can switch to a fallback proxy
 * when the first can't be reached. connect registers static callbacks with the proxy, which
 * forward events to the user's callbacks. While a connect is under way, m_fallback_info keeps what
 * a second attempt needs: on_proxy_connection_failed puts the fallback proxy there and the
 * on_close that follows makes the switch. The proxy is not owned, so it is reached only after
 * proxy() has confirmed that it is alive.
 */
#include "dns/net/proxied_socket.h"

#include <fmt/chrono.h>

namespace qv::dns {

// Needs m_log and m_id in scope, which is why the static callbacks below define locals with these
// names.
#define PS_LOG_(lvl, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [id={}] " fmtstr, __func__, m_id, ##__VA_ARGS__)

static std::chrono::nanoseconds steady_now() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

ProxiedSocket::ProxiedSocket(Parameters parameters)
        : Socket("ProxiedSocket", std::move(parameters.socket_parameters), parameters.prepare_fd)
        , m_proxy(nullptr)
        , m_parameters_callbacks(parameters.callbacks) {
    set_proxy(parameters.oproxy);
}

ProxiedSocket::~ProxiedSocket() {
    // Must close the proxy's connection, since the proxy holds this object as its callback
    // argument and would otherwise call into a destroyed socket.
    m_fallback_info.reset();
    if (OutboundProxy *p = proxy(); p != nullptr && m_conn_id.has_value()) {
        p->close_connection(*m_conn_id);
    }
}

// Gives null once the proxy's lifetime token has expired, so the stale raw pointer is not handed
// out.
OutboundProxy *ProxiedSocket::proxy() const {
    return m_proxy_lifetime.expired() ? nullptr : m_proxy;
}

void ProxiedSocket::set_proxy(OutboundProxy *proxy) {
    m_proxy = proxy;
    m_proxy_lifetime = proxy != nullptr ? proxy->lifetime() : std::weak_ptr<const bool>{};
}

static Error<SocketError> proxy_gone() {
    return make_error(SE_PROXY_ERROR, "Proxy has been destroyed");
}

std::optional<int> ProxiedSocket::get_fd() const {
    OutboundProxy *p = proxy();
    if (p == nullptr || !m_conn_id.has_value()) {
        return std::nullopt;
    }
    return p->get_fd(*m_conn_id);
}

// Returns a copy, so callbacks run without m_guard held and may themselves call set_callbacks.
Socket::Callbacks ProxiedSocket::user_callbacks() {
    std::scoped_lock l(m_guard);
    return m_callbacks;
}

// A destination that must never leave through the proxy, after "localhost" names became addresses.
static bool is_local(const AddressVariant &peer) {
    // A host name gives null here and counts as not local; connect has turned the two localhost
    // names into addresses by then.
    const auto *addr = std::get_if<SocketAddress>(&peer);
    return addr != nullptr && (addr->is_loopback() || addr->is_any());
}

// Also used by on_close for the second attempt, with m_conn_id cleared beforehand, so
// set_callbacks below only stores the callbacks and doesn't contact a proxy.
Error<SocketError> ProxiedSocket::connect(ConnectParameters params) {
    AddressVariant peer = params.peer != nullptr ? *params.peer : AddressVariant{SocketAddress{}};
    PS_LOG_(LOG_LEVEL_TRACE, "{}", address_variant_str(peer));
    if (auto error = set_callbacks(params.callbacks)) {
        PS_LOG_(LOG_LEVEL_DEBUG, "Failed to set callbacks: {}", error->str());
        return error;
    }
    // The proxy would resolve these names to its own machine, so they become loopback addresses
    // that is_local recognises.
    if (const auto *np = std::get_if<NamePort>(&peer)) {
        if (np->name == "localhost") {
            peer = SocketAddress("127.0.0.1", np->port);
        } else if (np->name == "localhost6") {
            peer = SocketAddress("::1", np->port);
        }
    }
    OutboundProxy::Callbacks proxy_callbacks{&ProxiedSocket::on_successful_proxy_connection,
            &ProxiedSocket::on_proxy_connection_failed, &ProxiedSocket::on_connected, &ProxiedSocket::on_read,
            &ProxiedSocket::on_close, this};
    if (is_local(peer)) {
        PS_LOG_(LOG_LEVEL_DEBUG, "Don't direct localhost into proxy. Falling back to direct connection");
        set_proxy(m_parameters_callbacks.get_fallback_oproxy(m_parameters_callbacks.arg));
        if (proxy() == nullptr) {
            return proxy_gone();
        }
        // The fallback proxy is already in use here, so its progress isn't reported to the hooks.
        // m_fallback_info is not filled either, and a failure goes straight to the user.
        proxy_callbacks.on_successful_proxy_connection = nullptr;
        proxy_callbacks.on_proxy_connection_failed = nullptr;
        auto r = m_proxy->connect({params.loop, get_protocol(), peer, proxy_callbacks, params.timeout, {}});
        if (r.has_error()) {
            return r.error();
        }
        m_conn_id = r.value();
        return {};
    }
    // A timeout of 10 s gives the proxy attempt 5 s; without a timeout DEFAULT_PROXY_TIMEOUT
    // applies.
    std::chrono::microseconds timeout = params.timeout.has_value() ? *params.timeout / 2 : DEFAULT_PROXY_TIMEOUT;
    if (proxy() == nullptr) {
        return proxy_gone();
    }
    auto r = m_proxy->connect(
            {params.loop, get_protocol(), peer, proxy_callbacks, timeout, m_parameters.outbound_interface});
    if (r.has_error()) {
        return r.error();
    }
    m_conn_id = r.value();
    // Filled only after the proxy has accepted the connect. The peer is stored with the local
    // names already replaced, and the null proxy means that no fallback has been chosen yet.
    m_fallback_info = std::make_unique<FallbackInfo>(FallbackInfo{params.loop, peer, steady_now(), timeout, nullptr});
    return {};
}

Error<SocketError> ProxiedSocket::send(Uint8View data) {
    PS_LOG_(LOG_LEVEL_TRACE, "{}", data.size());
    if (!m_conn_id.has_value()) {
        return make_error(SE_NONEXISTENT_CONNECTION_ID, "Not connected");
    }
    if (proxy() == nullptr) {
        return proxy_gone();
    }
    return m_proxy->send(*m_conn_id, data);
}

// Also updates the stored timeout, because on_close works out the time left for a fallback from
// it. Returns false when there is no connection or the proxy is gone.
bool ProxiedSocket::set_timeout(std::chrono::microseconds timeout) {
    PS_LOG_(LOG_LEVEL_TRACE, "{}", timeout);
    if (m_fallback_info) {
        m_fallback_info->timeout = timeout;
    }
    return m_conn_id.has_value() && proxy() != nullptr && m_proxy->set_timeout(*m_conn_id, timeout);
}

Error<SocketError> ProxiedSocket::set_callbacks(Socket::Callbacks callbacks) {
    PS_LOG_(LOG_LEVEL_TRACE, "...");
    {
        std::scoped_lock l(m_guard);
        m_callbacks = callbacks;
    }
    // Before connect there is nothing to update in the proxy; connect registers the full set
    // itself.
    if (!m_conn_id.has_value()) {
        return {};
    }
    if (proxy() == nullptr) {
        return proxy_gone();
    }
    // A callback the user left null is passed on as null, so the proxy knows, for example, that
    // reading is off. The two proxy hooks stay registered regardless.
    return m_proxy->set_callbacks(*m_conn_id,
            {&ProxiedSocket::on_successful_proxy_connection, &ProxiedSocket::on_proxy_connection_failed,
                    callbacks.on_connected != nullptr ? &ProxiedSocket::on_connected : nullptr,
                    callbacks.on_read != nullptr ? &ProxiedSocket::on_read : nullptr,
                    callbacks.on_close != nullptr ? &ProxiedSocket::on_close : nullptr, this});
}

void ProxiedSocket::on_successful_proxy_connection(void *arg) {
    auto *self = static_cast<ProxiedSocket *>(arg);
    if (self->m_parameters_callbacks.on_successful_proxy_connection != nullptr) {
        self->m_parameters_callbacks.on_successful_proxy_connection(self->m_parameters_callbacks.arg);
    }
}

// Asks the owner whether to fall back and only notes the fallback proxy. The switch waits for
// on_close, because the failing proxy is still using its connection record at this point.
void ProxiedSocket::on_proxy_connection_failed(void *arg, Error<SocketError> error) {
    auto *self = static_cast<ProxiedSocket *>(arg);
    const Callbacks &hooks = self->m_parameters_callbacks;
    if (hooks.on_proxy_connection_failed != nullptr && hooks.on_proxy_connection_failed(hooks.arg, std::move(error))
            && self->m_fallback_info) {
        self->m_fallback_info->proxy = hooks.get_fallback_oproxy(hooks.arg);
    }
}

void ProxiedSocket::on_connected(void *arg, uint32_t) {
    auto *self = static_cast<ProxiedSocket *>(arg);
    const Logger &m_log = self->m_log;
    uint64_t m_id = self->m_id;
    PS_LOG_(LOG_LEVEL_TRACE, "...");
    // The tunnel is up, so a later close is reported to the user and does not lead to a fallback.
    self->m_fallback_info.reset();
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg);
    }
}

void ProxiedSocket::on_read(void *arg, Uint8View data) {
    auto *self = static_cast<ProxiedSocket *>(arg);
    const Logger &m_log = self->m_log;
    uint64_t m_id = self->m_id;
    PS_LOG_(LOG_LEVEL_TRACE, "{}", data.size());
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_read != nullptr) {
        cbs.on_read(cbs.arg, data);
    }
}

// Either restarts the connect through the fallback proxy, unseen by the user, or reports the
// close. If the restart fails at once, its error replaces the original one.
void ProxiedSocket::on_close(void *arg, Error<SocketError> error) {
    auto *self = static_cast<ProxiedSocket *>(arg);
    const Logger &m_log = self->m_log;
    uint64_t m_id = self->m_id;
    if (error) {
        PS_LOG_(LOG_LEVEL_DEBUG, "{}", error->str());
    }
    // Taken out of the member, because the nested connect may store a new record there while
    // info->peer is still being read.
    std::unique_ptr<FallbackInfo> info = std::move(self->m_fallback_info);
    if (info && info->proxy != nullptr) {
        PS_LOG_(LOG_LEVEL_DEBUG, "Falling back to direct connection");
        // The old connection is closed on the old proxy before set_proxy, since its id means
        // nothing to the fallback proxy.
        if (self->m_conn_id.has_value() && self->proxy() != nullptr) {
            self->m_proxy->close_connection(*self->m_conn_id);
        }
        self->m_conn_id.reset();
        self->set_proxy(info->proxy);
        Socket::Callbacks cbs = self->user_callbacks();
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(steady_now() - info->connect_timestamp);
        std::optional<std::chrono::microseconds> left;
        if (info->timeout.has_value()) {
            // Clamped at zero: closing 6 s into a 5 s timeout gives 0, not minus one second.
            left = std::max(*info->timeout - elapsed, std::chrono::microseconds{0});
        }
        Error<SocketError> fallback_error = self->connect({info->loop, &info->peer, cbs, left});
        if (!fallback_error) {
            return;
        }
        error = std::move(fallback_error);
        PS_LOG_(LOG_LEVEL_DEBUG, "Failed to fall back");
    }
    info.reset();
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

} // namespace qv::dns
