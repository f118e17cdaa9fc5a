/*
 * Bridges a TUN device or packets handed in by the client to a user-space TCP/IP stack, and passes
 * the stack's events to the owner's handler. The stack calls one static handler, which keeps a
 * record per connection with its flags, the bytes sent but not yet reported as delivered, and the
 * client data not yet read. Calls from the owner go the other way, by connection id. The handler
 * may close a connection or switch its reading off while it is being called, so records are looked
 * up again after such calls. Closes and repeated reads can be posted to the event loop, with
 * handles in the record. A graceful close waits until the unsent bytes are out or the client makes
 * no progress for too long.
 */
#include "vpn/tun_listener.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "net/icmp_echo_tracker.h"
#include "vpn/tunnel_address.h"
#include "vpn/vpn_client.h"

namespace qv {

// Argument of the posted close and read tasks. It carries the connection id instead of a pointer
// to the record, because the record may be erased before the task runs.
struct TunListener::Task {
    TunListener *listener;
    uint64_t id;
    bool graceful;
    /** A close's handle of itself in the record. */
    event_loop::AutoTaskId Connection::*handle = nullptr;
};

TunListener::TunListener(const VpnTunListenerConfig &config)
        : m_config(config) {
    if (config.pcap_file != nullptr) {
        m_pcap_file = config.pcap_file;
    }
    // The pointer in the config copy is cleared, so the name is taken from m_pcap_file from here
    // on.
    m_config.pcap_file = nullptr;
}

TunListener::~TunListener() {
    deinit();
    m_connections.clear();
}

int TunListener::init(ListenerOwner *parent, ClientHandler handler) {
    m_parent = parent;
    m_handler = handler;
    // Only one packet source may be given. Having neither passes this check; packets can then come
    // in through process_client_packets.
    if (m_config.fd != -1 && m_config.tunnel != nullptr) {
        errlog(m_log, "Passed both fd and tunnel to TUN listener");
        return CLIR_ERROR;
    }
    m_device_name.clear();
    // If the query fails, the name stays empty and raise_failed words its message without it. The
    // length is bounded because a name that fills the whole array has no terminator.
    if (ifreq ifr{}; m_config.fd != -1 && ioctl(m_config.fd, TUNGETIFF, &ifr) == 0) {
        m_device_name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    }
    TcpipParameters parameters;
    parameters.tun_fd = m_config.fd;
    parameters.event_loop = parent->event_loop();
    parameters.mtu_size = m_config.mtu;
    parameters.tun_offload = m_config.offload;
    parameters.pcap_filename = m_pcap_file;
    // The stack calls back with this raw pointer, so the listener must stay in place until deinit
    // has closed the stack.
    parameters.handler = {&TunListener::tcpip_handler, this};
    m_ctx = tcpip_open(&parameters);
    if (m_ctx == nullptr) {
        errlog(m_log, "Failed to initialize TCP/IP stack");
        deinit();
        return CLIR_ERROR;
    }
    return CLIR_OK;
}

// Can be called repeatedly: without a stack it only clears the records. A null m_ctx afterwards
// turns send, consume, the closes and packet input into calls with no effect, and the reset
// descriptor keeps a later init from using a closed one.
void TunListener::deinit() {
    if (m_ctx != nullptr) {
        TcpipCtx *ctx = m_ctx;
        tcpip_close(ctx);
        m_ctx = nullptr;
        // The stack closed the descriptor.
        m_config.fd = -1;
    }
    m_connections.clear();
}

void TunListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    if (m_ctx == nullptr) {
        return;
    }
    // Starting from reject means that a result outside the cases below refuses the connection
    // instead of leaving the request unanswered.
    TcpipAction action = TCPIP_ACT_REJECT;
    switch (result) {
    case CCR_PASS:
        action = TCPIP_ACT_FORWARD;
        break;
    case CCR_DROP:
        action = TCPIP_ACT_DROP;
        break;
    case CCR_REJECT:
        action = TCPIP_ACT_REJECT;
        break;
    case CCR_UNREACH:
        action = TCPIP_ACT_UNREACHABLE;
        break;
    }
    tcpip_complete_connect_request(m_ctx, id, action);
}

