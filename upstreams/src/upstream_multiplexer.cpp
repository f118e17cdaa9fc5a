/*
 * Presents several child upstreams as one, spreading connections over them and opening further
 * children as they fill up. open_connection picks or creates a child; while that child's session
 * is opening, the connection waits in m_pending, and once opened it is routed through
 * m_connections. Child events return through child_upstream_handler to on_child_event, which
 * releases waiting connections, passes connection events to the owner and removes ended children.
 * Connection ids are shared with the children, so events need no translation. Callbacks can change
 * the maps, so code that raises events or calls into children often copies ids first and looks
 * them up again.
 */
#include "upstreams/upstream_multiplexer.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "vpn/upstream_owner.h"

namespace qv {

namespace {

// Process-wide, so children of different multiplexers do not share an id in the logs.
std::atomic<int32_t> g_next_child_id{0};

} // namespace

UpstreamMultiplexer::UpstreamMultiplexer(int32_t id, const UpstreamProtocolSettings &protocol, size_t child_limit,
        ChildFactory make_child)
        : ServerUpstream(id, protocol)
        , m_child_limit(child_limit == 0 ? DEFAULT_CHILD_LIMIT : child_limit)
        , m_make_child(std::move(make_child)) {
}

// The handler is cleared first so that nothing reaches the owner during teardown. The children are
// destroyed from a local map, so an event from a dying child finds m_children empty and is
// dropped.
UpstreamMultiplexer::~UpstreamMultiplexer() {
    handler = {};
    std::map<int32_t, ChildRecord> children;
    children.swap(m_children);
    children.clear();
    m_pending_close_tasks.clear();
}

// Connections still waiting for the child count as load, otherwise a burst arriving while its
// session opens would all be assigned to it.
size_t UpstreamMultiplexer::child_load(int32_t child_id) const {
    auto it = m_children.find(child_id);
    size_t load = it != m_children.end() ? it->second.upstream->connections_count() : 0;
    for (const auto &[_, pending] : m_pending) {
        load += pending.child_id == child_id;
    }
    return load;
}

// Returns the child to use, or nothing when a new one should be opened. The first child in id
// order with room wins, so earlier children fill up before later ones are used. With force set,
// the child limit is ignored and nothing comes back only if there is no candidate.
std::optional<int32_t> UpstreamMultiplexer::select_upstream(std::optional<int32_t> exclude, bool force) const {
    for (const auto &[child_id, record] : m_children) {
        // An empty exclude differs from any id, so then no child is left out.
        if (child_id != exclude && child_load(child_id) < CONNECTIONS_PER_CHILD) {
            return child_id;
        }
    }
    if (!force && m_children.size() < m_child_limit) {
        return std::nullopt;
    }
    // All candidates are full here, or force is set, so the one with the fewest open connections
    // takes the extra load. With 12 and 9 connections the second is chosen; a tie goes to the
    // lower id.
    std::optional<int32_t> best;
    size_t best_count = 0;
    for (const auto &[child_id, record] : m_children) {
        if (child_id == exclude) {
            continue;
        }
        size_t count = record.upstream->connections_count();
        if (!best.has_value() || count < best_count) {
            best = child_id;
            best_count = count;
        }
    }
    return best;
}

// Yields either an existing child's id or a fresh one. Callers tell them apart by looking the id
// up in m_children.
int32_t UpstreamMultiplexer::next_upstream_id() const {
    if (std::optional<int32_t> selected = select_upstream(std::nullopt, false)) {
        return *selected;
    }
    return g_next_child_id.fetch_add(1);
}

// Starts the first child only; more are added by open_connection. It is refused while any child
// exists.
bool UpstreamMultiplexer::open_session(std::optional<Millis> timeout) {
    tracelog(m_log, "[{}] ...", id);
    if (!m_children.empty()) {
        warnlog(m_log, "[{}] Invalid state", id);
        return false;
    }
    if (open_new_upstream(next_upstream_id(), timeout)) {
        return true;
    }
    warnlog(m_log, "[{}] Failed to open session", id);
    return false;
}

// Creates a child, stores it and starts its session. On false, no record of the child remains.
// True means that opening has begun, not that the session is established.
bool UpstreamMultiplexer::open_new_upstream(int32_t child_id, std::optional<Millis> timeout) {
    ChildRecord record;
    // Kept on the heap so that the pointer given to the child stays valid when the record moves
    // into the map.
    record.arg = std::make_unique<HandlerArg>(HandlerArg{this, child_id});
    record.upstream = m_make_child(protocol_settings.value_or(UpstreamProtocolSettings{}), child_id, parent,
            &UpstreamMultiplexer::child_upstream_handler, record.arg.get());
    if (record.upstream == nullptr) {
        warnlog(m_log, "[{}] [U:{}] Failed to open session", id, child_id);
        return false;
    }
    record.upstream->ip_availability = ip_availability;
    // Stored first: the child may report its session from inside open_session.
    auto [it, inserted] = m_children.insert_or_assign(child_id, std::move(record));
    if (it->second.upstream->open_session(timeout)) {
        return true;
    }
    warnlog(m_log, "[{}] [U:{}] Failed to open session", id, child_id);
    // Looked up afresh because an event raised inside open_session may already have removed the
    // child. The record is moved out before erasing, so the child is destroyed when the map no
    // longer lists it.
    if (auto again = m_children.find(child_id); again != m_children.end()) {
        ChildRecord doomed = std::move(again->second);
        m_children.erase(again);
    }
    return false;
}

// Returns the new connection's id, or NO_CONNECTION_ID if there is no session or no child accepts
// it. A valid id may belong to a connection that is still waiting, whose failure is then reported
// by an error event.
uint64_t UpstreamMultiplexer::open_connection(const TunnelAddressPair *addresses, int protocol,
        std::string_view application_name) {
    if (m_children.empty() || parent == nullptr) {
        dbglog(m_log, "[{}] Session closed", id);
        return NO_CONNECTION_ID;
    }
    int32_t child_id = next_upstream_id();
    uint64_t conn_id = parent->new_upstream_connection_id();
    if (m_children.contains(child_id)) {
        tracelog(m_log, "[{}] [U:{}] [R:{}] Using open upstream", id, child_id, conn_id);
        return open_connection_on(child_id, conn_id, *addresses, protocol, application_name) ? conn_id
                                                                                             : NO_CONNECTION_ID;
    }
    if (open_new_upstream(child_id, std::nullopt)) {
        dbglog(m_log, "[{}] [U:{}] [R:{}] Opening new upstream", id, child_id, conn_id);
        if (m_children.contains(child_id)) {
            // The name is copied because the caller's view need not outlive this call.
            m_pending.try_emplace(conn_id,
                    PendingConnection{child_id, *addresses, protocol, std::string(application_name)});
            // If the session was established inside open_session, the pass over waiting
            // connections ran before this one was added, so it has to be started here.
            if (m_children.at(child_id).state == CHILD_ESTABLISHED) {
                PendingConnection pending = std::move(m_pending.at(conn_id));
                m_pending.erase(conn_id);
                proceed_pending_connection(child_id, conn_id, pending);
            }
        }
        return conn_id;
    }
    // No new child could be started, so an existing one is used even if it is full.
    std::optional<int32_t> fallback = select_upstream(child_id, true);
    if (!fallback.has_value()) {
        dbglog(m_log, "[{}] [R:{}] Failed to create a new upstream, no upstreams available", id, conn_id);
        return NO_CONNECTION_ID;
    }
    dbglog(m_log, "[{}] [U:{}] [R:{}] Failed to create new upstream, using existing one", id, *fallback, conn_id);
    if (open_connection_on(*fallback, conn_id, *addresses, protocol, application_name)) {
        return conn_id;
    }
    dbglog(m_log, "[{}] [U:{}] [R:{}] Failed to fall back on existing upstream", id, *fallback, conn_id);
    return NO_CONNECTION_ID;
}

// Opens the connection on one child, or parks it if that child's session is still opening; both
// count as success. False means the child is gone or refused, and nothing was recorded.
bool UpstreamMultiplexer::open_connection_on(int32_t child_id, uint64_t conn_id, const TunnelAddressPair &addresses,
        int protocol, std::string_view application_name) {
    auto it = m_children.find(child_id);
    if (it == m_children.end()) {
        warnlog(m_log, "[{}] [U:{}] Failed to find selected upstream for connection in the list", id, child_id);
        return false;
    }
    if (it->second.state == CHILD_OPENING) {
        tracelog(m_log, "[{}] [U:{}] [R:{}] Postpone connection until session is established", id, child_id,
                conn_id);
        m_pending.try_emplace(conn_id, PendingConnection{child_id, addresses, protocol, std::string(application_name)});
        return true;
    }
    if (!it->second.upstream->open_connection_with_id(conn_id, &addresses, protocol, application_name)) {
        return false;
    }
    m_connections.try_emplace(conn_id, child_id);
    return true;
}

// Used for connections whose id the caller already holds, so a final failure can only be told by
// an event. The caller must have removed the entry from m_pending first: the attempt may park the
// connection again, and try_emplace leaves an existing entry as it is.
void UpstreamMultiplexer::proceed_pending_connection(int32_t child_id, uint64_t conn_id,
        const PendingConnection &pending) {
    if (open_connection_on(child_id, conn_id, pending.addresses, pending.protocol, pending.application_name)) {
        return;
    }
    std::optional<int32_t> first;
    if (!m_children.empty()) {
        // The child with the lowest id serves as the fallback. If it is still opening, the
        // connection goes back to waiting, now for that child.
        first = m_children.begin()->first;
        dbglog(m_log,
                "[{}] [U:{}] [R:{}] Failed to open connection on new upstream, falling back on existing one (id={})",
                id, child_id, conn_id, *first);
        if (open_connection_on(*first, conn_id, pending.addresses, pending.protocol, pending.application_name)) {
            return;
        }
    }
    dbglog(m_log, "[{}] [U:{}] [R:{}] Failed to fall back on existing upstream", id, first.value_or(-1), conn_id);
    ServerErrorEvent event{conn_id, {111, "Failed to connect"}};
    raise(SERVER_EVENT_ERROR, &event);
}

// Works from a copy of the ids because handlers may change m_pending. Each entry is erased before
// its error is raised, and one that a previous handler already removed is not reported.
void UpstreamMultiplexer::fail_pending_connections(int32_t child_id) {
    std::vector<uint64_t> ids;
    for (const auto &[conn_id, pending] : m_pending) {
        if (pending.child_id == child_id) {
            ids.push_back(conn_id);
        }
    }
    for (uint64_t conn_id : ids) {
        if (m_pending.erase(conn_id) > 0) {
            ServerErrorEvent event{conn_id, {111, "Session closed"}};
            raise(SERVER_EVENT_ERROR, &event);
        }
    }
}

// Removes one child and, if it was the last, ends the whole session. Calling it for a child that
// is already gone only logs a warning, so a child that reports its own closing during
// close_session does no harm here.
void UpstreamMultiplexer::close_upstream(int32_t child_id) {
    dbglog(m_log, "[{}] [U:{}] ...", id, child_id);
    if (!m_children.contains(child_id)) {
        warnlog(m_log, "[{}] [U:{}] Upstream not found", id, child_id);
        return;
    }
    // Whatever way the child's session ended, the connections waiting for it end with it.
    fail_pending_connections(child_id);
    auto it = m_children.find(child_id);
    if (it == m_children.end()) {
        return; // the owner closed the session from inside an error event
    }
    {
        // Taken out of the map before it is destroyed, so events from its destructor are dropped
        // by on_child_event.
        ChildRecord doomed = std::move(it->second);
        m_children.erase(it);
    }
    dbglog(m_log, "[{}] Remaining upstreams={}, connections={}, pending connections={}", id, m_children.size(),
            m_connections.size(), m_pending.size());
    if (!m_children.empty()) {
        return;
    }
    dbglog(m_log, "[{}] All child upstreams are closed", id);
    // Lets the next established child announce a session to the owner again.
    m_session_reported = false;
    // Set when a fatal error caused the shutdown. It is cleared before raising so that it cannot
    // attach itself to a later session.
    std::optional<VpnError> error = std::exchange(m_stored_error, std::nullopt);
    raise_session_end(error);
}

// Children take a plain function and a pointer; the HandlerArg made in open_new_upstream leads
// back to the multiplexer and names the child.
void UpstreamMultiplexer::child_upstream_handler(void *arg, ServerEvent what, void *data) {
    auto *h = static_cast<HandlerArg *>(arg);
    h->mux->on_child_event(h->child_id, what, data);
}

// Events from a child no longer in the map are dropped, which covers children being destroyed.
void UpstreamMultiplexer::on_child_event(int32_t child_id, ServerEvent what, void *data) {
    auto it = m_children.find(child_id);
    if (it == m_children.end()) {
        warnlog(m_log, "[{}] [U:{}] Got event on closed or non-existent upstream: {}", id, child_id,
                server_event_name(what));
        return;
    }
    switch (what) {
    case SERVER_EVENT_SESSION_OPENED: {
        // The owner sees a single session, so only the first child to open is announced.
        if (!m_session_reported) {
            m_session_reported = true;
            raise(SERVER_EVENT_SESSION_OPENED, nullptr);
        }
        // The owner may have closed the session from inside the event, which would leave the old
        // iterator dangling.
        it = m_children.find(child_id);
        if (it == m_children.end()) {
            return;
        }
        // Set after the owner was told. Connections it opens on this child from inside the event
        // still find CHILD_OPENING, are parked, and are picked up by the pass below.
        it->second.state = CHILD_ESTABLISHED;
        std::vector<uint64_t> ids;
        for (const auto &[conn_id, pending] : m_pending) {
            if (pending.child_id == child_id) {
                ids.push_back(conn_id);
            }
        }
        for (uint64_t conn_id : ids) {
            auto p = m_pending.find(conn_id);
            // Starting one connection may close others or the child itself, so both are checked on
            // every round.
            if (p == m_pending.end() || !m_children.contains(child_id)) {
                continue;
            }
            PendingConnection pending = std::move(p->second);
            m_pending.erase(p);
            proceed_pending_connection(child_id, conn_id, pending);
        }
        break;
    }
    case SERVER_EVENT_SESSION_CLOSED:
        close_upstream(child_id);
        break;
    case SERVER_EVENT_CONNECTION_CLOSED:
    case SERVER_EVENT_ERROR: {
        // The two events carry different data: a bare id for a closed connection, a
        // ServerErrorEvent for an error. An error with NO_CONNECTION_ID concerns the child's whole
        // session.
        uint64_t conn_id = what == SERVER_EVENT_CONNECTION_CLOSED ? *static_cast<uint64_t *>(data)
                                                                   : static_cast<ServerErrorEvent *>(data)->id;
        if (conn_id != NO_CONNECTION_ID) {
            // The route goes before the event is passed on, so the owner's handler already finds
            // the id unknown.
            m_connections.erase(conn_id);
            dbglog(m_log, "[{}] Remaining upstreams={} connections={} pending connections={}", id, m_children.size(),
                    m_connections.size(), m_pending.size());
            raise(what, data);
            break;
        }
        VpnError error = static_cast<ServerErrorEvent *>(data)->error;
        // Code 5 takes down all children, not just the one that reported it. Other codes cost only
        // that child, and the session continues on the rest.
        if (error.code == 5) {
            infolog(m_log, "[{}] Error on upstream id={} is fatal, closing all upstreams: ({}) {}", id, child_id,
                    error.code, error.text != nullptr ? error.text : "");
            // The text may belong to the child, which goes before the error is raised.
            m_stored_error_text = error.text != nullptr ? error.text : "";
            // Points into m_stored_error_text, which must stay unchanged until the error has been
            // raised.
            m_stored_error = VpnError{error.code, m_stored_error_text.c_str()};
            // Restarts from the first child each time because closing one changes the map.
            // Removing the last makes close_upstream raise the stored error.
            while (!m_children.empty()) {
                int32_t first = m_children.begin()->first;
                m_children.begin()->second.upstream->close_session();
                close_upstream(first);
            }
        } else {
            infolog(m_log, "[{}] Error on upstream id={} is non-fatal, closing upstream: ({}) {}", id, child_id,
                    error.code, error.text != nullptr ? error.text : "");
            it->second.upstream->close_session();
            close_upstream(child_id);
        }
        break;
    }
    default:
        // Relies on the order of the enum: kinds up to SERVER_EVENT_ECHO_REPLY pass through
        // unchanged, and later ones are dropped.
        if (int(what) <= int(SERVER_EVENT_ECHO_REPLY)) {
            raise(what, data);
        }
        break;
    }
}

// Finds the child in two steps, connection to child id to record. A waiting connection has no
// route yet and gives null. The pointer is borrowed and becomes invalid once the child is removed.
MultiplexableUpstream *UpstreamMultiplexer::get_upstream_by_conn(uint64_t conn_id) const {
    auto it = m_connections.find(conn_id);
    if (it == m_connections.end()) {
        dbglog(m_log, "[{}] [R:{}] Connection not found", id, conn_id);
        return nullptr;
    }
    auto child = m_children.find(it->second);
    if (child == m_children.end()) {
        dbglog(m_log, "[{}] [U:{}] [R:{}] Upstream for connection not found", id, it->second, conn_id);
        return nullptr;
    }
    return child->second.upstream.get();
}

// A waiting connection is ended here, since no child knows it. For an opened one the child does
// the closing, and its route stays until the child's closed event arrives in on_child_event.
void UpstreamMultiplexer::close_connection(uint64_t conn_id, bool graceful, bool async) {
    if (m_pending.erase(conn_id) > 0) {
        // Dropped now, so no CONNECT for it goes out when its child opens.
        dbglog(m_log, "[{}] [R:{}] Dropping pending connection", id, conn_id);
        if (!async) {
            raise(SERVER_EVENT_CONNECTION_CLOSED, &conn_id);
            return;
        }
        // Stored under the connection id so that the destructor can drop tasks that have not run;
        // they capture this object.
        m_pending_close_tasks[conn_id] = event_loop::submit(parent->event_loop(), [this, conn_id] {
            auto task = m_pending_close_tasks.find(conn_id);
            if (task == m_pending_close_tasks.end()) {
                return;
            }
            // The map entry with this handle is erased next while the task is still running, so
            // the handle is let go first.
            task->second.release();
            m_pending_close_tasks.erase(task);
            uint64_t closed = conn_id;
            raise(SERVER_EVENT_CONNECTION_CLOSED, &closed);
        });
        return;
    }
    if (MultiplexableUpstream *child = get_upstream_by_conn(conn_id)) {
        child->close_connection(conn_id, graceful, async);
        return;
    }
    dbglog(m_log, "[{}] [R:{}] Connection was not found", id, conn_id);
}

// Returns -1 for a connection that is unknown or still waiting for its child, since neither has a
// route.
ssize_t UpstreamMultiplexer::send(uint64_t conn_id, const uint8_t *data, size_t length) {
    if (MultiplexableUpstream *child = get_upstream_by_conn(conn_id)) {
        return child->send(conn_id, data, length);
    }
    dbglog(m_log, "[{}] [R:{}] Connection was not found", id, conn_id);
    return -1;
}

void UpstreamMultiplexer::consume(uint64_t conn_id, size_t length) {
    if (MultiplexableUpstream *child = get_upstream_by_conn(conn_id)) {
        child->consume(conn_id, length);
        return;
    }
    dbglog(m_log, "[{}] [R:{}] Connection was not found", id, conn_id);
}

// Reports 0 for an unknown or waiting connection, so a caller that respects the figure sends
// nothing.
size_t UpstreamMultiplexer::available_to_send(uint64_t conn_id) {
    if (MultiplexableUpstream *child = get_upstream_by_conn(conn_id)) {
        return child->available_to_send(conn_id);
    }
    dbglog(m_log, "[{}] [R:{}] Connection was not found", id, conn_id);
    return 0;
}

void UpstreamMultiplexer::update_flow_control(uint64_t conn_id, FlowControlInfo info) {
    if (MultiplexableUpstream *child = get_upstream_by_conn(conn_id)) {
        child->update_flow_control(conn_id, info);
        return;
    }
    dbglog(m_log, "[{}] [R:{}] Connection was not found", id, conn_id);
}

// Closes each child, then destroys them all, then fails the connections that were still waiting.
void UpstreamMultiplexer::close_session() {
    std::vector<int32_t> ids;
    for (const auto &entry : m_children) {
        ids.push_back(entry.first);
    }
    for (int32_t child_id : ids) {
        // Closing one child may remove others through its events, so each id is looked up again.
        if (auto it = m_children.find(child_id); it != m_children.end()) {
            it->second.upstream->close_session();
        }
    }
    {
        // Swapped out first so that the children are destroyed while m_children is already empty.
        std::map<int32_t, ChildRecord> children;
        children.swap(m_children);
    }
    m_connections.clear();
    std::map<uint64_t, PendingConnection> pending;
    // Emptied before the errors are raised, so a handler closing one of these ids does not find it
    // waiting and report it a second time.
    pending.swap(m_pending);
    for (const auto &entry : pending) {
        ServerErrorEvent event{entry.first, {104, "Session closed"}};
        raise(SERVER_EVENT_ERROR, &event);
    }
    m_stored_error.reset();
}

std::optional<int32_t> UpstreamMultiplexer::first_established() const {
    for (const auto &[child_id, record] : m_children) {
        if (record.state == CHILD_ESTABLISHED) {
            return child_id;
        }
    }
    return std::nullopt;
}

// Starts over: checks in progress are cancelled, then each established child gets its own. Only
// the first in id order is passed true.
void UpstreamMultiplexer::do_health_check() {
    cancel_health_check();
    std::vector<int32_t> ids;
    for (const auto &[child_id, record] : m_children) {
        if (record.state == CHILD_ESTABLISHED) {
            ids.push_back(child_id);
        }
    }
    if (ids.empty()) {
        warnlog(m_log, "[{}] No health check has been started: there are no open sessions", id);
        return;
    }
    bool first = true;
    for (int32_t child_id : ids) {
        // A check may make a child fail and disappear, so the ids were copied and are looked up
        // one by one.
        if (auto it = m_children.find(child_id); it != m_children.end()) {
            it->second.upstream->run_health_check(first);
        }
        first = false;
    }
}

void UpstreamMultiplexer::cancel_health_check() {
    for (auto &[_, record] : m_children) {
        record.upstream->cancel_health_check();
    }
}

// Gives the worst value of each figure over the established children, so the two may come from
// different ones: 40000 us with 0.01 loss and 25000 us with 0.03 give 40000 us and 0.03. With none
// established, both stay zero.
VpnConnectionStats UpstreamMultiplexer::get_connection_stats() const {
    VpnConnectionStats stats{};
    for (const auto &[_, record] : m_children) {
        if (record.state == CHILD_ESTABLISHED) {
            VpnConnectionStats s = record.upstream->get_connection_stats();
            stats.rtt_us = std::max(stats.rtt_us, s.rtt_us);
            stats.packet_loss = std::max(stats.packet_loss, s.packet_loss);
        }
    }
    return stats;
}

// Any established child can carry the ping, so the lowest id is used. With none, the caller sees
// the failure in event.result.
void UpstreamMultiplexer::on_icmp_request(IcmpEchoRequestEvent &event) {
    std::optional<int32_t> child = first_established();
    if (!child.has_value()) {
        dbglog(m_log, "[{}] Failed to find a connected upstream", id);
        event.result = -1;
        return;
    }
    m_children.at(*child).upstream->on_icmp_request(event);
}

// Speaks for the first established child only; 0 means there is none to ask.
int UpstreamMultiplexer::get_negotiated_group() {
    std::optional<int32_t> child = first_established();
    return child.has_value() ? m_children.at(*child).upstream->get_negotiated_group() : 0;
}

// Reaches all children, including those whose session is still opening.
void UpstreamMultiplexer::handle_sleep() {
    dbglog(m_log, "[{}] ...", id);
    for (auto &[_, record] : m_children) {
        record.upstream->handle_sleep();
    }
    dbglog(m_log, "[{}] Done", id);
}

void UpstreamMultiplexer::handle_wake() {
    dbglog(m_log, "[{}] ...", id);
    for (auto &[_, record] : m_children) {
        record.upstream->handle_wake();
    }
    dbglog(m_log, "[{}] Done", id);
}

} // namespace qv
