/*
 * Implements a QUIC client connection over ngtcp2 and BoringSSL: configuration, setup, datagrams
 * in and out, timers, closing and statistics. It touches no sockets; the caller passes received
 * datagrams to quic_conn_recv, asks quic_conn_send for packets until QUIC_ERR_DONE, and calls
 * quic_conn_on_timeout when the reported time runs out. Callbacks forward stream events to the
 * HTTP/3 layer once it is attached, and earlier stream bytes wait in raw_streams. fail and fail_h3
 * turn fatal library errors into start_closing, which sets closed and prepares a last datagram for
 * quic_conn_send. ChunkQueue and ChunkSpares hold body bytes and reuse buffers.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

#include "common/utils.h"
#include "net/tls.h"
#include "quic_conn.h"

namespace qv {

namespace {

// make_ssl configures QUIC contexts through this hook. Registering it whenever this object
// is linked makes TLS objects made before the first transport call usable as well.
[[maybe_unused]] const bool g_quic_context_hook_registered =
        (tls_set_quic_context_hook(&ngtcp2_crypto_boringssl_configure_client_context), true);

// QUIC does not run on paths that carry smaller UDP payloads, so configured sizes are raised to
// this and quic_conn_send refuses smaller buffers.
constexpr size_t MIN_UDP_PAYLOAD_SIZE = 1200;
constexpr size_t DCID_LENGTH = 16;
/**
 * Bytes a stream may hold that QUIC has not sent yet, whatever credit the peer gives: a
 * stalled upload keeps no more than this, and a flow refills it as QUIC sends.
 */
constexpr uint64_t STREAM_HELD_LIMIT = 128 << 10;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(get_boottime_ns());
}

QuicConn *self(void *user_data) {
    return static_cast<QuicConn *>(user_data);
}

// An HTTP/3 layer error fails the callback; the connection closes with its application code.
int h3_result(QuicConn *c, int rv) {
    if (rv == 0) {
        return 0;
    }
    c->app_error = nghttp3_err_infer_quic_app_error_code(rv);
    return NGTCP2_ERR_CALLBACK_FAILURE;
}

// The path between the connection's own local and remote addresses.
ngtcp2_path own_path(QuicConn *c) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr *>(&c->local);
    path.local.addrlen = c->local_length;
    path.remote.addr = reinterpret_cast<sockaddr *>(&c->remote);
    path.remote.addrlen = c->remote_length;
    return path;
}

// The TLS glue finds the ngtcp2 connection through this reference, which the SSL app data points
// to. It reads conn at call time, so the reference can be set up before conn exists.
ngtcp2_conn *get_conn(ngtcp2_crypto_conn_ref *ref) {
    return self(ref->user_data)->conn;
}

void rand_cb(uint8_t *dest, size_t length, const ngtcp2_rand_ctx * /*ctx*/) {
    RAND_bytes(dest, length);
}

