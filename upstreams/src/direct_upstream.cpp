/*
 * Carries connections straight to their destinations over local TCP and UDP sockets, and answers
 * echo requests by trying a TCP connect to the peer. Opening a connection puts a record with its
 * socket and callback context into a table under an id taken from the owner; socket callbacks
 * carry that id back, look the record up and raise events to the owner. UDP openings and
 * asynchronous closes wait in two pending sets that one posted task empties. Handlers may call
 * back into this object during an event, so records leave their table before a final event and are
 * looked up again after a READ.
 */
#include "upstreams/direct_upstream.h"

#include <algorithm>
#include <cerrno>

#include "vpn/upstream_owner.h"

namespace qv {
namespace {

// Bounds the work done for one readable event, so a connection with steady input cannot hold the
// loop thread.
constexpr int MAX_READS_PER_EVENT = 64;
constexpr uint16_t ICMP_PROBE_PORT = 443;

std::string_view tcp_event_name(TcpSocketEvent what) {
    switch (what) {
    case TCP_SOCKET_EVENT_CONNECTED:
        return "TCP_SOCKET_EVENT_CONNECTED";
    case TCP_SOCKET_EVENT_READABLE:
        return "TCP_SOCKET_EVENT_READABLE";
    case TCP_SOCKET_EVENT_SENT:
        return "TCP_SOCKET_EVENT_SENT";
    case TCP_SOCKET_EVENT_ERROR:
        return "TCP_SOCKET_EVENT_ERROR";
    case TCP_SOCKET_EVENT_WRITE_FLUSH:
        return "TCP_SOCKET_EVENT_WRITE_FLUSH";
    case TCP_SOCKET_EVENT_PROTECT:
        return "TCP_SOCKET_EVENT_PROTECT";
    }
    return "TCP_SOCKET_EVENT_UNKNOWN";
}

/** The ICMP answer a probe's outcome stands for: {type, code}. */
std::pair<uint8_t, uint8_t> icmp_outcome(TcpSocketEvent what, int error, bool ipv6) {
    if (what == TCP_SOCKET_EVENT_CONNECTED) {
        return {ipv6 ? 129 : 0, 0};
    }
    if (what == TCP_SOCKET_EVENT_ERROR) {
        // The pairs follow the ICMP and ICMPv6 numbering: a connect that timed out gives 11/0
        // (time exceeded) over IPv4 and 3/0 over IPv6. An error outside these three leaves the
        // switch and gets the timeout type.
        switch (error) {
        case ETIMEDOUT:
            return ipv6 ? std::pair<uint8_t, uint8_t>{3, 0} : std::pair<uint8_t, uint8_t>{11, 0};
        case EHOSTUNREACH:
            return ipv6 ? std::pair<uint8_t, uint8_t>{1, 3} : std::pair<uint8_t, uint8_t>{3, 1};
        case ENETUNREACH:
            return ipv6 ? std::pair<uint8_t, uint8_t>{1, 0} : std::pair<uint8_t, uint8_t>{3, 0};
        default:
            break;
        }
    }
    return {ICMP_ECHO_TIMEOUT_TYPE, 0};
}

} // namespace

// The receive buffer holds 65535 bytes, the most that UDP's 16-bit length field can express, so a
// datagram is not cut. All UDP connections share it, so the data of a READ event is valid only
// until the next receive.
DirectUpstream::DirectUpstream(int32_t id)
        : ServerUpstream(id)
        , m_recv_buffer(0xffff) {
}

DirectUpstream::~DirectUpstream() {
    // The posted task captures this object, so it is dropped before the tables. Records are
    // cleared here without raising CONNECTION_CLOSED; close_session is the call that reports them.
    m_deferred.reset();
    m_tcp.clear();
    m_udp.clear();
    m_icmp.clear();
}

bool DirectUpstream::open_session(std::optional<Millis>) {
    // There is nothing to negotiate, so the owner hears SESSION_OPENED before this call returns.
    raise(SERVER_EVENT_SESSION_OPENED, nullptr);
    return true;
}

void DirectUpstream::close_session() {
    dbglog(m_log, "[{}] ...", id);
    // The ids are copied first because close_now erases from the table and its event may let a
    // handler change it further. An id that a handler has closed in the meantime is then skipped
    // by close_now.
    std::vector<uint64_t> ids;
    for (const auto &[conn_id, conn] : m_tcp) {
        ids.push_back(conn_id);
    }
    for (uint64_t conn_id : ids) {
        close_now(conn_id, false);
    }
    ids.clear();
    for (const auto &[conn_id, conn] : m_udp) {
        ids.push_back(conn_id);
    }
    for (uint64_t conn_id : ids) {
        close_now(conn_id, false);
    }
    // Probes still running are dropped without an ECHO_REPLY.
    m_icmp.clear();
    dbglog(m_log, "[{}] Done", id);
}

uint64_t DirectUpstream::open_connection(const TunnelAddressPair *addresses, int protocol, std::string_view) {
    // The destination has to be a socket address already: null addresses or a destination held in
    // another form, such as a host name, end here before an id is taken.
    const auto *peer = addresses != nullptr ? std::get_if<SocketAddress>(&addresses->dst) : nullptr;
    if (peer == nullptr) {
        dbglog(m_log, "[{}] Destination peer is unresolved", id);
        return NO_CONNECTION_ID;
    }
    switch (protocol) {
    case PROTO_TCP:
        return open_tcp_connection(*peer);
    case PROTO_UDP:
        return open_udp_connection(*peer);
    default:
        return NO_CONNECTION_ID;
    }
}

uint64_t DirectUpstream::open_tcp_connection(const SocketAddress &peer) {
    static constexpr const char *func = "open_tcp_connection";
    uint64_t conn_id = parent->new_upstream_connection_id();
    // The socket keeps a raw pointer to the context, so the context lives on the heap, where its
    // address stays the same when the record moves into or out of the table.
    auto context = std::make_unique<SocketContext>(SocketContext{this, conn_id});
    TcpSocketParameters parameters{parent->event_loop(), {&DirectUpstream::tcp_socket_handler, context.get()},
            TCP_TIMEOUT.count(), parent->socket_manager(),
            parent->read_threshold(), ""};
    TcpSocketPtr socket{tcp_socket_create(&parameters)};
    if (socket == nullptr) {
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] Failed to create socket", func, id);
        return NO_CONNECTION_ID;
    }
    TcpSocketConnectParameters connect{peer.c_sockaddr(), nullptr, false, false};
    // On this return the socket is destroyed before the context it points to, since locals die in
    // reverse order of declaration. The id is used up but never reported.
    if (tcp_socket_connect(socket.get(), &connect).code != 0) {
        return NO_CONNECTION_ID;
    }
    // Reading starts disabled: nothing is delivered until update_flow_control gives a non-zero
    // window. CONNECTION_OPENED follows later, from the socket's CONNECTED event.
    m_tcp.emplace(conn_id, TcpConnection{std::move(context), std::move(socket), false});
    return conn_id;
}