// Posts a close to the event loop. Without a delay it goes into close_task and closes as asked;
// with a delay it goes into close_deadline and acts as a watchdog that posts itself again while
// the client still makes progress. The separate handles let one be cancelled without touching the
// other.
void TunListener::post_close(uint64_t id, bool graceful, Connection &conn, std::optional<uint32_t> delay_ms) {
    event_loop::AutoTaskId Connection::*handle = delay_ms.has_value() ? &Connection::close_deadline
                                                                      : &Connection::close_task;
    VpnEventLoopTask task{
            .arg = new Task{this, id, graceful, handle},
            .action =
                    [](void *arg, int64_t) {
                        auto *t = static_cast<Task *>(arg);
                        TunListener *self = t->listener;
                        // A connection that has closed in the meantime has no record, and the task
                        // then has nothing to do.
                        auto it = self->m_connections.find(t->id);
                        if (it == self->m_connections.end()) {
                            return;
                        }
                        // Forget our own handle: the closed event erases the record while this runs.
                        (it->second.*t->handle).release();
                        if (t->handle == &Connection::close_deadline) {
                            // The bound counts from the client's last progress: wait for the rest of it.
                            auto idle = std::chrono::steady_clock::now() - it->second.close_progress;
                            auto bound = std::chrono::milliseconds(self->m_config.close_timeout_ms);
                            // With a bound of 5000 ms and the last progress 2000 ms ago, the task
                            // is posted again for 3000 ms. Rounding up keeps it from firing just
                            // short of the bound: 0.4 ms left becomes 1 ms.
                            if (idle < bound) {
                                auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - idle);
                                self->post_close(t->id, false, it->second, uint32_t(std::max<int64_t>(left.count(), 1)));
                                return;
                            }
                            dbglog(self->m_log, "[L:{}] Graceful close has not completed in time: unsent={}", t->id,
                                    it->second.unsent);
                        }
                        // For a deadline the graceful flag is false, so a client that stopped
                        // taking data gets an abrupt close and its unsent bytes are given up.
                        if (self->m_ctx != nullptr) {
                            tcpip_close_connection(self->m_ctx, t->id, t->graceful);
                        }
                    },
            .finalize =
                    [](void *arg) {
                        // The action never frees its argument, so it can return early at any point
                        // without leaking it.
                        delete static_cast<Task *>(arg);
                    },
    };
    VpnEventLoop *loop = m_parent->event_loop();
    conn.*handle = delay_ms.has_value() ? event_loop::schedule(loop, *delay_ms, task) : event_loop::submit(loop, task);
}

// Starts the wait of a graceful close for its unsent bytes. Repeated calls return at once, so
// asking again does not extend the deadline. The wait ends in the data-sent event once nothing is
// unsent, or in the deadline task.
void TunListener::hold_close(uint64_t id, Connection &conn) {
    if (conn.flags & CF_CLOSE_PENDING) {
        return;
    }
    // From here on send accepts nothing more, so the unsent count can only go down, and each
    // data-sent event with a length above zero renews close_progress.
    conn.flags |= CF_CLOSE_PENDING;
    conn.close_progress = std::chrono::steady_clock::now();
    // Nothing the client sends is taken any more: a client blocked writing into the closed
    // window would never read what waits for it.
    tcpip_reset_at_closed_window(m_ctx, id);
    post_close(id, false, conn, m_config.close_timeout_ms);
}