int get_new_connection_id(ngtcp2_conn * /*conn*/, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void * /*ud*/) {
    if (!RAND_bytes(cid->data, cidlen) || !RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
}

int recv_stream_data(ngtcp2_conn * /*conn*/, uint32_t flags, int64_t stream_id, uint64_t /*offset*/,
        const uint8_t *data, size_t length, void *user_data, void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (c->h3 != nullptr) {
        return h3_result(c, c->h3->read_stream(stream_id, data, length, fin));
    }
    // Before HTTP/3 is attached the bytes are only stored. No credit is returned for them until
    // h3_conn_new replays them, so the initial windows bound this buffer. A fin, once seen, is
    // kept.
    QuicConn::RawStream &raw = c->raw_streams[stream_id];
    raw.data.insert(raw.data.end(), data, data + length);
    raw.fin = raw.fin || fin;
    return 0;
}

int acked_stream_data_offset(ngtcp2_conn * /*conn*/, int64_t stream_id, uint64_t /*offset*/, uint64_t length,
        void *user_data, void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    if (c->h3 == nullptr) {
        return 0;
    }
    return h3_result(c, nghttp3_conn_add_ack_offset(c->h3->h3, stream_id, length));
}

int stream_close(ngtcp2_conn * /*conn*/, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
        void *user_data, void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    // Done first, also without HTTP/3, so that the stream's loss count is added to the total as it
    // closes.
    c->untrack_tx_stream(stream_id);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        app_error_code = NGHTTP3_H3_NO_ERROR;
    }
    if (c->h3 == nullptr) {
        return 0;
    }
    if (H3Stream *stream = c->h3->find(stream_id)) {
        stream->closed = true;
        if (stream->read_shut && !stream->write_shut && !stream->final_event_queued) {
            // Reading was stopped while this side still sent: the peer's end queues nothing on
            // a read-shut stream, so the stream's close stands for it.
            stream->final_event_queued = true;
            c->h3->queue(stream_id, H3_EVENT_FINISHED);
        }
    }
    int rv = nghttp3_conn_close_stream(c->h3->h3, stream_id, app_error_code);
    if (rv != NGHTTP3_ERR_STREAM_NOT_FOUND && h3_result(c, rv) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Comes after nghttp3 has closed the stream: erasing it frees the in_flight buffers, which
    // nghttp3 may point to until then.
    c->h3->maybe_erase(stream_id);
    return 0;
}

// The caller gets a RESET event with the peer's code in place of FINISHED. A DATA event queued
// earlier can still be polled, and h3_recv_body then returns H3_ERR_DONE because the body is gone.
int stream_reset(ngtcp2_conn * /*conn*/, int64_t stream_id, uint64_t /*final_size*/, uint64_t app_error_code,
        void *user_data, void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    if (c->h3 == nullptr) {
        return 0;
    }
    if (int rv = h3_result(c, nghttp3_conn_shutdown_stream_read(c->h3->h3, stream_id)); rv != 0) {
        return rv;
    }
    H3Stream *stream = c->h3->find(stream_id);
    if (stream != nullptr && !stream->final_event_queued && !stream->read_shut) {
        // The body is incomplete: drop it (the connection's credit for it was given on arrival).
        stream->body.clear();
        stream->final_event_queued = true;
        c->h3->queue(stream_id, H3_EVENT_RESET, app_error_code);
    }
    return 0;
}

// ngtcp2 calls this when this side stops reading, not when the peer asks it to stop sending, so
// nghttp3's read side is the one to shut.
int stream_stop_sending(ngtcp2_conn * /*conn*/, int64_t stream_id, uint64_t /*app_error_code*/, void *user_data,
        void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    if (c->h3 == nullptr) {
        return 0;
    }
    return h3_result(c, nghttp3_conn_shutdown_stream_read(c->h3->h3, stream_id));
}

int extend_max_stream_data(ngtcp2_conn * /*conn*/, int64_t stream_id, uint64_t /*max_data*/, void *user_data,
        void * /*stream_user_data*/) {
    QuicConn *c = self(user_data);
    if (c->h3 == nullptr) {
        return 0;
    }
    return h3_result(c, nghttp3_conn_unblock_stream(c->h3->h3, stream_id));
}

// The ALPN wire format is a row of length-prefixed names. The bytes 2, 'h', '3' pass: n is 2 and i
// ends at 3, the length. A zero length byte or a name that runs past the end fails, as 5, 'h', '3'
// does because 0 + 1 + 5 is more than 3.
bool valid_alpn_list(const uint8_t *protos, size_t length) {
    size_t i = 0;
    while (i < length) {
        size_t n = protos[i];
        if (n == 0 || i + 1 + n > length) {
            return false;
        }
        i += 1 + n;
    }
    return true;
}

bool is_draft_version(uint32_t version) {
    return version >= NGTCP2_PROTO_VER_DRAFT_MIN && version <= NGTCP2_PROTO_VER_DRAFT_MAX;
}

} // namespace

// ---- ChunkQueue ----

void ChunkQueue::push(std::vector<uint8_t> chunk) {
    // An empty chunk at the front would make read loop forever: it would copy 0 bytes, and drop(0)
    // removes nothing.
    if (chunk.empty()) {
        return;
    }
    m_size += chunk.size();
    m_chunks.push_back(std::move(chunk));
}

// Fills the free capacity of the last chunk before adding another. Below half of CHUNK_SIZE, a new
// chunk reserves twice the total, so small bodies take little memory: 100 bytes into an empty
// queue reserve 200, and 150 more put 100 there and the other 50 into a chunk of 2 * (200 + 50) =
// 500. From that half on, full-size chunks come from spares.
void ChunkQueue::append(const uint8_t *data, size_t length, ChunkSpares &spares) {
    while (length > 0) {
        if (m_chunks.empty() || m_chunks.back().size() == m_chunks.back().capacity()) {
            if (m_size + length >= ChunkSpares::CHUNK_SIZE / 2) {
                m_chunks.push_back(spares.take());
            } else {
                std::vector<uint8_t> chunk;
                chunk.reserve(2 * (m_size + length));
                m_chunks.push_back(std::move(chunk));
            }
        }
        // Within the capacity: the bytes already in the chunk stay where they are.
        std::vector<uint8_t> &back = m_chunks.back();
        size_t n = std::min(length, back.capacity() - back.size());
        back.insert(back.end(), data, data + n);
        m_size += n;
        data += n;
        length -= n;
    }
}

