/*
 * Carries TCP connections, UDP datagrams and ICMP echoes as streams of one HTTP/3 session over
 * QUIC to the VPN endpoint. A session goes from idle through establishing to established by way of
 * a QUIC connector and a certificate check, and closing brings it back to idle. Socket reads feed
 * QUIC, HTTP/3 events are then polled and routed by stream id, and a flush writes out the packets
 * this produces. An event handler may destroy the upstream, so code that continues after raising
 * an event first checks a weak pointer to `m_alive`. Follow-up work is posted to the event loop as
 * tasks, with one handle per kind.
 */
#include "upstreams/http3_upstream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <vector>

#include <sys/socket.h>

#include <event2/event.h>

#include "common/net_utils.h"
#include "common/utils.h"
#include "net/tls.h"
#include "endpoint_tls.h"
#include "tunnel_streams.h"
#include "upstreams/connect_request.h"
#include "vpn/upstream_owner.h"
#include "vpn/vpn_error_codes.h"

namespace qv {

namespace {

constexpr uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
// The application error code by which the endpoint closes the connection over bad credentials:
// `close_session_inner` turns it into VPN_EC_AUTH_REQUIRED, while other application codes become a
// plain VPN_EC_ERROR.
constexpr uint64_t AUTH_FAILURE_CODE = 100;

// Added to each reading of `boot_time_ns`. It is shared by all upstreams of the process, so a test
// that moves the clock moves it for each of them, and repeated moves add up.
std::atomic<int64_t> g_clock_offset_ns{0};
// How long a gracefully closed stream may take to end before `close_tcp_connection`'s timer resets
// it. The value is read when that timer is set, so a change does not touch streams already
// draining.
std::atomic<int64_t> g_h3_close_linger_ms{Http3Upstream::CLOSE_LINGER.count()};

const char *state_name(int state) {
    switch (state) {
    case Http3Upstream::H3US_IDLE:
        return "H3US_IDLE";
    case Http3Upstream::H3US_ESTABLISHING:
        return "H3US_ESTABLISHING";
    case Http3Upstream::H3US_ESTABLISHED:
        return "H3US_ESTABLISHED";
    case Http3Upstream::H3US_CLOSING:
        return "H3US_CLOSING";
    default:
        return "";
    }
}

/** The name of an HTTP/3 application error code; a generic text for codes outside the table. */
const char *h3_app_error_text(uint64_t code) {
    // Indexed by the distance from H3_NO_ERROR, so the names must stay in the order of their
    // codes: 0x101 gives index 1, H3_GENERAL_PROTOCOL_ERROR. The lower bound is tested first
    // because the subtraction is unsigned and would wrap for smaller codes; a code of 0 therefore
    // gets the generic text.
    static constexpr const char *NAMES[] = {"H3_NO_ERROR", "H3_GENERAL_PROTOCOL_ERROR", "H3_INTERNAL_ERROR",
            "H3_STREAM_CREATION_ERROR", "H3_CLOSED_CRITICAL_STREAM", "H3_FRAME_UNEXPECTED", "H3_FRAME_ERROR",
            "H3_EXCESSIVE_LOAD", "H3_ID_ERROR", "H3_SETTINGS_ERROR", "H3_MISSING_SETTINGS", "H3_REQUEST_REJECTED",
            "H3_REQUEST_CANCELLED", "H3_REQUEST_INCOMPLETE", "H3_MESSAGE_ERROR", "H3_CONNECT_ERROR",
            "H3_VERSION_FALLBACK"};
    if (code >= H3_NO_ERROR && code - H3_NO_ERROR < std::size(NAMES)) {
        return NAMES[code - H3_NO_ERROR];
    }
    return "Stream reset by endpoint";
}

/** Length of `n` as a QUIC variable-length integer. */
size_t varint_length(uint64_t n) {
    // The limits are those of the 6, 14, 30 and 62 bits left beside the two length bits: 63 takes
    // one byte, 64 takes two, 16383 still two and 16384 four.
    return n < 64 ? 1 : n < 16384 ? 2 : n < (1ull << 30) ? 4 : 8;
}

// Called for each field of a HEADERS event; `arg` is the HttpHeaders that `handle_h3_event` fills.
// Name and value are built from pointer and length, so neither needs a terminating zero.
int put_header(const uint8_t *name, size_t name_length, const uint8_t *value, size_t value_length, void *arg) {
    http_headers_put_field(static_cast<HttpHeaders *>(arg),
            std::string(reinterpret_cast<const char *>(name), name_length),
            std::string(reinterpret_cast<const char *>(value), value_length));
    return 0;
}

} // namespace

// Both muxes get the same three callbacks and this object as host. A callback that needs to know
// which of them is calling compares the stream id with that of the UDP mux.
Http3Upstream::Http3Upstream(int32_t id, const UpstreamProtocolSettings &protocol)
        : ServerUpstream(id, protocol)
        , m_udp_mux(MuxCallbacks{this, &mux_open_stream, &mux_send_data_callback, &mux_consume})
        , m_icmp_mux(MuxCallbacks{this, &mux_open_stream, &mux_send_data_callback, &mux_consume}) {
}

Http3Upstream::~Http3Upstream() {
    *m_alive = false;
    // Cleared before anything is torn down, so an event raised by a member's destruction no longer
    // reaches the owner's handler. The tasks and the timer go next because their callbacks hold a
    // plain `this`.
    handler = {};
    m_idle_close_task.reset();
    m_connector.reset();
    m_health_retry_task.reset();
    m_health_report_task.reset();
    if (m_timer != nullptr) {
        event_free(m_timer);
        m_timer = nullptr;
    }
    m_flow_control_task.reset();
    m_data_sent_task.reset();
    m_close_task.reset();
    m_post_poll_task.reset();
    m_udp_failure_task.reset();
    m_connections.clear();
    // The HTTP/3 session was created on top of the QUIC connection and goes before it; the socket
    // that carried the packets goes last.
    m_h3.reset();
    m_quic.reset();
    m_socket.reset();
}

// A null parent is accepted here and leaves the credentials unset; `open_session` then refuses to
// start. Credentials are built once, so a later change of the user name or password in the
// settings does not reach requests of this upstream.
bool Http3Upstream::init(UpstreamOwner *parent, ServerHandler handler) {
    ServerUpstream::init(parent, handler);
    if (parent != nullptr) {
        m_credentials = make_credentials(parent->upstream_settings().username, parent->upstream_settings().password);
    }
    return true;
}

VpnEventLoop *Http3Upstream::loop() const {
    return parent->event_loop();
}

// Lends out one cached buffer, and a fresh one while the cached one is in use. A caller that keeps
// the returned pointer raises the count to 2, so a nested read, started by a handler while the
// outer read still uses its bytes, gets its own memory instead of overwriting them. A buffer
// handed out that way is not cached and goes with its last holder.
std::shared_ptr<uint8_t[]> Http3Upstream::read_buffer() {
    if (m_read_buffer == nullptr || m_read_buffer.use_count() > 1) {
        std::shared_ptr<uint8_t[]> fresh(new uint8_t[MAX_READ]);
        if (m_read_buffer == nullptr) {
            m_read_buffer = fresh;
        }
        return fresh;
    }
    return m_read_buffer;
}

void Http3Upstream::advance_clock_for_testing(std::chrono::nanoseconds delta) {
    g_clock_offset_ns.fetch_add(delta.count());
}

void Http3Upstream::set_close_linger_for_testing(Millis linger) {
    g_h3_close_linger_ms.store(linger.count());
}

// CLOCK_BOOTTIME goes on counting while the device is suspended, which a monotonic clock on Linux
// does not. The idle deadline can thus pass during sleep and is noticed at the first flush after
// waking.
uint64_t Http3Upstream::boot_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) + uint64_t(g_clock_offset_ns.load());
}

// ---- session -------------------------------------------------------------------------------

bool Http3Upstream::open_session(std::optional<Millis>) {
    if (m_state != H3US_IDLE) {
        errlog(m_log, "[{}] Invalid upstream state: {}", id, state_name(m_state));
        return false;
    }
    if (parent == nullptr) {
        return false;
    }
    const EndpointUpstreamSettings &settings = parent->upstream_settings();
    // Longer than a full read timeout followed by a full health check, and then doubled: with
    // 30000 ms and 10000 ms it is 80000 ms. It bounds the QUIC connection itself, the deadline
    // kept by `flush_pending_quic_data` and the interval of the QUIC timer.
    m_idle_timeout_ms = 2 * (settings.timeout_ms + settings.health_check_timeout_ms);

    // The parent may hold a connector whose handshake was started elsewhere; going on with it
    // saves a new one. If that fails, the session is not given up: the leftovers are dropped and a
    // connection is started from scratch below.
    if (QuicConnectorPtr handed = parent->take_handed_off_quic(); handed != nullptr) {
        m_connector = std::move(handed);
        if (continue_connecting()) {
            m_state = H3US_ESTABLISHING;
            flush_pending_quic_data();
            return true;
        }
        dbglog(m_log, "[{}] Failed to continue handed-off connection", id);
        // `m_ssl` is a plain pointer taken from the connector's result, so it is cleared before
        // the connection and the connector are released, lest it be left dangling.
        m_ssl = nullptr;
        m_socket.reset();
        m_quic.reset();
        m_connector.reset();
    }

    const VpnEndpoint *endpoint = settings.endpoint.get();
    MakeSslParams ssl_params;
    ssl_params.verify_callback = &Http3Upstream::verify_certificate;
    ssl_params.verify_argument = this;
    ssl_params.alpn = TLS_ALPN_H3;
    ssl_params.quic = true;
    SslPtr ssl = upstream_tls::make_endpoint_ssl(ssl_params, *endpoint, m_log, id, __func__);
    if (ssl == nullptr) {
        return false;
    }

    QuicConnectorParameters parameters{loop(), {&Http3Upstream::quic_connector_handler, this},
            parent->socket_manager(), fmt::format("h3-upstream-{}", id)};
    m_connector.reset(quic_connector_create(&parameters));
    if (m_connector == nullptr) {
        errlog(m_log, "[{}] Failed to create a QUIC connector", id);
        return false;
    }
    uint32_t version = protocol_settings.has_value() ? protocol_settings->max_connections : 0;
    QuicConnectorConnectParameters connect{reinterpret_cast<const sockaddr *>(&endpoint->address), ssl.release(),
            settings.timeout_ms, m_idle_timeout_ms, version == 0 ? 1 : version};
    VpnError error = quic_connector_connect(m_connector.get(), &connect);
    if (error.code != 0) {
        errlog(m_log, "[{}] Failed to start QUIC connection: ({}) {}", id, error.code,
                error.text != nullptr ? error.text : "");
        m_connector.reset();
        return false;
    }
    // Set only after the connector has accepted the request: on each failure above the state is
    // still H3US_IDLE, so `open_session` can be called again. The rest happens in
    // `quic_connector_handler`, which does not change the state on success; `on_udp_packet` does
    // that once the handshake is complete.
    m_state = H3US_ESTABLISHING;
    return true;
}

