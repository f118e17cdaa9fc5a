/*
 * Carries many UDP flows over one shared stream of a host upstream: outgoing datagrams are framed
 * with a length and addresses, and incoming stream bytes are cut back into datagrams.
 * open_connection opens the stream on first need and queues a task that registers the address pair
 * used to route input and raises the opened event. process_read_event is a state machine whose
 * position survives between calls, so a frame may arrive in pieces. Events can re-enter the
 * object, so records are removed before a closing event and looked up again after callbacks. close
 * ends the flows and resets the state for a later stream.
 */
#include "upstreams/udp_multiplexer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <event2/event.h>

#include "vpn/upstream_owner.h"

namespace qv {

namespace {

// Atomic, so instances constructed on different threads still get distinct numbers for their log
// lines.
std::atomic<int32_t> g_next_number{0};

// The steady clock does not jump with wall-clock changes, so idle deadlines computed from it keep
// their meaning.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Most significant byte first, whatever the host's own order: 443 (0x01BB) is written as 01 BB.
void put_u16(uint8_t *out, uint16_t v) {
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}

void put_u32(uint8_t *out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

uint16_t get_u16(const uint8_t *in) {
    return uint16_t(in[0] << 8 | in[1]);
}

// The bytes are widened before shifting, because a byte promoted to int and shifted by 24 could
// reach the sign bit.
uint32_t get_u32(const uint8_t *in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

} // namespace

void mux_write_address(const SocketAddress &address, uint8_t *out) {
    std::memset(out, 0, MUX_ADDRESS_SIZE);
    Uint8View bytes = address.addr_unmapped();
    if (bytes.size() == 4) {
        std::memcpy(out + 12, bytes.data(), 4);
    } else if (bytes.size() == 16) {
        std::memcpy(out, bytes.data(), 16);
    }
}

// Reverses mux_write_address. Twelve leading zeros mean IPv4, with ::1 kept apart because its
// bytes would otherwise read as 0.0.0.1. The port is left at 0 for the caller to set.
SocketAddress mux_read_address(const uint8_t *field) {
    static constexpr uint8_t ZEROS[12] = {};
    bool loopback6 = std::memcmp(field, ZEROS, 12) == 0 && field[12] == 0 && field[13] == 0 && field[14] == 0
            && field[15] == 1;
    if (std::memcmp(field, ZEROS, 12) == 0 && !loopback6) {
        return SocketAddress(Uint8View(field + 12, 4), 0);
    }
    return SocketAddress(Uint8View(field, 16), 0);
}

UdpMultiplexer::UdpMultiplexer(MuxCallbacks callbacks)
        : UdpMultiplexer(callbacks, &now_ns) {
}

UdpMultiplexer::UdpMultiplexer(MuxCallbacks callbacks, Clock clock, std::chrono::milliseconds sweep_period)
        : m_callbacks(callbacks)
        , m_clock(clock ? std::move(clock) : Clock(&now_ns))
        , m_sweep_period(sweep_period)
        , m_number(g_next_number.fetch_add(1)) {
}

int64_t UdpMultiplexer::next_deadline() const {
    return m_clock() + std::chrono::nanoseconds(IDLE_TIMEOUT).count();
}

UdpMultiplexer::~UdpMultiplexer() {
    m_connections.clear();
    if (m_timer != nullptr) {
        event_free(m_timer);
    }
}

VpnEventLoop *UdpMultiplexer::loop() const {
    ServerUpstream *host = m_callbacks.host;
    return host != nullptr && host->parent != nullptr ? host->parent->event_loop() : nullptr;
}

// Returns false, with no flow recorded, for a destination that is not a socket address, a
// duplicate id or a stream that cannot be opened. The first check also lets send take the address
// out of the variant directly.
bool UdpMultiplexer::open_connection(uint64_t id, const TunnelAddressPair &addresses, std::string_view name) {
    if (!std::holds_alternative<SocketAddress>(addresses.dst)) {
        errlog(m_log, "[{}] [SID:{}-R:{}] UDP connection must have socket address as destination", m_number,
                m_stream_id, id);
        return false;
    }
    if (m_connections.contains(id)) {
        errlog(m_log, "[{}] [SID:{}-R:{}] Connection with such id already exists", m_number, m_stream_id, id);
        return false;
    }
    // The first flow opens the stream and later ones find MSS_OPEN. A failed attempt leaves the
    // state at MSS_NONE, so the next call tries again.
    if (m_stream_state == MSS_NONE) {
        std::optional<uint64_t> sid = m_callbacks.open_stream(m_callbacks.host, NamePort{"_udp2", 0}, "_udp2");
        if (!sid.has_value()) {
            return false;
        }
        m_stream_state = MSS_OPEN;
        m_stream_id = *sid;
    }
    Connection &conn = m_connections[id];
    conn.id = id;
    conn.source = addresses.src;
    conn.destination = addresses.dst;
    conn.application_name = std::string(name);
    conn.deadline_ns = next_deadline();
    // The opened event comes from a loop task, so the caller has its return value before the host
    // hears of the flow.
    conn.open_task = event_loop::submit(loop(), [this, id] {
        complete_udp_connection(id);
    });
    // One repeating timer serves all flows. reset_stream_state frees it, so the first flow of the
    // next stream creates it anew.
    if (m_timer == nullptr && loop() != nullptr) {
        m_timer = event_new(vpn_event_loop_get_base(loop()), -1, EV_PERSIST, &UdpMultiplexer::timer_callback, this);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_sweep_period).count();
        // timeval wants whole seconds plus leftover microseconds: 1500 ms is 1500000 us, split
        // into 1 s and 500000 us.
        timeval period{time_t(us / 1000000), suseconds_t(us % 1000000)};
        event_add(m_timer, &period);
    }
    return true;
}

// Does nothing if the stream or the flow ended before the task ran. Until the pair enters m_flows
// here, read_prefix treats packets for it as unknown and skips them.
void UdpMultiplexer::complete_udp_connection(uint64_t id) {
    auto it = m_connections.find(id);
    if (m_stream_state != MSS_OPEN || it == m_connections.end()) {
        return;
    }
    it->second.open_task.release();
    // A later flow with the same address pair takes over this entry, which is why
    // clean_connection_data compares the id before erasing it.
    m_flows[TunnelAddressPair{it->second.source, it->second.destination}] = id;
    dbglog(m_log, "[{}] [SID:{}-R:{}] Started handling UDP connection", m_number, m_stream_id, id);
    m_callbacks.host->raise(SERVER_EVENT_CONNECTION_OPENED, &id);
}

// Forgets a flow without telling the host; callers raise the event that fits. The result says
// whether the flow was still there, which keeps one flow from being reported closed twice.
bool UdpMultiplexer::clean_connection_data(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return false;
    }
    // The rest of a half-read frame must still be taken off the stream. With 60 of 100 payload
    // bytes outstanding, m_remaining stays 60 and MRS_SKIP discards them, so the next header
    // starts at the right byte.
    if (id == m_current && m_read_state == MRS_PAYLOAD) {
        m_read_state = MRS_SKIP;
        m_current = UINT64_MAX;
        m_buffer.clear();
    }
    auto flow = m_flows.find(TunnelAddressPair{it->second.source, it->second.destination});
    if (flow != m_flows.end() && flow->second == id) {
        m_flows.erase(flow);
    }
    m_connections.erase(it);
    dbglog(m_log, "[{}] [SID:{}] Remaining connections: {}", m_number, m_stream_id, m_connections.size());
    return true;
}

// A synchronous close raises the event before returning and stays silent for an unknown id. An
// asynchronous close leaves a known flow in place until its task runs; for an unknown id it raises
// the event at once.
void UdpMultiplexer::close_connection(uint64_t id, bool async) {
    auto it = m_connections.find(id);
    if (!async || it == m_connections.end()) {
        if (clean_connection_data(id) || async) {
            m_callbacks.host->raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
        }
        return;
    }
    it->second.close_task = event_loop::submit(loop(), [this, id] {
        auto it = m_connections.find(id);
        if (it == m_connections.end()) {
            return;
        }
        // The entry holding this handle is erased just below while the task is still running, so
        // the handle is let go first.
        it->second.close_task.release();
        uint64_t closed = id;
        if (clean_connection_data(closed)) {
            m_callbacks.host->raise(SERVER_EVENT_CONNECTION_CLOSED, &closed);
        }
    });
}

// Returns the payload length, not the frame size, or -1 for an unknown flow or a failed write.
ssize_t UdpMultiplexer::send(uint64_t id, const uint8_t *data, size_t length) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return -1;
    }
    Connection &conn = it->second;
    const SocketAddress &dst = std::get<SocketAddress>(conn.destination);
    tracelog(m_log, "[{}] [SID:{}-R:{}] Sending UDP packet: {}->{} len={}", m_number, m_stream_id, id, conn.source,
            dst, length);
    size_t n = std::min(conn.application_name.size(), MAX_NAME);
    // 41 is 4 for the length, 16 + 2 for the source, 16 + 2 for the destination and 1 for the name
    // size. The length field leaves out its own 4 bytes: a 3-byte name with 100 bytes of data
    // makes a 144-byte frame that announces 140.
    std::vector<uint8_t> frame(41 + n + length);
    put_u32(frame.data(), uint32_t(frame.size() - 4));
    mux_write_address(conn.source, &frame[4]);
    put_u16(&frame[20], conn.source.port());
    mux_write_address(dst, &frame[22]);
    put_u16(&frame[38], dst.port());
    frame[40] = uint8_t(n);
    std::memcpy(&frame[41], conn.application_name.data(), n);
    if (length > 0) {
        std::memcpy(&frame[41 + n], data, length);
    }
    if (m_callbacks.send_data(m_callbacks.host, m_stream_id, frame.data(), frame.size()) != 0) {
        return -1;
    }
    // The host may have ended the flow meanwhile.
    it = m_connections.find(id);
    if (it != m_connections.end()) {
        it->second.deadline_ns = next_deadline();
        // Counts payload only; report_sent later hands the sum to the host and zeroes it.
        it->second.unsent_report += length;
    }
    return ssize_t(length);
}

