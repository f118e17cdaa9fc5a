/*
 * Carries a VPN client's TCP, UDP and ICMP traffic to one endpoint as streams of a single HTTP/2
 * session over TLS. Bytes read from the socket are fed to the session, the session calls back with
 * headers, data and stream ends, and whatever it wants to send goes out through the same socket. A
 * TCP connection gets a CONNECT stream of its own, tracked by connection id and by stream id in
 * two maps that must agree, while UDP and ICMP go through multiplexers that ask this class for
 * streams. Events raised to the handler can close connections or destroy the whole object, so code
 * that raises them looks entries up again and checks a weak pointer afterwards. Connections can be
 * opened once the session-opened event has been raised; closing puts the state back so that a
 * session can be opened again.
 */
#include "upstreams/http2_upstream.h"

#include <algorithm>
#include <atomic>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "net/cert_verify.h"
#include "endpoint_tls.h"
#include "tunnel_streams.h"
#include "upstreams/connect_request.h"
#include "vpn/upstream_owner.h"

namespace qv {

namespace {

constexpr uint32_t HTTP2_NO_ERROR = 0;
constexpr uint32_t HTTP2_PROTOCOL_ERROR = 1;
constexpr uint32_t HTTP2_CANCEL = 8;
// Outside the range of codes that HTTP/2 itself defines; on_goaway turns it into an authorization
// error instead of a general one.
constexpr uint32_t GOAWAY_AUTH_FAILURE = 100;

// Shared by all instances and read when a linger timer is scheduled. Atomic, so it can be changed
// from another thread.
std::atomic<int64_t> g_close_linger_ms{Http2Upstream::CLOSE_LINGER.count()};

// One int carries two kinds of code: negative values are local session results, the rest are
// HTTP/2 error codes from the wire. For example 8 gives the text "CANCEL", while a negative code
// with no name falls back to "Internal error".
const char *http2_error_text(int code) {
    if (code < 0) {
        const char *name = http_session_result_name(code);
        return name != nullptr && *name != '\0' ? name : "Internal error";
    }
    return nghttp2_http2_strerror(uint32_t(code));
}

} // namespace

// Both multiplexers get the same three callbacks with this object as host, so the streams they
// open draw their ids from the same counter as the TCP ones. The credentials are built once here;
// with a null parent they stay unset and open_session refuses to start.
Http2Upstream::Http2Upstream(const UpstreamProtocolSettings &protocol, int32_t id, UpstreamOwner *parent,
        void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg)
        : MultiplexableUpstream(id, protocol)
        , m_tag_id(id)
        , m_udp_mux(MuxCallbacks{this, &open_stream_callback, &send_data_callback, &consume_callback})
        , m_icmp_mux(MuxCallbacks{this, &open_stream_callback, &send_data_callback, &consume_callback}) {
    this->parent = parent;
    this->handler = ServerHandler{handler, handler_arg};
    if (parent != nullptr) {
        m_credentials = make_credentials(parent->upstream_settings().username, parent->upstream_settings().password);
    }
}

Http2Upstream::~Http2Upstream() {
    *m_alive = false;
    // With the handler cleared first, the events that close_session raises cannot reach the owner
    // during destruction. The weak pointers expire when m_alive itself is destroyed, after this
    // body, so close_session still runs to its end here.
    handler = {};
    if (m_session != nullptr || m_socket != nullptr) {
        close_session();
    }
}

// Used for fresh and handed-off sockets alike, so both report to socket_handler. A missing timeout
// falls back to the one in the upstream settings.
TcpSocketParameters Http2Upstream::socket_parameters(std::optional<Millis> timeout) {
    int64_t ms = timeout.has_value() ? timeout->count() : int64_t(parent->upstream_settings().timeout_ms);
    return TcpSocketParameters{parent->event_loop(), {&Http2Upstream::socket_handler, this}, ms,
            parent->socket_manager(), 0, fmt::format("h2-upstream-{}", m_tag_id)};
}

// Takes over a connection that was set up elsewhere. On failure the socket is destroyed and false
// is returned, which lets open_session go on with a connection of its own.
bool Http2Upstream::continue_handed_off(TcpSocketPtr socket, std::optional<Millis> timeout) {
    m_socket.reset(socket.release());
    SSL *ssl = tcp_socket_get_ssl(m_socket.get());
    // The object copied its context's verify mode when it was made: the check goes on the
    // object itself, before the held server bytes are processed.
    tls_set_verify_callback(ssl, &Http2Upstream::verify_callback, this);
    tcp_socket_set_rst(m_socket.get(), false);
    TcpSocketParameters parameters = socket_parameters(timeout);
    VpnError error = ssl != nullptr ? tcp_socket_reset_params(m_socket.get(), &parameters)
                                    : VpnError{-1, "Handed-off connection has no TLS"};
    if (error.code == 0) {
        return true;
    }
    dbglog(m_log, "[{}] Failed to continue handed-off connection: ({}) {}", id, error.code,
            error.text != nullptr ? error.text : "");
    m_socket.reset();
    return false;
}

// A true result means that connecting is under way, not that the session is usable. The outcome
// comes later through socket_handler: on_connected raises the session-opened event, or the session
// is ended with an error.
bool Http2Upstream::open_session(std::optional<Millis> timeout) {
    tracelog(m_log, "[{}] ...", id);
    if (parent == nullptr) {
        return false;
    }
    // A handed-off connection is tried first. If there is none, or it cannot be continued, the
    // code below connects from scratch.
    if (TcpSocketPtr handed = parent->take_handed_off_tcp(); handed != nullptr && continue_handed_off(std::move(handed), timeout)) {
        return true;
    }
    TcpSocketParameters parameters = socket_parameters(timeout);
    m_socket.reset(tcp_socket_create(&parameters));
    if (m_socket == nullptr) {
        errlog(m_log, "[{}] Failed to create socket to server", id);
        return false;
    }
    const VpnEndpoint *endpoint = parent->upstream_settings().endpoint.get();
    MakeSslParams ssl_params;
    ssl_params.verify_callback = &Http2Upstream::verify_callback;
    ssl_params.verify_argument = this;
    ssl_params.alpn = TLS_ALPN_H2_HTTP1;
    SslPtr ssl = upstream_tls::make_endpoint_ssl(ssl_params, *endpoint, m_log, id, __func__);
    if (ssl == nullptr) {
        return false;
    }
    // The TLS object is only lent to the connect call. Ownership is given up after success, so on
    // a failed connect the smart pointer still frees it.
    TcpSocketConnectParameters connect{
            reinterpret_cast<const sockaddr *>(&endpoint->address), ssl.get(), parent->upstream_settings().anti_dpi, false};
    VpnError error = tcp_socket_connect(m_socket.get(), &connect);
    if (error.code != 0) {
        errlog(m_log, "[{}] Failed to connect to endpoint: {} ({})", id, error.text != nullptr ? error.text : "",
                error.code);
        m_socket.reset();
        return false;
    }
    (void) ssl.release(); // the socket owns it now
    return true;
}

// Called during the TLS handshake with the upstream as its argument, which is why both ways of
// obtaining a socket register `this` along with it.
int Http2Upstream::verify_callback(X509_STORE_CTX *ctx, void *arg) {
    auto *self = static_cast<Http2Upstream *>(arg);
    return upstream_tls::verify_endpoint(self->parent, ctx);
}

// Creates the session and queues its SETTINGS, which HTTP/2 requires as the first frame from each
// side. On failure m_session may remain set; the caller ends the session, and that clears it.
bool Http2Upstream::establish_http_session() {
    // The id is cast through 32 bits so that a negative one is not sign-extended: -1 becomes
    // 4294967295 and not a full 64-bit value.
    HttpSessionParams params{uint64_t(uint32_t(id)), &Http2Upstream::session_handler, this, STREAM_WINDOW, 0x200};
    m_session.reset(http_session_open(&params));
    if (m_session == nullptr) {
        return false;
    }
    int rc = http_session_send_settings(m_session.get());
    if (rc != 0) {
        // A positive result is not an nghttp2 code, so there is no library text to print for it.
        if (rc < 0) {
            errlog(m_log, "[{}] Failed to start HTTP session with endpoint: {}", id, nghttp2_strerror(rc));
        } else {
            errlog(m_log, "[{}] Failed to start HTTP session with endpoint", id);
        }
        return false;
    }
    return true;
}

// Entry point for socket events. While the depth counter is above zero, end_session just records
// its reason, so the session and the socket are not destroyed beneath the code that is using them.
// The recorded end is carried out at the bottom, once the outermost callback is done.
void Http2Upstream::socket_handler(void *arg, TcpSocketEvent what, void *data) {
    auto *self = static_cast<Http2Upstream *>(arg);
    std::weak_ptr<bool> alive = self->m_alive;
    ++self->m_callback_depth;
    switch (what) {
    case TCP_SOCKET_EVENT_CONNECTED:
        self->on_connected();
        break;
    case TCP_SOCKET_EVENT_READABLE:
        self->on_readable();
        break;
    case TCP_SOCKET_EVENT_ERROR: {
        const auto *error = static_cast<const VpnError *>(data);
        dbglog(self->m_log, "[{}] Error on HTTP session socket: {} ({})", self->id,
                error->text != nullptr ? error->text : "", error->code);
        self->end_session(VpnError{1, error->text != nullptr ? error->text : "Internal error"});
        break;
    }
    case TCP_SOCKET_EVENT_WRITE_FLUSH: {
        tracelog(self->m_log, "[{}] Write buffer flushed", self->id);
        // The ids are copied first because the handler may close connections while it is being
        // told, which would invalidate an iterator into the map.
        std::vector<uint64_t> ids;
        for (const auto &entry : self->m_connections) {
            ids.push_back(entry.first);
        }
        // Length 0 says that no new bytes of this connection were sent but there may be room
        // again. An id that vanished during an earlier event is skipped.
        for (uint64_t id : ids) {
            if (alive.expired() || self->m_session == nullptr) {
                break;
            }
            if (self->m_connections.contains(id)) {
                ServerDataSentEvent event{id, 0};
                self->raise(SERVER_EVENT_DATA_SENT, &event);
            }
        }
        if (!alive.expired() && self->m_session != nullptr) {
            // The UDP connections share one stream, so they are told through the multiplexer, and
            // just when that stream can take data at all.
            if (std::optional<uint64_t> sid = self->m_udp_mux.stream_id();
                    sid.has_value() && http_session_available_to_write(self->m_session.get(), int(*sid)) != 0) {
                self->m_udp_mux.report_sent();
            }
        }
        break;
    }
    case TCP_SOCKET_EVENT_PROTECT:
        if (self->parent != nullptr) {
            self->parent->protect_socket(static_cast<SocketProtectEvent *>(data));
        }
        break;
    default:
        break;
    }
    // The counter below is a member, so it must not be touched if an event destroyed the object.
    if (alive.expired()) {
        return;
    }
    if (--self->m_callback_depth == 0 && self->m_deferred_end.has_value()) {
        // Taken out before the call: the depth is zero by now, so end_session closes at once
        // instead of recording the reason again.
        std::optional<VpnError> error = *self->m_deferred_end;
        self->m_deferred_end.reset();
        self->end_session(error);
    }
}

void Http2Upstream::on_connected() {
    tcp_socket_set_timeout(m_socket.get(), 0);
    std::string_view alpn = tcp_socket_get_selected_alpn(m_socket.get());
    // Nothing but HTTP/2 is spoken here, so any other choice by the server, including none, ends
    // the session. The end is carried out when socket_handler unwinds.
    if (alpn != "h2") {
        dbglog(m_log, "[{}] Unexpected protocol is selected by server: {}", id, alpn);
        end_session(VpnError{1, "Unexpected protocol"});
        return;
    }
    dbglog(m_log, "[{}] Established TCP connection to endpoint successfully", id);
    if (!establish_http_session()) {
        end_session(VpnError{1, "Failed to initiate HTTP2 session"});
        return;
    }
    // Reading is enabled after the session exists, because on_readable treats input without a
    // session as a failure and would end the connection.
    tcp_socket_set_read_enabled(m_socket.get(), true);
    raise(SERVER_EVENT_SESSION_OPENED, nullptr);
}

// Each round peeks at a chunk, feeds it to the session, sends the resets that processing asked for
// and then drains the chunk. The number of rounds is limited so that a steady flow of data does
// not keep the event loop from its other work.
void Http2Upstream::on_readable() {
    std::weak_ptr<bool> alive = m_alive;
    for (int i = 0; i < MAX_CHUNKS_PER_READ; ++i) {
        // Checked in each round, since processing the previous chunk may have decided to end the
        // session or turned reading off.
        if (m_socket == nullptr || m_deferred_end.has_value() || !tcp_socket_is_read_enabled(m_socket.get())) {
            break;
        }
        TcpSocketPeekResult chunk = tcp_socket_peek(m_socket.get());
        if (chunk.status == TCP_SOCKET_PEEK_NOTHING) {
            break;
        }
        if (chunk.status == TCP_SOCKET_PEEK_EOF) {
            dbglog(m_log, "[{}] Got EOF from endpoint", id);
            end_session(std::nullopt);
            break;
        }
        tracelog(m_log, "[{}] Got {} bytes from endpoint", id, chunk.length);
        int rc = m_session != nullptr ? http_session_input(m_session.get(), chunk.data, chunk.length) : -1;
        if (alive.expired()) {
            return;
        }
        // Zero counts as a failure as well as negative codes; a positive result is needed to go
        // on. Queued resets are dropped because the session is about to go.
        if (rc < 1) {
            m_streams_to_reset.clear();
            const char *text = rc < 0 ? nghttp2_strerror(rc) : "Internal error";
            warnlog(m_log, "[{}] Failed to process HTTP data from server: {} ({})", id, text, rc);
            end_session(VpnError{1, text});
            break;
        }
        // Any input proves the session alive: the check cannot time out any more, but its
        // stream keeps its meaning (a 407 on it still counts).
        m_health_check.task.reset();
        std::vector<uint32_t> to_reset;
        // on_headers runs inside the input call above and queues its resets instead of sending
        // them there. The list is swapped out first, so anything a reset adds goes into the empty
        // member and not into the list being walked.
        to_reset.swap(m_streams_to_reset);
        for (uint32_t sid : to_reset) {
            if (m_session != nullptr) {
                http_session_reset_stream(m_session.get(), int(sid), HTTP2_CANCEL);
            }
        }
        if (alive.expired()) {
            return;
        }
        if (m_socket == nullptr) {
            break;
        }
        // Drained after processing, because the session was working on the peeked bytes in place.
        // If this fails, the same bytes could be seen twice, so the session cannot go on.
        if (!tcp_socket_drain(m_socket.get(), chunk.length)) {
            end_session(VpnError{1, "Couldn't drain data from socket buffer"});
            break;
        }
    }
}

void Http2Upstream::end_session(std::optional<VpnError> error) {
    // The text may belong to the socket, which goes before the event is raised.
    if (error.has_value() && error->text != nullptr && error->text != m_end_text.c_str()) {
        // A deferred end comes back with its text already pointing into m_end_text; the condition
        // above keeps the string from being assigned from itself.
        m_end_text = error->text;
        error->text = m_end_text.c_str();
    }
    if (m_callback_depth > 0) {
        // A later reason replaces an earlier one. on_readable sees that this is set and stops
        // feeding input.
        m_deferred_end = error;
        return;
    }
    // Everything is closed before the event goes out, so the handler sees an upstream without a
    // session and may open a new one.
    close_session();
    raise_session_end(error);
    // The handler may have destroyed this upstream.
}

// Tears down in order: connections, multiplexer streams, session, socket, then the bookkeeping.
// Connections go first, while there is still a session to reset their streams through. m_closing
// tells on_stream_processed to drop a health check result that arrives meanwhile.
void Http2Upstream::close_session() {
    dbglog(m_log, "[{}] ...", id);
    m_closing = true;
    std::weak_ptr<bool> alive = m_alive;
    std::vector<uint64_t> ids;
    for (const auto &entry : m_connections) {
        ids.push_back(entry.first);
    }
    for (uint64_t cid : ids) {
        close_connection_now(cid, false);
        // Closing a connection can raise an event, and its handler may destroy this object, so no
        // member may be read before this check.
        if (alive.expired()) {
            return;
        }
    }
    if (m_session != nullptr) {
        for (std::optional<uint64_t> sid : {m_udp_mux.stream_id(), m_icmp_mux.stream_id()}) {
            if (sid.has_value()) {
                http_session_reset_stream(m_session.get(), int(*sid), HTTP2_CANCEL);
            }
        }
    }
    if (alive.expired()) {
        return;
    }
    m_session.reset();
    if (alive.expired()) {
        return;
    }
    // The socket outlives the session, whose output is written to it through on_output.
    m_socket.reset();
    // The entries move to a local map, so their buffers and tasks are destroyed when m_connections
    // is already empty and consistent.
    std::unordered_map<uint64_t, TcpConnection> left;
    left.swap(m_connections);
    m_streams.clear();
    m_lingering.clear();
    m_streams_to_reset.clear();
    // Code 0 marks a close without an error. The check after it is needed because this too can
    // lead to events.
    m_udp_mux.close(VpnError{0, nullptr});
    if (alive.expired()) {
        return;
    }
    m_icmp_mux.reset();
    // Stream ids belong to one session, so the next session counts from 1 again.
    m_next_stream_id = 1;
    cancel_health_check();
    // An end recorded during the teardown has been fulfilled by it; if kept, it would end the next
    // session.
    m_deferred_end.reset();
    m_closing = false;
    dbglog(m_log, "[{}] Done", id);
}

// Shared by TCP connections, both multiplexers and the health check. Returns the new stream id, or
// nothing when there is no session, the request cannot be built or sending fails. The caller has
// to record the id, or the response will be treated as belonging to an unknown stream.
std::optional<uint32_t> Http2Upstream::send_connect_request(uint64_t cid, const TunnelAddress &destination,
        std::string_view application_name) {
    if (m_session == nullptr) {
        dbglog(m_log, "[{}] Failed to send connect request: upstream is inactive", id);
        return std::nullopt;
    }
    std::optional<HttpHeaders> head = make_connect_request(0x200, destination, application_name, m_credentials);
    if (!head.has_value()) {
        dbglog(m_log, "[{}] Failed to send connect request: bad application name", id);
        return std::nullopt;
    }
    // Streams opened by an HTTP/2 client have odd ids, hence 1, 3, 5 and so on. The counter moves
    // before sending, so a failed request uses up its id: if 3 fails, the next one is 5.
    uint32_t sid = m_next_stream_id;
    m_next_stream_id += 2;
    dbglog(m_log, "[{}] [R:{}][SID:{}] {}", id, cid, sid, connect_request_to_log(*head));
    int rc = http_session_send_headers(m_session.get(), int(sid), &*head, false);
    if (rc != 0) {
        dbglog(m_log, "[{}] Failed to send connect request: {} ({})", id, nghttp2_strerror(rc), rc);
        return std::nullopt;
    }
    return sid;
}

// True means that the request was sent. For TCP, the opened event follows when on_headers accepts
// the response, and a refusal is reported when the stream ends.
bool Http2Upstream::open_connection_with_id(uint64_t cid, const TunnelAddressPair *addresses, int protocol,
        std::string_view application_name) {
    // 17 is the IP protocol number of UDP. Anything else is handled as a TCP connection with its
    // own stream.
    if (protocol == 17) {
        return m_udp_mux.open_connection(cid, *addresses, application_name);
    }
    std::optional<uint32_t> sid = send_connect_request(cid, addresses->dst, application_name);
    if (!sid.has_value()) {
        return false;
    }
    TcpConnection &conn = m_connections[cid];
    conn.stream_id = *sid;
    m_streams[*sid] = cid;
    return true;
}

// Lingering streams are not counted: their connections have already been reported as closed.
size_t Http2Upstream::connections_count() const {
    return m_connections.size() + m_udp_mux.connections_count();
}

void Http2Upstream::session_handler(void *arg, int event, void *data) {
    auto *self = static_cast<Http2Upstream *>(arg);
    switch (event) {
    case HTTP_EVENT_HEADERS:
        self->on_headers(*static_cast<HttpHeadersEvent *>(data));
        break;
    case HTTP_EVENT_DATA: {
        auto *e = static_cast<HttpDataEvent *>(data);
        // The result travels back to the session through the event, so it must be set before
        // returning.
        e->result = self->on_data(*e);
        break;
    }
    case HTTP_EVENT_DATA_FINISHED: {
        auto *stream = static_cast<HttpStream *>(data);
        if (self->m_session != nullptr) {
            // The endpoint has ended its side. An empty final write ends ours too, and with both
            // sides ended the stream can close.
            http_session_send_data(self->m_session.get(), stream->id, nullptr, 0, true);
        }
        break;
    }
    case HTTP_EVENT_STREAM_PROCESSED: {
        auto *e = static_cast<HttpStreamProcessedEvent *>(data);
        self->on_stream_processed(e->stream_id, e->error_code);
        break;
    }
    case HTTP_EVENT_DATA_SENT: {
        auto *e = static_cast<HttpDataSentEvent *>(data);
        self->on_data_sent(e->stream_id, e->length);
        break;
    }
    case HTTP_EVENT_GOAWAY:
        self->on_goaway(static_cast<HttpGoawayEvent *>(data)->error_code);
        break;
    case HTTP_EVENT_OUTPUT: {
        auto *e = static_cast<HttpOutputEvent *>(data);
        self->on_output(e->data, e->length);
        break;
    }
    default:
        break;
    }
}

// Finds the owner of the stream by elimination: the multiplexers, the health check, closed streams
// that linger, and then the TCP connections.
void Http2Upstream::on_headers(const HttpHeadersEvent &event) {
    uint32_t sid = uint32_t(event.stream_id);
    const HttpHeaders &head = *event.headers;
    dbglog(m_log, "[{}] [SID:{}] Response: {}", id, sid, connect_request_to_log(head));
    // An unset optional compares unequal to any id, so a multiplexer without a stream does not
    // match here.
    if (m_udp_mux.stream_id() == sid) {
        m_udp_mux.handle_response(head);
        return;
    }
    if (m_icmp_mux.stream_id() == sid) {
        m_icmp_mux.handle_response(head);
        return;
    }
    if (m_health_check.pending && m_health_check.stream_id == sid) {
        // A bad response is just stored. It is reported when the stream ends, in
        // on_stream_processed.
        if (std::optional<VpnError> failure = judge_health_check_response(head)) {
            m_health_check.result = *failure;
        }
        return;
    }
    if (m_lingering.contains(sid)) {
        return; // trailers of a stream already closed
    }
    auto it = m_streams.find(sid);
    if (it == m_streams.end()) {
        dbglog(m_log, "[{}] No connection for stream id={}", id, sid);
        // Queued because the session is in the middle of processing input; on_readable sends the
        // reset once that call returns.
        m_streams_to_reset.push_back(sid);
        return;
    }
    uint64_t cid = it->second;
    auto conn = m_connections.find(cid);
    if (conn == m_connections.end()) {
        return;
    }
    // A refusal is kept in the connection and raised when the stream ends; a true result here
    // raises the opened event.
    if (tunnel_streams::take_connect_head(conn->second.flags, CF_OPENED, conn->second.refusal, cid, head)) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &cid);
    }
}