// Closes now, posts the close, or holds it. A graceful close with unsent bytes is held even if the
// caller asked for a synchronous one. A non-graceful close skips the wait, also for a connection
// that is already held.
void TunListener::close_connection(uint64_t id, bool graceful, bool async) {
    auto it = m_connections.find(id);
    if (it == m_connections.end() || m_ctx == nullptr) {
        return;
    }
    Connection &conn = it->second;
    if (graceful && conn.unsent > 0) {
        hold_close(id, conn);
        return;
    }
    if (Logger::is_enabled(m_log, LOG_LEVEL_DEBUG) && (conn.unsent > 0 || !conn.pending.empty())) {
        dbglog(m_log, "[L:{}] Remaining unsent={} unread={}", id, conn.unsent, conn.pending.size());
    }
    if (!async) {
        // The closed event may erase the record during this call, so conn must not be used after
        // it.
        tcpip_close_connection(m_ctx, id, graceful);
        return;
    }
    // A reset posted for later stays a reset: the far side must not take it for a complete stream.
    post_close(id, graceful, conn);
}

// Returns -1 for an unknown id or a missing stack, 0 while a close is held, and otherwise what the
// stack returned. The accepted bytes are added to unsent, which the data-sent event lowers again.
int TunListener::send(uint64_t id, const uint8_t *data, size_t length) {
    auto it = m_connections.find(id);
    if (it == m_connections.end() || m_ctx == nullptr) {
        return -1;
    }
    if (it->second.flags & CF_CLOSE_PENDING) {
        return 0;
    }
    int n = tcpip_send(m_ctx, id, data, length);
    if (n >= 0) {
        // UDP reports the datagram sent from inside tcpip_send; the record may be gone for a failed one.
        if (auto again = m_connections.find(id); again != m_connections.end()) {
            // For a datagram of 100 bytes the sent event has already run, so the count goes from 0
            // to -100 and this brings it back to 0. Skipping the addition would leave the count
            // too low, and a later graceful close could take unsent data for delivered.
            again->second.unsent += n;
        }
    }
    return n;
}

void TunListener::consume(uint64_t id, size_t length) {
    if (m_ctx == nullptr) {
        return;
    }
    if (length != 0 && Logger::is_enabled(m_log, LOG_LEVEL_TRACE)) {
        tracelog(m_log, "[L:{}] {}", id, length);
    }
    tcpip_consume(m_ctx, id, length);
}

FlowControlInfo TunListener::flow_control_info(uint64_t id) {
    if (m_ctx == nullptr) {
        // Without a stack there is no room in either direction, so the caller sees nothing it
        // could send.
        return {0, 0};
    }
    TcpipFlowControlInfo info = tcpip_flow_control_info(m_ctx, id);
    return {info.send_buffer, info.window};
}

// Switching off only clears the flag; a read task already posted then finds it cleared and
// delivers nothing. Switching on posts the delivery of queued data, so the handler is not called
// from inside this call.
void TunListener::turn_read(uint64_t id, bool on) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    Connection &conn = it->second;
    if (bool(conn.flags & CF_READ_ON) == on) {
        return;
    }
    tracelog(m_log, "[L:{}] {}", id, on ? "on" : "off");
    if (!on) {
        conn.flags &= ~CF_READ_ON;
        return;
    }
    conn.flags |= CF_READ_ON;
    post_read_out(id, conn);
}

void TunListener::post_read_out(uint64_t id, Connection &conn) {
    // One read task per connection is enough, as it drains the queue until reading stops. With an
    // empty queue there is nothing to post: new data reaches the handler through handle_read.
    if (conn.read_task.has_value() || conn.pending.empty()) {
        return;
    }
    VpnEventLoopTask task{
            .arg = new Task{this, id, false},
            .action =
                    [](void *arg, int64_t) {
                        auto *t = static_cast<Task *>(arg);
                        TunListener *self = t->listener;
                        auto found = self->m_connections.find(t->id);
                        if (found == self->m_connections.end()) {
                            return;
                        }
                        // The handle has to be empty before the read-out, which may call
                        // post_read_out again; that would return early if it still saw a task
                        // here.
                        found->second.read_task.release();
                        // A negative result from the handler means the connection is broken for
                        // it, so it is closed at once and not gracefully.
                        if (self->read_out_pending_data(t->id) < 0) {
                            self->close_connection(t->id, false, false);
                        }
                    },
            .finalize =
                    [](void *arg) {
                        delete static_cast<Task *>(arg);
                    },
    };
    conn.read_task = event_loop::submit(m_parent->event_loop(), task);
}