// Takes effect at the next frame header: read_prefix drops packets of a disabled flow instead of
// holding them back. A payload already being collected is still delivered.
void UdpMultiplexer::set_read_enabled(uint64_t id, bool enabled) {
    if (auto it = m_connections.find(id); it != m_connections.end()) {
        it->second.read_enabled = enabled;
    }
}

bool UdpMultiplexer::has_connection(uint64_t id) const {
    return m_connections.contains(id);
}

size_t UdpMultiplexer::connections_count() const {
    return m_connections.size();
}

std::optional<uint64_t> UdpMultiplexer::stream_id() const {
    if (m_stream_state == MSS_OPEN) {
        return m_stream_id;
    }
    return std::nullopt;
}

// Only notes the refusal. The flows hear of it when close runs, which prefers this reason to the
// error it is given.
void UdpMultiplexer::handle_response(const HttpHeaders &response) {
    if (response.status_code != 200) {
        m_close_reason = VpnError{111, "HTTP stream creation failed"};
    }
}

// Needs a complete header in m_buffer. False means the length itself is unusable and the stream
// cannot be followed further; a packet nobody can take still returns true and is skipped by its
// length.
bool UdpMultiplexer::read_prefix() {
    const uint8_t *h = m_buffer.data();
    uint32_t length = get_u32(h);
    if (length < MIN_LENGTH) {
        dbglog(m_log, "[{}] [SID:{}] Drop packet as its length less than the prefix size ({})", m_number, m_stream_id,
                length);
        return false;
    }
    SocketAddress a = mux_read_address(h + 4);
    a.set_port(get_u16(h + 20));
    SocketAddress b = mux_read_address(h + 22);
    b.set_port(get_u16(h + 38));
    tracelog(m_log, "[{}] [SID:{}] Got UDP packet: {}->{} len={}", m_number, m_stream_id, a, b, length);
    if (length > MAX_LENGTH) {
        dbglog(m_log, "[{}] [SID:{}] Drop packet as its length more than the maximum allowed value ({})", m_number,
                m_stream_id, length);
        return false;
    }
    m_remaining = length - MIN_LENGTH;
    // Flows are keyed by local source, then remote destination. An incoming packet names the
    // remote side first, so the pair is swapped for the lookup.
    auto flow = m_flows.find(TunnelAddressPair{b, a});
    if (flow == m_flows.end()) {
        dbglog(m_log, "[{}] [SID:{}] Connection has already been closed or never existed: {}->{}", m_number,
                m_stream_id, a, b);
        m_read_state = MRS_SKIP;
        m_buffer.clear();
        return true;
    }
    uint64_t id = flow->second;
    tracelog(m_log, "[{}] [SID:{}-R:{}] Payload length: {}", m_number, m_stream_id, id, m_remaining);
    auto it = m_connections.find(id);
    m_buffer.clear();
    if (it == m_connections.end()) {
        dbglog(m_log, "[{}] [SID:{}-R:{}] No such connection in table, dropping packet", m_number, m_stream_id, id);
        m_read_state = MRS_SKIP;
    } else if (!it->second.read_enabled) {
        dbglog(m_log, "[{}] [SID:{}-R:{}] Read is disabled, dropping packet", m_number, m_stream_id, id);
        m_read_state = MRS_SKIP;
    } else {
        m_read_state = MRS_PAYLOAD;
        m_current = id;
        m_buffer.reserve(m_remaining);
    }
    return true;
}