// The TLS library calls this during the handshake with the upstream as `arg`. The parent decides,
// since the rules for accepting the endpoint belong to its settings.
int Http3Upstream::verify_certificate(X509_STORE_CTX *ctx, void *arg) {
    auto *self = static_cast<Http3Upstream *>(arg);
    return upstream_tls::verify_endpoint(self->parent, ctx);
}

// The returned structure points into `peer` and `local`, so the caller must keep both alive as
// long as it uses the result. Without a socket, `local` stays as the caller passed it. The peer is
// taken from the settings, not from the datagram.
QuicRecvInfo Http3Upstream::recv_info(SocketAddress &peer, SocketAddress &local) {
    peer = SocketAddress(reinterpret_cast<const sockaddr *>(&parent->upstream_settings().endpoint->address));
    if (m_socket != nullptr) {
        // The connected socket keeps its address: asked once, not on every read.
        if (!m_local_address.has_value()) {
            m_local_address = utils::get_local_address(udp_socket_get_fd(m_socket.get()));
        }
        local = m_local_address.value_or(SocketAddress{});
    }
    return QuicRecvInfo{peer.c_sockaddr(), peer.c_socklen(), local.c_sockaddr(), local.c_socklen()};
}

// Takes over the connection, TLS object and socket from the connector, then processes the datagram
// it was holding. On success the connector is released; on failure false is returned with members
// partly set, and the caller has to clean up, by hand in `open_session` or through
// `close_session_inner` in the connector's handler.
bool Http3Upstream::continue_connecting() {
    std::optional<QuicConnectorResult> result = quic_connector_get_result(m_connector.get());
    if (!result.has_value() || result->conn == nullptr) {
        return false;
    }
    m_quic.reset(result->conn);
    m_ssl = result->ssl;
    // The check goes on the object itself, before the held datagram (which may carry the
    // certificate) is processed.
    tls_set_verify_callback(m_ssl, &Http3Upstream::verify_certificate, this);

    const EndpointUpstreamSettings &settings = parent->upstream_settings();
    UdpSocketParameters parameters{loop(), {&Http3Upstream::socket_handler, this}, int64_t(settings.timeout_ms),
            SocketAddress(reinterpret_cast<const sockaddr *>(&settings.endpoint->address)), parent->socket_manager(),
            quic_connector_get_tag(m_connector.get())};
    m_socket.reset(udp_socket_acquire_fd(&parameters, result->fd));
    // The cached address belongs to the previous socket. It must be forgotten before `recv_info`
    // is called below, which asks the new socket and caches the answer again.
    m_local_address.reset();
    if (m_socket == nullptr) {
        errlog(m_log, "[{}] Failed to acquire UDP socket fd", id);
        return false;
    }
    // A train of the endpoint's datagrams comes in as one read; refused, they come one by one.
    udp_socket_enable_gro(m_socket.get());
    // Room for a congestion window's burst while the loop is busy elsewhere: the default
    // buffer drops it, and each drop halves the endpoint's window (the kernel caps the size).
    int buffer_size = RECEIVE_BUFFER_SIZE;
    setsockopt(result->fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    SocketAddress peer;
    SocketAddress local;
    QuicRecvInfo info = recv_info(peer, local);
    if (result->data != nullptr && result->data_length > 0) {
        ssize_t rc = quic_conn_recv(m_quic.get(), result->data, result->data_length, &info);
        if (rc < 0) {
            dbglog(m_log, "[{}] Failed to process the connector's pending datagram: {} ({})", id, rc,
                    quic_error_name(int(rc)));
        }
    }
    // A datagram that could not be processed is only logged above; what counts is whether the
    // connection survived it. The held datagram can itself carry the endpoint's close, and then
    // there is nothing to continue.
    if (quic_conn_is_closed(m_quic.get())) {
        dbglog(m_log, "[{}] QUIC connection closed", id);
        return false;
    }
    m_connector.reset();
    return true;
}

void Http3Upstream::quic_connector_handler(void *arg, QuicConnectorEvent what, void *data) {
    auto *self = static_cast<Http3Upstream *>(arg);
    switch (what) {
    case QUIC_CONNECTOR_EVENT_READY:
        dbglog(self->m_log, "[{}] QUIC connector ready", self->id);
        if (self->continue_connecting()) {
            self->flush_pending_quic_data();
            return;
        }
        self->close_session_inner();
        break;
    case QUIC_CONNECTOR_EVENT_ERROR: {
        const auto *error = static_cast<const VpnError *>(data);
        dbglog(self->m_log, "[{}] Closing session on QUIC connector error: ({}) {}", self->id, error->code,
                error->text != nullptr ? error->text : "");
        self->close_session_inner();
        break;
    }
    case QUIC_CONNECTOR_EVENT_PROTECT:
        if (self->parent != nullptr) {
            self->parent->protect_socket(static_cast<SocketProtectEvent *>(data));
        }
        break;
    default:
        break;
    }
}

void Http3Upstream::socket_handler(void *arg, UdpSocketEvent what, void *data) {
    auto *self = static_cast<Http3Upstream *>(arg);
    switch (what) {
    case UDP_SOCKET_EVENT_READABLE:
        self->on_udp_packet();
        break;
    case UDP_SOCKET_EVENT_TIMEOUT:
        // Silence on an established session is not yet a failure: a packet that the endpoint must
        // acknowledge is sent, and its answer makes the socket readable again. Before the session
        // is established there is nothing to probe, so a timeout ends the attempt.
        if (self->m_quic != nullptr && quic_conn_is_established(self->m_quic.get()) && self->m_h3 != nullptr) {
            quic_conn_send_ack_eliciting(self->m_quic.get());
            self->flush_pending_quic_data();
        } else {
            dbglog(self->m_log, "[{}] UDP socket timed out, closing session", self->id);
            self->close_session_inner();
        }
        break;
    case UDP_SOCKET_EVENT_PROTECT:
        if (self->parent != nullptr) {
            self->parent->protect_socket(static_cast<SocketProtectEvent *>(data));
        }
        break;
    default:
        break;
    }
}

// Works in two phases: first the waiting datagrams are fed to QUIC, then the state decides what
// the new data means. A close found in the first phase runs at once. In the second,
// `m_in_read_handler` makes `close_session_inner` only note the request, because the code here is
// still using the connection; it is carried out at the very end.
void Http3Upstream::on_udp_packet() {
    std::weak_ptr<bool> alive = m_alive;
    SocketAddress peer;
    SocketAddress local;
    QuicRecvInfo info = recv_info(peer, local);
    // A coalesced read may carry more datagrams than asked for: all of them are processed.
    for (int left = MAX_DATAGRAMS_PER_READ; left > 0 && m_socket != nullptr && m_quic != nullptr;) {
        errno = 0;
        const UdpDatagram *datagrams = nullptr;
        ssize_t count = udp_socket_recv_batch(m_socket.get(), size_t(left), &datagrams);
        if (count < 1) {
            if (errno != 0 && errno != EAGAIN) {
                dbglog(m_log, "[{}] Failed to read data from socket: {} ({})", id, strerror(errno), errno);
            }
            break;
        }
        // The batch may be larger than requested, so the budget is lowered by at most what is
        // left: with 3 left and 10 received it becomes 0 and the loop ends, instead of going
        // negative. The budget keeps a steady stream of packets from holding up the event loop.
        left -= int(std::min<ssize_t>(count, left));
        // One clock reading for the datagrams of one read: they arrived together.
        info.received_at_ns = uint64_t(get_boottime_ns());
        bool failed = false;
        for (ssize_t i = 0; i < count; ++i) {
            if (datagrams[i].length == 0) {
                continue;
            }
            tracelog(m_log, "[{}] Read {} bytes from endpoint", id, datagrams[i].length);
            ssize_t rc = quic_conn_recv(m_quic.get(), datagrams[i].data, datagrams[i].length, &info);
            if (rc < 0) {
                warnlog(m_log, "[{}] Failed to process packet: {}", id, quic_error_name(int(rc)));
                failed = true;
                break;
            }
            // Traffic from the endpoint proves the session alive: a running check cannot time
            // out any more, but its stream keeps its meaning (a 407 on it still counts).
            if (m_health_check_armed && m_health_stream.has_value()) {
                m_health_report_task.reset();
            } else {
                // Without a check stream the armed check is either waiting for a retry or about to
                // report that it could not be sent. Traffic from the endpoint settles the
                // question, so the whole check is dropped.
                cancel_health_check();
            }
            if (quic_conn_is_closed(m_quic.get())) {
                dbglog(m_log, "[{}] QUIC connection closed", id);
                close_session_inner();
                return;
            }
        }
        // A short read emptied the queue: what comes later wakes the loop again.
        if (failed || udp_socket_recv_drained(m_socket.get())) {
            break;
        }
    }

    m_in_read_handler = true;
    switch (m_state) {
    case H3US_IDLE:
    case H3US_CLOSING:
        errlog(m_log, "[{}] Invalid state on read: {}", id, state_name(m_state));
        break;
    case H3US_ESTABLISHING:
        // More than one datagram may be needed to finish the handshake. Until then the state stays
        // as it is, and the flush below sends this side's next handshake packets.
        if (m_quic != nullptr && quic_conn_is_established(m_quic.get())) {
            on_established();
            if (alive.expired()) {
                return;
            }
        }
        break;
    case H3US_ESTABLISHED:
        tracelog(m_log, "[{}] Polling h3 connections...", id);
        // False means that this object is gone, so the function leaves without even resetting
        // `m_in_read_handler`: any member access here would touch freed memory.
        if (!poll_h3_events()) {
            return;
        }
        tracelog(m_log, "[{}] Poll done", id);
        // Retries and sent notices run in a task of their own, where a handler that closes the
        // session does so directly and not through the deferred path used here.
        if (m_h3 != nullptr) {
            post_post_poll_task();
        }
        break;
    }

    flush_pending_quic_data();
    if (m_quic != nullptr && quic_conn_is_closed(m_quic.get())) {
        dbglog(m_log, "[{}] QUIC connection closed", id);
        close_session_inner();
    }
    m_in_read_handler = false;
    if (m_close_pending) {
        m_close_pending = false;
        close_session_inner();
    }
}

// Handles events until none are left, and returns false only if a handler destroyed the upstream.
// An HTTP/3 error also ends the loop but gives true, as the object still exists; callers see a
// broken connection through `quic_conn_is_closed`. The session is tested on each round because a
// handler may have closed it.
bool Http3Upstream::poll_h3_events() {
    std::weak_ptr<bool> alive = m_alive;
    while (m_h3 != nullptr) {
        H3Event *event = nullptr;
        int64_t stream_id = h3_conn_poll(m_h3.get(), &event);
        if (stream_id < 0) {
            if (stream_id != H3_ERR_DONE) {
                dbglog(m_log, "[{}] Failed to process data received from endpoint: {}", id,
                        h3_error_name(int(stream_id)));
            }
            break;
        }
        handle_h3_event(uint64_t(stream_id), event);
        // The event is released before the check for destruction, since it is held by this
        // function and not by the upstream, and would leak on the early return.
        h3_event_free(event);
        if (alive.expired()) {
            return false;
        }
    }
    return true;
}

void Http3Upstream::on_established() {
    const uint8_t *alpn = nullptr;
    size_t alpn_length = 0;
    quic_conn_application_proto(m_quic.get(), &alpn, &alpn_length);
    dbglog(m_log, "[{}] QUIC connection established with ALPN: {}, session reused: {}", id,
            std::string_view(reinterpret_cast<const char *>(alpn), alpn_length),
            m_ssl != nullptr && SSL_session_reused(m_ssl) ? 1 : 0);
    // Nothing goes over a connection whose endpoint nobody checked.
    if (m_ssl == nullptr || !tls_peer_check_passed(m_ssl)) {
        errlog(m_log, "[{}] Endpoint certificate has not been verified", id);
        // Kept in a member because this runs inside the read handler, where the close is put off.
        // `close_session_inner` reports it later, unless the endpoint's own close gives an error,
        // which takes precedence.
        m_local_error = VpnError{VPN_EC_ERROR, "Endpoint certificate has not been verified"};
        close_session_inner();
        return;
    }
    if (!initiate_h3_session()) {
        close_session_inner();
        return;
    }
    // The state is set before the event is raised, since a handler may open connections at once
    // and `open_connection` accepts them only in this state. From here on the socket timeout
    // triggers a probe instead of ending the attempt.
    m_state = H3US_ESTABLISHED;
    udp_socket_set_timeout(m_socket.get(), int64_t(parent->upstream_settings().timeout_ms));
    m_negotiated_group = tls_negotiated_group_nid(m_ssl);
    raise(SERVER_EVENT_SESSION_OPENED, nullptr);
}

bool Http3Upstream::initiate_h3_session() {
    H3Config *config = h3_config_new();
    if (config == nullptr) {
        errlog(m_log, "[{}] Failed to create HTTP/3 config", id);
        return false;
    }
    m_h3.reset(h3_conn_new(m_quic.get(), config));
    h3_config_free(config);
    if (m_h3 == nullptr) {
        errlog(m_log, "[{}] Failed to create HTTP/3 session", id);
        return false;
    }
    // The session counts as opened only if this flush succeeds; otherwise `on_established` closes
    // it again.
    return flush_pending_quic_data();
}

// Writes all packets QUIC has ready and sets the timer for its next deadline. True means that
// everything was written; false means that there is no connection, that it is idle past its limit,
// or that a packet could not be built or written. It can be called at any time, and calls that
// change a stream rely on it, as QUIC only queues data.
bool Http3Upstream::flush_pending_quic_data() {
    if (m_quic == nullptr || m_socket == nullptr) {
        return false;
    }
    if (m_idle_close_task.has_value()) {
        dbglog(m_log, "[{}] Not sending packets when the connection is being closed on idle timeout", id);
        return false;
    }
    uint64_t now = boot_time_ns();
    // The deadline is tested before it is renewed. After a long sleep the endpoint has most likely
    // dropped the connection, so no packets are written to it. The close goes through a task
    // because the callers up the stack still use the connection and streams that it frees.
    if (m_idle_deadline.has_value() && now >= *m_idle_deadline) {
        dbglog(m_log, "[{}] Idle timeout occurred, connection will be closed", id);
        m_idle_close_task = event_loop::submit(loop(), [this] {
            m_idle_close_task.release();
            close_session_inner();
        });
        return false;
    }
    // Each flush that gets this far moves the deadline, whether or not there is a packet to send.
    // With an idle timeout of 80000 ms, a gap of 80 seconds between flushes ends the session.
    m_idle_deadline = now + m_idle_timeout_ms * 1000000;
    m_out.resize(MAX_DATAGRAMS_PER_WRITE * DATAGRAM_SIZE);
    for (;;) {
        // The packets ready now, written together.
        size_t used = 0;
        ssize_t n = 0;
        m_out_lengths.clear();
        // Packets are laid end to end in `m_out`, and `m_out_lengths` tells where each one stops:
        // lengths 1200 and 300 put the third packet at offset 1500. Room for a full DATAGRAM_SIZE
        // per packet was reserved, so the last one still fits. Leaving this loop with `n` not
        // negative means that the batch is full and more may be waiting.
        while (m_out_lengths.size() < MAX_DATAGRAMS_PER_WRITE) {
            n = quic_conn_send(m_quic.get(), m_out.data() + used, DATAGRAM_SIZE);
            if (n < 0) {
                break;
            }
            m_out_lengths.push_back(size_t(n));
            used += size_t(n);
        }
        if (!m_out_lengths.empty()) {
            VpnError error = udp_socket_write_batch(
                    m_socket.get(), m_out.data(), m_out_lengths.data(), m_out_lengths.size());
            if (error.code != 0) {
                dbglog(m_log, "[{}] Failed to send QUIC packet: {} ({})", id, error.text != nullptr ? error.text : "",
                        error.code);
                // While the session is being closed a write error changes nothing any more, so it
                // is not reported as a new failure.
                if (m_state == H3US_IDLE || m_state == H3US_CLOSING) {
                    return false;
                }
                // A full socket buffer or a lack of kernel buffers passes by itself, so it does
                // not count as a socket failure. Other errors are reported once, from a task: a
                // flush is called from deep inside other methods, whose connection a handler could
                // close under them.
                if (error.code != EAGAIN && error.code != ENOBUFS && !m_udp_failure_task.has_value()) {
                    m_udp_failure_task = event_loop::submit(loop(), [this] {
                        m_udp_failure_task.release();
                        ServerErrorEvent event{NO_CONNECTION_ID, {VPN_EC_ERROR, "UDP socket failure"}};
                        raise(SERVER_EVENT_ERROR, &event);
                    });
                }
                return false;
            }
            tracelog(m_log, "[{}] Sent {} packets, {} bytes", id, m_out_lengths.size(), used);
        }
        if (n >= 0) {
            continue;
        }
        if (n == QUIC_ERR_DONE) {
            tracelog(m_log, "[{}] Done writing", id);
            // The timer is created on first use and lives until the session closes. Being
            // persistent, it goes on firing at its interval if nothing sets it anew.
            if (m_timer == nullptr) {
                m_timer = event_new(vpn_event_loop_get_base(loop()), -1, EV_PERSIST,
                        &Http3Upstream::quic_timer_callback, this);
            }
            uint64_t t = std::min(m_idle_timeout_ms, quic_conn_timeout_as_millis(m_quic.get()));
            tracelog(m_log, "[{}] Timeout: {}ms", id, t);
            auto t32 = uint32_t(t);
            // Armed already for this millisecond or the one before: firing that early only
            // runs an expiry check, so the timer is not armed anew after every packet.
            uint64_t due = now + uint64_t(t32) * 1000000;
            // With the timer due at 100 ms, a new deadline of 100.6 ms leaves it alone. One of 102
            // ms is more than a millisecond later, and one of 99 ms is earlier, so both set it
            // again; a timer that is late would delay loss recovery.
            bool armed = m_timer_due.has_value() && *m_timer_due <= due && *m_timer_due + 1000000 >= due;
            if (m_timer != nullptr && !armed) {
                timeval tv{time_t(t32 / 1000), suseconds_t((t32 % 1000) * 1000)};
                event_del(m_timer);
                event_add(m_timer, &tv);
                m_timer_due = due;
            }
            return true;
        }
        dbglog(m_log, "[{}] Failed to create QUIC packet: {}", id, quic_error_name(int(n)));
        return false;
    }
}

void Http3Upstream::quic_timer_callback(int, short, void *arg) {
    auto *self = static_cast<Http3Upstream *>(arg);
    dbglog(self->m_log, "[{}] ...", self->id);
    // A persistent timer runs again after its interval: the flush below arms it anew.
    self->m_timer_due.reset();
    if (self->m_quic == nullptr) {
        return;
    }
    // Lets QUIC act on its deadline, which may declare packets lost or end the connection. The
    // flush then sends what this produced, and only afterwards is the closed state tested.
    quic_conn_on_timeout(self->m_quic.get());
    self->flush_pending_quic_data();
    if (self->m_quic != nullptr && quic_conn_is_closed(self->m_quic.get())) {
        dbglog(self->m_log, "[{}] QUIC connection closed", self->id);
        self->close_session_inner();
        return; // the handler may have destroyed this upstream
    }
    dbglog(self->m_log, "[{}] Done", self->id);
}

// Closes the session and tells the owner why. The reason is collected first, because
// `close_session` frees the connection that holds the peer's error and clears `m_local_error`.
// Without either, the session end is raised with no error.
void Http3Upstream::close_session_inner() {
    if (m_in_read_handler) {
        m_close_pending = true;
        return;
    }
    std::optional<VpnError> error;
    bool is_app = false;
    uint64_t code = 0;
    const uint8_t *reason = nullptr;
    size_t reason_length = 0;
    if (m_quic != nullptr && quic_conn_peer_error(m_quic.get(), &is_app, &code, &reason, &reason_length)) {
        std::string_view reason_text(reinterpret_cast<const char *>(reason), reason_length);
        if (is_app) {
            dbglog(m_log, "[{}] QUIC connection closed due to application error: {}, reason: {}", id, code,
                    reason_text);
            error = code == AUTH_FAILURE_CODE
                    ? VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"}
                    : VpnError{VPN_EC_ERROR, "QUIC connection closed due to application error"};
        } else {
            dbglog(m_log, "[{}] QUIC connection closed due to transport error: {}, reason: {}", id, code,
                    reason_text);
            error = VpnError{VPN_EC_ERROR, "QUIC connection closed due to transport error"};
        }
    } else if (m_local_error.has_value()) {
        error = m_local_error;
    }
    std::weak_ptr<bool> alive = m_alive;
    close_session();
    if (alive.expired()) {
        return;
    }
    raise_session_end(error);
    // The handler may have destroyed this upstream.
}

void Http3Upstream::close_session() {
    dbglog(m_log, "[{}] ...", id);
    std::weak_ptr<bool> alive = m_alive;
    // Set before the connections are closed, as their handlers run while this loop is going on: in
    // this state `open_connection` refuses new ones and a failed write posts no error event.
    m_state = H3US_CLOSING;
    // The ids are copied because closing changes the maps and handlers run in between. A set also
    // merges ids that are in more than one map, such as a live connection that has a close
    // pending.
    std::set<uint64_t> ids;
    for (const auto &[cid, _] : m_connections) {
        ids.insert(cid);
    }
    for (const auto &[cid, _] : m_retriable_connections) {
        ids.insert(cid);
    }
    for (const auto &[cid, _] : m_closing_connections) {
        ids.insert(cid);
    }
    for (uint64_t cid : ids) {
        close_connection(cid, false, false);
        if (alive.expired()) {
            return;
        }
    }
    for (std::optional<uint64_t> sid : {m_udp_mux.stream_id(), m_icmp_mux.stream_id()}) {
        if (sid.has_value()) {
            close_stream(*sid, H3_REQUEST_CANCELLED);
        }
    }
    if (m_quic != nullptr) {
        int rc = quic_conn_close(m_quic.get(), true, 0, nullptr, 0);
        if (rc != 0 && rc != QUIC_ERR_DONE) {
            errlog(m_log, "[{}] Failed to close QUIC connection: {}", id, quic_error_name(rc));
        } else {
            // Sends out the close just queued, so that the endpoint learns of it now and not
            // through its own timeout. After an idle timeout the flush refuses to write, and the
            // session ends silently.
            flush_pending_quic_data();
        }
    }
    // The TLS object is reached through this plain pointer only as long as the connection exists,
    // so the pointer is cleared before `m_quic` is released.
    m_ssl = nullptr;
    m_udp_mux.close(VpnError{0, nullptr});
    if (alive.expired()) {
        return;
    }
    m_icmp_mux.reset();
    m_h3.reset();
    m_quic.reset();
    if (m_timer != nullptr) {
        event_free(m_timer);
        m_timer = nullptr;
    }
    m_timer_due.reset();
    m_socket.reset();
    m_connector.reset();
    m_connections.clear();
    m_stream_connections.clear();
    m_retriable_connections.clear();
    m_closing_connections.clear();
    m_draining_streams.clear();
    m_flow_control_task.reset();
    m_data_sent_task.reset();
    m_close_task.reset();
    m_post_poll_task.reset();
    m_udp_failure_task.reset();
    disarm_health_check();
    // The deadline must not carry over to the next session, where it would already have passed.
    // The flush above may also have posted an idle close again; dropping the task keeps it from
    // closing a session opened later.
    m_idle_deadline.reset();
    m_idle_close_task.reset();
    m_local_error.reset();
    // Idle only after all members are cleared: from now on `open_session` accepts a new session on
    // this same object.
    m_state = H3US_IDLE;
    m_close_pending = false;
    dbglog(m_log, "[{}] Done", id);
}

void Http3Upstream::handle_sleep() {
    dbglog(m_log, "[{}] ...", id);
    if (m_state != H3US_IDLE) {
        flush_pending_quic_data();
    }
    dbglog(m_log, "[{}] Done", id);
}

// On waking, the flush is what discovers a session that passed its idle deadline during sleep.
// Otherwise it sends what is due and sets the timer again.
void Http3Upstream::handle_wake() {
    dbglog(m_log, "[{}] ...", id);
    if (m_state != H3US_IDLE) {
        flush_pending_quic_data();
    }
    dbglog(m_log, "[{}] Done", id);
}

// ---- health checks -------------------------------------------------------------------------

bool Http3Upstream::is_health_stream(uint64_t stream_id) const {
    // The armed flag is needed beside the id. While a check is not armed, no stream counts as its
    // own, and an empty `m_health_stream` never equals an id.
    return m_health_check_armed && m_health_stream == stream_id;
}

void Http3Upstream::disarm_health_check() {
    m_health_check_armed = false;
    m_health_retry_task.reset();
    m_health_report_task.reset();
    m_health_stream.reset();
}

void Http3Upstream::cancel_health_check() {
    if (m_health_check_armed) {
        disarm_health_check();
    }
}

// The error is passed by value and the check is disarmed before the event is raised, so a handler
// may start the next check at once without this call wiping it out afterwards.
void Http3Upstream::report_health_check(VpnError error) {
    if (m_health_stream.has_value()) {
        close_stream(*m_health_stream, H3_REQUEST_CANCELLED);
    }
    disarm_health_check();
    raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &error);
}

