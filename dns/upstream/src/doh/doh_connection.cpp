/*
 * Runs HTTP exchanges over one HTTP/1.1 or HTTP/2 connection on a TLS socket, and holds the event
 * delivery that the HTTP/3 connection uses too. Bytes read from the socket go into the HTTP
 * client, whose stream callbacks queue closures; a task on the loop later hands them to the
 * upstream in order, then applies a pending session end or flushes. establish() has to succeed
 * before submit_request() finds a client, and drive_io() then reads until the connection ends.
 * When sending, flushing or the session fails, the upstream's current connection is reset through
 * the upstream, while another one only records the error.
 */
#include "dns/upstream/doh/doh_connection.h"

#include <atomic>
#include <utility>

#include "dns/net/secured_socket.h"
#include "dns/net/socket_factory.h"
#include "doh_log.h"
#include "doh_read_end.h"

namespace qv::dns {

namespace {

// Shared by the connections of every upstream, so an id in the log names one connection: fetch_add
// hands out 0, 1, 2 and so on without a lock.
std::atomic<int32_t> g_next_connection_id{0};

// With auto_window_update off, received body bytes count against the windows until consume() gives
// them back. A stream nobody consumes stalls after 131072 bytes, the whole session after 8388608,
// which is 64 such streams.
constexpr http::Http2Settings H2_SETTINGS{
        .auto_window_update = false,
        .header_table_size = 65536,
        .max_concurrent_streams = 1000,
        .initial_stream_window_size = 131072,
        .initial_session_window_size = 8388608,
        .max_frame_size = 16384,
};

/** nghttp2's name of an error code without its "NGHTTP2_" prefix ("NO_ERROR", "CANCEL"). */
std::string h2_error_name(uint32_t code) {
    std::string_view name = http::http2_error_code_name(code);
    if (name.starts_with("NGHTTP2_")) {
        name.remove_prefix(8);
    }
    // An empty name falls back to the number in hex: code 26 gives "0x1a".
    return name.empty() ? fmt::format("0x{:x}", code) : std::string(name);
}

void h2_on_response(void *arg, uint32_t stream_id, http::Response response) {
    DohUpstream::HttpConnection::on_session_response(arg, stream_id, std::move(response));
}

void h2_on_body(void *arg, uint32_t stream_id, Uint8View bytes) {
    DohUpstream::HttpConnection::on_session_body(arg, stream_id, bytes);
}

void h2_on_read_finished(void *arg, uint32_t stream_id) {
    DohUpstream::HttpConnection::on_session_read_finished(arg, stream_id);
}

// A stream that closes normally also arrives with an error object, its text being "NO_ERROR", so
// the presence of an error alone doesn't mean that the exchange failed.
void h2_on_stream_closed(void *arg, uint32_t stream_id, nghttp2_error_code error) {
    DohUpstream::HttpConnection::on_session_stream_closed(
            arg, stream_id, make_error(DE_EXCHANGE_ERROR, h2_error_name(error)));
}

void h2_on_close(void *arg, nghttp2_error_code error) {
    DohUpstream::HttpConnection::on_close(arg, make_error(DE_EXCHANGE_ERROR, h2_error_name(error)));
}

// Unlike the HTTP/2 adapter, this one drops a zero status, so a stream that ends that way produces
// no closed event.
void h1_on_stream_closed(void *arg, uint64_t stream_id, int status) {
    if (status == 0) {
        return;
    }
    DohUpstream::HttpConnection::on_session_stream_closed(
            arg, stream_id, make_error(DE_EXCHANGE_ERROR, fmt::format("on_stream_finished: {}", status)));
}

} // namespace

// shutdown_guard is a token that matters only for its lifetime: tasks and coroutines keep weak
// copies and see them expire once the connection is destroyed. upstream_guard watches the
// upstream's own token in the same way, because `upstream` is a raw pointer that may outlive its
// object.
DohUpstream::HttpConnection::HttpConnection(DohUpstream *upstream)
        : shutdown_guard(std::make_shared<bool>(true))
        , upstream_guard(upstream->shutdown_guard())
        , upstream(upstream)
        , loop(&upstream->config().loop)
        , id(g_next_connection_id.fetch_add(1)) {
}

DohUpstream::HttpConnection::~HttpConnection() = default;

// Called by the HTTP client whenever it has bytes to send, so it can run in the middle of the
// client's input or flush. Nothing here may destroy the client directly.
void DohUpstream::HttpConnection::on_output(void *arg, Uint8View bytes) {
    auto *conn = static_cast<HttpConnection *>(arg);
    if (!conn->socket.has_value()) {
        return;
    }
    Error<SocketError> error = conn->socket->send(bytes);
    // The guard has to be tested before connection_state(), which dereferences the upstream.
    if (!error || conn->upstream_guard.expired() || conn->upstream->connection_state() == IDLE) {
        return;
    }
    if (conn->upstream->connection() != conn) {
        conn->fail_establishment(make_error(DE_EXCHANGE_ERROR, "", error));
        return;
    }
    // The reset waits for the loop because it may destroy this connection while its client is
    // still on the call stack. If the connection goes away first, the expired token turns the task
    // into nothing.
    conn->loop->submit([upstream = conn->upstream, error, weak = std::weak_ptr<bool>(conn->shutdown_guard)] {
        if (!weak.expired()) {
            upstream->reset_connection(make_error(DE_EXCHANGE_ERROR, "", error));
        }
    });
}

// Records that the session ended, but leaves the reset to deliver_events(). When several ends are
// reported before delivery, the first error is the one kept.
void DohUpstream::HttpConnection::on_close(void *arg, Error<DnsError> error) {
    auto *conn = static_cast<HttpConnection *>(arg);
    if (conn->upstream_guard.expired()) {
        return;
    }
    // A candidate's session ending fails that candidate only, not the whole race.
    if (conn->upstream->connection() != conn) {
        conn->fail_establishment(std::move(error));
        return;
    }
    // The reset follows the stream events of the same input: a server that says goodbye
    // with its last answers still delivers them.
    if (!conn->m_session_end) {
        conn->m_session_end = std::move(error);
    }
    conn->schedule_delivery();
}

// Queues one stream event for the upstream. The client's callbacks run inside its own input or
// flush, and an upstream reacting right there could destroy the client under its feet.
void DohUpstream::HttpConnection::defer(std::function<void()> event) {
    // Streams the session reports closed while it is destroyed concern nobody any more.
    if (!shutdown_guard) {
        return;
    }
    m_events.push_back(std::move(event));
    schedule_delivery();
}

// Keeps at most one delivery task pending: a read that raises a response, a body and a
// read-finished event submits one task, which takes all three.
void DohUpstream::HttpConnection::schedule_delivery() {
    if (m_delivery_scheduled) {
        return;
    }
    m_delivery_scheduled = true;
    // The task can outlive the connection, so `this` is used only after the weak token shows that
    // it still exists.
    loop->submit([this, weak = std::weak_ptr<bool>(shutdown_guard)] {
        if (!weak.expired()) {
            deliver_events();
        }
    });
}

// Hands over the queued events in the order in which the session raised them, then either applies
// a recorded session end or flushes what the handlers left in the client.
void DohUpstream::HttpConnection::deliver_events() {
    // Cleared before any event runs, so that an event queued during delivery schedules a new task
    // instead of waiting for one that has already started.
    m_delivery_scheduled = false;
    std::weak_ptr<bool> guard = shutdown_guard;
    // The batch moves to a local vector because a handler may queue more events, which would
    // invalidate an iteration over m_events. It also keeps the closures alive if a handler
    // destroys the connection.
    std::vector<std::function<void()>> events = std::move(m_events);
    m_events.clear();
    for (std::function<void()> &event : events) {
        event();
        // A handler may have destroyed this connection; from then on only the locals may be
        // touched.
        if (guard.expired()) {
            return;
        }
    }
    if (upstream_guard.expired()) {
        return;
    }
    if (Error<DnsError> end = std::exchange(m_session_end, {})) {
        // on_close() made this check too, but the events just run may have given the upstream
        // another connection, which must not be reset for this one's end.
        if (upstream->connection() == this) {
            upstream->reset_connection(std::move(end));
        }
        return;
    }
    // the resets and the flow-control credit the upstream gave while taking them
    Error<DnsError> error = flush();
    if (!error) {
        return;
    }
    if (upstream->connection() != this) {
        fail_establishment(make_error(DE_EXCHANGE_ERROR, "", error));
        return;
    }
    // A direct call will do here, unlike in on_output(): the client's flush has returned, so no
    // client code is left on the stack.
    upstream->reset_connection(make_error(DE_EXCHANGE_ERROR, "", error));
}

void DohUpstream::HttpConnection::on_session_response(void *arg, uint64_t stream_id, http::Response response) {
    auto *conn = static_cast<HttpConnection *>(arg);
    int status = response.status_code();
    // Interim answers stop here and the final one follows on the same stream: 100 and 103 are
    // dropped, while 101 and 200 are passed on.
    if (status >= 100 && status < 200 && status != 101) {
        QV_LOG_(conn->upstream->log(), LOG_LEVEL_TRACE, "{}: [{}] [{}-{}] Interim response {} on stream {}",
                "on_response", conn->upstream->id(), conn->id, conn->protocol_name(), status, stream_id);
        return;
    }
    // The raw pointer holds because the queue belongs to conn and deliver_events() stops as soon
    // as conn is gone.
    conn->defer([conn, stream_id, response = std::move(response)]() mutable {
        DohUpstream::on_response(conn, stream_id, std::move(response));
    });
}

void DohUpstream::HttpConnection::on_session_body(void *arg, uint64_t stream_id, Uint8View bytes) {
    auto *conn = static_cast<HttpConnection *>(arg);
    // The bytes are copied because nothing keeps the viewed buffer alive until the delivery task
    // runs.
    conn->defer([conn, stream_id, copy = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
        DohUpstream::on_body(conn, stream_id, {copy.data(), copy.size()});
    });
}

void DohUpstream::HttpConnection::on_session_read_finished(void *arg, uint64_t stream_id) {
    auto *conn = static_cast<HttpConnection *>(arg);
    conn->defer([conn, stream_id] {
        DohUpstream::on_stream_read_finished(conn, stream_id);
    });
}

void DohUpstream::HttpConnection::on_session_stream_closed(void *arg, uint64_t stream_id, Error<DnsError> error) {
    auto *conn = static_cast<HttpConnection *>(arg);
    conn->defer([conn, stream_id, error = std::move(error)]() mutable {
        DohUpstream::on_stream_closed(conn, stream_id, std::move(error));
    });
}

// The order matters, since the client's callbacks can still run while it is destroyed. With
// shutdown_guard gone first, defer() drops their events, and the socket goes last so that
// on_output() doesn't meet a half-destroyed one.
DohUpstream::Http1Or2Connection::~Http1Or2Connection() {
    shutdown_guard.reset();
    input_error.reset();
    client = std::monostate{};
    socket.reset();
}

// Before ALPN has settled the protocol, NONE is reported as HTTP/2 here, whereas protocol_name()
// gives "h?".
uint32_t DohUpstream::Http1Or2Connection::version() const {
    return protocol == HTTP1 ? http::HTTP_1_1 : http::HTTP_2;
}

std::string_view DohUpstream::Http1Or2Connection::protocol_name() const {
    switch (protocol) {
    case HTTP1:
        return "http/1.1";
    case H2:
        return "h2";
    case NONE:
        break;
    }
    return "h?";
}

// Keeps the first error and wakes nobody: drive_io() picks it up from input_error when its receive
// ends.
void DohUpstream::Http1Or2Connection::fail_establishment(Error<DnsError> error) {
    if (!input_error) {
        input_error = std::move(error);
    }
}

// Connects TCP and TLS, then lets the ALPN answer choose the HTTP client. The parameters are taken
// by value so that they live in the coroutine frame across the await, where `address` is passed by
// pointer.
coro::Task<Error<DnsError>> DohUpstream::Http1Or2Connection::establish(std::string host, AddressVariant address) {
    if (socket.has_value() || protocol != NONE) {
        co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
    }
    const UpstreamOptions &options = upstream->options();
    std::unique_ptr<Socket> tls = upstream->config().socket_factory->make_secured_socket(
            {utils::TP_TCP, options.outbound_interface, options.ignore_proxy_settings},
            SecureSocketParameters{&upstream->tls_session_cache(), host, {"h2", "http/1.1"}, upstream->fingerprints(),
                    options.enable_post_quantum_cryptography});
    if (!tls) {
        co_return make_error(DE_SOCKET_ERROR, "No secured socket");
    }
    socket.emplace(std::move(tls));
    std::weak_ptr<bool> guard = shutdown_guard;
    Error<SocketError> connect_error = co_await socket->connect(
            {loop, &address, std::chrono::duration_cast<std::chrono::microseconds>(upstream->config().timeout)});
    // The connection may have been destroyed during the await, so this check comes before any
    // member is touched.
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (connect_error) {
        socket.reset();
        co_return make_error(DE_SOCKET_ERROR, "", connect_error);
    }
    std::optional<std::string> alpn = socket->get_underlying()->get_alpn();
    DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "establish", "ALPN selected: {}", alpn.value_or(""));
    // A server that selects no protocol is treated as speaking HTTP/1.1.
    if (!alpn.has_value() || alpn->empty() || *alpn == "http/1.1") {
        http::Http1ClientCallbacks callbacks{};
        callbacks.arg = this;
        callbacks.on_response = &HttpConnection::on_session_response;
        callbacks.on_body = &HttpConnection::on_session_body;
        callbacks.on_stream_read_finished = &HttpConnection::on_session_read_finished;
        callbacks.on_stream_closed = &h1_on_stream_closed;
        callbacks.on_output = &HttpConnection::on_output;
        client = std::make_unique<http::Http1Client>(callbacks);
        protocol = HTTP1;
    } else if (*alpn == "h2") {
        http::Http2ClientCallbacks callbacks{};
        callbacks.arg = this;
        callbacks.on_response = &h2_on_response;
        callbacks.on_body = &h2_on_body;
        callbacks.on_stream_read_finished = &h2_on_read_finished;
        callbacks.on_stream_closed = &h2_on_stream_closed;
        callbacks.on_close = &h2_on_close;
        callbacks.on_output = &HttpConnection::on_output;
        // received body bytes are credited in on_body; the sent-data callback stays unset
        auto made = http::Http2Client::make(H2_SETTINGS, callbacks);
        if (made.has_error()) {
            co_return make_error(DE_INTERNAL_ERROR, "", made.error());
        }
        client = std::move(*made);
        protocol = H2;
    } else {
        co_return make_error(DE_INTERNAL_ERROR, fmt::format("Unexpected ALPN: {}", *alpn));
    }
    co_return Error<DnsError>{};
}