// Copies out up to capacity bytes across chunk borders and drops them as it goes. The reference to
// the front chunk is dead after drop, which may remove the chunk, so it is taken anew in each
// round.
size_t ChunkQueue::read(uint8_t *out, size_t capacity, ChunkSpares *spares) {
    size_t done = 0;
    while (done < capacity && !m_chunks.empty()) {
        const std::vector<uint8_t> &front = m_chunks.front();
        size_t n = std::min(capacity - done, front.size() - m_front_offset);
        std::memcpy(out + done, front.data() + m_front_offset, n);
        done += n;
        drop(n, spares);
    }
    return done;
}

// m_front_offset marks how much of the first chunk is used up, so a partial drop moves no bytes.
// With chunks of 100 and 50, dropping 120 removes the first and leaves the offset at 20 and m_size
// at 30. A length beyond what is stored empties the queue and stops.
void ChunkQueue::drop(size_t length, ChunkSpares *spares) {
    while (length > 0 && !m_chunks.empty()) {
        size_t left = m_chunks.front().size() - m_front_offset;
        size_t n = std::min(length, left);
        m_front_offset += n;
        m_size -= n;
        length -= n;
        if (n == left) {
            if (spares != nullptr) {
                spares->give(std::move(m_chunks.front()));
            }
            m_chunks.pop_front();
            m_front_offset = 0;
        }
    }
}

std::vector<uint8_t> ChunkSpares::take() {
    if (m_kept.empty()) {
        std::vector<uint8_t> chunk;
        chunk.reserve(CHUNK_SIZE);
        return chunk;
    }
    std::vector<uint8_t> chunk = std::move(m_kept.back());
    m_kept.pop_back();
    return chunk;
}

// Keeps only buffers of exactly CHUNK_SIZE, so the smaller ones that append makes are freed.
// MAX_KEPT bounds how much memory stays reserved after a burst.
void ChunkSpares::give(std::vector<uint8_t> chunk) {
    if (chunk.capacity() == CHUNK_SIZE && m_kept.size() < MAX_KEPT) {
        chunk.clear();
        m_kept.push_back(std::move(chunk));
    }
}

void ChunkQueue::clear() {
    m_chunks.clear();
    m_front_offset = 0;
    m_size = 0;
}

// ---- configuration ----

QuicConfig *quic_config_new(uint32_t version) {
    if (!ngtcp2_is_supported_version(version)) {
        return nullptr;
    }
    auto *config = new QuicConfig;
    config->version = version;
    return config;
}

void quic_config_free(QuicConfig *config) {
    delete config;
}

void quic_config_verify_peer(QuicConfig *config, bool verify) {
    config->verify_peer = verify;
}

// Expects the length-prefixed wire format. A length of 0 clears the list, and the connection then
// keeps whatever ALPN the SSL object has; a bad list leaves the old one in place.
int quic_config_set_application_protos(QuicConfig *config, const uint8_t *protos, size_t length) {
    if (length > 0 && (protos == nullptr || !valid_alpn_list(protos, length))) {
        return QUIC_ERR_INVALID_ARGUMENT;
    }
    config->alpn.assign(protos, protos + length);
    return 0;
}

void quic_config_set_max_idle_timeout(QuicConfig *config, uint64_t ms) {
    config->max_idle_timeout_ms = ms;
}

void quic_config_set_max_recv_udp_payload_size(QuicConfig *config, size_t size) {
    // A smaller size is raised rather than refused: 1000 is stored as 1200.
    config->max_recv_udp_payload_size = std::max(size, MIN_UDP_PAYLOAD_SIZE);
}

void quic_config_set_max_send_udp_payload_size(QuicConfig *config, size_t size) {
    config->max_send_udp_payload_size = std::max(size, MIN_UDP_PAYLOAD_SIZE);
}