// Sends an ordinary connect request as a probe and arms a task for the outcome. A sent request
// gets a time limit, a request blocked by the stream limit is tried again after a tenth of it (500
// ms for 5000 ms), and other failures are reported by a task with no delay, so the handler is not
// called from inside this method. A running check is replaced.
void Http3Upstream::do_health_check() {
    cancel_health_check();
    uint64_t timeout = parent->upstream_settings().health_check_timeout_ms;
    m_health_error = {};
    if (m_h3 == nullptr) {
        warnlog(m_log, "[{}] No HTTP3 session", id);
        m_health_stream.reset();
        m_health_report_task = event_loop::schedule(
                loop(),
                [this] {
                    m_health_report_task.release();
                    report_health_check({VPN_EC_ERROR, "No HTTP3 session"});
                },
                0);
        m_health_check_armed = true;
        return;
    }
    ConnectResult result = send_connect_request(NamePort{"_check", 0}, "");
    if (result.sent) {
        m_health_stream = result.stream_id;
        m_health_report_task = event_loop::schedule(
                loop(),
                [this] {
                    m_health_report_task.release();
                    report_health_check({VPN_EC_ERROR, "Health check has timed out"});
                },
                uint32_t(timeout));
    } else if (result.retriable) {
        m_health_stream.reset();
        m_health_retry_task = event_loop::schedule(
                loop(),
                [this] {
                    m_health_retry_task.release();
                    do_health_check();
                },
                uint32_t(timeout / 10));
    } else {
        m_health_stream.reset();
        m_health_report_task = event_loop::schedule(
                loop(),
                [this] {
                    m_health_report_task.release();
                    report_health_check({VPN_EC_ERROR, "Failed to send health check request"});
                },
                0);
    }
    m_health_check_armed = true;
}