// Returns -1 once the framing is lost, and keeps doing so until the stream state is reset. The
// stream id, generation and liveness marker are taken up front because a read handler may close
// the stream or destroy this object.
int UdpMultiplexer::process_read_event(const uint8_t *data, size_t length) {
    uint64_t stream = m_stream_id;
    uint64_t generation = m_stream_generation;
    std::weak_ptr<bool> alive = m_alive;
    bool stale = false;
    size_t pos = 0;
    // An empty payload completes without another byte.
    while (!stale && m_read_state != MRS_BROKEN && (pos < length || (m_read_state != MRS_HEADER && m_remaining == 0))) {
        switch (m_read_state) {
        case MRS_HEADER: {
            // Takes no more than the header still lacks, so a header split over two calls is
            // joined in m_buffer.
            size_t take = std::min(HEADER_SIZE - m_buffer.size(), length - pos);
            m_buffer.insert(m_buffer.end(), data + pos, data + pos + take);
            pos += take;
            if (m_buffer.size() == HEADER_SIZE && !read_prefix()) {
                // A wrong length leaves no way to find the next frame.
                m_read_state = MRS_BROKEN;
                m_buffer.clear();
            }
            break;
        }
        case MRS_PAYLOAD: {
            size_t take = std::min<uint64_t>(m_remaining, length - pos);
            m_buffer.insert(m_buffer.end(), data + pos, data + pos + take);
            pos += take;
            m_remaining -= take;
            if (auto it = m_connections.find(m_current); it != m_connections.end()) {
                it->second.deadline_ns = next_deadline();
            }
            if (m_remaining == 0) {
                // The payload leaves m_buffer and the state returns to MRS_HEADER before the
                // event. A handler that closes this flow then finds no frame in progress, and the
                // bytes that follow are still read as a header.
                std::vector<uint8_t> payload;
                payload.swap(m_buffer);
                uint64_t id = m_current;
                m_current = UINT64_MAX;
                m_read_state = MRS_HEADER;
                // Offered once and whole, whatever the handler takes.
                ServerReadEvent event{id, payload.data(), payload.size(), 0};
                m_callbacks.host->raise(SERVER_EVENT_READ, &event);
                // The object is gone, so no member may be touched from here on, not even to report
                // consumption.
                if (alive.expired()) {
                    return 0;
                }
                if (generation != m_stream_generation) {
                    // The handler ended this stream: the rest of its input belongs to no flow.
                    stale = true;
                }
            }
            break;
        }
        case MRS_SKIP: {
            size_t take = std::min<uint64_t>(m_remaining, length - pos);
            pos += take;
            m_remaining -= take;
            if (m_remaining == 0) {
                m_read_state = MRS_HEADER;
                m_current = UINT64_MAX;
            }
            break;
        }
        case MRS_BROKEN:
            break;
        }
    }
    // Skipped and dropped bytes count as consumed too. The saved stream id is used because a
    // handler may have reset m_stream_id.
    if (length > 0) {
        m_callbacks.consume(m_callbacks.host, stream, length);
    }
    return !stale && m_read_state == MRS_BROKEN ? -1 : 0;
}