// The initial_max values go to the peer as transport parameters, while the two window settings
// further down cap how far ngtcp2 may grow the windows by itself.
void quic_config_set_initial_max_data(QuicConfig *config, uint64_t bytes) {
    config->initial_max_data = bytes;
}

void quic_config_set_initial_max_stream_data_bidi_local(QuicConfig *config, uint64_t bytes) {
    config->initial_max_stream_data_bidi_local = bytes;
}

void quic_config_set_initial_max_stream_data_bidi_remote(QuicConfig *config, uint64_t bytes) {
    config->initial_max_stream_data_bidi_remote = bytes;
}

void quic_config_set_initial_max_stream_data_uni(QuicConfig *config, uint64_t bytes) {
    config->initial_max_stream_data_uni = bytes;
}

void quic_config_set_initial_max_streams_bidi(QuicConfig *config, uint64_t count) {
    config->initial_max_streams_bidi = count;
}

void quic_config_set_initial_max_streams_uni(QuicConfig *config, uint64_t count) {
    config->initial_max_streams_uni = count;
}

void quic_config_set_disable_active_migration(QuicConfig *config, bool disable) {
    config->disable_active_migration = disable;
}

void quic_config_set_max_connection_window(QuicConfig *config, uint64_t bytes) {
    config->max_connection_window = bytes;
}

void quic_config_set_max_stream_window(QuicConfig *config, uint64_t bytes) {
    config->max_stream_window = bytes;
}

// ---- connection ----

QuicConn::~QuicConn() {
    // The H3Conn is not owned here and may live longer; its sending, reading and polling functions
    // return H3_ERR_TRANSPORT once quic is null.
    if (h3 != nullptr) {
        h3->quic = nullptr;
    }
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
    }
}

// Marks the connection closed and stores a CONNECTION_CLOSE datagram, which quic_conn_send gives
// out even though closed is set. Later calls change nothing, so the first error is the one the
// peer sees. If ngtcp2 is already closing or draining, no datagram is prepared.
int QuicConn::start_closing(const ngtcp2_connection_close_error &ccerr) {
    if (closed) {
        return QUIC_ERR_DONE;
    }
    closed = true;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
        return 0;
    }
    close_datagram.resize(max_send_size);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn, &ps.path, &pi, close_datagram.data(), close_datagram.size(), &ccerr, now_ts());
    if (n < 0) {
        close_datagram.clear();
        return quic_error_from_ngtcp2(int(n));
    }
    close_datagram.resize(size_t(n));
    return 0;
}

void QuicConn::track_tx_stream(int64_t stream_id) {
    tx_streams.insert(stream_id);
}

void QuicConn::untrack_tx_stream(int64_t stream_id) {
    // The erase result guards the sum: an untracked stream adds nothing, and a second call for one
    // stream cannot count it twice.
    if (tx_streams.erase(stream_id) > 0) {
        lost_in_closed_streams += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
    }
}

// ngtcp2 counts losses per stream, so the total is put together from closed and still tracked
// streams: 2 from closed ones and 3 from an open one give 5.
uint64_t QuicConn::packets_lost() const {
    uint64_t lost = lost_in_closed_streams;
    for (int64_t stream_id : tx_streams) {
        lost += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
    }
    return lost;
}

// Picks the close frame for the peer and the code for the caller. A callback failure with
// app_error set came from the HTTP/3 layer and closes with that application code; a TLS failure
// carries the TLS alert; the rest use ngtcp2's own mapping to a transport error.
int QuicConn::fail(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    int code = quic_error_from_ngtcp2(rv);
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE && app_error.has_value()) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, *app_error, nullptr, 0);
        code = QUIC_ERR_APPLICATION;
    } else if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    start_closing(ccerr);
    return code;
}

// For nghttp3 errors met outside an ngtcp2 callback, where the connection can be closed at once.
// Inside a callback h3_result is used instead, and fail closes after ngtcp2 has returned.
int QuicConn::fail_h3(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
            &ccerr, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
    start_closing(ccerr);
    return QUIC_ERR_APPLICATION;
}