// Hands bytes to the handler and returns how many it took, capped at what was offered: a result of
// 1500 for 1200 bytes counts as 1200. A negative result closes the connection and gives -1. The
// handler may also have removed the connection itself, so callers must look it up again.
int Http2Upstream::deliver(uint64_t cid, const uint8_t *data, size_t length) {
    ServerReadEvent event{cid, data, length, 0};
    raise(SERVER_EVENT_READ, &event);
    if (event.result < 0) {
        close_connection_now(cid, false);
        return -1;
    }
    return std::min(event.result, int(length));
}

// Delivers buffered data until the buffer is empty, reading is turned off, the connection is gone
// or the handler takes nothing; these all return 0. A negative value means that reading the buffer
// failed or the handler rejected the data.
int Http2Upstream::read_out_buffer(uint64_t cid) {
    for (;;) {
        auto it = m_connections.find(cid);
        if (it == m_connections.end() || (it->second.flags & CF_READ_ENABLED) == 0 || it->second.buffer == nullptr
                || it->second.buffer->size() == 0) {
            return 0;
        }
        auto [error, chunk] = it->second.buffer->peek();
        if (error.has_value()) {
            errlog(m_log, "[{}] [R:{}] Failed to read buffered data: {}", id, cid, *error);
            return -1;
        }
        int taken = deliver(cid, chunk.data(), chunk.size());
        if (taken < 0) {
            return taken;
        }
        it = m_connections.find(cid);
        if (it == m_connections.end()) {
            return 0;
        }
        // Just the accepted part leaves the buffer. If 400 of 1000 bytes were taken, the other 600
        // are offered again in the next round, and a round that takes 0 stops the loop.
        it->second.buffer->drain(uint64_t(taken));
        if (taken == 0) {
            return 0;
        }
    }
}