VpnConnectionStats Http3Upstream::get_connection_stats() const {
    if (m_quic == nullptr) {
        return {};
    }
    QuicStats stats{};
    quic_conn_stats(m_quic.get(), &stats);
    // The slowest path counts when the connection has several. The division turns nanoseconds into
    // microseconds: 25000000 becomes 25000. With nothing sent yet the loss is 0, which also avoids
    // a division by zero.
    uint64_t rtt = 0;
    for (size_t i = 0; i < stats.paths_count; ++i) {
        QuicPathStats path{};
        if (quic_conn_path_stats(m_quic.get(), i, &path) == 0) {
            rtt = std::max(rtt, path.rtt);
        }
    }
    VpnConnectionStats result;
    result.rtt_us = uint32_t(rtt / 1000);
    result.packet_loss = stats.sent == 0 ? 0 : double(stats.lost) / double(stats.sent);
    return result;
}

// ---- streams -------------------------------------------------------------------------------

Http3Upstream::ConnectResult Http3Upstream::send_connect_request(const TunnelAddress &destination,
        std::string_view application_name) {
    if (m_h3 == nullptr) {
        dbglog(m_log, "[{}] Failed to send connect request: upstream is not connected", id);
        return {};
    }
    std::optional<HttpHeaders> head = make_connect_request(0x300, destination, application_name, m_credentials);
    if (!head.has_value()) {
        dbglog(m_log, "[{}] Failed to send connect request: bad application name", id);
        return {};
    }
    std::vector<HttpNameValue> nv = http_headers_to_nv_list(&*head);
    std::vector<H3Header> fields;
    fields.reserve(nv.size());
    for (const auto &[name, value] : nv) {
        // The fields only point into `nv`, which therefore has to stay alive and unchanged until
        // the request has been handed to `h3_send_request`.
        fields.push_back({name.data(), name.size(), value.data(), value.size()});
    }
    int64_t stream_id = h3_send_request(m_h3.get(), fields.data(), fields.size(), false);
    if (stream_id < 0) {
        dbglog(m_log, "[{}] Failed to send connect request: {}", id, h3_error_name(int(stream_id)));
        // Only the stream limit is worth another try, since the endpoint raises it as streams end.
        // Other errors would come back the same way, so the result is neither sent nor retriable.
        return {0, false, stream_id == H3_ERR_STREAM_BLOCKED};
    }
    dbglog(m_log, "[{}] [SID:{}] {}", id, stream_id, connect_request_to_log(*head));
    // The stream exists now: a request not written yet (ENOBUFS, say) goes out with later packets.
    if (!flush_pending_quic_data()) {
        dbglog(m_log, "[{}] [SID:{}] Connect request queued, not written yet", id, stream_id);
    }
    return {uint64_t(stream_id), true, false};
}

