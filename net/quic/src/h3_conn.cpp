/*
 * Runs the HTTP/3 client layer on an established QUIC connection by joining nghttp3 to ngtcp2.
 * Received stream bytes enter through read_stream, and nghttp3's callbacks turn them into
 * per-stream state and an event queue that the caller drains with h3_conn_poll and h3_recv_body.
 * Request bodies go the other way: h3_send_body queues chunks, read_data hands them to nghttp3
 * while the QUIC side builds packets, and written and the ack callback release them step by step.
 * H3Conn and QuicConn point at each other, and whichever is freed first clears the other's
 * pointer.
 */
#include <algorithm>
#include <vector>

#include "quic_conn.h"

namespace qv {

namespace {

H3Conn *h3_self(void *user_data) {
    return static_cast<H3Conn *>(user_data);
}

std::string rcbuf_string(const nghttp3_rcbuf *buf) {
    nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
    return {reinterpret_cast<const char *>(v.base), v.len};
}

// Returns flow-control credit for bytes that are done with. The stream and the connection windows
// count the same bytes, so giving back only one would in time stall the peer on the other.
void credit(QuicConn *quic, int64_t stream_id, uint64_t bytes) {
    if (bytes == 0) {
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(quic->conn, stream_id, bytes);
    ngtcp2_conn_extend_max_offset(quic->conn, bytes);
}

// The length counts body bytes handed out by read_data, without HTTP/3 framing, so it can be
// dropped straight from in_flight. Until then the chunks must stay in memory, because ngtcp2 may
// have to send them again.
int on_acked_stream_data(nghttp3_conn * /*conn*/, int64_t stream_id, uint64_t length, void *user_data,
        void * /*stream_user_data*/) {
    if (H3Stream *stream = h3_self(user_data)->find(stream_id)) {
        stream->in_flight.drop(length);
    }
    return 0;
}

int on_stream_close(nghttp3_conn * /*conn*/, int64_t stream_id, uint64_t /*app_error_code*/, void *user_data,
        void * /*stream_user_data*/) {
    H3Conn *h = h3_self(user_data);
    if (!ngtcp2_conn_is_local_stream(h->quic->conn, stream_id)) {
        // A server stream ended: let the server open another one.
        if (ngtcp2_is_bidi_stream(stream_id)) {
            ngtcp2_conn_extend_max_streams_bidi(h->quic->conn, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(h->quic->conn, 1);
        }
    }
    return 0;
}

int on_recv_data(nghttp3_conn * /*conn*/, int64_t stream_id, const uint8_t *data, size_t length, void *user_data,
        void * /*stream_user_data*/) {
    H3Conn *h = h3_self(user_data);
    H3Stream *stream = h->find(stream_id);
    // Nobody will read these bytes, so both windows get their credit back here. Otherwise an
    // ignored stream would use up the connection's window for the others.
    if (stream == nullptr || stream->read_shut || stream->final_event_queued) {
        credit(h->quic, stream_id, length);
        return 0;
    }
    // The connection's credit comes back at once; the stream's only as the body is read, so an
    // unread stream holds at most its own window and stops no other stream.
    ngtcp2_conn_extend_max_offset(h->quic->conn, length);
    stream->body.append(data, length, h->spares);
    // At most one DATA event per stream waits in the queue. A caller that takes it and leaves part
    // of the body unread gets no new event until more data arrives, so it should read until
    // H3_ERR_DONE.
    if (!stream->data_event_queued) {
        stream->data_event_queued = true;
        h->queue(stream_id, H3_EVENT_DATA);
    }
    return 0;
}

// Header bytes that had to wait for the QPACK encoder stream are missing from the count
// nghttp3_conn_read_stream returned; their credit is given here once they are processed.
int on_deferred_consume(nghttp3_conn * /*conn*/, int64_t stream_id, size_t consumed, void *user_data,
        void * /*stream_user_data*/) {
    credit(h3_self(user_data)->quic, stream_id, consumed);
    return 0;
}

int on_begin_headers(nghttp3_conn * /*conn*/, int64_t stream_id, void *user_data, void * /*stream_user_data*/) {
    if (H3Stream *stream = h3_self(user_data)->find(stream_id)) {
        stream->headers.clear();
    }
    return 0;
}

int on_recv_header(nghttp3_conn * /*conn*/, int64_t stream_id, int32_t /*token*/, nghttp3_rcbuf *name,
        nghttp3_rcbuf *value, uint8_t /*flags*/, void *user_data, void * /*stream_user_data*/) {
    if (H3Stream *stream = h3_self(user_data)->find(stream_id)) {
        stream->headers.emplace_back(rcbuf_string(name), rcbuf_string(value));
    }
    return 0;
}

int on_end_headers(nghttp3_conn * /*conn*/, int64_t stream_id, int /*fin*/, void *user_data,
        void * /*stream_user_data*/) {
    H3Conn *h = h3_self(user_data);
    if (H3Stream *stream = h->find(stream_id); stream != nullptr && !stream->read_shut) {
        // The section travels inside the event, so a later one cannot overwrite headers the caller
        // has not polled yet.
        h->queue(stream_id, H3_EVENT_HEADERS, 0, std::move(stream->headers));
        stream->headers.clear();
    }
    return 0;
}

// nghttp3 wants the peer to stop sending, which for ngtcp2 means shutting down the read side;
// on_reset_stream does the same for the write side.
int on_stop_sending(nghttp3_conn * /*conn*/, int64_t stream_id, uint64_t app_error_code, void *user_data,
        void * /*stream_user_data*/) {
    if (ngtcp2_conn_shutdown_stream_read(h3_self(user_data)->quic->conn, stream_id, app_error_code) != 0) {
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int on_end_stream(nghttp3_conn * /*conn*/, int64_t stream_id, void *user_data, void * /*stream_user_data*/) {
    H3Conn *h = h3_self(user_data);
    if (H3Stream *stream = h->find(stream_id)) {
        stream->fin_received = true;
        h->maybe_finish(stream_id, *stream);
    }
    return 0;
}

int on_reset_stream(nghttp3_conn * /*conn*/, int64_t stream_id, uint64_t app_error_code, void *user_data,
        void * /*stream_user_data*/) {
    if (ngtcp2_conn_shutdown_stream_write(h3_self(user_data)->quic->conn, stream_id, app_error_code) != 0) {
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int on_shutdown(nghttp3_conn * /*conn*/, int64_t id, void *user_data) {
    // The id comes from the peer's GOAWAY, and h3_conn_poll returns it where other events carry
    // their stream id.
    h3_self(user_data)->queue(id, H3_EVENT_GOAWAY);
    return 0;
}

// Called by nghttp3 when it wants body bytes to send. Each chunk moves from unsent to in_flight,
// which owns it until it is acknowledged, while unwritten remembers the part QUIC has not accepted
// yet. Bytes only pass from one count to the other, so held_bytes does not change here.
nghttp3_ssize read_data(nghttp3_conn * /*conn*/, int64_t stream_id, nghttp3_vec *vec, size_t count, uint32_t *flags,
        void *user_data, void * /*stream_user_data*/) {
    H3Stream *stream = h3_self(user_data)->find(stream_id);
    if (stream == nullptr) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return 0;
    }
    size_t i = 0;
    while (i < count && !stream->unsent.empty()) {
        std::vector<uint8_t> chunk = std::move(stream->unsent.front());
        stream->unsent.pop_front();
        stream->unsent_bytes -= chunk.size();
        // Moving a vector keeps its buffer, so the pointer stays valid in `in_flight`.
        vec[i].base = chunk.data();
        vec[i].len = chunk.size();
        stream->unwritten.emplace_back(chunk.data(), chunk.size());
        stream->unwritten_bytes += chunk.size();
        stream->in_flight.push(std::move(chunk));
        ++i;
    }
    // The end can be reported together with the last chunks, or with zero chunks when the fin came
    // late. With nothing to give and no fin, WOULDBLOCK parks the stream until h3_send_body
    // resumes it.
    if (stream->unsent.empty() && stream->send_fin) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (i == 0) {
        return NGHTTP3_ERR_WOULDBLOCK;
    }
    return nghttp3_ssize(i);
}

} // namespace

H3Conn::~H3Conn() {
    if (quic != nullptr) {
        quic->h3 = nullptr;
    }
    if (h3 != nullptr) {
        nghttp3_conn_del(h3);
    }
}

// Remembers the last stream found, so a run of callbacks for one stream searches the map once. The
// cached pointer stays valid only because erase clears it before the map entry goes.
H3Stream *H3Conn::find(int64_t stream_id) {
    if (found != nullptr && found_id == stream_id) {
        return found;
    }
    auto it = streams.find(stream_id);
    if (it == streams.end()) {
        return nullptr;
    }
    // Elements of the map keep their address until erased.
    found_id = stream_id;
    found = &it->second;
    return found;
}

void H3Conn::erase(int64_t stream_id) {
    if (found_id == stream_id) {
        found = nullptr;
        found_id = -1;
    }
    if (auto it = streams.find(stream_id); it != streams.end()) {
        held_bytes -= it->second.held();
        streams.erase(it);
    }
}

// Forgets body bytes QUIC has not accepted, for a stream whose write side is shut. in_flight is
// left alone, because ngtcp2 and nghttp3 may still refer to those buffers.
void H3Conn::drop_held(H3Stream &stream) {
    held_bytes -= stream.held();
    stream.unsent.clear();
    stream.unsent_bytes = 0;
    stream.unwritten.clear();
    stream.unwritten_bytes = 0;
}

// Takes the bytes QUIC accepted off the held counts. The vectors mix HTTP/3 framing with body
// chunks, and a vector counts as body only if it starts exactly where the front of unwritten does.
// With a 3-byte frame header, a 1000-byte chunk and accepted = 503, the header uses up 3 and is
// skipped, then 500 come off the chunk; next moves on by 500, where the chunk's following vector
// will start.
void H3Conn::written(int64_t stream_id, const nghttp3_vec *vec, size_t count, size_t accepted) {
    H3Stream *stream = find(stream_id);
    if (stream == nullptr) {
        return;
    }
    for (size_t i = 0; i < count && accepted > 0 && !stream->unwritten.empty(); ++i) {
        size_t taken = std::min(vec[i].len, accepted);
        accepted -= taken;
        auto &[next, left] = stream->unwritten.front();
        if (taken == 0 || vec[i].base != next) {
            continue;
        }
        size_t payload = std::min(taken, left);
        next += payload;
        left -= payload;
        stream->unwritten_bytes -= payload;
        held_bytes -= payload;
        if (left == 0) {
            stream->unwritten.pop_front();
        }
    }
}

void H3Conn::queue(int64_t stream_id, H3EventType type, uint64_t error_code,
        std::vector<std::pair<std::string, std::string>> headers) {
    auto event = std::make_unique<H3Event>();
    event->type = type;
    event->error_code = error_code;
    event->headers = std::move(headers);
    events.emplace_back(stream_id, std::move(event));
}

// FINISHED is queued only after the body has been read out, so it does not overtake data the
// caller could still fetch. It is tried both when the fin arrives and after reads.
void H3Conn::maybe_finish(int64_t stream_id, H3Stream &stream) {
    if (stream.fin_received && stream.body.empty() && !stream.final_event_queued && !stream.read_shut) {
        stream.final_event_queued = true;
        queue(stream_id, H3_EVENT_FINISHED);
    }
}

// A closed stream stays in the map while the caller may still read its body or poll its final
// event. This call can free the stream, so pointers to it must not be used afterwards.
void H3Conn::maybe_erase(int64_t stream_id) {
    auto it = streams.find(stream_id);
    if (it != streams.end() && it->second.closed && (it->second.read_shut || it->second.final_event_taken)) {
        erase(stream_id);
    }
}

int H3Conn::read_stream(int64_t stream_id, const uint8_t *data, size_t length, bool fin) {
    nghttp3_ssize consumed = nghttp3_conn_read_stream(h3, stream_id, data, length, fin ? 1 : 0);
    if (consumed < 0) {
        return int(consumed);
    }
    // The returned count covers framing and headers but leaves out body bytes, which on_recv_data
    // accounts for. Of 1003 bytes holding a 3-byte frame header and 1000 of body, 3 are credited
    // here.
    credit(quic, stream_id, uint64_t(consumed));
    return 0;
}

H3Config *h3_config_new() {
    auto *config = new H3Config;
    nghttp3_settings_default(&config->settings);
    return config;
}

void h3_config_free(H3Config *config) {
    delete config;
}

H3Conn *h3_conn_new(QuicConn *quic, const H3Config *config) {
    // HTTP/3 needs three unidirectional streams at once: control, QPACK encoder and QPACK decoder.
    if (quic == nullptr || config == nullptr || quic->h3 != nullptr || quic->closed
            || !quic_conn_is_established(quic) || ngtcp2_conn_get_streams_uni_left(quic->conn) < 3) {
        return nullptr;
    }
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = on_acked_stream_data;
    callbacks.stream_close = on_stream_close;
    callbacks.recv_data = on_recv_data;
    callbacks.deferred_consume = on_deferred_consume;
    callbacks.begin_headers = on_begin_headers;
    callbacks.recv_header = on_recv_header;
    callbacks.end_headers = on_end_headers;
    callbacks.stop_sending = on_stop_sending;
    callbacks.end_stream = on_end_stream;
    callbacks.reset_stream = on_reset_stream;
    callbacks.shutdown = on_shutdown;

    auto h = std::make_unique<H3Conn>();
    h->quic = quic;
    if (nghttp3_conn_client_new(&h->h3, &callbacks, &config->settings, nullptr, h.get()) != 0) {
        h->h3 = nullptr;
        return nullptr;
    }
    int64_t control = -1;
    int64_t encoder = -1;
    int64_t decoder = -1;
    if (ngtcp2_conn_open_uni_stream(quic->conn, &control, nullptr) != 0
            || nghttp3_conn_bind_control_stream(h->h3, control) != 0
            || ngtcp2_conn_open_uni_stream(quic->conn, &encoder, nullptr) != 0
            || ngtcp2_conn_open_uni_stream(quic->conn, &decoder, nullptr) != 0
            || nghttp3_conn_bind_qpack_streams(h->h3, encoder, decoder) != 0) {
        return nullptr;
    }
    for (int64_t stream_id : {control, encoder, decoder}) {
        quic->track_tx_stream(stream_id);
    }
    quic->h3 = h.get();
    // The server may send on its streams before HTTP/3 is set up here. recv_stream_data kept those
    // bytes, and they are replayed now; if that fails, the connection closes and the H3Conn
    // destructor unlinks itself.
    std::map<int64_t, QuicConn::RawStream> raw = std::move(quic->raw_streams);
    quic->raw_streams.clear();
    for (auto &[stream_id, data] : raw) {
        if (int rv = h->read_stream(stream_id, data.data.data(), data.data.size(), data.fin); rv != 0) {
            quic->fail_h3(rv);
            return nullptr;
        }
    }
    return h.release();
}

void h3_conn_free(H3Conn *conn) {
    delete conn;
}

int64_t h3_send_request(H3Conn *h, const H3Header *headers, size_t count, bool fin) {
    if (h->quic == nullptr || h->quic->closed) {
        return H3_ERR_TRANSPORT;
    }
    if (headers == nullptr && count > 0) {
        return H3_ERR_INVALID_ARGUMENT;
    }
    int64_t stream_id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(h->quic->conn, &stream_id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        return H3_ERR_STREAM_BLOCKED;
    }
    if (rv != 0) {
        return H3_ERR_INTERNAL;
    }
    h->quic->track_tx_stream(stream_id);
    std::vector<nghttp3_nv> nva(count);
    for (size_t i = 0; i < count; ++i) {
        nva[i].name = const_cast<uint8_t *>(headers[i].name);
        nva[i].namelen = headers[i].name_length;
        nva[i].value = const_cast<uint8_t *>(headers[i].value);
        nva[i].valuelen = headers[i].value_length;
        // Without the NO_COPY flags nghttp3 copies names and values, so the caller's buffers are
        // needed only during this call.
        nva[i].flags = NGHTTP3_NV_FLAG_NONE;
    }
    H3Stream &stream = h->streams[stream_id];
    stream.send_fin = fin;
    nghttp3_data_reader reader{read_data};
    rv = nghttp3_conn_submit_request(h->h3, stream_id, nva.data(), count, fin ? nullptr : &reader, nullptr);
    if (rv != 0) {
        // The QUIC stream is already open, so a failed submit has to shut it down as well as
        // remove the entry.
        h->erase(stream_id);
        ngtcp2_conn_shutdown_stream(h->quic->conn, stream_id, NGHTTP3_H3_INTERNAL_ERROR);
        return h3_error_from_nghttp3(rv);
    }
    return stream_id;
}

// Copies as much of the body as the stream has room for and returns that count; H3_ERR_DONE means
// no room now. The fin counts only if everything fit: with 10000 bytes and room for 4000 it
// returns 4000, and the caller passes the other 6000 with fin again. A length of 0 with fin ends
// the body on its own.
ssize_t h3_send_body(H3Conn *h, uint64_t stream_id, const uint8_t *data, size_t length, bool fin) {
    if (h->quic == nullptr || h->quic->closed) {
        return H3_ERR_TRANSPORT;
    }
    auto id = int64_t(stream_id);
    H3Stream *stream = h->find(id);
    if (stream == nullptr) {
        return H3_ERR_STREAM_NOT_FOUND;
    }
    if (stream->send_fin || stream->write_shut || stream->closed) {
        return H3_ERR_STREAM_CLOSED;
    }
    ssize_t capacity = quic_conn_stream_capacity(h->quic, stream_id);
    if (capacity < 0) {
        return H3_ERR_STREAM_CLOSED;
    }
    size_t n = std::min(length, size_t(capacity));
    if (n == 0 && length > 0) {
        return H3_ERR_DONE;
    }
    if (n > 0) {
        stream->unsent.emplace_back(data, data + n);
        stream->unsent_bytes += n;
        h->held_bytes += n;
    }
    if (fin && n == length) {
        stream->send_fin = true;
    }
    if (int rv = nghttp3_conn_resume_stream(h->h3, id); rv != 0) {
        return h3_error_from_nghttp3(rv);
    }
    return ssize_t(n);
}

// Does not check for a closed connection, so a body that has already arrived can still be read.
// Reading gives the stream its credit back, and the read that empties the body may queue FINISHED.
ssize_t h3_recv_body(H3Conn *h, uint64_t stream_id, uint8_t *out, size_t capacity) {
    if (h->quic == nullptr) {
        return H3_ERR_TRANSPORT;
    }
    auto id = int64_t(stream_id);
    H3Stream *stream = h->find(id);
    if (stream == nullptr || stream->read_shut || stream->body.empty()) {
        return H3_ERR_DONE;
    }
    size_t n = stream->body.read(out, capacity, &h->spares);
    if (n > 0) {
        ngtcp2_conn_extend_max_stream_offset(h->quic->conn, id, n);
    }
    h->maybe_finish(id, *stream);
    return ssize_t(n);
}

// Ownership of the event passes to the caller, who releases it with h3_event_free; on an error
// return *event is left untouched.
int64_t h3_conn_poll(H3Conn *h, H3Event **event) {
    if (h->quic == nullptr) {
        return H3_ERR_TRANSPORT;
    }
    if (h->events.empty()) {
        return H3_ERR_DONE;
    }
    auto [stream_id, e] = std::move(h->events.front());
    h->events.pop_front();
    // The stream may have been erased already, yet its event is still delivered.
    if (H3Stream *stream = h->find(stream_id)) {
        if (e->type == H3_EVENT_DATA) {
            stream->data_event_queued = false;
        } else if (e->type == H3_EVENT_FINISHED || e->type == H3_EVENT_RESET) {
            stream->final_event_taken = true;
            h->maybe_erase(stream_id);
        }
    }
    *event = e.release();
    return stream_id;
}

H3EventType h3_event_type(const H3Event *event) {
    return event->type;
}

uint64_t h3_event_error_code(const H3Event *event) {
    return event->type == H3_EVENT_RESET ? event->error_code : 0;
}

// Stops at the first non-zero result of the callback and returns it. The pointers belong to the
// event and are valid until it is freed.
int h3_event_for_each_header(const H3Event *event,
        int (*callback)(const uint8_t *name, size_t name_length, const uint8_t *value, size_t value_length, void *arg),
        void *arg) {
    for (const auto &[name, value] : event->headers) {
        int rv = callback(reinterpret_cast<const uint8_t *>(name.data()), name.size(),
                reinterpret_cast<const uint8_t *>(value.data()), value.size(), arg);
        if (rv != 0) {
            return rv;
        }
    }
    return 0;
}

void h3_event_free(H3Event *event) {
    delete event;
}

} // namespace qv