// Picks the client by what the variant holds; before establish() has succeeded that is monostate,
// and the request is refused. HTTP/2 stream ids are widened so that both protocols share one id
// type.
Result<uint64_t, DnsError> DohUpstream::Http1Or2Connection::submit_request(const http::Request &request) {
    if (auto *h2 = std::get_if<std::unique_ptr<http::Http2Client>>(&client)) {
        auto stream = (*h2)->submit_request(request, true);
        if (stream.has_error()) {
            return make_error(DE_INTERNAL_ERROR, "", stream.error());
        }
        return uint64_t(*stream);
    }
    if (auto *h1 = std::get_if<std::unique_ptr<http::Http1Client>>(&client)) {
        auto stream = (*h1)->send_request(request);
        if (stream.has_error()) {
            return make_error(DE_INTERNAL_ERROR, "", stream.error());
        }
        return *stream;
    }
    return make_error(DE_INTERNAL_ERROR, "No HTTP client available");
}

// For HTTP/1.1 this does nothing and still reports success, because that protocol can't cancel one
// request on a connection that stays open. Events for the stream may therefore still arrive. The
// narrowing cast loses nothing, as HTTP/2 ids start out with 32 bits.
Error<DnsError> DohUpstream::Http1Or2Connection::reset_stream(uint64_t stream_id) {
    if (auto *h2 = std::get_if<std::unique_ptr<http::Http2Client>>(&client)) {
        if (auto error = (*h2)->reset_stream(uint32_t(stream_id), NGHTTP2_CANCEL)) {
            return make_error(DE_INTERNAL_ERROR, "", error);
        }
    }
    return {};
}