// Returns NO_CONNECTION_ID on failure. Protocol 17 is UDP and shares the stream of the UDP mux;
// others get a stream of their own. An id does not mean that a request was sent: when the stream
// limit blocks it, the destination is stored and `retry_connect_requests` sends it later under the
// same id.
uint64_t Http3Upstream::open_connection(const TunnelAddressPair *addresses, int protocol,
        std::string_view application_name) {
    if (m_state != H3US_ESTABLISHED) {
        errlog(m_log, "[{}] Invalid upstream state: {}", id, state_name(m_state));
        return NO_CONNECTION_ID;
    }
    uint64_t cid = parent->new_upstream_connection_id();
    if (protocol == 17) {
        return m_udp_mux.open_connection(cid, *addresses, application_name) ? cid : NO_CONNECTION_ID;
    }
    ConnectResult result = send_connect_request(addresses->dst, application_name);
    if (result.sent) {
        TcpConnection &conn = m_connections[cid];
        conn.stream_id = result.stream_id;
        // The two maps mirror each other: HTTP/3 events arrive with a stream id, calls from the
        // client side with a connection id. They have to be changed together, as
        // `clean_tcp_connection_data` does when removing an entry.
        m_stream_connections[result.stream_id] = cid;
        return cid;
    }
    if (!result.retriable) {
        return NO_CONNECTION_ID;
    }
    dbglog(m_log, "[{}] [R:{}] Couldn't send connect request immediately but still can try later", id, cid);
    m_retriable_connections[cid] = RetriableConnection{addresses->dst, std::string(application_name)};
    return cid;
}

void Http3Upstream::retry_connect_requests() {
    if (m_retriable_connections.empty()) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    std::unordered_map<uint64_t, RetriableConnection> pending;
    // The map is swapped out because a handler called below may open connections and thereby add
    // to it while this loop runs. What is left over is merged back at the end.
    pending.swap(m_retriable_connections);
    while (!pending.empty()) {
        auto node = pending.extract(pending.begin());
        uint64_t cid = node.key();
        ConnectResult result = send_connect_request(node.mapped().destination, node.mapped().application_name);
        if (result.sent) {
            m_connections[cid].stream_id = result.stream_id;
            m_stream_connections[result.stream_id] = cid;
            continue;
        }
        if (result.retriable) {
            // The limit that blocks this request blocks the others as well, so the loop stops and
            // puts the entry back instead of trying each of them.
            pending.insert(std::move(node));
            break;
        }
        ServerErrorEvent event{cid, {-1, "Failed to send connect request"}};
        clean_tcp_connection_data(cid);
        raise(SERVER_EVENT_ERROR, &event);
        if (alive.expired()) {
            return;
        }
    }
    for (auto &entry : pending) {
        m_retriable_connections.insert(std::move(entry));
    }
    flush_pending_quic_data();
}

void Http3Upstream::handle_h3_event(uint64_t stream_id, H3Event *event) {
    int type = h3_event_type(event);
    switch (type) {
    case H3_EVENT_HEADERS: {
        HttpHeaders head;
        head.version = 0x300;
        h3_event_for_each_header(event, &put_header, &head);
        dbglog(m_log, "[{}] [SID:{}] Response: {}", id, stream_id, connect_request_to_log(head));
        handle_response(stream_id, head);
        break;
    }
    case H3_EVENT_DATA:
        process_pending_data(stream_id);
        break;
    case H3_EVENT_FINISHED:
        dbglog(m_log, "[{}] [SID:{}] Stream is closed", id, stream_id);
        handle_stream_end(stream_id, std::nullopt);
        break;
    case H3_EVENT_RESET:
        dbglog(m_log, "[{}] [SID:{}] Stream is closed: reset {}", id, stream_id, h3_event_error_code(event));
        handle_stream_end(stream_id, h3_event_error_code(event));
        break;
    case H3_EVENT_GOAWAY:
        dbglog(m_log, "[{}] Got GOAWAY", id);
        break;
    default:
        warnlog(m_log, "[{}] [SID:{}] Unexpected event: {}", id, stream_id, h3_event_type_name(type));
        break;
    }
}

void Http3Upstream::handle_response(uint64_t stream_id, const HttpHeaders &head) {
    if (m_udp_mux.stream_id() == stream_id) {
        m_udp_mux.handle_response(head);
        return;
    }
    if (m_icmp_mux.stream_id() == stream_id) {
        m_icmp_mux.handle_response(head);
        return;
    }
    // The response arrived in time, so the time limit is dropped, but the verdict waits: a failure
    // is kept in `m_health_error` and raised by `handle_stream_end` when the stream ends.
    if (is_health_stream(stream_id)) {
        if (std::optional<VpnError> failure = judge_health_check_response(head)) {
            m_health_error = *failure;
        }
        m_health_report_task.reset();
        return;
    }
    auto sit = m_stream_connections.find(stream_id);
    if (sit == m_stream_connections.end()) {
        dbglog(m_log, "[{}] [SID:{}] No connection for stream id={}", id, stream_id, stream_id);
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        return;
    }
    uint64_t cid = sit->second;
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    // An event is raised only for a connection that has just opened. `pending_error` is passed
    // along so that it can be filled for a refused one; `handle_stream_end` then reports it
    // instead of a plain close.
    if (tunnel_streams::take_connect_head(it->second.flags, TCF_OPENED, it->second.pending_error, cid, head)) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &cid);
    }
}