// For a TCP connection, bytes go first to the handler and the rest to the connection's buffer. No
// window credit is returned here; consume does that later, so a slow reader holds back the
// endpoint.
int Http2Upstream::on_data(const HttpDataEvent &event) {
    uint32_t sid = uint32_t(event.stream_id);
    if (m_udp_mux.stream_id() == sid) {
        if (m_udp_mux.process_read_event(event.data, event.length) < 0 && m_session != nullptr) {
            // A frame length out of range: nothing after it can be framed.
            http_session_reset_stream(m_session.get(), int(sid), HTTP2_PROTOCOL_ERROR);
        }
        return 0;
    }
    if (m_icmp_mux.stream_id() == sid) {
        return m_icmp_mux.process_read_event(event.data, event.length);
    }
    auto sit = m_streams.find(sid);
    if (sit == m_streams.end()) {
        // A closed connection's stream gets no credit back: at most its window more arrives.
        if (!m_lingering.contains(sid)) {
            dbglog(m_log, "[{}] Got data on closed connection: stream={}", id, sid);
        }
        return 0;
    }
    uint64_t cid = sit->second;
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return 0;
    }
    // A failure ends this connection only; the session and its other streams go on.
    if (it->second.buffer != nullptr && it->second.buffer->size() > 0) {
        // Buffered bytes are older than the ones in this event and have to be delivered first to
        // keep the stream in order.
        int r = read_out_buffer(cid);
        if (r < 0) {
            if (m_connections.contains(cid)) {
                close_connection_now(cid, false);
            }
            return 0;
        }
    }
    const uint8_t *data = event.data;
    size_t length = event.length;
    it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return 0;
    }
    // If older bytes are still waiting, the new ones must queue behind them even though reading is
    // enabled.
    bool buffered = it->second.buffer != nullptr && it->second.buffer->size() > 0;
    if ((it->second.flags & CF_READ_ENABLED) != 0 && !buffered) {
        int taken = deliver(cid, data, length);
        if (taken < 0) {
            return 0;
        }
        // If the handler takes 600 of 1000 bytes, the last 400 go on to the buffer below.
        data += taken;
        length -= size_t(taken);
        it = m_connections.find(cid);
        if (it == m_connections.end() || length == 0) {
            return 0;
        }
    }
    TcpConnection &conn = it->second;
    // The buffer is made when data first has to wait, so a connection whose reader keeps up does
    // not have one.
    if (conn.buffer == nullptr) {
        conn.buffer = parent->make_buffer(cid);
        if (DataBuffer::Error e = conn.buffer->init(); e.has_value()) {
            errlog(m_log, "[{}] [R:{}] Failed to initialize data buffer: {}", id, cid, *e);
            conn.buffer.reset();
            close_connection_now(cid, false);
            return 0;
        }
    }
    if (DataBuffer::Error e = conn.buffer->push(Uint8View(data, length)); e.has_value()) {
        errlog(m_log, "[{}] [R:{}] Failed to put data (size={}) in buffer: {}", id, cid, length, *e);
        close_connection_now(cid, false);
    }
    return 0;
}