int TunListener::process_client_packets(VpnPacket *packets, uint32_t count) {
    if (m_ctx != nullptr) {
        VpnPackets batch{packets, count};
        tcpip_tun_input(m_ctx, &batch);
    }
    return 0;
}

void TunListener::process_icmp_reply(const IcmpEchoReply &reply) {
    if (m_ctx != nullptr) {
        tcpip_process_icmp_reply(m_ctx, &reply);
    }
}

// The result starts at 0, so a handler that leaves it alone counts as having taken nothing.
// Otherwise it is the number of bytes taken, or negative on failure.
int TunListener::raise_read(uint64_t id, const uint8_t *data, size_t length) {
    ClientReadEvent event{id, data, length, 0};
    m_handler.func(m_handler.arg, CLIENT_EVENT_READ, &event);
    return event.result;
}

// Offers queued data to the handler, oldest first, until the queue is empty, reading is off or
// nothing is taken. Returns the handler's negative result, or 0 in the other cases. Zero does not
// mean that the queue is empty or that the record still exists, so callers check both again.
int TunListener::read_out_pending_data(uint64_t id) {
    for (;;) {
        auto it = m_connections.find(id);
        if (it == m_connections.end() || !(it->second.flags & CF_READ_ON) || it->second.pending.empty()) {
            return 0;
        }
        std::vector<uint8_t> &front = it->second.pending.front();
        size_t length = front.size();
        int taken = raise_read(id, front.data(), length);
        if (taken < 0) {
            return taken;
        }
        // The handler may have closed the connection, which invalidates the iterator and the
        // reference to the front chunk.
        it = m_connections.find(id);
        if (it == m_connections.end() || it->second.pending.empty()) {
            return 0;
        }
        Connection &conn = it->second;
        // A datagram gets a single try and leaves the queue even if it was taken in part; offering
        // its rest would look like a new datagram.
        if (conn.protocol == IPPROTO_UDP) {
            if (size_t(taken) != length) {
                dbglog(m_log, "[L:{}] UDP packet wasn't sent or sent partially: length={}, result={}", id, length,
                        taken);
            }
            conn.pending.pop_front();
            continue;
        }
        std::vector<uint8_t> &chunk = conn.pending.front();
        // If 300 bytes of a 1000-byte chunk are taken, the other 700 stay in front and are offered
        // on the next pass. The bound keeps the erase inside the chunk if the handler reports more
        // than it was given.
        chunk.erase(chunk.begin(), chunk.begin() + std::min<size_t>(size_t(taken), chunk.size()));
        if (chunk.empty()) {
            conn.pending.pop_front();
        } else if (taken == 0) {
            // Nothing taken with reading left on: offered again on the next turn rather than in a busy loop.
            post_read_out(id, conn);
            return 0;
        }
    }
}