// Ends whatever the stream belonged to: the UDP mux, the ICMP mux, a health check, a closed stream
// still draining, or a TCP connection. `reset_code` is set when the endpoint cut the stream and
// empty for a regular end.
void Http3Upstream::handle_stream_end(uint64_t stream_id, std::optional<uint64_t> reset_code) {
    if (m_udp_mux.stream_id() == stream_id) {
        std::weak_ptr<bool> alive = m_alive;
        m_udp_mux.close(VpnError{0, nullptr});
        if (!alive.expired()) {
            close_stream(stream_id, H3_REQUEST_CANCELLED);
        }
        return;
    }
    if (m_icmp_mux.stream_id() == stream_id) {
        m_icmp_mux.reset();
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        return;
    }
    if (is_health_stream(stream_id)) {
        VpnError error = m_health_error;
        close_stream(stream_id, error.code != 0 ? H3_REQUEST_CANCELLED : H3_NO_ERROR);
        disarm_health_check();
        if (error.code != 0) {
            raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &error);
        }
        return;
    }
    auto sit = m_stream_connections.find(stream_id);
    if (sit == m_stream_connections.end()) {
        if (m_draining_streams.erase(stream_id) > 0) {
            dbglog(m_log, "[{}] [SID:{}] Closed stream ended", id, stream_id);
            // The endpoint's end does not stop what this side still sends (a half-closed target reads on).
            if (m_quic != nullptr) {
                quic_conn_stream_shutdown(m_quic.get(), stream_id, QUIC_SHUTDOWN_READ, H3_NO_ERROR);
            }
            return;
        }
        dbglog(m_log, "[{}] [SID:{}] Got stream processed event on closed connection", id, stream_id);
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        return;
    }
    uint64_t cid = sit->second;
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        return;
    }
    TcpConnection &conn = it->second;
    if (conn.pending_error.has_value() || reset_code.has_value()) {
        // A reset cuts the stream: what did not arrive is lost, so it is no clean end.
        ServerErrorEvent event = conn.pending_error.value_or(
                ServerErrorEvent{cid, {ECONNREFUSED, h3_app_error_text(reset_code.value_or(0))}});
        // The event was copied beforehand because this call destroys the connection that `conn`
        // refers to. The event itself is raised last, when both the record and the stream are
        // gone, as the handler may destroy the upstream.
        clean_tcp_connection_data(cid);
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        raise(SERVER_EVENT_ERROR, &event);
        return;
    }
    // With nothing left to deliver, the connection ends here. Otherwise only the stream is closed,
    // which sets TCF_STREAM_CLOSED, and `process_pending_data` closes the connection once the
    // buffer is empty.
    if (conn.unread == nullptr || conn.unread->size() == 0) {
        clean_tcp_connection_data(cid);
        close_stream(stream_id, H3_REQUEST_CANCELLED);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    // Unread bytes remain: the connection ends once the client side has taken them.
    close_stream(stream_id, H3_REQUEST_CANCELLED);
}

// Fills the buffer from as many body pieces as are available, since one call may return only part
// of the data. It returns the number of bytes, 0 if there is nothing now, or a negative error.
ssize_t Http3Upstream::read_out_h3_data(uint64_t stream_id, uint8_t *buffer, size_t size) {
    size_t total = 0;
    while (total < size) {
        ssize_t n = h3_recv_body(m_h3.get(), stream_id, buffer + total, size - total);
        if (n == H3_ERR_DONE || n == 0) {
            break;
        }
        if (n < 0) {
            dbglog(m_log, "[{}] [SID:{}] Failed to read stream data: err={}", id, stream_id, h3_error_name(int(n)));
            return n;
        }
        total += size_t(n);
    }
    return ssize_t(total);
}

// Reads a stream that nobody wants any more. The bytes must still be taken out, because unread
// data keeps using up the flow control window that the whole connection shares.
void Http3Upstream::read_and_drop(uint64_t stream_id) {
    if (m_h3 == nullptr) {
        return;
    }
    std::vector<uint8_t> buffer(MAX_READ);
    for (;;) {
        ssize_t n = read_out_h3_data(stream_id, buffer.data(), buffer.size());
        if (n <= 0) {
            return;
        }
        dbglog(m_log, "[{}] [SID:{}] Dropping data ({} bytes)", id, stream_id, n);
    }
}

// Returns how many bytes the handler took, limited to what was offered; negative means that it
// failed. A handler that leaves the result alone took nothing, as the event starts with 0.
int Http3Upstream::raise_read(uint64_t cid, const uint8_t *data, size_t length) {
    ServerReadEvent event{cid, data, length, 0};
    raise(SERVER_EVENT_READ, &event);
    return std::min(event.result, int(length));
}

// Offers the buffered bytes to the client side until they are gone, reading is off, or nothing is
// taken. A negative result asks the caller to close the connection. Zero may also mean that the
// connection or the upstream is gone, so callers check both before going on.
int Http3Upstream::read_out_pending_data(uint64_t cid) {
    std::weak_ptr<bool> alive = m_alive;
    for (;;) {
        auto it = m_connections.find(cid);
        if (it == m_connections.end() || it->second.unread == nullptr || (it->second.flags & TCF_READ_ENABLED) == 0
                || it->second.unread->size() == 0) {
            return 0;
        }
        auto [error, chunk] = it->second.unread->peek();
        if (error.has_value()) {
            errlog(m_log, "[{}] [R:{}] Failed to read buffered data: {}", id, cid, *error);
            return -1;
        }
        int taken = raise_read(cid, chunk.data(), chunk.size());
        if (alive.expired()) {
            return 0;
        }
        // Looked up again because the handler may have closed this connection, or opened others
        // and moved the entries of the map.
        it = m_connections.find(cid);
        if (it == m_connections.end()) {
            return 0;
        }
        if (taken < 0) {
            return taken;
        }
        if (taken > 0) {
            it->second.unread->drain(uint64_t(taken));
        } else if ((it->second.flags & TCF_READ_ENABLED) != 0) {
            return 0; // took nothing and left reading on: offered again later, not in a loop
        }
    }
}

// Keeps the bytes that the client side did not take. The buffer is made on first need, so
// connections whose client keeps up never have one. False means that the bytes are lost, and the
// caller must close the connection.
bool Http3Upstream::push_unread_data(uint64_t cid, TcpConnection &conn, const uint8_t *data, size_t length) {
    if (conn.unread == nullptr) {
        conn.unread = parent->make_buffer(cid);
        if (DataBuffer::Error e = conn.unread->init(); e.has_value()) {
            errlog(m_log, "[{}] [R:{}] Failed to initialize data buffer: {}", id, cid, *e);
            conn.unread.reset();
            return false;
        }
    }
    if (DataBuffer::Error e = conn.unread->push(Uint8View(data, length)); e.has_value()) {
        errlog(m_log, "[{}] [R:{}] Failed to store data in buffer: {}", id, cid, *e);
        return false;
    }
    return true;
}

// Delivers what has arrived on a stream. Mux streams are read until they are empty. A TCP stream
// gets its buffered bytes offered first, then one read no larger than the room the client side
// reports. Whatever is not read stays in the stream, so the endpoint's window does not open and it
// slows down.
void Http3Upstream::process_pending_data(uint64_t stream_id) {
    if (m_h3 == nullptr) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    if (m_udp_mux.stream_id() == stream_id || m_icmp_mux.stream_id() == stream_id) {
        bool udp = m_udp_mux.stream_id() == stream_id;
        std::vector<uint8_t> buffer(MAX_READ);
        for (;;) {
            ssize_t n = read_out_h3_data(stream_id, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            if (!udp) {
                m_icmp_mux.process_read_event(buffer.data(), size_t(n));
                // A reply handler may have closed the session or reset the stream.
                if (alive.expired() || m_icmp_mux.stream_id() != stream_id) {
                    return;
                }
                continue;
            }
            if (m_udp_mux.process_read_event(buffer.data(), size_t(n)) < 0) {
                // A frame length out of range: nothing after it can be framed.
                if (alive.expired()) {
                    return;
                }
                close_stream(stream_id, H3_GENERAL_PROTOCOL_ERROR);
                m_udp_mux.close(VpnError{EPROTO, "Malformed frame on the UDP stream"});
                return;
            }
            if (alive.expired() || m_udp_mux.stream_id() != stream_id) {
                return;
            }
        }
    }
    if (is_health_stream(stream_id)) {
        dbglog(m_log, "[{}] [SID:{}] Got data on health check stream", id, stream_id);
        read_and_drop(stream_id);
        return;
    }
    auto sit = m_stream_connections.find(stream_id);
    if (sit == m_stream_connections.end() || !m_connections.contains(sit->second)) {
        dbglog(m_log, "[{}] [SID:{}] Got data on closed connection", id, stream_id);
        read_and_drop(stream_id);
        return;
    }
    uint64_t cid = sit->second;
    // Bytes left over from an earlier read are older than those still in the stream, so they are
    // offered first.
    if (read_out_pending_data(cid) < 0) {
        if (alive.expired()) {
            return;
        }
        close_tcp_connection(cid, false);
        read_and_drop(stream_id);
        return;
    }
    if (alive.expired()) {
        return;
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        read_and_drop(stream_id);
        return;
    }
    // The stream had already ended and was kept only for its buffered bytes. They are delivered
    // now, so the close that `handle_stream_end` put off takes place.
    if ((it->second.flags & TCF_STREAM_CLOSED) != 0
            && (it->second.unread == nullptr || it->second.unread->size() == 0)) {
        close_tcp_connection(cid, true);
        if (!alive.expired()) {
            read_and_drop(stream_id);
        }
        return;
    }
    if ((it->second.flags & TCF_READ_ENABLED) == 0 || !quic_conn_stream_readable(m_quic.get(), stream_id)) {
        return;
    }
    ServerAvailableToSendEvent room{cid, 0};
    raise(SERVER_EVENT_GET_AVAILABLE_TO_SEND, &room);
    if (alive.expired() || m_h3 == nullptr) {
        return;
    }
    size_t size = std::min(room.length, MAX_READ);
    if (size == 0) {
        return;
    }
    std::shared_ptr<uint8_t[]> buffer = read_buffer();
    ssize_t n = read_out_h3_data(stream_id, buffer.get(), size);
    if (n < 0) {
        close_tcp_connection(cid, false);
        return;
    }
    if (n == 0) {
        return;
    }
    int taken = raise_read(cid, buffer.get(), size_t(n));
    if (alive.expired()) {
        return;
    }
    it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return; // the handler closed it: the rest is dropped
    }
    if (taken < 0) {
        close_tcp_connection(cid, false);
        return;
    }
    if (size_t(taken) < size_t(n)) {
        // Of 1000 bytes read with 600 taken, the 400 from offset 600 on are kept. They cannot be
        // put back into the stream, which has already released them.
        if (!push_unread_data(cid, it->second, buffer.get() + taken, size_t(n) - size_t(taken))) {
            // Dropping the bytes and going on would corrupt the stream.
            close_tcp_connection(cid, false);
        }
        return;
    }
    // One read per call: what the stream still holds is read on a later loop turn. No
    // datagram may come to wake the reader: the endpoint waits for the window this frees.
    if ((it->second.flags & TCF_READ_ENABLED) != 0 && m_quic != nullptr
            && quic_conn_stream_readable(m_quic.get(), stream_id)) {
        post_flow_control_task();
    }
}