uint64_t DirectUpstream::open_udp_connection(const SocketAddress &peer) {
    static constexpr const char *func = "open_udp_connection";
    uint64_t conn_id = parent->new_upstream_connection_id();
    auto context = std::make_unique<SocketContext>(SocketContext{this, conn_id});
    UdpSocketParameters parameters{parent->event_loop(), {&DirectUpstream::udp_socket_handler, context.get()},
            udp_timeout.count(), peer, parent->socket_manager(), ""};
    UdpSocketPtr socket{udp_socket_create(&parameters)};
    if (socket == nullptr) {
        QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: [{}] Failed to create socket", func, id);
        return NO_CONNECTION_ID;
    }
    m_udp.emplace(conn_id, UdpConnection{std::move(context), std::move(socket), false});
    // UDP has no handshake to wait for, so the opening is reported from the posted task, after the
    // caller has received the id.
    m_pending_opens.insert(conn_id);
    post_deferred();
    return conn_id;
}

void DirectUpstream::close_connection(uint64_t conn_id, bool graceful, bool async) {
    // A UDP flow closed before its opening was reported never reports it.
    m_pending_opens.erase(conn_id);
    if (async) {
        // Repeated asynchronous closes of one id collapse into one, and the last graceful flag
        // wins.
        m_pending_closes[conn_id] = graceful;
        post_deferred();
        return;
    }
    close_now(conn_id, graceful);
}