// Gathers the counters before raising, since a handler may add or remove flows while the map would
// be iterated. Bytes sent from inside a handler go into the next report.
void UdpMultiplexer::report_sent() {
    std::vector<ServerDataSentEvent> reports;
    for (auto &[id, conn] : m_connections) {
        if (conn.unsent_report != 0) {
            reports.push_back({id, conn.unsent_report});
            conn.unsent_report = 0;
        }
    }
    for (ServerDataSentEvent &event : reports) {
        if (m_connections.contains(event.id)) {
            m_callbacks.host->raise(SERVER_EVENT_DATA_SENT, &event);
        }
    }
}

// Ends all flows with an error if there is a reason, or with a plain closed event when no refusal
// was noted and the error code is 0.
void UdpMultiplexer::close(VpnError error) {
    std::optional<VpnError> reason = m_close_reason;
    if (!reason.has_value() && error.code != 0) {
        reason = error;
    }
    // The reason belongs to this stream only: the next one starts clean.
    m_close_reason.reset();
    // Handlers may close other flows, so the loop walks a copy of the ids and passes over those
    // already gone.
    std::vector<uint64_t> ids;
    ids.reserve(m_connections.size());
    for (const auto &entry : m_connections) {
        ids.push_back(entry.first);
    }
    for (uint64_t id : ids) {
        if (!m_connections.contains(id)) {
            continue;
        }
        clean_connection_data(id);
        if (reason.has_value()) {
            ServerErrorEvent event{id, *reason};
            m_callbacks.host->raise(SERVER_EVENT_ERROR, &event);
        } else {
            uint64_t closed = id;
            m_callbacks.host->raise(SERVER_EVENT_CONNECTION_CLOSED, &closed);
        }
    }
    tracelog(m_log, "[{}] [SID:{}] Closed: {} ({})", m_number, m_stream_id, error.text != nullptr ? error.text : "",
            error.code);
    reset_stream_state();
}