// Returns the number of bytes accepted, which may be less than `length`, or a negative error. Zero
// means that the stream is full at the moment. The notice flag then makes
// `process_tcp_connections` raise SERVER_EVENT_DATA_SENT once there is room, which tells the
// client side to go on.
ssize_t Http3Upstream::send(uint64_t cid, const uint8_t *data, size_t length) {
    if (m_udp_mux.has_connection(cid)) {
        ssize_t r = m_udp_mux.send(cid, data, length);
        if (r >= 0) {
            flush_pending_quic_data();
        } else {
            dbglog(m_log, "[{}] [R:{}] Failed to send data from client: {}", id, cid, r);
        }
        return r;
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end() || m_h3 == nullptr) {
        errlog(m_log, "[{}] [R:{}] Trying to send data on already closed or nonexistent connection", id, cid);
        return -1;
    }
    TcpConnection &conn = it->second;
    ssize_t n = h3_send_body(m_h3.get(), conn.stream_id, data, length, false);
    if (n == H3_ERR_DONE) {
        dbglog(m_log, "[{}] [R:{}] Can't send data via stream at the moment", id, cid);
        conn.flags |= TCF_WANTS_SENT_NOTICE;
        flush_pending_quic_data();
        return 0;
    }
    if (n >= 0) {
        conn.flags |= TCF_WANTS_SENT_NOTICE;
        if (n > 0) {
            // Added up over several sends and reported by one event: sends of 3000 and 2000 bytes
            // before the task runs give a single event with 5000.
            conn.bytes_sent += uint64_t(n);
            post_data_sent_task();
        }
        flush_pending_quic_data();
        return n;
    }
    conn.flags &= ~uint64_t(TCF_WANTS_SENT_NOTICE);
    dbglog(m_log, "[{}] [R:{}] Failed to send data from client: {}", id, cid, h3_error_name(int(n)));
    return n;
}

size_t Http3Upstream::available_to_send(uint64_t cid) {
    std::optional<uint64_t> sid;
    TcpConnection *conn = nullptr;
    if (m_udp_mux.has_connection(cid)) {
        sid = m_udp_mux.stream_id();
    } else if (auto it = m_connections.find(cid); it != m_connections.end()) {
        conn = &it->second;
        sid = conn->stream_id;
    }
    if (!sid.has_value() || m_quic == nullptr) {
        dbglog(m_log, "[{}] [R:{}] Trying to get window size on closed or nonexistent connection", id, cid);
        return 0;
    }
    ssize_t capacity = quic_conn_stream_capacity(m_quic.get(), *sid);
    if (capacity > 0) {
        return size_t(capacity);
    }
    if (capacity < 0) {
        dbglog(m_log, "[{}] [R:{}] Failed to get stream capacity: {}", id, cid, quic_error_name(int(capacity)));
    }
    if (conn != nullptr) {
        // The caller stops sending when it gets 0, so the flag makes sure that it hears of new
        // room. UDP connections have no such flag; the post-poll task tells their mux instead.
        conn->flags |= TCF_WANTS_SENT_NOTICE;
    }
    return 0;
}

// Input can wait in two places: in this side's buffer, or still in the QUIC stream.
bool Http3Upstream::has_pending_input(const TcpConnection &conn) const {
    return (conn.unread != nullptr && conn.unread->size() > 0)
            || (m_quic != nullptr && quic_conn_stream_readable(m_quic.get(), conn.stream_id));
}

// A send buffer size of 0 means that the client side has no room and turns reading off; any other
// value turns it on. Input that is already waiting is read by a task, so no read event is raised
// from inside this call.
void Http3Upstream::update_flow_control(uint64_t cid, FlowControlInfo info) {
    TcpConnection *found = tunnel_streams::flow_control_connection(m_udp_mux, m_connections, cid, info);
    if (found == nullptr) {
        return;
    }
    TcpConnection &conn = *found;
    if (info.send_buffer_size == 0) {
        if ((conn.flags & TCF_READ_ENABLED) != 0) {
            tracelog(m_log, "[{}] [R:{}] Read off", id, cid);
            conn.flags &= ~uint64_t(TCF_READ_ENABLED);
        }
        return;
    }
    if ((conn.flags & TCF_READ_ENABLED) == 0) {
        tracelog(m_log, "[{}] [R:{}] Read on", id, cid);
        conn.flags |= TCF_READ_ENABLED;
    }
    // Also room after a read that found none: the bytes left in the stream are read now, not
    // at the next datagram.
    if (has_pending_input(conn)) {
        post_flow_control_task();
    }
}