void DirectUpstream::close_now(uint64_t conn_id, bool graceful) {
    static constexpr const char *func = "close_connection";
    QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Closing", func, id, conn_id);
    // Clearing both pending entries keeps a synchronous close from being followed by a second
    // close or a late CONNECTION_OPENED from the posted task.
    m_pending_closes.erase(conn_id);
    m_pending_opens.erase(conn_id);
    // The record leaves the tables before the event, so a re-entering handler finds it gone.
    if (auto it = m_tcp.find(conn_id); it != m_tcp.end()) {
        TcpConnection conn = std::move(it->second);
        m_tcp.erase(it);
        // A close that is not graceful makes the socket end with a reset instead of an orderly
        // shutdown. For UDP the flag changes nothing.
        if (!graceful) {
            tcp_socket_set_rst(conn.socket.get(), true);
        }
        conn.socket.reset();
    } else if (auto it = m_udp.find(conn_id); it != m_udp.end()) {
        UdpConnection conn = std::move(it->second);
        m_udp.erase(it);
        conn.socket.reset();
    } else {
        // An id in neither table raises no event, so closing a connection twice reports it once.
        return;
    }
    raise(SERVER_EVENT_CONNECTION_CLOSED, &conn_id);
}

void DirectUpstream::post_deferred() {
    // One posted task serves everything queued before it runs.
    if (m_deferred.has_value()) {
        return;
    }
    m_deferred = event_loop::submit(parent->event_loop(), [this] {
        run_deferred();
    });
}

void DirectUpstream::run_deferred() {
    // The id is given up first, so that a handler called below can get a new task posted for what
    // it queues.
    m_deferred.release();
    std::unordered_map<uint64_t, bool> closes;
    // Swapping gives the loop a set of its own: handlers may queue further closes while it runs,
    // and those wait for the next task instead of disturbing the iteration. Closes go before
    // openings, so a UDP connection closed here is not reported as opened afterwards.
    closes.swap(m_pending_closes);
    for (const auto &[conn_id, graceful] : closes) {
        close_now(conn_id, graceful);
    }
    std::unordered_set<uint64_t> opens;
    opens.swap(m_pending_opens);
    for (uint64_t conn_id : opens) {
        // A handler may have closed it while an earlier one was reported.
        if (m_udp.count(conn_id) != 0) {
            uint64_t reported = conn_id;
            raise(SERVER_EVENT_CONNECTION_OPENED, &reported);
        }
    }
}

ssize_t DirectUpstream::send(uint64_t conn_id, const uint8_t *data, size_t length) {
    VpnError error{};
    if (auto it = m_tcp.find(conn_id); it != m_tcp.end()) {
        error = tcp_socket_write(it->second.socket.get(), data, length);
    } else if (auto it = m_udp.find(conn_id); it != m_udp.end()) {
        error = udp_socket_write(it->second.socket.get(), data, length);
    } else {
        dbglog(m_log, "[{}] [R:{}] Not found", id, conn_id);
        // Data for a connection that is already gone counts as sent, so a late write is no error
        // to the caller; -1 is kept for a write that fails on an existing socket.
        return ssize_t(length);
    }
    if (error.code != 0) {
        dbglog(m_log, "[{}] [R:{}] Failed to send data: {} ({})", id, conn_id, error.text != nullptr ? error.text : "",
                error.code);
        return -1;
    }
    return ssize_t(length);
}