// Hands newly arrived data to the handler and sets the event's result: negative on failure,
// otherwise the bytes the handler took. Stream bytes put into the queue are not counted in it. A
// dropped datagram counts with its full length, since it is never offered again.
void TunListener::handle_read(TcpipReadEvent *event) {
    const char *func = "tcpip_handler";
    uint64_t id = event->id;
    if (m_connections.find(id) == m_connections.end()) {
        event->result = -1;
        return;
    }
    // Older queued data must go first, or the stream would reach the handler out of order.
    int r = read_out_pending_data(id);
    event->result = r;
    if (r < 0) {
        return;
    }
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    bool udp = it->second.protocol == IPPROTO_UDP;
    const iovec *chunks = event->chunks;
    size_t count = event->count;
    // A datagram is offered whole, also when reassembly left it in several buffers.
    std::vector<uint8_t> joined;
    // This and the joined buffer sit at function level because chunks may point to them until the
    // function returns.
    iovec whole{};
    if (udp && count > 1) {
        for (size_t j = 0; j < count; ++j) {
            const auto *base = static_cast<const uint8_t *>(chunks[j].iov_base);
            joined.insert(joined.end(), base, base + chunks[j].iov_len);
        }
        // Buffers of 1480 and 520 bytes become one of 2000, and the code below sees a single
        // chunk.
        whole = {joined.data(), joined.size()};
        chunks = &whole;
        count = 1;
    }
    auto bytes_from = [&](size_t first) {
        size_t sum = 0;
        for (size_t j = first; j < count; ++j) {
            sum += chunks[j].iov_len;
        }
        return sum;
    };
    auto drop_datagram = [&](size_t from) {
        size_t total = bytes_from(0);
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [L:{}] UDP packet sent partially, dropping unsent: total={}, unsent={}",
                func, id, total, bytes_from(from));
        event->result = int(total);
    };
    // Queues the unread rest of one chunk and every chunk after it. With chunks of 500, 700 and
    // 400 bytes and 700 bytes taken, from is 1 and the queue gets entries of 500 and 400 bytes.
    auto keep_pending = [&](Connection &conn, size_t from, const uint8_t *rest, size_t rest_length) {
        if (rest_length > 0) {
            conn.pending.emplace_back(rest, rest + rest_length);
        }
        for (size_t j = from + 1; j < count; ++j) {
            const auto *base = static_cast<const uint8_t *>(chunks[j].iov_base);
            conn.pending.emplace_back(base, base + chunks[j].iov_len);
        }
    };

    Connection &conn = it->second;
    // New stream data has to line up behind what is still queued. No read task is posted here:
    // with reading off, turn_read posts it later; with reading on, a queue that is not empty means
    // the read-out above took nothing and has already posted one.
    if (!(conn.flags & CF_READ_ON) || !conn.pending.empty()) {
        if (udp) {
            drop_datagram(0);
        } else {
            for (size_t j = 0; j < count; ++j) {
                const auto *base = static_cast<const uint8_t *>(chunks[j].iov_base);
                conn.pending.emplace_back(base, base + chunks[j].iov_len);
            }
        }
        return;
    }

    int result = r;
    for (size_t i = 0; i < count; ++i) {
        const auto *data = static_cast<const uint8_t *>(chunks[i].iov_base);
        size_t left = chunks[i].iov_len;
        if (udp) {
            int taken = raise_read(id, data, left);
            auto now = m_connections.find(id);
            // The flag is checked again because the handler may have switched reading off. The
            // result is the datagram's full length on either path.
            if (taken >= 0 && size_t(taken) == left && now != m_connections.end() && (now->second.flags & CF_READ_ON)) {
                result += taken;
                continue;
            }
            drop_datagram(i);
            return;
        }
        while (left > 0) {
            int taken = raise_read(id, data, left);
            if (taken < 0) {
                event->result = taken;
                return;
            }
            auto now = m_connections.find(id);
            // The record is gone, so the rest has no queue to go to; only the bytes taken so far
            // are reported.
            if (now == m_connections.end()) {
                event->result = result + taken;
                return;
            }
            size_t used = std::min(size_t(taken), left);
            result += int(used);
            data += used;
            left -= used;
            Connection &c = now->second;
            // Stops when reading was switched off or the handler took nothing. A partial take with
            // reading still on goes round again with the rest.
            if (!(c.flags & CF_READ_ON) || (used == 0 && left > 0)) {
                keep_pending(c, i, data, left);
                // The retry is posted only while reading is on; otherwise turn_read posts it when
                // reading is switched on again.
                if (c.flags & CF_READ_ON) {
                    post_read_out(id, c);
                }
                event->result = result;
                return;
            }
        }
    }
    event->result = result;
}

// Uses the device name read at init, so the failed descriptor need not be queried again.
void TunListener::raise_failed(int error) {
    std::string reason = m_device_name.empty()
            ? fmt::format("TUN device is gone (read failed, errno {})", error)
            : fmt::format("TUN device {} is gone (read failed, errno {})", m_device_name, error);
    ClientListenerFailedEvent event{reason};
    m_handler.func(m_handler.arg, CLIENT_EVENT_LISTENER_FAILED, &event);
}