void UdpMultiplexer::reset_stream_state() {
    // Tells a process_read_event call further up the stack that its input belongs to an ended
    // stream.
    ++m_stream_generation;
    m_stream_state = MSS_NONE;
    m_stream_id = 0;
    m_flows.clear();
    m_buffer = {};
    m_read_state = MRS_HEADER;
    m_current = UINT64_MAX;
    m_remaining = 0;
    if (m_timer != nullptr) {
        event_free(m_timer);
        m_timer = nullptr;
    }
}

void UdpMultiplexer::timer_callback(int, short, void *arg) {
    static_cast<UdpMultiplexer *>(arg)->sweep();
}

bool UdpMultiplexer::sweep_armed() const {
    return m_timer != nullptr && event_pending(m_timer, EV_TIMEOUT, nullptr) != 0;
}

// Closes flows whose deadline has passed. Deadlines are checked only on a timer tick, so an idle
// flow can outlive its limit by about one sweep period. The shared stream stays open even if no
// flow remains.
void UdpMultiplexer::sweep() {
    int64_t now = m_clock();
    std::vector<uint64_t> expired;
    for (const auto &[id, conn] : m_connections) {
        if (conn.deadline_ns <= now) {
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        tracelog(m_log, "[{}] [SID:{}-R:{}] Timed out", m_number, m_stream_id, id);
        // False when a handler for an earlier expired flow has already closed this one.
        if (clean_connection_data(id)) {
            uint64_t closed = id;
            m_callbacks.host->raise(SERVER_EVENT_CONNECTION_CLOSED, &closed);
        }
    }
}

} // namespace qv