size_t DirectUpstream::available_to_send(uint64_t conn_id) {
    if (auto it = m_tcp.find(conn_id); it != m_tcp.end()) {
        return tcp_socket_available_to_write(it->second.socket.get());
    }
    if (m_udp.count(conn_id) != 0) {
        // A UDP socket has no send window to ask for, so a fixed amount stands in for it.
        return UDP_AVAILABLE_TO_SEND;
    }
    return 0;
}

void DirectUpstream::update_flow_control(uint64_t conn_id, FlowControlInfo info) {
    // Only zero or non-zero matters here: a window of 1 enables reading just as 65536 does. For
    // TCP the socket itself is told to stop, while for UDP only the flag changes and
    // on_udp_readable acts on it.
    bool on = info.send_buffer_size != 0;
    if (auto it = m_tcp.find(conn_id); it != m_tcp.end()) {
        it->second.read_enabled = on;
        tcp_socket_set_read_enabled(it->second.socket.get(), on);
    } else if (auto it = m_udp.find(conn_id); it != m_udp.end()) {
        it->second.read_enabled = on;
    }
}

void DirectUpstream::protect(void *event) {
    if (parent != nullptr) {
        parent->protect_socket(static_cast<SocketProtectEvent *>(event));
    }
}

void DirectUpstream::tcp_socket_handler(void *arg, TcpSocketEvent what, void *data) {
    static constexpr const char *func = "tcp_socket_handler";
    auto *context = static_cast<SocketContext *>(arg);
    DirectUpstream *self = context->upstream;
    // Copied, because the context belongs to the connection record and a handler may destroy that
    // record during an event.
    uint64_t conn_id = context->id;
    switch (what) {
    case TCP_SOCKET_EVENT_CONNECTED:
        QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Connected to remote host successfully", func, self->id,
                conn_id);
        self->raise(SERVER_EVENT_CONNECTION_OPENED, &conn_id);
        break;
    case TCP_SOCKET_EVENT_READABLE:
        self->on_tcp_readable(conn_id);
        break;
    case TCP_SOCKET_EVENT_SENT: {
        ServerDataSentEvent event{conn_id, size_t(*static_cast<const uint64_t *>(data))};
        self->raise(SERVER_EVENT_DATA_SENT, &event);
        break;
    }
    case TCP_SOCKET_EVENT_ERROR: {
        const auto *error = static_cast<const VpnError *>(data);
        QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Error event on socket: {} ({})", func, self->id,
                conn_id, error->text != nullptr ? error->text : "", error->code);
        auto it = self->m_tcp.find(conn_id);
        if (it == self->m_tcp.end()) {
            break;
        }
        // Kept alive until the event is out: the socket is still inside this callback.
        TcpConnection conn = std::move(it->second);
        self->m_tcp.erase(it);
        self->m_pending_closes.erase(conn_id);
        // ERROR is the last event for this id: the record has left the table, so a close requested
        // by the handler finds nothing and no CONNECTION_CLOSED follows.
        ServerErrorEvent event{conn_id, *error};
        self->raise(SERVER_EVENT_ERROR, &event);
        break;
    }
    case TCP_SOCKET_EVENT_PROTECT:
        self->protect(data);
        break;
    case TCP_SOCKET_EVENT_WRITE_FLUSH:
        break;
    }
}