void TunListener::tcpip_handler(void *arg, int event, void *data) {
    auto *self = static_cast<TunListener *>(arg);
    ClientHandler &h = self->m_handler;
    switch (event) {
    case TCPIP_EVENT_GENERATE_CONN_ID:
        *static_cast<uint64_t *>(data) = self->m_parent->new_listener_connection_id();
        break;
    case TCPIP_EVENT_CONNECT_REQUEST: {
        const auto *request = static_cast<const TcpipConnectRequestEvent *>(data);
        // The record exists before the handler hears of the request, so calls it makes for this id
        // from inside the event already find it.
        auto [it, inserted] = self->m_connections.try_emplace(request->id);
        if (inserted) {
            it->second.protocol = request->protocol;
        }
        SocketAddress source(request->src);
        TunnelAddress destination = SocketAddress(request->dst);
        // The addresses are locals, so the pointers in the event hold only for the length of the
        // handler call.
        ClientConnectRequestEvent client_event{request->id, request->protocol, &source, &destination, {}};
        h.func(h.arg, CLIENT_EVENT_CONNECT_REQUEST, &client_event);
        break;
    }
    case TCPIP_EVENT_CONNECTION_ACCEPTED:
        h.func(h.arg, CLIENT_EVENT_CONNECTION_ACCEPTED, data);
        break;
    case TCPIP_EVENT_READ:
        self->handle_read(static_cast<TcpipReadEvent *>(data));
        break;
    case TCPIP_EVENT_DATA_SENT: {
        const auto *sent = static_cast<const TcpipDataSentEvent *>(data);
        auto it = self->m_connections.find(sent->id);
        if (it == self->m_connections.end()) {
            break;
        }
        // Lowered before the handler is told, so a close_connection call from inside it decides on
        // the current count.
        it->second.unsent -= int64_t(sent->length);
        if ((it->second.flags & CF_CLOSE_PENDING) && sent->length > 0) {
            it->second.close_progress = std::chrono::steady_clock::now();
        }
        ClientDataSentEvent client_event{sent->id, sent->length};
        h.func(h.arg, CLIENT_EVENT_DATA_SENT, &client_event);
        it = self->m_connections.find(sent->id);
        // The handler may have closed the connection or changed its state, hence the new lookup.
        // The check on close_task avoids posting a second close when another sent event arrives
        // before the first has run.
        if (it != self->m_connections.end() && (it->second.flags & CF_CLOSE_PENDING) && it->second.unsent <= 0
                && !it->second.close_task.has_value()) {
            // The deadline is cancelled first, so its abrupt close cannot overtake the graceful
            // one. That one is posted and so runs after this event has returned.
            it->second.close_deadline.reset();
            self->post_close(sent->id, true, it->second);
        }
        break;
    }
    case TCPIP_EVENT_CONNECTION_CLOSED: {
        uint64_t id = *static_cast<const uint64_t *>(data);
        // The handler runs while the record still exists; the record and the task handles in it go
        // away only afterwards.
        h.func(h.arg, CLIENT_EVENT_CONNECTION_CLOSED, &id);
        const char *func = "tcpip_handler";
        if (auto it = self->m_connections.find(id); it != self->m_connections.end()) {
            QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [L:{}] Remaining unsent={} unread={}", func, id,
                    it->second.unsent, it->second.pending.size());
            self->m_connections.erase(it);
            QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: Remaining connections: {}", func, self->m_connections.size());
        }
        break;
    }
    case TCPIP_EVENT_TUN_OUTPUT: {
        const auto *output = static_cast<const TcpipTunOutputEvent *>(data);
        VpnClientOutputEvent client_event{output->family, output->count, output->chunks};
        h.func(h.arg, CLIENT_EVENT_OUTPUT, &client_event);
        break;
    }
    case TCPIP_EVENT_ICMP_ECHO:
        h.func(h.arg, CLIENT_EVENT_ICMP_ECHO_REQUEST, data);
        break;
    case TCPIP_EVENT_TUN_READ_FAILED:
        self->raise_failed(static_cast<const TcpipTunReadFailedEvent *>(data)->error);
        break;
    default:
        break;
    }
}

} // namespace qv