// Without an HTTP/2 client there is nothing to do and the result is success, so callers needn't
// ask for the protocol.
Error<DnsError> DohUpstream::Http1Or2Connection::flush() {
    if (auto *h2 = std::get_if<std::unique_ptr<http::Http2Client>>(&client)) {
        if (auto error = (*h2)->flush()) {
            return make_error(DE_INTERNAL_ERROR, "", error);
        }
    }
    return {};
}

void DohUpstream::Http1Or2Connection::consume(uint64_t stream_id, size_t size) {
    if (auto *h2 = std::get_if<std::unique_ptr<http::Http2Client>>(&client)) {
        (void) (*h2)->consume_stream(uint32_t(stream_id), size);
    }
}

// Receives what the socket read. Returning true keeps the receive going; false ends it, after the
// reason has been put in input_error for drive_io().
bool DohUpstream::Http1Or2Connection::on_socket_read(void *arg, Uint8View data) {
    auto *self = static_cast<Http1Or2Connection *>(arg);
    // Comes before the test for empty data, so an empty read also counts as activity.
    if (self->upstream->read_timer_armed()) {
        self->upstream->refresh_read_timer();
    }
    if (data.empty()) {
        return true;
    }
    if (auto *h2 = std::get_if<std::unique_ptr<http::Http2Client>>(&self->client)) {
        if (auto r = (*h2)->input(data); r.has_error()) {
            self->input_error = make_error(DE_INTERNAL_ERROR, "", r.error());
            return false;
        }
        // Input can make the client owe the peer frames, such as acknowledgements of settings or
        // pings, and they leave only with a flush.
        if (auto error = (*h2)->flush()) {
            self->input_error = make_error(DE_INTERNAL_ERROR, "", error);
            return false;
        }
        return true;
    }
    if (auto *h1 = std::get_if<std::unique_ptr<http::Http1Client>>(&self->client)) {
        if (auto r = (*h1)->input(data); r.has_error()) {
            self->input_error = make_error(DE_INTERNAL_ERROR, "", r.error());
            return false;
        }
        return true;
    }
    self->input_error = make_error(DE_INTERNAL_ERROR, "No HTTP client available");
    return false;
}

// Reads until the connection ends, so every return carries an error, even after a clean close by
// the peer.
coro::Task<Error<DnsError>> DohUpstream::Http1Or2Connection::drive_io() {
    std::weak_ptr<bool> guard = shutdown_guard;
    Error<SocketError> error = co_await socket->receive({&Http1Or2Connection::on_socket_read, this}, std::nullopt);
    // input_error goes in by reference and is read only after the guard check; copying it here
    // would touch a connection that may be destroyed.
    if (Error<DnsError> failure = doh_read_failure(guard, input_error, std::move(error))) {
        co_return failure;
    }
    if (auto *h1 = std::get_if<std::unique_ptr<http::Http1Client>>(&client)) {
        // a clean end completes a body delimited by the close
        if (auto r = (*h1)->input_eof(); r.has_error()) {
            co_return make_error(DE_EXCHANGE_ERROR, "", make_error(DE_INTERNAL_ERROR, "", r.error()));
        }
        // input_eof() runs client callbacks, so the guard is checked once more.
        if (guard.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        co_return make_error(DE_CONNECTION_ERROR, "Connection closed by peer");
    }
    co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
}

} // namespace qv::dns