void DirectUpstream::on_tcp_readable(uint64_t conn_id) {
    static constexpr const char *func = "tcp_socket_handler";
    auto it = m_tcp.find(conn_id);
    if (it == m_tcp.end()) {
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: [{}] [R:{}] Got read on nonexistent connection", func, id, conn_id);
        return;
    }
    TcpSocket *socket = it->second.socket.get();
    // Data is peeked, offered to the handler and then drained by the amount the handler reports in
    // result. With 1000 bytes waiting and a result of 400, 400 are drained and the next round
    // offers the remaining 600. The flag is tested each round because the handler may turn reading
    // off.
    for (int i = 0; i < MAX_READS_PER_EVENT && it->second.read_enabled; ++i) {
        TcpSocketPeekResult peek = tcp_socket_peek(socket);
        if (peek.status == TCP_SOCKET_PEEK_NOTHING) {
            return;
        }
        if (peek.status == TCP_SOCKET_PEEK_EOF) {
            QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Got EOF from remote host", func, id, conn_id);
            // The local keeps the socket alive until the event is out, as in the error case, and
            // no reset is requested.
            TcpConnection conn = std::move(it->second);
            m_tcp.erase(it);
            m_pending_closes.erase(conn_id);
            raise(SERVER_EVENT_CONNECTION_CLOSED, &conn_id);
            return;
        }
        QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] [R:{}] Got {} bytes from remote host", func, id, conn_id,
                peek.length);
        ServerReadEvent event{conn_id, peek.data, peek.length, 0};
        raise(SERVER_EVENT_READ, &event);
        // The handler may have closed the connection, which would leave both the iterator and the
        // socket pointer dangling, so neither is used before this lookup.
        it = m_tcp.find(conn_id);
        if (it == m_tcp.end()) {
            return;
        }
        // A negative result means the handler gives the connection up; it is closed with a reset
        // and reported as CONNECTION_CLOSED.
        if (event.result < 0) {
            close_now(conn_id, false);
            return;
        }
        if (!tcp_socket_drain(socket, size_t(event.result))) {
            QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Couldn't drain data from socket buffer", func, id,
                    conn_id);
            close_now(conn_id, false);
            return;
        }
    }
}

void DirectUpstream::udp_socket_handler(void *arg, UdpSocketEvent what, void *data) {
    static constexpr const char *func = "udp_socket_handler";
    auto *context = static_cast<SocketContext *>(arg);
    DirectUpstream *self = context->upstream;
    uint64_t conn_id = context->id;
    switch (what) {
    case UDP_SOCKET_EVENT_PROTECT:
        self->protect(data);
        break;
    case UDP_SOCKET_EVENT_READABLE:
        self->on_udp_readable(conn_id);
        break;
    case UDP_SOCKET_EVENT_TIMEOUT: {
        auto it = self->m_udp.find(conn_id);
        if (it == self->m_udp.end()) {
            break;
        }
        QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Timed out", func, self->id, conn_id);
        // The local keeps the socket alive during its own callback. Dropping the pending opening
        // as well means that no CONNECTION_OPENED can come after this error.
        UdpConnection conn = std::move(it->second);
        self->m_udp.erase(it);
        self->m_pending_opens.erase(conn_id);
        self->m_pending_closes.erase(conn_id);
        ServerErrorEvent event{conn_id, sys_error_from_code(ETIMEDOUT)};
        self->raise(SERVER_EVENT_ERROR, &event);
        break;
    }
    }
}

void DirectUpstream::on_udp_readable(uint64_t conn_id) {
    static constexpr const char *func = "udp_socket_handler";
    auto it = m_udp.find(conn_id);
    if (it == m_udp.end()) {
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Read on closed connection", func, id, conn_id);
        return;
    }
    UdpSocket *socket = it->second.socket.get();
    for (int i = 0; i < MAX_READS_PER_EVENT; ++i) {
        ssize_t n = udp_socket_recv(socket, m_recv_buffer.data(), m_recv_buffer.size());
        if (n < 1) {
            // errno is saved before logging can change it. A result of 0 and a socket with nothing
            // more to read both end the loop silently.
            int error = errno;
            if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
                QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Failed to read data from socket: {} ({})", func, id,
                        conn_id, strerror_text(error), error);
            }
            return;
        }
        // The socket is not paused for UDP, so the datagram has already been taken when the flag
        // is tested: with reading off, each event discards one datagram and returns.
        if (!it->second.read_enabled) {
            QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [R:{}] Dropping packet as read disabled ({} bytes)", func, id,
                    conn_id, n);
            return;
        }
        // A datagram is delivered whole or lost: the result is not used.
        ServerReadEvent event{conn_id, m_recv_buffer.data(), size_t(n), 0};
        raise(SERVER_EVENT_READ, &event);
        // The handler may have closed the connection or turned reading off, so both are checked
        // before the socket is used again.
        it = m_udp.find(conn_id);
        if (it == m_udp.end() || !it->second.read_enabled) {
            return;
        }
    }
}