void Http3Upstream::close_connection(uint64_t cid, bool graceful, bool async) {
    if (m_udp_mux.has_connection(cid)) {
        m_udp_mux.close_connection(cid, async);
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    if (!async) {
        close_tcp_connection(cid, graceful);
        if (alive.expired()) {
            return;
        }
    }
    m_closing_connections[cid] = graceful;
    if (!m_close_task.has_value()) {
        m_close_task = event_loop::submit(loop(), [this] {
            m_close_task.release();
            std::weak_ptr<bool> alive = m_alive;
            std::unordered_map<uint64_t, bool> closing;
            // Swapped out before the loop, so a close requested by a handler during it goes into
            // an empty map and waits for a task of its own instead of changing the map being
            // walked.
            closing.swap(m_closing_connections);
            for (const auto &[id, graceful] : closing) {
                close_tcp_connection(id, graceful);
                if (alive.expired()) {
                    return;
                }
            }
        });
    }
}

// Ends the stream, forgets the connection and raises SERVER_EVENT_CONNECTION_CLOSED. A connection
// still waiting for its request to be sent has no stream, so only the last two steps apply to it.
void Http3Upstream::close_tcp_connection(uint64_t cid, bool graceful) {
    dbglog(m_log, "[{}] [R:{}] Closing", id, cid);
    if (auto it = m_connections.find(cid);
            it != m_connections.end() && m_h3 != nullptr && (it->second.flags & TCF_STREAM_CLOSED) == 0) {
        uint64_t sid = it->second.stream_id;
        // Graceful: the stream's end follows the bytes `send` took, which a reset would drop.
        // The read side stops with it: the endpoint sends no more, and its end shuts the stream.
        if (!graceful || (it->second.flags & TCF_OPENED) == 0 || h3_send_body(m_h3.get(), sid, nullptr, 0, true) < 0) {
            close_stream(sid, graceful ? H3_NO_ERROR : H3_REQUEST_CANCELLED);
        } else {
            it->second.flags |= TCF_STREAM_CLOSED;
            if (int rc = quic_conn_stream_shutdown(m_quic.get(), sid, QUIC_SHUTDOWN_READ, H3_NO_ERROR); rc != 0) {
                dbglog(m_log, "[{}] [SID:{}] Failed to shut down read side: {}", id, sid, quic_error_name(rc));
            }
            // The connection record goes away below, so from now on the stream is known only here.
            // If the endpoint ends it in time, `handle_stream_end` erases the entry and with it
            // the timer; otherwise the timer resets the stream, which would take up a place under
            // the stream limit for good.
            m_draining_streams[sid] = event_loop::schedule(
                    loop(),
                    [this, sid] {
                        auto it = m_draining_streams.find(sid);
                        if (it == m_draining_streams.end()) {
                            return;
                        }
                        it->second.release();
                        m_draining_streams.erase(it);
                        dbglog(m_log, "[{}] [SID:{}] Closed stream has not ended in time: resetting", id, sid);
                        close_stream(sid, H3_REQUEST_CANCELLED);
                    },
                    uint32_t(g_h3_close_linger_ms.load()));
            flush_pending_quic_data();
        }
    }
    clean_tcp_connection_data(cid);
    raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
}

// Removes each trace of a connection without raising an event. A connection is either waiting for
// a retry or has a stream, so once it is found among the retriable ones there is nothing more to
// look up. References to the connection are invalid after this call.
void Http3Upstream::clean_tcp_connection_data(uint64_t cid) {
    m_closing_connections.erase(cid);
    if (m_retriable_connections.erase(cid) > 0) {
        return;
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    if (it->second.unread != nullptr && it->second.unread->size() > 0) {
        dbglog(m_log, "[{}] [R:{}] Remaining unread={}", id, cid, it->second.unread->size());
    }
    m_stream_connections.erase(it->second.stream_id);
    m_connections.erase(it);
    dbglog(m_log, "[{}] Remaining connections: open={} ({}), retriable={}", id, m_connections.size(),
            m_stream_connections.size(), m_retriable_connections.size());
}

// Shuts down both directions, dropping bytes not sent yet. Errors are only logged, as a side may
// be closed already. The connection stays in the maps, marked as closed, so its buffered bytes can
// still be delivered; removing it is up to the caller.
void Http3Upstream::close_stream(uint64_t stream_id, uint64_t error_code) {
    if (m_quic == nullptr) {
        tracelog(m_log, "[{}] [SID:{}] Nothing to do: no QUIC connection", id, stream_id);
        return;
    }
    if (int rc = quic_conn_stream_shutdown(m_quic.get(), stream_id, QUIC_SHUTDOWN_READ, error_code); rc != 0) {
        dbglog(m_log, "[{}] [SID:{}] Failed to shut down read side: {}", id, stream_id, quic_error_name(rc));
    }
    if (int rc = quic_conn_stream_shutdown(m_quic.get(), stream_id, QUIC_SHUTDOWN_WRITE, error_code); rc != 0) {
        dbglog(m_log, "[{}] [SID:{}] Failed to shut down write side: {}", id, stream_id, quic_error_name(rc));
    }
    if (auto sit = m_stream_connections.find(stream_id); sit != m_stream_connections.end()) {
        if (auto it = m_connections.find(sit->second); it != m_connections.end()) {
            it->second.flags |= TCF_STREAM_CLOSED;
        }
    }
    flush_pending_quic_data();
}

void Http3Upstream::on_icmp_request(IcmpEchoRequestEvent &event) {
    event.result = m_icmp_mux.send_echo_request(event.request) ? 0 : -1;
    flush_pending_quic_data();
}

std::optional<uint64_t> Http3Upstream::mux_open_stream(ServerUpstream *host, const TunnelAddress &destination,
        std::string_view application_name) {
    auto *self = static_cast<Http3Upstream *>(host);
    ConnectResult result = self->send_connect_request(destination, application_name);
    if (!result.sent) {
        return std::nullopt;
    }
    return result.stream_id;
}

// Sends one framed packet on a mux stream, completely or not at all. It returns 0 both when the
// packet was sent and when it was dropped for lack of room, which datagrams may suffer; a negative
// result means that the stream can no longer be used.
int Http3Upstream::mux_send_data_callback(ServerUpstream *host, uint64_t stream_id, const uint8_t *data,
        size_t length) {
    auto *self = static_cast<Http3Upstream *>(host);
    const char *kind = self->m_udp_mux.stream_id() == stream_id ? "UDP" : "ICMP";
    tracelog(self->m_log, "[{}] Trying to send packet of {} bytes on {} stream", self->id, length, kind);
    if (self->m_quic == nullptr || self->m_h3 == nullptr) {
        return -1;
    }
    ssize_t capacity = quic_conn_stream_capacity(self->m_quic.get(), stream_id);
    if (capacity < 0) {
        dbglog(self->m_log, "[{}] Failed to send packet on {} stream: stream capacity: {}", self->id, kind,
                quic_error_name(int(capacity)));
        return int(capacity);
    }
    // The whole DATA frame (type, length, payload) must fit, or the datagram is dropped.
    size_t needed = length + varint_length(length) + 1;
    if (size_t(capacity) < needed) {
        dbglog(self->m_log, "[{}] Failed to send packet on {} stream: not enough stream capacity ({})", self->id,
                kind, capacity);
        return 0;
    }
    ssize_t n = h3_send_body(self->m_h3.get(), stream_id, data, length, false);
    if (n == H3_ERR_DONE) {
        return 0;
    }
    if (n < 0) {
        dbglog(self->m_log, "[{}] Failed to send packet on {} stream: body send: {}", self->id, kind,
                h3_error_name(int(n)));
        return int(n);
    }
    // Part of a packet is already in the stream, so the receiver would take the start of the next
    // one for its rest. That cannot be repaired, hence an error and not a drop.
    if (size_t(n) < length) {
        warnlog(self->m_log, "[{}] Incomplete packet sent: {} of {} bytes", self->id, n, length);
        return -1;
    }
    return 0;
}

// ---- tasks ---------------------------------------------------------------------------------

void Http3Upstream::post_flow_control_task() {
    if (m_flow_control_task.has_value()) {
        return;
    }
    // One task serves all connections, however many ask for it before it runs. The handle is
    // released first, so that reading below can post the next task for data that is still left.
    m_flow_control_task = event_loop::submit(loop(), [this] {
        m_flow_control_task.release();
        std::weak_ptr<bool> alive = m_alive;
        std::vector<uint64_t> streams;
        for (const auto &[cid, conn] : m_connections) {
            if (has_pending_input(conn)) {
                streams.push_back(conn.stream_id);
            }
        }
        for (uint64_t sid : streams) {
            // The ids were collected beforehand because reading can close connections. A stream
            // whose connection was closed in the meantime is skipped.
            if (m_stream_connections.contains(sid)) {
                process_pending_data(sid);
                if (alive.expired()) {
                    return;
                }
            }
        }
        // Reading the last body bytes queues the stream's end, which no datagram may follow.
        if (!poll_h3_events()) {
            return;
        }
        flush_pending_quic_data();
    });
}

void Http3Upstream::post_data_sent_task() {
    if (m_data_sent_task.has_value()) {
        return;
    }
    m_data_sent_task = event_loop::submit(loop(), [this] {
        m_data_sent_task.release();
        process_streams();
    });
}

void Http3Upstream::post_post_poll_task() {
    if (m_post_poll_task.has_value()) {
        return;
    }
    // Runs after a read has been processed, when the endpoint may have allowed more streams or
    // more data. Blocked requests therefore go first, then reading and sent notices, and last the
    // UDP mux, which is told of room only if its stream really has some.
    m_post_poll_task = event_loop::submit(loop(), [this] {
        m_post_poll_task.release();
        std::weak_ptr<bool> alive = m_alive;
        retry_connect_requests();
        if (alive.expired()) {
            return;
        }
        process_streams();
        if (alive.expired() || m_quic == nullptr) {
            return;
        }
        if (std::optional<uint64_t> sid = m_udp_mux.stream_id();
                sid.has_value() && quic_conn_stream_capacity(m_quic.get(), *sid) > 0) {
            m_udp_mux.report_sent();
        }
    });
}

// The TCP connections go first, then the two mux streams, and then the events that this reading
// produced. The stream ids are copied into the list, so the connection is tested again on each
// round in case a handler has closed the session.
void Http3Upstream::process_streams() {
    std::weak_ptr<bool> alive = m_alive;
    process_tcp_connections();
    if (alive.expired() || m_quic == nullptr) {
        return;
    }
    for (std::optional<uint64_t> sid : {m_udp_mux.stream_id(), m_icmp_mux.stream_id()}) {
        if (sid.has_value() && m_quic != nullptr && quic_conn_stream_readable(m_quic.get(), *sid)) {
            process_pending_data(*sid);
            if (alive.expired()) {
                return;
            }
        }
    }
    if (!poll_h3_events()) {
        return;
    }
    flush_pending_quic_data();
}

void Http3Upstream::process_tcp_connections() {
    std::weak_ptr<bool> alive = m_alive;
    std::vector<uint64_t> ids;
    ids.reserve(m_connections.size());
    for (const auto &[cid, _] : m_connections) {
        ids.push_back(cid);
    }
    for (uint64_t cid : ids) {
        auto it = m_connections.find(cid);
        if (it == m_connections.end()) {
            continue;
        }
        uint64_t flags = it->second.flags;
        // Data is read only for opened connections with reading on. Closed streams are left out,
        // as their remaining bytes are delivered through the flow control task when the client
        // side makes room.
        if ((flags & TCF_READ_ENABLED) != 0 && (flags & TCF_OPENED) != 0 && (flags & TCF_STREAM_CLOSED) == 0
                && has_pending_input(it->second)) {
            process_pending_data(it->second.stream_id);
            if (alive.expired()) {
                return;
            }
            it = m_connections.find(cid);
            if (it == m_connections.end()) {
                continue;
            }
        }
        TcpConnection &conn = it->second;
        if ((conn.flags & TCF_OPENED) != 0 && (conn.flags & TCF_WANTS_SENT_NOTICE) != 0
                && (conn.flags & TCF_STREAM_CLOSED) == 0 && m_quic != nullptr
                && quic_conn_stream_capacity(m_quic.get(), conn.stream_id) > 0) {
            // Flag and counter are cleared before the event is raised, because the handler may
            // send again from inside it, which sets both anew. Clearing them afterwards would lose
            // that.
            conn.flags &= ~uint64_t(TCF_WANTS_SENT_NOTICE);
            ServerDataSentEvent event{cid, size_t(conn.bytes_sent)};
            conn.bytes_sent = 0;
            raise(SERVER_EVENT_DATA_SENT, &event);
            if (alive.expired()) {
                return;
            }
        }
    }
}

std::unique_ptr<ServerUpstream> make_http3_upstream(const UpstreamProtocolSettings &protocol, int32_t id,
        UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg) {
    // The handler is attached by `init`, so it has to run before the object is given to the
    // caller. No connection is started here; that is left to `open_session`.
    auto upstream = std::make_unique<Http3Upstream>(id, protocol);
    upstream->init(parent, ServerHandler{handler, handler_arg});
    return upstream;
}

} // namespace qv