// Drops the connection from both maps and raises no event; reporting is left to the caller. An
// unknown id is ignored.
void Http2Upstream::remove_connection(uint64_t cid) {
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    if (it->second.buffer != nullptr && it->second.buffer->size() > 0) {
        dbglog(m_log, "[{}] [R:{}] Remaining unread={}", id, cid, it->second.buffer->size());
    }
    // on_stream_processed has already erased this entry when it gets here, so a miss is normal.
    if (auto sit = m_streams.find(it->second.stream_id); sit != m_streams.end() && sit->second == cid) {
        m_streams.erase(sit);
    }
    m_connections.erase(it);
    dbglog(m_log, "[{}] Remaining connections: {} ({})", id, m_connections.size(), m_udp_mux.connections_count());
}

// The end of a stream, whichever side caused it. The stream's owner is found in the same order as
// in on_headers, and a TCP connection ends in a closed event, an error event or a wait for its
// unread data.
void Http2Upstream::on_stream_processed(int stream_id, int error_code) {
    uint32_t sid = uint32_t(stream_id);
    if (m_udp_mux.stream_id() == sid) {
        m_udp_mux.close(VpnError{error_code, http2_error_text(error_code)});
        return;
    }
    if (m_icmp_mux.stream_id() == sid) {
        dbglog(m_log, "[{}] ICMP multiplexer stream has been closed: {} ({})", id, http2_error_text(error_code),
                error_code);
        m_icmp_mux.reset();
        return;
    }
    if (m_health_check.pending && m_health_check.stream_id == sid) {
        // A session end already decided (a GOAWAY refusing the login also refuses this stream)
        // is the result; the check's own would only start a recovery.
        if (m_closing || m_deferred_end.has_value()) {
            cancel_health_check();
            dbglog(m_log, "[{}] Drop health check result while closing session", id);
            return;
        }
        VpnError result = m_health_check.result;
        bool report = m_health_check.report;
        // Cleared before reporting, so the handler may start a new check from within the event.
        // The report flag is put back just below because report_health_check_failure reads it.
        m_health_check = HealthCheck{};
        // The check passed if no bad response was stored and the stream ended without an error;
        // success raises no event.
        if (result.code == 0 && error_code == 0) {
            return;
        }
        // A failure stored by on_headers takes precedence over the stream's own error code, as it
        // says more about the cause.
        if (result.code == 0) {
            result = {1, http2_error_text(error_code)};
        }
        m_health_check.report = report;
        report_health_check_failure(result);
        return;
    }
    // The closed event for this connection went out when the lingering began, so none is raised
    // now. Erasing the entry also drops its timer.
    if (m_lingering.erase(sid) > 0) {
        dbglog(m_log, "[{}] [SID:{}] Closed stream has ended: {} ({})", id, sid, http2_error_text(error_code),
                error_code);
        return;
    }
    auto sit = m_streams.find(sid);
    if (sit == m_streams.end()) {
        dbglog(m_log, "[{}] Got stream processed event on closed connection: stream={}: {} ({})", id, sid,
                http2_error_text(error_code), error_code);
        return;
    }
    uint64_t cid = sit->second;
    m_streams.erase(sit);
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    TcpConnection &conn = it->second;
    conn.flags |= CF_STREAM_CLOSED;
    if (conn.refusal.has_value()) {
        // Copied because the refusal lives in the connection that the next line removes.
        ServerErrorEvent event = *conn.refusal;
        remove_connection(cid);
        raise(SERVER_EVENT_ERROR, &event);
        return;
    }
    if (error_code == 0) {
        // The endpoint finished cleanly but the reader has not caught up, so the connection stays
        // until post_read_out has emptied the buffer. After a reset from this side the unread data
        // is no longer wanted and the connection goes at once.
        if ((conn.flags & CF_RESET_BY_US) == 0 && conn.buffer != nullptr
                && conn.buffer->size() > 0) {
            return; // the read-out ends it
        }
        remove_connection(cid);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    ServerErrorEvent event{cid, {111, http2_error_text(error_code)}};
    remove_connection(cid);
    raise(SERVER_EVENT_ERROR, &event);
}

// Streams missing from m_streams, such as those of the multiplexers or lingering ones, are ignored
// here.
void Http2Upstream::on_data_sent(int stream_id, size_t length) {
    auto sit = m_streams.find(uint32_t(stream_id));
    if (sit == m_streams.end()) {
        return;
    }
    ServerDataSentEvent event{sit->second, length};
    raise(SERVER_EVENT_DATA_SENT, &event);
}

// A GOAWAY ends the whole session, along with streams still in progress. Code 0 ends it without an
// error, 100 gives error 5, and any other code gives error 1 with the HTTP/2 name as its text.
void Http2Upstream::on_goaway(uint32_t error_code) {
    dbglog(m_log, "[{}] HTTP_EVENT_GOAWAY {}", id, error_code);
    if (error_code == HTTP2_NO_ERROR) {
        end_session(std::nullopt);
    } else if (error_code == GOAWAY_AUTH_FAILURE) {
        end_session(VpnError{5, "Authorization Required"});
    } else {
        end_session(VpnError{1, nghttp2_http2_strerror(error_code)});
    }
}

void Http2Upstream::on_output(const uint8_t *data, size_t length) {
    tracelog(m_log, "[{}] Sending {} bytes to server", id, length);
    if (m_socket == nullptr) {
        return;
    }
    VpnError error = tcp_socket_write(m_socket.get(), data, length);
    if (error.code == 0) {
        return;
    }
    VpnError end{1, error.text != nullptr ? error.text : "Internal error"};
    // Within a socket callback the end is recorded directly, and socket_handler carries it out
    // when it unwinds.
    if (m_callback_depth > 0) {
        m_deferred_end = end;
        return;
    }
    // Outside a socket callback the session call that wrote is still running.
    m_end_task = event_loop::submit(parent->event_loop(), [this, end] {
        // The handle is given up first: ending the session may destroy this object, and the handle
        // with it, while the task is still running.
        m_end_task.release();
        end_session(end);
    });
}

// UDP connections are passed on to the multiplexer. With async set, the work is put off to the
// event loop, so the caller gets no event from inside this call.
void Http2Upstream::close_connection(uint64_t cid, bool graceful, bool async) {
    if (m_udp_mux.has_connection(cid)) {
        m_udp_mux.close_connection(cid, async);
        return;
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        // An unknown id still gets a closed event, so a caller waiting for one is not left
        // hanging.
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    if (!async) {
        close_connection_now(cid, graceful);
        return;
    }
    it->second.close_task = event_loop::submit(parent->event_loop(), [this, cid, graceful] {
        // The connection may have gone between posting and running, so it is looked up by id and
        // not through a captured iterator.
        auto it = m_connections.find(cid);
        if (it == m_connections.end()) {
            return;
        }
        // Closing may erase the connection and this handle with it, so the handle is let go before
        // that.
        it->second.close_task.release();
        close_connection_now(cid, graceful);
    });
}

// Without a session the connection is dropped silently. If its stream has already ended, it is
// removed and reported now. Otherwise it is either ended gracefully and left to linger, or reset;
// after a reset the entry stays until on_stream_processed removes it and raises the event.
void Http2Upstream::close_connection_now(uint64_t cid, bool graceful) {
    dbglog(m_log, "[{}] [R:{}] Closing, graceful: {}", id, cid, graceful);
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    if (m_session == nullptr) {
        remove_connection(cid);
        return;
    }
    if ((it->second.flags & CF_STREAM_CLOSED) != 0) {
        remove_connection(cid);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    TcpConnection &conn = it->second;
    // Just a tunnel that the endpoint has accepted can be ended gracefully. One that is unanswered
    // or refused falls through to the reset.
    if (graceful && (conn.flags & CF_OPENED) != 0 && !conn.refusal.has_value()) {
        // END_STREAM follows what `send` took; the stream closes once the endpoint ends its side.
        // SHUT_WR: this side already ends after them (the endpoint ended first).
        int rc = http_session_send_data(m_session.get(), int(conn.stream_id), nullptr, 0, true);
        if (rc == 0 || rc == NGHTTP2_ERR_STREAM_SHUT_WR) {
            linger_stream(cid);
            raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
            return;
        }
    }
    // Tells on_stream_processed not to wait for unread data to be delivered. A graceful close that
    // ends up here uses code 0, which counts there as a clean end and not as an error.
    conn.flags |= CF_RESET_BY_US;
    http_session_reset_stream(m_session.get(), int(conn.stream_id), graceful ? HTTP2_NO_ERROR : HTTP2_CANCEL);
}

// Forgets the connection but remembers its stream until the endpoint ends it or the timer fires.
// The caller must have made sure that the connection exists, as the lookup is not checked.
void Http2Upstream::linger_stream(uint64_t cid) {
    auto it = m_connections.find(cid);
    uint32_t sid = it->second.stream_id;
    if (it->second.buffer != nullptr && it->second.buffer->size() > 0) {
        dbglog(m_log, "[{}] [SID:{}] Dropping unread={}", id, sid, it->second.buffer->size());
    }
    remove_connection(cid);
    m_lingering[sid] = event_loop::schedule(
            parent->event_loop(),
            [this, sid] {
                auto it = m_lingering.find(sid);
                if (it == m_lingering.end()) {
                    return;
                }
                // The timer's own handle sits in the entry being erased, so it is released before
                // its destruction.
                it->second.release();
                m_lingering.erase(it);
                dbglog(m_log, "[{}] [SID:{}] Closed stream has not ended in time: resetting", id, sid);
                if (m_session != nullptr) {
                    http_session_reset_stream(m_session.get(), int(sid), HTTP2_CANCEL);
                }
            },
            uint32_t(g_close_linger_ms.load()));
}

// Affects closes that start afterwards, in all instances; timers already scheduled keep their
// delay.
void Http2Upstream::set_close_linger_for_testing(Millis linger) {
    g_close_linger_ms.store(linger.count());
}

// Posts delivery of buffered data as a task, so the handler is not called from inside its own
// update_flow_control call. The connection must exist when this is called.
void Http2Upstream::post_read_out(uint64_t cid) {
    auto it = m_connections.find(cid);
    it->second.read_out_task = event_loop::submit(parent->event_loop(), [this, cid] {
        auto it = m_connections.find(cid);
        if (it == m_connections.end()) {
            return;
        }
        it->second.read_out_task.release();
        std::weak_ptr<bool> alive = m_alive;
        if (read_out_buffer(cid) < 0) {
            // A failed buffer read leaves the connection in place, while a rejected delivery has
            // already closed it, so it is closed here if it is still known.
            if (!alive.expired() && m_connections.contains(cid)) {
                close_connection_now(cid, false);
            }
            return;
        }
        if (alive.expired()) {
            return;
        }
        it = m_connections.find(cid);
        // Completes what on_stream_processed put off: the stream ended earlier with data unread,
        // and now that the buffer is empty the connection can be reported as closed.
        if (it != m_connections.end() && (it->second.flags & CF_STREAM_CLOSED) != 0
                && (it->second.buffer == nullptr || it->second.buffer->size() == 0)) {
            // The captured id is const inside the lambda, while the event takes a pointer to
            // mutable data.
            uint64_t closed = cid;
            remove_connection(closed);
            raise(SERVER_EVENT_CONNECTION_CLOSED, &closed);
        }
    });
}

// A send_buffer_size of 0 turns reading off, and any other value turns it on. The stream's receive
// window is adjusted too, and data that was buffered while reading was off is scheduled for
// delivery.
void Http2Upstream::update_flow_control(uint64_t cid, FlowControlInfo info) {
    TcpConnection *found = tunnel_streams::flow_control_connection(m_udp_mux, m_connections, cid, info);
    if (found == nullptr) {
        return;
    }
    TcpConnection &conn = *found;
    bool on = info.send_buffer_size != 0;
    if (on != ((conn.flags & CF_READ_ENABLED) != 0)) {
        tracelog(m_log, "[{}] [R:{}] Read {}", id, cid, on ? "on" : "off");
        conn.flags = on ? (conn.flags | CF_READ_ENABLED) : (conn.flags & ~CF_READ_ENABLED);
        // The stream has ended, so there is no window left to set, and with reading off there is
        // nothing to deliver.
        if (!on && (conn.flags & CF_STREAM_CLOSED) != 0) {
            return;
        }
    }
    if ((conn.flags & CF_STREAM_CLOSED) == 0 && m_session != nullptr) {
        int rc = http_session_set_recv_window(m_session.get(), int(conn.stream_id), info.send_window_size);
        if (rc != 0) {
            errlog(m_log, "[{}] [R:{}] Failed to set window: {} ({})", id, cid, nghttp2_strerror(rc), rc);
        }
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end()) {
        return;
    }
    // A task that is already pending will deliver this data as well, so a second one is not
    // posted.
    if ((it->second.flags & CF_READ_ENABLED) != 0 && !it->second.read_out_task.has_value()
            && it->second.buffer != nullptr && it->second.buffer->size() > 0) {
        post_read_out(cid);
    }
}

// Returns window credit for bytes that the reader has finished with. Until this is called the
// endpoint's window for the stream keeps shrinking, and at zero it has to stop sending.
void Http2Upstream::consume(uint64_t cid, size_t length) {
    tracelog(m_log, "[{}] [R:{}] {}", id, cid, length);
    if (m_udp_mux.has_connection(cid)) {
        return; // the multiplexer gave every byte of its stream back on receipt
    }
    auto it = m_connections.find(cid);
    if (it == m_connections.end() || (it->second.flags & CF_STREAM_CLOSED) != 0 || m_session == nullptr) {
        dbglog(m_log, "[{}] [R:{}] Trying to consume on closed or inexistent connection", id, cid);
        return;
    }
    int rc = http_session_data_consume(m_session.get(), int(it->second.stream_id), length);
    if (rc != 0) {
        errlog(m_log, "[{}] [R:{}] Failed to consume data: {} ({})", id, cid, nghttp2_strerror(rc), rc);
    }
}

size_t Http2Upstream::available_to_send(uint64_t cid) {
    std::optional<uint32_t> sid;
    if (m_udp_mux.has_connection(cid)) {
        // The UDP connections share one stream, so each of them sees the room left for all.
        if (std::optional<uint64_t> s = m_udp_mux.stream_id()) {
            sid = uint32_t(*s);
        }
    } else if (auto it = m_connections.find(cid);
               it != m_connections.end() && (it->second.flags & CF_STREAM_CLOSED) == 0) {
        sid = it->second.stream_id;
    }
    if (!sid.has_value() || m_session == nullptr || m_socket == nullptr) {
        dbglog(m_log, "[{}] [R:{}] Trying to get window size on closed or inexistent connection", id, cid);
        return 0;
    }
    // Both limits apply: with 65535 bytes allowed on the stream but room for 16000 in the socket,
    // the answer is 16000.
    return std::min<size_t>(http_session_available_to_write(m_session.get(), int(*sid)),
            tcp_socket_available_to_write(m_socket.get()));
}

// For TCP the data is taken whole or not at all: the full length on success, 0 when the session's
// buffer is full and the caller should try again later, and a negative value on failure.
ssize_t Http2Upstream::send(uint64_t cid, const uint8_t *data, size_t length) {
    ssize_t result = -1;
    if (m_udp_mux.has_connection(cid)) {
        result = m_udp_mux.send(cid, data, length);
    } else if (auto it = m_connections.find(cid); it == m_connections.end()) {
        errlog(m_log, "[{}] [R:{}] Trying to send data on already closed or inexistent connection", id, cid);
    } else if ((it->second.flags & CF_STREAM_CLOSED) != 0 || m_session == nullptr) {
        errlog(m_log, "[{}] [R:{}] Trying to send data on connection with closed stream", id, cid);
    } else {
        int rc = http_session_send_data(m_session.get(), int(it->second.stream_id), data, length, false);
        result = rc == 0 ? ssize_t(length) : rc == NGHTTP2_ERR_BUFFER_ERROR ? 0 : rc;
    }
    if (result < 0) {
        // -1 is this method's own marker for a missing connection or stream. nghttp2 codes are far
        // lower, starting at -501, so library text is looked up just for values below -1.
        dbglog(m_log, "[{}] [R:{}] Failed to send data from client: {} ({})", id, cid,
                result < -1 ? nghttp2_strerror(int(result)) : "", result);
    }
    return result;
}

// Checks the session with a CONNECT request to a reserved name. Any previous check is cancelled
// first. Results arrive through the event loop and not from inside this call, even when the
// request could not be sent.
void Http2Upstream::run_health_check(bool report_as_health_check_error) {
    cancel_health_check();
    std::optional<uint32_t> sid = send_connect_request(NO_CONNECTION_ID, NamePort{"_check", 0}, "");
    VpnEventLoop *loop = parent->event_loop();
    if (sid.has_value()) {
        m_health_check.task = event_loop::schedule(
                loop,
                [this] {
                    m_health_check.task.release();
                    m_health_check.pending = false;
                    // With the id forgotten, a late response on this stream is not taken for the
                    // answer to a newer check.
                    m_health_check.stream_id.reset();
                    report_health_check_failure({1, "Health check has timed out"});
                },
                uint32_t(parent->upstream_settings().health_check_timeout_ms));
        m_health_check.stream_id = sid;
        m_health_check.result = {};
        m_health_check.report = true;
    } else {
        // A zero delay puts the failure off to the next turn of the loop. This is the one case
        // where the caller's flag decides which kind of event is raised; once a request is out, a
        // failure is reported as a health check error.
        m_health_check.task = event_loop::schedule(
                loop,
                [this] {
                    m_health_check.task.release();
                    m_health_check.pending = false;
                    report_health_check_failure({1, "Failed to send health check request"});
                },
                0);
        m_health_check.stream_id.reset();
        m_health_check.report = report_as_health_check_error;
    }
    m_health_check.pending = true;
}

// The stream itself is not reset here. If its response still arrives, on_headers finds no owner
// for it and queues a reset.
void Http2Upstream::cancel_health_check() {
    if (m_health_check.pending) {
        m_health_check.task.reset();
        m_health_check = HealthCheck{};
    }
}

void Http2Upstream::report_health_check_failure(VpnError error) {
    bool report = m_health_check.report;
    // Read and restored to its default before raising, because nothing may touch the object once
    // the handler has run.
    m_health_check.report = true;
    if (report) {
        raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &error);
    } else {
        // Without a connection id the error concerns the upstream as a whole and not one
        // connection.
        ServerErrorEvent event{NO_CONNECTION_ID, error};
        raise(SERVER_EVENT_ERROR, &event);
    }
}

// The figures belong to the one TCP socket, so they cover all tunnelled connections together;
// without a socket they are default values.
VpnConnectionStats Http2Upstream::get_connection_stats() const {
    if (m_socket == nullptr) {
        return {};
    }
    TcpSocketStats stats = tcp_socket_get_stats(m_socket.get());
    return {stats.rtt_us, stats.packet_loss};
}

void Http2Upstream::on_icmp_request(IcmpEchoRequestEvent &event) {
    event.result = m_icmp_mux.send_echo_request(event.request) ? 0 : -1;
}

int Http2Upstream::get_negotiated_group() {
    return m_socket != nullptr ? tcp_socket_get_negotiated_group(m_socket.get()) : 0;
}

std::optional<uint64_t> Http2Upstream::open_stream_callback(ServerUpstream *host, const TunnelAddress &destination,
        std::string_view application_name) {
    // The host is the `this` passed to the multiplexers in the constructor, which makes the
    // downcast valid. The stream belongs to a multiplexer, so no connection id is given.
    auto *self = static_cast<Http2Upstream *>(host);
    if (std::optional<uint32_t> sid = self->send_connect_request(NO_CONNECTION_ID, destination, application_name)) {
        return *sid;
    }
    return std::nullopt;
}

// Returns 0 or the library's code unchanged. Unlike in send, a full session buffer is passed on as
// an error code and not turned into 0.
int Http2Upstream::send_data_callback(ServerUpstream *host, uint64_t stream_id, const uint8_t *data, size_t length) {
    auto *self = static_cast<Http2Upstream *>(host);
    if (self->m_session == nullptr) {
        return -1;
    }
    int rc = http_session_send_data(self->m_session.get(), int(stream_id), data, length, false);
    if (rc != 0) {
        dbglog(self->m_log, "[{}] Failed to send data: {} ({})", self->id,
                nghttp2_strerror(rc), rc);
    }
    return rc;
}

// Lets a multiplexer return window credit for its own stream, which consume leaves alone.
int Http2Upstream::consume_callback(ServerUpstream *host, uint64_t stream_id, size_t length) {
    auto *self = static_cast<Http2Upstream *>(host);
    if (self->m_session == nullptr) {
        return -1;
    }
    int rc = http_session_data_consume(self->m_session.get(), int(stream_id), length);
    if (rc != 0) {
        dbglog(self->m_log, "[{}] Failed to consume data: {} ({})", self->id,
                nghttp2_strerror(rc), rc);
    }
    return rc;
}

std::unique_ptr<MultiplexableUpstream> make_http2_upstream(const UpstreamProtocolSettings &protocol, int32_t id,
        UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg) {
    return std::make_unique<Http2Upstream>(protocol, id, parent, handler, handler_arg);
}

} // namespace qv