QuicConn *quic_conn_new_client(const uint8_t *scid, size_t scid_length, const sockaddr *local, socklen_t local_length,
        const sockaddr *peer, socklen_t peer_length, const QuicConfig *config, SSL *ssl) {
    // Takes ownership of ssl before anything can fail, so the SSL object is freed also when null
    // is returned and the caller must not free it.
    bssl::UniquePtr<SSL> owned_ssl{ssl};
    if (ssl == nullptr || config == nullptr || scid == nullptr || scid_length == 0
            || scid_length > NGTCP2_MAX_CIDLEN || local == nullptr || peer == nullptr || local_length == 0
            || local_length > sizeof(sockaddr_storage) || peer_length == 0
            || peer_length > sizeof(sockaddr_storage)) {
        return nullptr;
    }

    auto c = std::make_unique<QuicConn>();
    c->ssl = std::move(owned_ssl);
    std::memcpy(&c->local, local, local_length);
    c->local_length = local_length;
    std::memcpy(&c->remote, peer, peer_length);
    c->remote_length = peer_length;
    c->max_send_size = config->max_send_udp_payload_size;

    // SSL_set_alpn_protos returns 0 on success, so a non-zero result is the failure.
    if (!config->alpn.empty() && SSL_set_alpn_protos(ssl, config->alpn.data(), config->alpn.size()) != 0) {
        return nullptr;
    }
    // Verification is only added here: with verify_peer off, the mode already set on the SSL
    // object stays, and an existing callback is kept.
    if (config->verify_peer && !(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
    }
    // Drafts and version 1 number the transport parameters extension differently, and a peer would
    // not find it under the wrong number.
    SSL_set_quic_use_legacy_codepoint(ssl, is_draft_version(config->version) ? 1 : 0);
    // The SSL object stores the address of conn_ref, which in turn points to the connection. Both
    // stay valid because the object is on the heap and release does not move it.
    c->conn_ref.get_conn = &get_conn;
    c->conn_ref.user_data = c.get();
    SSL_set_app_data(ssl, &c->conn_ref);

    ngtcp2_cid dcid{};
    ngtcp2_cid source{};
    // The client makes up the server's first connection id at random, and the Initial keys are
    // derived from it.
    dcid.datalen = DCID_LENGTH;
    if (!RAND_bytes(dcid.data, dcid.datalen)) {
        return nullptr;
    }
    ngtcp2_cid_init(&source, scid, scid_length);

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand_cb;
    callbacks.get_new_connection_id = get_new_connection_id;
    callbacks.recv_stream_data = recv_stream_data;
    callbacks.acked_stream_data_offset = acked_stream_data_offset;
    callbacks.stream_close = stream_close;
    callbacks.stream_reset = stream_reset;
    callbacks.stream_stop_sending = stream_stop_sending;
    callbacks.extend_max_stream_data = extend_max_stream_data;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_tx_udp_payload_size = config->max_send_udp_payload_size;
    settings.max_window = config->max_connection_window;
    settings.max_stream_window = config->max_stream_window;
    // Callers keep their own handshake deadline; the idle time-out still applies.
    settings.handshake_timeout = UINT64_MAX;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = config->initial_max_data;
    params.initial_max_stream_data_bidi_local = config->initial_max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = config->initial_max_stream_data_bidi_remote;
    params.initial_max_stream_data_uni = config->initial_max_stream_data_uni;
    params.initial_max_streams_bidi = config->initial_max_streams_bidi;
    params.initial_max_streams_uni = config->initial_max_streams_uni;
    params.max_idle_timeout = config->max_idle_timeout_ms * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = config->max_recv_udp_payload_size;
    params.disable_active_migration = config->disable_active_migration ? 1 : 0;

    ngtcp2_path path = own_path(c.get());

    if (ngtcp2_conn_client_new(&c->conn, &dcid, &source, &path, config->version, &callbacks, &settings, &params,
                nullptr, c.get())
            != 0) {
        c->conn = nullptr;
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, ssl);
    return c.release();
}

void quic_conn_free(QuicConn *conn) {
    delete conn;
}

SSL *quic_conn_get_ssl(const QuicConn *conn) {
    return conn->ssl.get();
}

// Feeds one datagram to ngtcp2, which runs the callbacks above before it returns. A close from the
// peer is not an error here: the datagram counts as received, and closed and peer_closed are set
// for the caller to check. Other errors close the connection through fail.
ssize_t quic_conn_recv(QuicConn *c, const uint8_t *data, size_t length, const QuicRecvInfo *info) {
    if (c->closed) {
        return QUIC_ERR_DONE;
    }
    ngtcp2_path path{};
    if (info != nullptr && info->from != nullptr && info->to != nullptr) {
        path.local.addr = const_cast<sockaddr *>(info->to);
        path.local.addrlen = info->to_length;
        path.remote.addr = const_cast<sockaddr *>(info->from);
        path.remote.addrlen = info->from_length;
    } else {
        path = own_path(c);
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = info != nullptr && info->received_at_ns != 0 ? info->received_at_ns : now_ts();
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, ts);
    if (rv == 0) {
        ++c->packets_recv;
        return ssize_t(length);
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ++c->packets_recv;
        c->closed = true;
        c->peer_closed = true;
        return ssize_t(length);
    }
    return c->fail(rv);
}

ssize_t quic_conn_send(QuicConn *c, uint8_t *out, size_t capacity) {
    if (!c->close_datagram.empty()) {
        // The close datagram stays stored if the buffer is too small, so the caller can try again
        // with a larger one.
        if (capacity < c->close_datagram.size()) {
            return QUIC_ERR_BUFFER_TOO_SHORT;
        }
        size_t n = c->close_datagram.size();
        std::memcpy(out, c->close_datagram.data(), n);
        c->close_datagram.clear();
        ++c->packets_sent;
        return ssize_t(n);
    }
    if (c->closed) {
        return QUIC_ERR_DONE;
    }
    if (capacity < MIN_UDP_PAYLOAD_SIZE) {
        return QUIC_ERR_BUFFER_TOO_SHORT;
    }
    capacity = std::min(capacity, c->max_send_size);
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;

    // Each round offers one stream's data to ngtcp2. With the MORE flag ngtcp2 keeps filling the
    // same packet and answers WRITE_MORE, and the loop goes on with the same buffer until the
    // packet is done. When nghttp3 has no data, stream_id stays -1, and ngtcp2 adds only its own
    // frames and finishes the packet.
    for (;;) {
        int64_t stream_id = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        nghttp3_ssize count = 0;
        // With no connection credit left nghttp3 is not asked, since no stream could send data;
        // acknowledgements and other control frames still go out.
        if (c->h3 != nullptr && ngtcp2_conn_get_max_data_left(c->conn) > 0) {
            count = nghttp3_conn_writev_stream(c->h3->h3, &stream_id, &fin, vec, std::size(vec));
            if (count < 0) {
                return c->fail_h3(int(count));
            }
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // A keep-alive time-out that has already passed makes ngtcp2 add a PING to a
        // packet that would otherwise not be ack-eliciting.
        if (c->ping_requested_at.has_value()) {
            ngtcp2_conn_set_keep_alive_timeout(c->conn, 1);
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out, capacity, &accepted, flags,
                stream_id, reinterpret_cast<const ngtcp2_vec *>(vec), size_t(count), ts);
        if (c->ping_requested_at.has_value()) {
            // Zero turns keep-alive off again. The request is met once an ack-eliciting
            // application packet went out at or after it was made: for a request at 100, a last
            // packet at 90 keeps it pending and one at 105 clears it.
            ngtcp2_conn_set_keep_alive_timeout(c->conn, 0);
            ngtcp2_conn_stat stat;
            ngtcp2_conn_get_conn_stat(c->conn, &stat);
            ngtcp2_tstamp last = stat.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
            if (last != UINT64_MAX && last >= *c->ping_requested_at) {
                c->ping_requested_at.reset();
            }
        }
        if (n < 0) {
            switch (n) {
            case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                // Takes the stream out of nghttp3's schedule until extend_max_stream_data unblocks
                // it; without that the loop would keep offering the same stream.
                nghttp3_conn_block_stream(c->h3->h3, stream_id);
                continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
                // The peer sent STOP_SENDING: nothing more can go out on this stream.
                nghttp3_conn_shutdown_stream_write(c->h3->h3, stream_id);
                if (H3Stream *stream = c->h3->find(stream_id)) {
                    stream->write_shut = true;
                    c->h3->drop_held(*stream);
                }
                continue;
            case NGTCP2_ERR_WRITE_MORE:
                c->h3->written(stream_id, vec, size_t(count), size_t(accepted));
                if (int rv = nghttp3_conn_add_write_offset(c->h3->h3, stream_id, size_t(accepted)); rv != 0) {
                    return c->fail_h3(rv);
                }
                continue;
            case NGTCP2_ERR_NOBUF:
                return QUIC_ERR_BUFFER_TOO_SHORT;
            case NGTCP2_ERR_CLOSING:
            case NGTCP2_ERR_DRAINING:
                c->closed = true;
                return QUIC_ERR_DONE;
            case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            case NGTCP2_ERR_IDLE_CLOSE:
                c->closed = true;
                c->timed_out = true;
                return QUIC_ERR_TIMED_OUT;
            default:
                return c->fail(int(n));
            }
        }
        // accepted is -1 when the packet took no stream frame. Zero counts too: a frame with only
        // the fin accepts 0 bytes, and nghttp3 must hear of it to finish the stream.
        if (accepted >= 0 && stream_id >= 0) {
            c->h3->written(stream_id, vec, size_t(count), size_t(accepted));
            if (int rv = nghttp3_conn_add_write_offset(c->h3->h3, stream_id, size_t(accepted)); rv != 0) {
                return c->fail_h3(rv);
            }
        }
        // There is nothing to send, or congestion control or pacing holds it back. An unfinished
        // burst ends here, so pacing is updated for what it sent.
        if (n == 0) {
            if (c->burst_bytes > 0) {
                ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
                c->burst_bytes = 0;
            }
            return QUIC_ERR_DONE;
        }
        ++c->packets_sent;
        // Pacing: after a send quantum the next packet waits for its time slot.
        c->burst_bytes += size_t(n);
        // With a quantum of 10000 and packets of 1200 bytes, the burst ends after the ninth
        // packet, at 10800.
        if (c->burst_bytes >= ngtcp2_conn_get_send_quantum(c->conn)) {
            ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
            c->burst_bytes = 0;
        }
        return ssize_t(n);
    }
}

uint64_t quic_conn_timeout_as_nanos(const QuicConn *c) {
    // UINT64_MAX means no timer. A closed connection has none, even while its close datagram still
    // waits to be sent.
    if (c->closed) {
        return UINT64_MAX;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
    if (expiry == UINT64_MAX) {
        return UINT64_MAX;
    }
    ngtcp2_tstamp now = now_ts();
    return expiry > now ? expiry - now : 0;
}

uint64_t quic_conn_timeout_as_millis(const QuicConn *c) {
    uint64_t ns = quic_conn_timeout_as_nanos(c);
    if (ns == UINT64_MAX) {
        return UINT64_MAX;
    }
    // Rounds up so the caller does not wake before the timer: 1500000 ns gives 2 ms, 2000000 also
    // gives 2, and 0 stays 0.
    return (ns + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
}

void quic_conn_on_timeout(QuicConn *c) {
    if (c->closed) {
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
    if (rv == 0) {
        return;
    }
    // These time-outs end the connection silently, with no close datagram; other errors go through
    // fail, which prepares one.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        c->closed = true;
        c->timed_out = true;
        return;
    }
    c->fail(rv);
}

bool quic_conn_is_established(const QuicConn *c) {
    return ngtcp2_conn_get_handshake_completed(c->conn) != 0;
}

bool quic_conn_is_closed(const QuicConn *c) {
    return c->closed;
}

bool quic_conn_is_timed_out(const QuicConn *c) {
    return c->timed_out;
}

void quic_conn_application_proto(const QuicConn *c, const uint8_t **out, size_t *out_length) {
    unsigned length = 0;
    SSL_get0_alpn_selected(c->ssl.get(), out, &length);
    *out_length = length;
}

// Writes the outputs only when it returns true, which needs a close received from the peer; a
// local close or time-out alone gives false. The reason points into memory of the connection, so
// copy it before quic_conn_free.
bool quic_conn_peer_error(const QuicConn *c, bool *is_app, uint64_t *error_code, const uint8_t **reason,
        size_t *reason_length) {
    if (!c->peer_closed) {
        return false;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    *is_app = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    *error_code = ccerr.error_code;
    *reason = ccerr.reason;
    *reason_length = ccerr.reasonlen;
    return true;
}

// The reason is written into the datagram within this call, so it need not outlive it. The caller
// must still call quic_conn_send for the peer to learn of the close.
int quic_conn_close(QuicConn *c, bool app, uint64_t error_code, const uint8_t *reason, size_t reason_length) {
    if (c->closed) {
        return QUIC_ERR_DONE;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto *r = const_cast<uint8_t *>(reason);
    if (app) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, error_code, r, reason_length);
    } else {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, error_code, r, reason_length);
    }
    return c->start_closing(ccerr);
}

void quic_conn_stats(const QuicConn *c, QuicStats *out) {
    out->sent = c->packets_sent;
    out->recv = c->packets_recv;
    out->lost = c->packets_lost();
    out->paths_count = 1;
}

int quic_conn_path_stats(const QuicConn *c, size_t index, QuicPathStats *out) {
    // The connection reports a single path, so 0 is the only valid index. The times below are in
    // nanoseconds, as ngtcp2 keeps them.
    if (index != 0) {
        return QUIC_ERR_INVALID_ARGUMENT;
    }
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c->conn, &stat);
    out->rtt = stat.smoothed_rtt;
    out->min_rtt = stat.min_rtt;
    out->rttvar = stat.rttvar;
    out->cwnd = stat.cwnd;
    return 0;
}

// Only notes the time; a following quic_conn_send makes the packet. A repeated call keeps the
// first time, so one packet can answer several requests.
int quic_conn_send_ack_eliciting(QuicConn *c) {
    if (c->closed) {
        return QUIC_ERR_DONE;
    }
    if (!c->ping_requested_at.has_value()) {
        c->ping_requested_at = now_ts();
    }
    return 0;
}

ssize_t quic_conn_stream_capacity(QuicConn *c, uint64_t stream_id) {
    if (c->closed) {
        return QUIC_ERR_CLOSED;
    }
    auto id = int64_t(stream_id);
    // Everything taken and not yet sent by QUIC, also what nghttp3 pulled already, uses the
    // peer's credit: on the stream's and, summed over the streams, on the connection's; and
    // a stream holds no more than STREAM_HELD_LIMIT of it.
    size_t held = 0;
    size_t held_all = 0;
    if (c->h3 != nullptr) {
        H3Stream *stream = c->h3->find(id);
        if (stream == nullptr || stream->send_fin || stream->write_shut || stream->closed) {
            return QUIC_ERR_STREAM_STATE;
        }
        held = stream->held();
        held_all = c->h3->held_bytes;
    }
    // Held bytes may exceed the credit, and the unsigned difference would then wrap, so the result
    // stops at 0.
    auto left = [](uint64_t credit, size_t used) {
        return credit > used ? credit - used : 0;
    };
    // The tightest limit wins. With 200000 of stream credit, 50000 of connection credit, 10000
    // held by this stream and 20000 by all, the three are 190000, 30000 and 131072 - 10000 =
    // 121072, so 30000 is returned.
    uint64_t room = std::min({left(ngtcp2_conn_get_max_stream_data_left(c->conn, id), held),
            left(ngtcp2_conn_get_max_data_left(c->conn), held_all), left(STREAM_HELD_LIMIT, held)});
    return ssize_t(std::min<uint64_t>(room, SSIZE_MAX));
}

bool quic_conn_stream_readable(const QuicConn *c, uint64_t stream_id) {
    if (c->h3 == nullptr) {
        return false;
    }
    H3Stream *stream = c->h3->find(int64_t(stream_id));
    return stream != nullptr && !stream->read_shut && !stream->body.empty();
}

// Shuts one direction and discards what that side still buffers. After a read shutdown, arriving
// data and its end queue no more events; if this side was still sending, stream_close queues
// FINISHED instead.
int quic_conn_stream_shutdown(QuicConn *c, uint64_t stream_id, QuicShutdown direction, uint64_t error_code) {
    if (c->closed) {
        return QUIC_ERR_DONE;
    }
    auto id = int64_t(stream_id);
    H3Stream *stream = c->h3 != nullptr ? c->h3->find(id) : nullptr;
    int rv = 0;
    if (direction == QUIC_SHUTDOWN_READ) {
        rv = ngtcp2_conn_shutdown_stream_read(c->conn, id, error_code);
        if (rv == 0 && stream != nullptr && !stream->read_shut) {
            stream->read_shut = true;
            stream->body.clear();
        }
    } else {
        rv = ngtcp2_conn_shutdown_stream_write(c->conn, id, error_code);
        if (rv == 0 && stream != nullptr && !stream->write_shut) {
            stream->write_shut = true;
            // The bytes dropped here become room for other streams, and nghttp3 is told so that it
            // no longer schedules this one.
            c->h3->drop_held(*stream);
            nghttp3_conn_shutdown_stream_write(c->h3->h3, id);
        }
    }
    if (rv != 0) {
        return quic_error_from_ngtcp2(rv);
    }
    if (stream != nullptr) {
        // If QUIC has already closed the stream, it was kept only for its reader, so stopping the
        // read can free it here.
        c->h3->maybe_erase(id);
    }
    return 0;
}

} // namespace qv