// A result of -1 means the probe could not be started and no ECHO_REPLY will come. Otherwise the
// outcome of the connect becomes the reply, raised later from icmp_socket_handler.
void DirectUpstream::on_icmp_request(IcmpEchoRequestEvent &event) {
    const IcmpEchoRequest &request = event.request;
    auto context = std::make_unique<IcmpContext>(IcmpContext{this, request.peer, request.id, request.seqno});
    TcpSocketParameters parameters{parent->event_loop(), {&DirectUpstream::icmp_socket_handler, context.get()},
            icmp_probe_timeout.count(), parent->socket_manager(), 0, ""};
    TcpSocketPtr socket{tcp_socket_create(&parameters)};
    if (socket == nullptr) {
        event.result = -1;
        return;
    }
    // The port is set on a copy, because the unchanged peer is part of the table key and is the
    // address given in the reply.
    SocketAddress peer = request.peer;
    peer.set_port(ICMP_PROBE_PORT);
    TcpSocketConnectParameters connect{peer.c_sockaddr(), nullptr, false, false};
    if (tcp_socket_connect(socket.get(), &connect).code != 0) {
        event.result = -1;
        return;
    }
    // Requests with the same peer and id share one list and are told apart by sequence number:
    // seqno 1 and 2 of one ping are two attempts under one key.
    m_icmp[IcmpKey{request.peer, request.id}].push_back(IcmpAttempt{std::move(context), std::move(socket)});
}

std::optional<DirectUpstream::IcmpAttempt> DirectUpstream::take_icmp_attempt(const IcmpContext &context) {
    static constexpr const char *func = "cancel_icmp_request";
    auto list = m_icmp.find(IcmpKey{context.peer, context.id});
    if (list == m_icmp.end()) {
        QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] Request is not found: id={} seqno={}", func, id, context.id,
                context.seqno);
        return std::nullopt;
    }
    auto attempt = std::find_if(list->second.begin(), list->second.end(), [&](const IcmpAttempt &a) {
        return a.context->seqno == context.seqno;
    });
    if (attempt == list->second.end()) {
        QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] Request try is not found: id={} seqno={}", func, id, context.id,
                context.seqno);
        return std::nullopt;
    }
    IcmpAttempt taken = std::move(*attempt);
    list->second.erase(attempt);
    // Empty lists are removed, so the table holds only peers with a probe in progress.
    if (list->second.empty()) {
        m_icmp.erase(list);
    }
    return taken;
}

void DirectUpstream::icmp_socket_handler(void *arg, TcpSocketEvent what, void *data) {
    static constexpr const char *func = "icmp_socket_handler";
    auto *context = static_cast<IcmpContext *>(arg);
    DirectUpstream *self = context->upstream;
    // PROTECT says nothing about the outcome, so the probe stays in the table and goes on.
    if (what == TCP_SOCKET_EVENT_PROTECT) {
        self->protect(data);
        return;
    }
    int error = what == TCP_SOCKET_EVENT_ERROR ? static_cast<const VpnError *>(data)->code : 0;
    // Any other event also ends the attempt: it is logged and answered with the timeout type.
    if (what != TCP_SOCKET_EVENT_CONNECTED && what != TCP_SOCKET_EVENT_ERROR) {
        QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}] Unexpected event: {}", func, self->id, tcp_event_name(what));
    }
    auto [type, code] = icmp_outcome(what, error, context->peer.is_ipv6());
    IcmpEchoReply reply{context->peer, context->id, context->seqno, type, code};
    // Out of the table first (the socket dies after the event, outside the handler's reach).
    std::optional<IcmpAttempt> attempt = self->take_icmp_attempt(*context);
    self->raise(SERVER_EVENT_ECHO_REPLY, &reply);
}

} // namespace qv
