/*
 * Carries DNS messages to one proxy over a UDP socket and a TCP connection opened on demand,
 * giving each message a wire id and putting the sender's id back into the answer. A request goes
 * from send to send_request; one that TCP cannot take yet is kept as a copy and written by
 * send_deferred_requests after a connect, a flush or a freed place. One timer serves three maps
 * ordered by deadline: queries in flight, deferred requests and unanswered TCP queries. The
 * handler may call send from inside an event, so entries leave the maps before it hears of them.
 * init must succeed before the first send.
 */
#include "vpn/dns/dns_client.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include <event2/event.h>

#include "common/event_loop.h"

// Needs m_log and m_parameters in scope, so it works in member functions alone; the static
// handlers spell out QV_LOG_ instead.
#define CLIENT_LOG(mac, fmtstr, ...) mac(m_log, "[{}]: " fmtstr, m_parameters.tag, ##__VA_ARGS__)

namespace qv {

namespace {

// Monotonic, so a change of the wall clock neither expires queries early nor keeps them alive.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Network byte order: 0x12 0x34 gives 0x1234. The caller makes sure that two bytes are there.
uint16_t read16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

void write16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace

DnsClient::DnsClient(Parameters parameters)
        : m_parameters(std::move(parameters)) {
}

// Requests still open get no failure event from here; the owner has to settle them itself, as
// DnsHandlerImpl::stop_proxy_client does.
DnsClient::~DnsClient() {
    if (m_timer != nullptr) {
        event_free(m_timer);
    }
    udp_socket_destroy(m_udp_socket);
    tcp_socket_destroy(m_tcp_socket);
}

// Makes the timer and the UDP socket; the TCP socket waits for the first TCP query. After a false
// return the destructor frees what was made.
bool DnsClient::init() {
    m_timer = evtimer_new(vpn_event_loop_get_base(m_parameters.loop), &DnsClient::timer_handler, this);
    if (m_timer == nullptr) {
        CLIENT_LOG(infolog, "evtimer_new failed");
        return false;
    }
    UdpSocketParameters parameters{m_parameters.loop,
            {&DnsClient::udp_handler, this}, 0, m_parameters.udp_server, m_parameters.socket_manager, ""};
    m_udp_socket = udp_socket_create(&parameters);
    if (m_udp_socket == nullptr) {
        CLIENT_LOG(infolog, "udp_socket_create failed");
        return false;
    }
    return true;
}

// Success means sent or deferred, and then one response event follows for the id, empty on
// failure. Without success no event comes and the id means nothing.
DnsClient::SendResult DnsClient::send(const uint8_t *message, size_t length, bool tcp) {
    uint16_t id = m_next_id++;
    // The first two bytes are the DNS id, which send_request reads and replaces.
    if (length < 2) {
        CLIENT_LOG(warnlog, "Request is malformed");
        return {id, false};
    }
    // The ids wrap within a time-out under a flood: one still in use is skipped. Each id
    // skipped moves the counter on, so that the skips cost one step a query on the whole.
    bool all_used = ids_exhausted();
    // Deferred requests own their ids too. Without the all_used test the loop would never end once
    // every id is taken.
    while (!all_used && (m_in_flight.count(id) != 0 || m_deferred.count(id) != 0)) {
        id = m_next_id++;
    }
    if (all_used) {
        CLIENT_LOG(dbglog, "Every wire id is in use");
        return {id, false};
    }
    if (!tcp && length > MAX_UDP_SIZE) {
        // Cut, it would reach the proxy corrupt.
        QV_LOG_(m_log, m_udp_over_tcp.failure(LOG_LEVEL_WARN), "{}: [{}]: UDP payload over {} bytes goes over TCP, id={}",
                __func__, m_parameters.tag, MAX_UDP_SIZE, id);
        tcp = true;
    } else if (!tcp) {
        // A run of one was already logged in full when it happened, so only longer runs get a
        // summary.
        if (size_t n = m_udp_over_tcp.end(); n > 1) {
            CLIENT_LOG(infolog, "{} UDP payloads over {} bytes went over TCP", n, MAX_UDP_SIZE);
        }
    }
    // Milliseconds to nanoseconds: 2000 ms adds 2'000'000'000. The deadline is fixed here, so time
    // spent deferred counts towards it.
    int64_t deadline = now_ns() + int64_t(m_parameters.timeout.count()) * 1'000'000;
    // Only the TCP path can return false, so everything deferred is TCP.
    if (!send_request(message, length, id, tcp, deadline)) {
        // Tested before adding, which keeps the held bytes at or below the limit. Setting
        // m_was_full makes report_room tell the owner when sending is worth another try.
        if (m_deferred_bytes + length > MAX_DEFERRED_BYTES) {
            CLIENT_LOG(dbglog, "Deferred requests hold {} bytes, id={}", m_deferred_bytes, id);
            m_was_full = true;
            return {id, false};
        }
        m_deferred_deadlines.emplace(deadline, id);
        m_deferred.emplace(id, Uint8Vector(message, message + length));
        m_deferred_bytes += length;
    }
    m_was_full = m_was_full || full();
    arm_by(deadline);
    return {id, true};
}

// Writes the message under the wire id and records it as in flight. False means that TCP cannot
// take it now and nothing was recorded.
bool DnsClient::send_request(const uint8_t *message, size_t length, uint16_t id, bool tcp, int64_t deadline) {
    uint16_t own_id = read16(message);
    if (tcp) {
        // A connect under way is left alone; only a missing connection starts one. The request
        // waits with the others for on_connected.
        if (m_tcp_socket == nullptr || m_tcp_connecting) {
            CLIENT_LOG(dbglog, "Not connected, id={}", id);
            if (!m_tcp_connecting) {
                connect_socket();
            }
            return false;
        }
        // A place comes free by an answer, by the proxy's own time-out or by a disconnect.
        if (m_tcp_counted.size() >= MAX_TCP_UNANSWERED) {
            CLIENT_LOG(dbglog, "{} queries unanswered, id={}", m_tcp_counted.size(), id);
            return false;
        }
        // No room in the socket: TCP_SOCKET_EVENT_WRITE_FLUSH brings the deferred requests back
        // here.
        if (tcp_socket_available_to_write(m_tcp_socket) == 0) {
            CLIENT_LOG(dbglog, "Socket write blocked, id={}", id);
            return false;
        }
        // A 30-byte message becomes 32 bytes: length 00 1E, the wire id, then the message from its
        // third byte on. The prefix has 16 bits, so a message may have at most 65535 bytes.
        Uint8Vector framed(length + 2);
        write16(framed.data(), uint16_t(length));
        write16(framed.data() + 2, id);
        std::copy(message + 2, message + length, framed.begin() + 4);
        tcp_socket_write(m_tcp_socket, framed.data(), framed.size());
    } else {
        Uint8Vector datagram(message, message + length);
        write16(datagram.data(), id);
        udp_socket_write(m_udp_socket, datagram.data(), datagram.size());
    }
    // The entry keeps the iterator of its deadline, so an answer removes exactly that one, even
    // among equal deadlines.
    InFlight sent{own_id, m_in_flight_deadlines.emplace(deadline, id), std::nullopt};
    if (tcp) {
        // The count against MAX_TCP_UNANSWERED lasts as long as the proxy may still answer, which
        // is separate from the query's own deadline.
        int64_t until = now_ns() + int64_t((m_parameters.proxy_timeout + PROXY_TIMEOUT_MARGIN).count()) * 1'000'000;
        sent.counted = m_tcp_counted.emplace(until, id);
        arm_by(until);
    }
    m_in_flight.emplace(id, sent);
    CLIENT_LOG(dbglog, "Request sent over {}, id={}", tcp ? "TCP" : "UDP", id);
    return true;
}

// Starts a new connection in place of any old one. When the connect fails at once, deferred
// requests stay queued under their deadlines.
void DnsClient::connect_socket() {
    QV_LOG_(m_log, m_connects.failure(), "{}: [{}]: Connecting TCP socket to {}", __func__, m_parameters.tag,
            m_parameters.tcp_server);
    destroy_tcp_socket();
    TcpSocketParameters parameters{
            m_parameters.loop, {&DnsClient::tcp_handler, this}, 0, m_parameters.socket_manager, 0, ""};
    m_tcp_socket = tcp_socket_create(&parameters);
    TcpSocketConnectParameters connect{m_parameters.tcp_server.c_sockaddr(), nullptr, false, false};
    VpnError error = tcp_socket_connect(m_tcp_socket, &connect);
    if (error.code != 0) {
        CLIENT_LOG(warnlog, "tcp_socket_connect(): ({}) {}", error.code, error.text != nullptr ? error.text : "");
        // The next TCP query connects anew.
        destroy_tcp_socket();
        return;
    }
    m_tcp_connecting = true;
}

void DnsClient::destroy_tcp_socket() {
    TcpSocket *socket = m_tcp_socket;
    // Cleared before the destroy, so that code running meanwhile sees no socket rather than a
    // dying one.
    m_tcp_socket = nullptr;
    tcp_socket_destroy(socket);
}

// Ends a connect attempt, with error 0 for success. A failure fails the deferred requests at once
// instead of letting them run into their deadlines.
void DnsClient::on_connected(int error, std::string_view text) {
    m_tcp_connecting = false;
    if (error == 0) {
        CLIENT_LOG(dbglog, "Connected");
        if (size_t n = m_connects.end(); n > 1) {
            CLIENT_LOG(infolog, "Connected to {} after {} attempts", m_parameters.tcp_server, n);
        }
        tcp_socket_set_read_enabled(m_tcp_socket, true);
        send_deferred_requests();
        return;
    }
    destroy_tcp_socket();
    CLIENT_LOG(dbglog, "Failed to connect: ({}) {}", error, text);
    // Taken out before any handler call: a handler that sends again adds new deferred requests,
    // which must not be failed with these.
    std::multimap<int64_t, uint16_t> deferred = std::move(m_deferred_deadlines);
    m_deferred_deadlines.clear();
    m_deferred.clear();
    m_deferred_bytes = 0;
    for (const auto &[deadline, id] : deferred) {
        fail(id);
    }
    report_room();
}

// Keeps the byte total in step with the map. The deadline entry is left to the caller, which is
// iterating over it.
void DnsClient::drop_deferred(std::unordered_map<uint16_t, Uint8Vector>::iterator it) {
    m_deferred_bytes -= it->second.size();
    m_deferred.erase(it);
}

// Raises the event once for each time the client had been full. The flag goes down first, because
// the handler may fill the client again at once.
void DnsClient::report_room() {
    if (!m_was_full || full()) {
        return;
    }
    m_was_full = false;
    m_parameters.handler.func(m_parameters.handler.arg, DNS_CLIENT_EVENT_ROOM, nullptr);
}

// Writes in order of deadline and stops at the first request the socket does not take, so later
// ones do not overtake it.
void DnsClient::send_deferred_requests() {
    for (auto it = m_deferred_deadlines.begin(); it != m_deferred_deadlines.end();) {
        auto bytes = m_deferred.find(it->second);
        if (bytes == m_deferred.end()) {
            it = m_deferred_deadlines.erase(it);
            continue;
        }
        if (!send_request(bytes->second.data(), bytes->second.size(), it->second, true, it->first)) {
            break;
        }
        drop_deferred(bytes);
        it = m_deferred_deadlines.erase(it);
    }
    CLIENT_LOG(dbglog, "Remaining unsent: {}", m_deferred_deadlines.size());
    report_room();
}

// Needs at least two bytes and changes them in place. An unknown id is an answer that came after
// its query had expired or failed.
void DnsClient::deliver(uint8_t *message, size_t size) {
    uint16_t id = read16(message);
    auto it = m_in_flight.find(id);
    if (it == m_in_flight.end()) {
        CLIENT_LOG(dbglog, "Request not found, id={}", id);
        return;
    }
    write16(message, it->second.own_id);
    // Answered: its deadline must not expire a later query that gets the same id.
    m_in_flight_deadlines.erase(it->second.deadline);
    // Read before the erase, since the entry is gone when the value is needed after the handler's
    // call.
    bool counted = it->second.counted.has_value();
    if (counted) {
        m_tcp_counted.erase(*it->second.counted);
    }
    m_in_flight.erase(it);
    CLIENT_LOG(dbglog, "Read DNS response, id={}, size={}", id, size);
    DnsClientResponse response{id, size, message};
    m_parameters.handler.func(m_parameters.handler.arg, DNS_CLIENT_EVENT_RESPONSE, &response);
    // The id is free again, and a held TCP query may take the answered one's place.
    if (counted) {
        resume_writes();
    } else {
        report_room();
    }
}

// Both branches end in report_room, as send_deferred_requests calls it itself.
void DnsClient::resume_writes() {
    if (!m_deferred.empty() && m_tcp_socket != nullptr && !m_tcp_connecting) {
        send_deferred_requests();
    } else {
        report_room();
    }
}

// Length 0 with null data is how the handler recognises a failed request.
void DnsClient::fail(uint16_t id) {
    DnsClientResponse response{id, 0, nullptr};
    m_parameters.handler.func(m_parameters.handler.arg, DNS_CLIENT_EVENT_RESPONSE, &response);
}

void DnsClient::on_udp_read(uint8_t *data, size_t size) {
    if (size < 2) {
        CLIENT_LOG(dbglog, "Response is too short: {}", size);
        return;
    }
    deliver(data, size);
}

// Cuts the stream into messages across reads. With 00 05 and three bytes the length is noted, the
// three bytes are kept, and the next two bytes complete the message.
void DnsClient::on_tcp_data(const uint8_t *data, size_t size) {
    m_tcp_read_buffer.insert(m_tcp_read_buffer.end(), data, data + size);
    // The handler may send from inside a delivery, which never touches this buffer.
    Uint8Vector buffer = std::move(m_tcp_read_buffer);
    m_tcp_read_buffer.clear();
    size_t offset = 0;
    for (;;) {
        if (!m_tcp_length_read) {
            if (buffer.size() - offset < 2) {
                break;
            }
            m_tcp_length = read16(buffer.data() + offset);
            m_tcp_length_read = true;
            offset += 2;
        }
        if (buffer.size() - offset < m_tcp_length) {
            break;
        }
        if (m_tcp_length < 2) {
            CLIENT_LOG(dbglog, "Response is too short, skipping");
        } else {
            Uint8Vector message(buffer.begin() + ptrdiff_t(offset), buffer.begin() + ptrdiff_t(offset + m_tcp_length));
            deliver(message.data(), message.size());
        }
        offset += m_tcp_length;
        m_tcp_length_read = false;
    }
    m_tcp_read_buffer.assign(buffer.begin() + ptrdiff_t(offset), buffer.end());
}

void DnsClient::on_tcp_disconnected() {
    CLIENT_LOG(dbglog, "Socket disconnected");
    destroy_tcp_socket();
    m_tcp_connecting = false;
    // The ids are copied and the maps emptied first, because fail may lead back into send and
    // change them.
    std::vector<uint16_t> ids;
    ids.reserve(m_in_flight.size());
    for (const auto &[id, own] : m_in_flight) {
        ids.push_back(id);
    }
    m_in_flight.clear();
    m_in_flight_deadlines.clear();
    m_tcp_counted.clear();
    // A half-read message belongs to the lost connection; the next stream begins with a length
    // prefix.
    m_tcp_read_buffer.clear();
    m_tcp_length_read = false;
    m_tcp_length = 0;
    for (uint16_t id : ids) {
        fail(id);
    }
    report_room();
    // A handler called above may already have started a connection by sending, hence the test.
    if (!m_deferred_deadlines.empty() && m_tcp_socket == nullptr && !m_tcp_connecting) {
        connect_socket();
    }
}

// Splits the delay for libevent: 1500 ms becomes 1 s and 500000 us.
void DnsClient::arm_timer(int64_t delay_ms) {
    timeval tv{time_t(delay_ms / 1000), suseconds_t((delay_ms % 1000) * 1000)};
    CLIENT_LOG(dbglog, "Next timeout in {} s, {} us", tv.tv_sec, tv.tv_usec);
    m_timer_due = now_ns() + delay_ms * 1'000'000;
    evtimer_add(m_timer, &tv);
}

// Makes sure the timer fires by that time. An earlier timer is enough, since on_timer arms the
// next one. A deadline 1'200'000 ns away gives 2 ms.
void DnsClient::arm_by(int64_t at) {
    if (evtimer_pending(m_timer, nullptr) && m_timer_due <= at) {
        return;
    }
    // Rounded up: a timer that fires early finds nothing due and spins.
    arm_timer(std::max<int64_t>(0, (at - now_ns() + 999'999) / 1'000'000));
}

// Collects what is due from each map first and calls the handler afterwards, so that a send from
// the handler cannot disturb the loops.
void DnsClient::on_timer() {
    evtimer_del(m_timer);
    int64_t now = now_ns();
    std::vector<uint16_t> expired;
    for (auto it = m_in_flight_deadlines.begin(); it != m_in_flight_deadlines.end() && it->first <= now;) {
        CLIENT_LOG(dbglog, "Request timed out, id={}", it->second);
        expired.push_back(it->second);
        if (auto q = m_in_flight.find(it->second); q != m_in_flight.end()) {
            // The count must go with the query: the next loop relies on each counted id still
            // being in m_in_flight.
            if (q->second.counted.has_value()) {
                m_tcp_counted.erase(*q->second.counted);
            }
            m_in_flight.erase(q);
        }
        it = m_in_flight_deadlines.erase(it);
    }
    // The proxy has dropped these at its own time-out: they no longer keep others unwritten.
    std::vector<uint16_t> unanswerable;
    for (auto it = m_tcp_counted.begin(); it != m_tcp_counted.end() && it->first <= now;) {
        CLIENT_LOG(dbglog, "Proxy no longer answers, id={}", it->second);
        unanswerable.push_back(it->second);
        m_in_flight.find(it->second)->second.counted.reset();
        it = m_tcp_counted.erase(it);
    }
    for (auto it = m_deferred_deadlines.begin(); it != m_deferred_deadlines.end() && it->first <= now;) {
        if (auto bytes = m_deferred.find(it->second); bytes != m_deferred.end()) {
            CLIENT_LOG(dbglog, "Deferred request timed out, id={}", it->second);
            drop_deferred(bytes);
            expired.push_back(it->second);
        }
        it = m_deferred_deadlines.erase(it);
    }
    for (uint16_t id : expired) {
        fail(id);
    }
    for (uint16_t id : unanswerable) {
        m_parameters.handler.func(m_parameters.handler.arg, DNS_CLIENT_EVENT_UNANSWERABLE, &id);
    }
    if (unanswerable.empty()) {
        report_room();
    } else {
        resume_writes();
    }
    // Worked out after the handler calls, so that requests sent from them are included.
    std::optional<int64_t> next;
    for (const Deadlines *deadlines : {&m_in_flight_deadlines, &m_deferred_deadlines, &m_tcp_counted}) {
        if (!deadlines->empty() && (!next.has_value() || deadlines->begin()->first < *next)) {
            next = deadlines->begin()->first;
        }
    }
    if (next.has_value()) {
        arm_by(*next);
    }
}

void DnsClient::udp_handler(void *arg, UdpSocketEvent what, void *data) {
    auto *self = static_cast<DnsClient *>(arg);
    switch (what) {
    case UDP_SOCKET_EVENT_PROTECT:
        self->m_parameters.handler.func(self->m_parameters.handler.arg, DNS_CLIENT_EVENT_PROTECT_SOCKET, data);
        break;
    case UDP_SOCKET_EVENT_READABLE: {
        // Room for any datagram: one cut to MAX_UDP_SIZE would reach the client corrupt.
        Uint8Vector &buffer = self->m_udp_buffer;
        // Larger than the largest UDP payload; the buffer is a member and is reused between
        // events.
        buffer.resize(65536);
        // Reads until the socket is drained, which recv reports as EAGAIN. An empty datagram gives
        // 0 and is ignored by on_udp_read.
        for (;;) {
            ssize_t n = udp_socket_recv(self->m_udp_socket, buffer.data(), buffer.size());
            if (n < 0) {
                int error = errno;
                if (error != EAGAIN) {
                    QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}]: recv(): ({}) {}", "udp_handler",
                            self->m_parameters.tag, error, strerror_text(error));
                }
                break;
            }
            self->on_udp_read(buffer.data(), size_t(n));
        }
        break;
    }
    default:
        break;
    }
}

void DnsClient::tcp_handler(void *arg, TcpSocketEvent what, void *data) {
    auto *self = static_cast<DnsClient *>(arg);
    switch (what) {
    case TCP_SOCKET_EVENT_CONNECTED:
        self->on_connected(0, {});
        break;
    case TCP_SOCKET_EVENT_READABLE:
        // A delivery may end with the socket destroyed or replaced, so the loop goes on only while
        // it is still the current one.
        for (TcpSocket *socket = self->m_tcp_socket; socket != nullptr && socket == self->m_tcp_socket;) {
            TcpSocketPeekResult peek = tcp_socket_peek(socket);
            if (peek.status == TCP_SOCKET_PEEK_EOF) {
                self->on_tcp_disconnected();
                break;
            }
            if (peek.status != TCP_SOCKET_PEEK_DATA) {
                break;
            }
            size_t length = peek.length;
            Uint8Vector chunk(peek.data, peek.data + length);
            tcp_socket_drain(socket, length);
            self->on_tcp_data(chunk.data(), chunk.size());
        }
        break;
    case TCP_SOCKET_EVENT_ERROR: {
        const auto *error = static_cast<const VpnError *>(data);
        QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}]: {}: ({}) {}", "tcp_handler", self->m_parameters.tag,
                "TCP_SOCKET_EVENT_ERROR", error->code, error->text != nullptr ? error->text : "");
        // While connecting, an error is the result of the attempt. Code 0 becomes -1, because
        // on_connected takes 0 as success.
        if (self->m_tcp_connecting) {
            self->on_connected(error->code != 0 ? error->code : -1, error->text != nullptr ? error->text : "");
        } else {
            self->on_tcp_disconnected();
        }
        break;
    }
    case TCP_SOCKET_EVENT_WRITE_FLUSH:
        self->send_deferred_requests();
        break;
    case TCP_SOCKET_EVENT_PROTECT:
        self->m_parameters.handler.func(self->m_parameters.handler.arg, DNS_CLIENT_EVENT_PROTECT_SOCKET, data);
        break;
    case TCP_SOCKET_EVENT_SENT:
        break;
    }
}

void DnsClient::timer_handler(int, short, void *arg) {
    static_cast<DnsClient *>(arg)->on_timer();
}

} // namespace qv
