/*
 * Accepts TCP clients on one listening socket and keeps them in a map by id, all drawing on one
 * shared request budget. `before_run` opens the socket; from then on libuv calls `conn_cb`, which
 * passes good events to `accept_connection`. A connection leaves the map through its close
 * callback, which also offers the room it gave back to the connections waiting for it. The budget
 * reaches back into the map through two callbacks set in the constructor.
 */
#include "tcp_listener.h"

#include <optional>
#include <vector>

namespace qv::dns {

// "<func>: [<protocol> <address>] ..."
#define TCP_LOG(self_, lvl_, func_, fmtstr_, ...)                                                                      \
    QV_LOG_((self_)->m_log, (lvl_), "{}: [{} {}] " fmtstr_, func_, (self_)->m_proto_name, (self_)->m_address.str(),     \
            ##__VA_ARGS__)

TcpListener::TcpListener()
        : ListenerBase(utils::transport_name(utils::TP_TCP), MAX_CONNECTIONS * TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT) {
    // Waiters are queued by id, so one that has closed meanwhile gives null here rather than a
    // dangling pointer.
    m_budget.find = [this](uint64_t id) -> TcpDnsConnection * {
        auto it = m_connections.find(id);
        return it == m_connections.end() ? nullptr : it->second.get();
    };
    m_budget.longest_stalled = [this]() -> const TcpDnsConnection * {
        // The oldest stall whose close would make room for another; the lowest id among equals.
        const TcpDnsConnection *longest = nullptr;
        std::optional<TcpDnsConnection::Clock::time_point> longest_since;
        for (auto &[id, connection] : m_connections) {
            auto since = connection->stalled_since();
            // `longest_since` is read only once `longest` is set. For stalls since 120 (id 2), 100
            // (id 9) and 100 (id 4), id 4 is chosen whatever order the map is walked in.
            if (since && m_budget.others_wait(*connection) && (longest == nullptr || *since < *longest_since
                            || (*since == *longest_since && id < longest->id()))) {
                longest = connection.get();
                longest_since = since;
            }
        }
        return longest;
    };
}

TcpListener::~TcpListener() {
    // Expires first, so that a close callback run while the connections are destroyed does not
    // touch the map being cleared.
    m_alive.reset();
    m_connections.clear();
    m_tcp.reset();
}

// The pointer is good only until that connection closes, as closing erases it from the map.
const TcpDnsConnection *TcpListener::connection(uint64_t id) const {
    auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.get();
}

Error<DnsProxyInitError> TcpListener::before_run() {
    // Copied when the run starts, so the budget takes the value `m_max_in_flight` has by then.
    m_budget.limit = m_max_in_flight;
    m_tcp = Uv<uv_tcp_s>::create(this);
    if (int r = uv_tcp_init(m_loop->handle(), m_tcp->raw()); r != 0) {
        m_tcp->mark_uninitialized();
        m_tcp.reset();
        return uv_failure(r);
    }
    if (m_settings.fd != -1) {
        if (int r = uv_tcp_open(m_tcp->raw(), m_settings.fd); r != 0) {
            return uv_failure(r);
        }
        // Only after a successful open does the libuv handle own the descriptor and close it with
        // itself.
        take_fd();
    } else if (int r = uv_tcp_bind(m_tcp->raw(), m_address.c_sockaddr(), 0); r != 0) {
        return uv_failure(r);
    }
    // libuv reports a port in use here rather than at the bind.
    if (int r = uv_listen(reinterpret_cast<uv_stream_t *>(m_tcp->raw()), BACKLOG, &TcpListener::conn_cb); r != 0) {
        return uv_failure(r);
    }
    read_back_address(reinterpret_cast<const uv_handle_t *>(m_tcp->raw()));
    TCP_LOG(this, LOG_LEVEL_INFO, "before_run", "Listening on {} (TCP)", m_address.str());
    return {};
}

void TcpListener::conn_cb(uv_stream_t *server, int status) {
    auto *self = static_cast<TcpListener *>(Uv<uv_tcp_s>::parent_of(reinterpret_cast<uv_tcp_t *>(server)));
    if (self == nullptr || !self->m_alive) {
        return;
    }
    if (status < 0) {
        TCP_LOG(self, LOG_LEVEL_DEBUG, "conn_cb", "Connection failed: {}", uv_strerror(status));
        return;
    }
    self->accept_connection();
}

void TcpListener::accept_connection() {
    // Taken even if the accept fails below: ids may have gaps but are not reused, so a stale id in
    // the budget's queue cannot name a newer connection.
    uint64_t id = m_next_connection_id++;
    auto connection = std::make_unique<TcpDnsConnection>(id, m_settings.block_ech, DEFAULT_IDLE_TIMEOUT);
    auto &handle = connection->handle();
    handle = Uv<uv_tcp_s>::create(connection.get());
    if (int r = uv_tcp_init(m_loop->handle(), handle->raw()); r != 0) {
        handle->mark_uninitialized();
        TCP_LOG(this, LOG_LEVEL_DEBUG, "conn_cb", "uv_tcp_init failed: {}", uv_strerror(r));
        return;
    }
    if (int r = uv_accept(reinterpret_cast<uv_stream_t *>(m_tcp->raw()), reinterpret_cast<uv_stream_t *>(handle->raw()));
            r != 0) {
        TCP_LOG(this, LOG_LEVEL_DEBUG, "conn_cb", "uv_accept failed: {}", uv_strerror(r));
        return;
    }
    // Done after the accept, so a failed one costs no open connection. The close erases its entry
    // before returning: 64 entries become 63, and the new one brings them back to 64.
    if (m_connections.size() >= MAX_CONNECTIONS) {
        close_idlest_connection();
    }
    TcpDnsConnection *raw = connection.get();
    raw->set_budget(&m_budget);
    // Stored before `start`, which may fail and close the connection at once; the callback then
    // finds the entry to erase, and `raw` must not be used after that call.
    m_connections[id] = std::move(connection);
    std::weak_ptr<bool> alive = m_alive;
    raw->start(m_proxy, m_settings.persistent, m_settings.idle_timeout, [this, alive](uint64_t closed) {
        if (!alive.expired()) {
            m_connections.erase(closed);
            m_budget.resume_waiting(nullptr);
        }
    });
}

void TcpListener::check_timers() {
    // A check may close its connection: walk a copy of the ids.
    std::vector<uint64_t> ids;
    ids.reserve(m_connections.size());
    for (auto &[id, connection] : m_connections) {
        ids.push_back(id);
    }
    // Closing one connection resumes others, which may close in turn, so each id is looked up
    // again before each of the two checks.
    for (uint64_t id : ids) {
        if (auto it = m_connections.find(id); it != m_connections.end()) {
            it->second->check_timers();
        }
        if (auto it = m_connections.find(id); it != m_connections.end()) {
            it->second->check_idle();
        }
    }
}

void TcpListener::close_idlest_connection() {
    // Idle sockets must not lock a client out: the one idle the longest (the oldest of equals) makes room.
    TcpDnsConnection *idlest = nullptr;
    for (auto &[id, connection] : m_connections) {
        if (idlest == nullptr || connection->last_activity() < idlest->last_activity()
                || (connection->last_activity() == idlest->last_activity() && id < idlest->id())) {
            idlest = connection.get();
        }
    }
    if (idlest != nullptr) {
        // Logged before the close, which destroys the connection `idlest` points to.
        TCP_LOG(this, LOG_LEVEL_DEBUG, "conn_cb", "{} connections: closing [{}], idle the longest", MAX_CONNECTIONS,
                idlest->id());
        idlest->close();
    }
}

} // namespace qv::dns
