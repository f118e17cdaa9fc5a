/*
 * Carries DNS queries over one QUIC connection, with a stream for each query. exchange() registers
 * a Request, then sends it or starts a handshake through reinit(); sockets to an IPv6 and an IPv4
 * address may compete, and the first one that delivers a valid packet is kept. Incoming packets go
 * through feed_data() into the QUIC library, whose callbacks update streams and requests, and
 * flush_packets() writes what the library has to send. disconnect() ends the connection and fails
 * the requests in flight. Waiting coroutines are resumed from the deferred timer, since their
 * callers may destroy the upstream.
 */
#include "dns/upstream/doq/doq_upstream.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <event2/buffer.h>
#include <fmt/chrono.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/net_utils.h"
#include "dns/net/event_loop.h"
#include "dns/net/parallel.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"

namespace qv::dns {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t DOQ_DEFAULT_PORT = 853;
// QUIC version 1 allows connection IDs of up to 20 bytes and wants at least 8 for the client's
// first destination ID; both lengths fit.
constexpr size_t SCID_LENGTH = 17;
constexpr size_t DCID_LENGTH = 18;
// In nanoseconds, as the library counts time: 166.5 ms, used until a real round trip has been
// measured.
constexpr ngtcp2_duration INITIAL_RTT = 166500000;
// The credit granted to the server: 256 KiB per stream and 1 MiB in total, so four full streams
// use up the connection's window. recv_stream_data() returns credit as bytes are taken.
constexpr uint64_t MAX_STREAM_DATA = 262144;
constexpr uint64_t MAX_DATA = 1048576;
constexpr uint64_t MAX_STREAMS_BIDI = 1024;
constexpr ngtcp2_duration MAX_IDLE_TIMEOUT = 180 * NGTCP2_SECONDS;
// Well below the idle timeout of 180 s, so a connection without queries is kept open by the
// library's own packets.
constexpr ngtcp2_duration KEEP_ALIVE_TIMEOUT = 30 * NGTCP2_SECONDS;
constexpr uint64_t ACTIVE_CONNECTION_ID_LIMIT = 7;
// In the TLS wire form: a length byte, then the three characters of the protocol name.
constexpr uint8_t ALPN_DOQ[] = {3, 'd', 'o', 'q'};
// No socket to send on, a socket send failed, or no socket could be started.
constexpr int ERR_NO_SOCKET = -14;
// The QUIC library refused to write a packet.
constexpr int ERR_WRITE = -10;
// The application error code of a stream reset for breaking the framing.
constexpr uint64_t DOQ_PROTOCOL_ERROR = 0x2;
// The library has no post-quantum hybrid; these are the classic groups of that list.
constexpr int FALLBACK_GROUPS[] = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};

// Incremented before use, so the first request gets id 1. The ids are unique across the upstreams
// of the process.
std::atomic<uint64_t> g_next_request_id{0};
std::atomic_flag g_pq_warned = ATOMIC_FLAG_INIT;

// Time for the QUIC library. CLOCK_BOOTTIME also runs while the system is suspended, so an idle
// timeout that passed during sleep is noticed on waking. The library needs its timestamps from one
// clock, so they are all taken here; 2 s and 5 ns give 2000000005.
ngtcp2_tstamp now_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    return ngtcp2_tstamp(ts.tv_sec) * NGTCP2_SECONDS + ngtcp2_tstamp(ts.tv_nsec);
}

const char *level_name(ngtcp2_crypto_level level) {
    switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
        return "NGTCP2_ENCRYPTION_LEVEL_INITIAL";
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
        return "NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE";
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
        return "NGTCP2_ENCRYPTION_LEVEL_1RTT";
    case NGTCP2_CRYPTO_LEVEL_EARLY:
        return "NGTCP2_ENCRYPTION_LEVEL_0RTT";
    }
    return "";
}

enum WaitStatus { NO_TIMEOUT, TIMEOUT };

// Restarts the timer from now if it is already running. The repeat value of 0 makes it fire once.
void start_timer(const std::shared_ptr<Uv<uv_timer_s>> &timer, uv_timer_cb cb, uint64_t ms) {
    uv_timer_stop(timer->raw());
    uv_timer_start(timer->raw(), cb, ms, 0);
}

} // namespace

void DoqUpstream::EvbufferFree::operator()(evbuffer *buffer) const {
    evbuffer_free(buffer);
}

const char *DoqUpstream::state_name(ConnectionState state) {
    switch (state) {
    case STOP:
        return "STOP";
    case HANDSHAKE:
        return "HANDSHAKE";
    case RUN:
        return "RUN";
    }
    return "";
}

// The callbacks of the QUIC and TLS libraries. They only record state: packets are written,
// waiters resumed and connections dropped once the library call has returned.
struct DoqCallbacks {
    // The user data is the pointer given to ngtcp2_conn_client_new() in init_quic_conn(); the TLS
    // object carries the same pointer, set in init_ssl().
    static DoqUpstream *self(void *user_data) {
        return static_cast<DoqUpstream *>(user_data);
    }
    static DoqUpstream *self_of(SSL *ssl) {
        return static_cast<DoqUpstream *>(SSL_get_app_data(ssl));
    }

    // ---- QUIC ----

    static int recv_crypto_data(ngtcp2_conn *conn, ngtcp2_crypto_level level, uint64_t, const uint8_t *data,
            size_t datalen, void *user_data) {
        // Passes handshake bytes to the TLS library. On failure the alert becomes m_last_error,
        // which disconnect() later hands to the waiting requests. A certificate problem recorded
        // by ssl_verify_callback() is reported in preference to the bare alert text.
        if (ngtcp2_crypto_read_write_crypto_data(conn, level, data, datalen) == 0) {
            return 0;
        }
        if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn); alert != 0) {
            DoqUpstream *s = self(user_data);
            s->m_last_error = make_error(DE_HANDSHAKE_ERROR,
                    s->m_verify_failure.empty()
                            ? fmt::format("TLS alert: {}", SSL_alert_desc_string_long(alert))
                            : fmt::format("Certificate verification failed: {}", s->m_verify_failure));
        }
        return NGTCP2_ERR_CRYPTO;
    }

    // Looks for version 1 in the server's list and notes it for the next connection. The current
    // one cannot go on: on_socket_read() sees the library's return code, disconnects and starts
    // again with the new version.
    static int version_negotiation(
            ngtcp2_conn *, const ngtcp2_pkt_hd *, const uint32_t *sv, size_t nsv, void *user_data) {
        DoqUpstream *s = self(user_data);
        std::vector<std::string> versions;
        bool found = false;
        for (size_t i = 0; i < nsv; ++i) {
            versions.push_back(fmt::format("{:#x}", sv[i]));
            found = found || sv[i] == NGTCP2_PROTO_VER_V1;
        }
        dbglog(s->m_log, "Version negotiation. Client supported versions: {:#x} to {:#x}, server supported versions: {}",
                NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V1, fmt::join(versions, ", "));
        if (!found) {
            dbglog(s->m_log, "QUIC version can't be negotiated - no common supported QUIC versions with server.");
            return -1;
        }
        dbglog(s->m_log, "Switching from QUIC version {:#x} to negotiated QUIC version {:#x}", s->m_quic_version,
                NGTCP2_PROTO_VER_V1);
        s->m_quic_version = NGTCP2_PROTO_VER_V1;
        return 0;
    }

    static void rand(uint8_t *dest, size_t destlen, const ngtcp2_rand_ctx *) {
        RAND_bytes(dest, destlen);
    }

    // Issues a further connection ID with a stateless reset token derived from it and
    // m_static_secret, so the secret has to stay the same for the life of the connection.
    static int get_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user_data) {
        DoqUpstream *s = self(user_data);
        if (RAND_bytes(cid->data, cidlen) != 1) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = cidlen;
        if (ngtcp2_crypto_generate_stateless_reset_token(
                    token, s->m_static_secret.data(), s->m_static_secret.size(), cid)
                != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int update_key(ngtcp2_conn *conn, uint8_t *rx_secret, uint8_t *tx_secret,
            ngtcp2_crypto_aead_ctx *rx_aead_ctx, uint8_t *rx_iv, ngtcp2_crypto_aead_ctx *tx_aead_ctx, uint8_t *tx_iv,
            const uint8_t *current_rx_secret, const uint8_t *current_tx_secret, size_t secretlen, void *) {
        // Scratch space for the raw keys: the library's helper needs somewhere to write them, but
        // the contexts it fills are what is used afterwards.
        uint8_t rx_key[64];
        uint8_t tx_key[64];
        if (ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key, rx_iv, tx_aead_ctx, tx_key,
                    tx_iv, current_rx_secret, current_tx_secret, secretlen)
                != 0) {
            return -1;
        }
        return 0;
    }

    // The handshake is complete and confirmed by the server. Queries that were registered
    // meanwhile are marked for sending; after_quic_call() does the work, as packets must not be
    // written from inside a library callback.
    static int handshake_confirmed(ngtcp2_conn *, void *user_data) {
        DoqUpstream *s = self(user_data);
        tracelog(s->m_log, "{}", __func__);
        uv_timer_stop(s->m_handshake_timer->raw());
        const uint8_t *alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(s->m_ssl.get(), &alpn, &alpn_len);
        dbglog(s->m_log, "Selected ALPN: {}", std::string_view(reinterpret_cast<const char *>(alpn), alpn_len));
        s->m_state = DoqUpstream::RUN;
        s->m_send_requests_pending = true;
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn *conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t *data,
            size_t datalen, void *user_data, void *) {
        DoqUpstream *s = self(user_data);
        // fail_stream() erases the entry, so bytes that arrive later for such a stream end here.
        auto it = s->m_streams.find(stream_id);
        if (it == s->m_streams.end()) {
            warnlog(s->m_log, "Stream died");
            return 0;
        }
        DoqUpstream::Stream &stream = it->second;
        // Tested before the bytes are stored, so the buffer stays within the limit. fail_stream()
        // erases the entry that `stream` refers to, hence the immediate return.
        if (stream.received.size() + datalen > DoqUpstream::MAX_REPLY_FRAME_SIZE) {
            // No credit for this stream any more; the connection's window gets these bytes back.
            ngtcp2_conn_extend_max_offset(conn, datalen);
            s->fail_stream(stream_id);
            return 0;
        }
        // The reply bytes are consumed here: give their flow-control credit back.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        std::weak_ptr<bool> guard = s->m_shutdown_guard;
        bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        // A reply that arrives in one piece is decoded straight from the packet without a copy.
        // One split over packets is collected in `received` until the end of the stream.
        if (stream.received.empty() && fin) {
            s->process_reply(stream.request_id, {data, datalen});
        } else {
            stream.received.insert(stream.received.end(), data, data + datalen);
            if (fin) {
                s->process_reply(stream.request_id, {stream.received.data(), stream.received.size()});
            }
        }
        if (guard.expired()) {
            return NGTCP2_ERR_DROP_CONN;
        }
        return 0;
    }

    // The front of `outgoing` holds bytes sent but not yet acknowledged, and `unacked` counts
    // them. A 40-byte query makes 42 bytes with its prefix: once sent, `unacked` is 42, and an
    // acknowledgement of 42 brings both the buffer and the counter to 0.
    static int acked_stream_data_offset(
            ngtcp2_conn *, int64_t stream_id, uint64_t, uint64_t datalen, void *user_data, void *) {
        DoqUpstream *s = self(user_data);
        auto it = s->m_streams.find(stream_id);
        if (it == s->m_streams.end()) {
            return 0;
        }
        DoqUpstream::Stream &stream = it->second;
        evbuffer_drain(stream.outgoing.get(), datalen);
        stream.unacked -= int32_t(datalen);
        if (stream.unacked < 0) {
            errlog(s->m_log, "read_position={} datalen={}", stream.unacked, datalen);
        }
        return 0;
    }

    // A closed stream may make room for a query that was held back, so sending is tried again
    // after the library call.
    static int stream_close(ngtcp2_conn *, uint32_t, int64_t stream_id, uint64_t, void *user_data, void *) {
        DoqUpstream *s = self(user_data);
        s->m_streams.erase(stream_id);
        s->m_send_requests_pending = true;
        return 0;
    }

    // The server allows more streams. Before RUN there is nothing to do, as handshake_confirmed()
    // triggers the first sending. The work is posted, because new streams and packets do not
    // belong inside this callback.
    static int extend_max_local_streams_bidi(ngtcp2_conn *, uint64_t, void *user_data) {
        DoqUpstream *s = self(user_data);
        if (s->m_state == DoqUpstream::RUN) {
            s->post_send_requests();
        }
        return 0;
    }

    // ---- TLS ----

    static int on_key(SSL *ssl, ssl_encryption_level_t ssl_level, const uint8_t *secret, size_t secretlen, bool rx) {
        // Installs the traffic secret of one direction and level. The return values follow the TLS
        // library's convention, 1 for success and 0 for failure, the reverse of the QUIC callbacks
        // above.
        DoqUpstream *s = self_of(ssl);
        ngtcp2_crypto_level level = ngtcp2_crypto_boringssl_from_ssl_encryption_level(ssl_level);
        ngtcp2_conn *conn = s->m_conn.get();
        int rv = rx ? ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level, secret, secretlen)
                    : ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level, secret, secretlen);
        if (rv != 0) {
            return 0;
        }
        QV_LOG_(s->m_log, LOG_LEVEL_DEBUG, "{}: Crypto {} level: {}", "on_key", rx ? "RX" : "TX", level_name(level));
        return 1;
    }

    static int set_read_secret(
            SSL *ssl, ssl_encryption_level_t level, const SSL_CIPHER *, const uint8_t *secret, size_t secretlen) {
        return on_key(ssl, level, secret, secretlen, true);
    }

    static int set_write_secret(
            SSL *ssl, ssl_encryption_level_t level, const SSL_CIPHER *, const uint8_t *secret, size_t secretlen) {
        return on_key(ssl, level, secret, secretlen, false);
    }

    static int add_handshake_data(SSL *ssl, ssl_encryption_level_t ssl_level, const uint8_t *data, size_t datalen) {
        DoqUpstream *s = self_of(ssl);
        ngtcp2_crypto_level level = ngtcp2_crypto_boringssl_from_ssl_encryption_level(ssl_level);
        // Initial data goes to list 0, Handshake data to list 1 and other levels to list 2.
        // disconnect() clears the lists after it has freed the connection that points into them.
        size_t index = level == NGTCP2_CRYPTO_LEVEL_INITIAL ? 0 : level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? 1 : 2;
        // The library refers to these bytes until the connection is freed.
        Uint8Vector &copy = s->m_crypto_data[index].emplace_back(data, data + datalen);
        if (int rv = ngtcp2_conn_submit_crypto_data(s->m_conn.get(), level, copy.data(), copy.size()); rv != 0) {
            ngtcp2_conn_set_tls_error(s->m_conn.get(), rv);
            return 0;
        }
        return 1;
    }

    // Nothing to do here: the data was queued by add_handshake_data() and goes out with the next
    // flush_packets().
    static int flush_flight(SSL *) {
        return 1;
    }

    static int send_alert(SSL *ssl, ssl_encryption_level_t, uint8_t alert) {
        DoqUpstream *s = self_of(ssl);
        errlog(s->m_log, "SSL error ({}), sending alert", alert);
        // Leaves the alert with the connection, where recv_crypto_data() picks it up to build the
        // error text.
        if (s->m_conn) {
            ngtcp2_conn_set_tls_alert(s->m_conn.get(), alert);
        }
        return 1;
    }

    // Replaces the TLS library's own chain check. A missing verifier refuses the certificate. The
    // reason is kept in m_verify_failure, since the TLS library passes on no more than an alert.
    static int ssl_verify_callback(X509_STORE_CTX *ctx, void *) {
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        DoqUpstream *s = self_of(ssl);
        CertificateVerifier *verifier = s->m_config.socket_factory->get_certificate_verifier();
        if (verifier == nullptr) {
            dbglog(s->m_log, "Cannot verify certificate due to verifier is not set");
            s->m_verify_failure = "no certificate verifier";
            return 0;
        }
        if (std::optional<std::string> error = verifier->verify(ctx, strip_brackets(s->m_url.hostname()), s->m_pins)) {
            dbglog(s->m_log, "Failed to verify certificate: {}", *error);
            s->m_verify_failure = std::move(*error);
            return 0;
        }
        tracelog(s->m_log, "Verified successfully");
        return 1;
    }

    static constexpr SSL_QUIC_METHOD QUIC_METHOD = {
            set_read_secret,
            set_write_secret,
            add_handshake_data,
            flush_flight,
            send_alert,
    };
};

DoqUpstream::DoqUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins)
        : Upstream(options, config)
        , m_send_buffer(m_max_packet_size)
        , m_tls_session_cache(options.address)
        , m_shutdown_guard(std::make_shared<bool>(true))
        , m_pins(std::move(pins)) {
    // The timers carry this object as their parent; the callbacks fetch it with parent_of() and
    // return when it is null.
    for (Timer *timer : {&m_request_idle_timer, &m_handshake_timer, &m_retransmit_timer, &m_deferred_timer}) {
        *timer = Uv<uv_timer_s>::create(this);
        uv_timer_init(m_config.loop.handle(), (*timer)->raw());
    }
}

DoqUpstream::~DoqUpstream() {
    // Runs while the members are intact and moves the waiters of unfinished requests to
    // m_to_resume. The guard is released afterwards and before any of them is resumed, so each
    // exchange() sees it expired and answers DE_SHUTTING_DOWN.
    disconnect("Destructor");
    m_shutdown_guard.reset();
    // The upstream's timer goes with it: the loop resumes the waiters.
    if (!m_to_resume.empty()) {
        m_config.loop.submit([requests = std::move(m_to_resume)]() mutable {
            resume_all(std::move(requests));
        });
    }
    m_bootstrapper.reset();
}

// Valid when the host part of the URL is an IP literal. For a name the result is invalid, which
// init() uses to tell the two apart.
SocketAddress DoqUpstream::server_host_address() const {
    return SocketAddress(strip_brackets(m_url.hostname()), m_port);
}

// Prepares what outlives a single connection: the server addresses or the bootstrapper, the
// callback table and the TLS context. No socket is opened until the first exchange().
Error<Upstream::InitError> DoqUpstream::init() {
    if (auto error = init_url_port(false, false, DOQ_DEFAULT_PORT, false)) {
        return error;
    }
    // The URL's port, also for an address known in advance.
    if (SocketAddress resolved(m_options.resolved_server_ip, m_port); resolved.valid()) {
        m_server_addresses.push_back(resolved);
    }
    if (m_server_addresses.empty()) {
        // A host name cannot be resolved without bootstrap servers. An IP literal passes and also
        // goes through the bootstrapper, which then supplies the address to exchange().
        if (m_options.bootstrap.empty() && !server_host_address().valid()) {
            return make_error(IE_EMPTY_BOOTSTRAP);
        }
        std::string host = m_url.hostname();
        m_bootstrapper = std::make_unique<Bootstrapper>(Bootstrapper::Params{
                host, m_port, m_options.bootstrap, m_config.timeout, m_config, m_options.outbound_interface});
        if (auto error = m_bootstrapper->init()) {
            return make_error(IE_BOOTSTRAPPER_INIT_FAILED, "", error);
        }
    }

    using C = DoqCallbacks;
    // One table serves all connections of this upstream. Packet protection and key handling go to
    // the library's ready-made helpers; stream data, handshake progress and random values come to
    // DoqCallbacks.
    m_callbacks = {};
    m_callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    m_callbacks.recv_crypto_data = C::recv_crypto_data;
    m_callbacks.recv_version_negotiation = C::version_negotiation;
    m_callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    m_callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    m_callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    m_callbacks.recv_stream_data = C::recv_stream_data;
    m_callbacks.acked_stream_data_offset = C::acked_stream_data_offset;
    m_callbacks.stream_close = C::stream_close;
    m_callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    m_callbacks.rand = C::rand;
    m_callbacks.get_new_connection_id = C::get_new_connection_id;
    m_callbacks.update_key = C::update_key;
    m_callbacks.handshake_confirmed = C::handshake_confirmed;
    m_callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    m_callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    m_callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    // Concerns switching versions within a running handshake. The Version Negotiation packet of a
    // server is handled by recv_version_negotiation above.
    m_callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    m_callbacks.extend_max_local_streams_bidi = C::extend_max_local_streams_bidi;

    // A placeholder for the library's idea of the remote end. init_quic_conn() and feed_data()
    // both use it, so the path looks the same whichever competing socket a packet came from; the
    // real destination is in the PeerContext.
    m_remote_path_address = SocketAddress("::", m_port);

    if (auto error = init_ssl_ctx()) {
        return error;
    }
    return {};
}

// Sets up the TLS settings common to all connections. QUIC requires TLS 1.3, so the minimum and
// the maximum are both set to it.
Error<Upstream::InitError> DoqUpstream::init_ssl_ctx() {
    m_ssl_ctx.reset(SSL_CTX_new(TLS_method()));
    if (!m_ssl_ctx) {
        return make_error(IE_SSL_CONTEXT_INIT_FAILED);
    }
    SSL_CTX *ctx = m_ssl_ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_quic_method(ctx, &DoqCallbacks::QUIC_METHOD);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, DoqCallbacks::ssl_verify_callback, nullptr);
    SSL_CTX_set_early_data_enabled(ctx, 1);
    TlsSessionCache::prepare_ssl_ctx(ctx);
    return {};
}

// Creates the TLS object for one connection and returns 0 on success. The text of an earlier
// verification failure is cleared first, or it would be reported for a new and unrelated alert.
int DoqUpstream::init_ssl() {
    m_verify_failure.clear();
    m_ssl.reset(SSL_new(m_ssl_ctx.get()));
    if (!m_ssl) {
        return 1;
    }
    SSL *ssl = m_ssl.get();
    SSL_set_app_data(ssl, this);
    std::string host{strip_brackets(m_url.hostname())};
    // Server names in TLS may not be IP addresses, so the extension is left out for a literal.
    if (!SocketAddress(host, 0).valid()) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    SSL_set_connect_state(ssl);
    // Versions before 1 carried the transport parameters under a different extension number; the
    // setting has to match the version that is being offered.
    SSL_set_quic_use_legacy_codepoint(ssl, m_quic_version != NGTCP2_PROTO_VER_V1);
    if (m_options.enable_post_quantum_cryptography) {
        // No hybrid group in this TLS library: the classic groups of the list are offered.
        if (!g_pq_warned.test_and_set()) {
            warnlog(m_log, "Failed to set post-quantum groups, continuing with defaults");
        }
        // A refused list leaves the library's default groups in place. The error queue is emptied
        // so that a later TLS call is not blamed for this failure.
        if (!SSL_set1_curves(ssl, FALLBACK_GROUPS, std::size(FALLBACK_GROUPS))) {
            ERR_clear_error();
        }
    }
    dbglog(m_log, "Advertised ALPNs:{}", " doq");
    SSL_set_alpn_protos(ssl, ALPN_DOQ, sizeof(ALPN_DOQ));
    const CertificateVerifier *verifier = m_config.socket_factory->get_certificate_verifier();
    m_tls_session_cache.prepare_ssl(ssl, verifier, m_pins);
    // A resumed TLS 1.3 handshake carries no certificate, so the verifier and the pins take part
    // in the session lookup.
    if (bssl::UniquePtr<SSL_SESSION> session = m_tls_session_cache.get_session(verifier, m_pins)) {
        dbglog(m_log, "Using a cached TLS session");
        SSL_set_session(ssl, session.get());
    } else {
        dbglog(m_log, "No cached TLS sessions available");
    }
    return 0;
}

// Builds the QUIC connection and its TLS object on the first socket that connects. After a failure
// parts may be left behind; on_socket_connected() answers with disconnect(), which clears them.
int DoqUpstream::init_quic_conn(const Socket &socket) {
    std::optional<int> fd = socket.get_fd();
    if (!fd.has_value()) {
        dbglog(m_log, "Failed to get underlying descriptor of socket: {}", socket.get_peer().str());
        return -1;
    }
    std::optional<SocketAddress> local = utils::get_local_address(*fd);
    if (!local.has_value()) {
        dbglog(m_log, "Failed to get bound address of socket: {}", socket.get_peer().str());
        return -1;
    }
    m_local_path_address = *local;

    // The path holds pointers into the two member addresses, not copies made here.
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr *>(m_local_path_address.c_sockaddr());
    path.local.addrlen = m_local_path_address.c_socklen();
    path.remote.addr = const_cast<ngtcp2_sockaddr *>(m_remote_path_address.c_sockaddr());
    path.remote.addrlen = m_remote_path_address.c_socklen();

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_ts = now_ns();
    settings.initial_rtt = INITIAL_RTT;
    settings.max_tx_udp_payload_size = m_max_packet_size;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits bind the server, not this side: how many query streams may be opened is decided
    // by the server's own parameters. No unidirectional streams are granted, as DNS over QUIC uses
    // bidirectional ones.
    params.initial_max_stream_data_bidi_local = MAX_STREAM_DATA;
    params.initial_max_stream_data_bidi_remote = MAX_STREAM_DATA;
    params.initial_max_stream_data_uni = MAX_STREAM_DATA;
    params.initial_max_data = MAX_DATA;
    params.initial_max_streams_bidi = MAX_STREAMS_BIDI;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = MAX_IDLE_TIMEOUT;
    params.active_connection_id_limit = ACTIVE_CONNECTION_ID_LIMIT;

    // Fresh random values for each connection. The destination ID is a temporary choice, which the
    // server replaces with its own during the handshake.
    RAND_bytes(m_static_secret.data(), m_static_secret.size());
    ngtcp2_cid scid{};
    scid.datalen = SCID_LENGTH;
    RAND_bytes(scid.data, scid.datalen);
    ngtcp2_cid dcid{};
    dcid.datalen = DCID_LENGTH;
    RAND_bytes(dcid.data, dcid.datalen);

    ngtcp2_conn *conn = nullptr;
    if (int rv = ngtcp2_conn_client_new(
                &conn, &dcid, &scid, &path, m_quic_version, &m_callbacks, &settings, &params, nullptr, this);
            rv != 0) {
        errlog(m_log, "Failed to create ngtcp2_conn: {}", ngtcp2_strerror(rv));
        return -1;
    }
    // Ownership is taken before init_ssl(), so a failure there does not leak the connection.
    m_conn.reset(conn);
    ngtcp2_conn_set_keep_alive_timeout(conn, KEEP_ALIVE_TIMEOUT);
    if (init_ssl() != 0) {
        errlog(m_log, "Failed to create SSL");
        return -1;
    }
    ngtcp2_conn_set_tls_native_handle(conn, m_ssl.get());
    return 0;
}

// ---- connection attempts ----

int DoqUpstream::reinit() {
    if (m_state == HANDSHAKE || m_state == RUN) {
        return 1;
    }
    m_state = HANDSHAKE;
    // disconnect() leaves these two in place, so the stream ids of the previous connection are
    // dropped here before they can be mistaken for new ones.
    m_streams.clear();
    m_send_queue.clear();
    std::vector<SocketAddress> chosen;
    // At most two addresses compete: the first real IPv6 address, if IPv6 is available, and the
    // first IPv4 address. move_to_back() changes what "first" means for the next attempt.
    if (m_config.ipv6_available) {
        auto it = std::find_if(m_server_addresses.begin(), m_server_addresses.end(), [](const SocketAddress &a) {
            return a.family() == AF_INET6 && !a.is_ipv4();
        });
        if (it != m_server_addresses.end()) {
            chosen.push_back(*it);
        }
    }
    auto it = std::find_if(m_server_addresses.begin(), m_server_addresses.end(), [](const SocketAddress &a) {
        return a.is_ipv4();
    });
    if (it != m_server_addresses.end()) {
        chosen.push_back(*it);
    }
    for (const SocketAddress &address : chosen) {
        tracelog(m_log, "In this session will use the address: {}", address.str());
    }
    return connect_to_peers(chosen) == 0 ? 0 : -1;
}

// Opens a UDP socket per address and makes the set the current competitors. An address that fails
// at once is skipped; the attempt fails when none is left.
int DoqUpstream::connect_to_peers(const std::vector<SocketAddress> &addresses) {
    std::list<PeerPtr> started;
    for (const SocketAddress &address : addresses) {
        auto context = std::make_unique<PeerContext>(PeerContext{this, nullptr, address});
        context->socket = m_config.socket_factory->make_socket(
                {utils::TP_UDP, m_options.outbound_interface, m_options.ignore_proxy_settings});
        Error<SocketError> error;
        if (!context->socket) {
            error = make_error(SE_GENERIC_ERROR, "No UDP socket");
        } else {
            AddressVariant peer = address;
            // The socket keeps the raw context pointer for its callbacks. The context is held by
            // unique_ptr, so moving it into the list does not change its address.
            error = context->socket->connect({&m_config.loop, &peer,
                    {&DoqUpstream::on_socket_connected, &DoqUpstream::on_socket_read, &DoqUpstream::on_socket_close,
                            context.get()},
                    std::nullopt});
        }
        if (error) {
            dbglog(m_log, "Failed to start connection to {}: {}", address.str(), error->str());
            // The loop runs over the caller's separate list, so reordering m_server_addresses does
            // not disturb it.
            move_to_back(address);
            continue;
        }
        started.push_back(std::move(context));
    }
    if (started.empty()) {
        dbglog(m_log, "None of the current peers are available");
        return ERR_NO_SOCKET;
    }
    // The previous peers are held until the function returns, so they are destroyed after the new
    // set is in place.
    Peers old = std::exchange(m_peers, Several{std::move(started), nullptr});
    if (!uv_is_active(reinterpret_cast<uv_handle_t *>(m_handshake_timer->raw()))) {
        start_timer(m_handshake_timer, &DoqUpstream::handshake_timer_cb, uint64_t(m_config.timeout.count()));
    }
    return 0;
}

// Puts an address that failed behind the others, keeping their order: with a, b, c, a failure of a
// gives b, c, a. Entries are converted to the family of the given address before comparing, so an
// IPv4 address also matches its form mapped into IPv6.
void DoqUpstream::move_to_back(const SocketAddress &address) {
    auto it = std::find_if(m_server_addresses.begin(), m_server_addresses.end(), [&](const SocketAddress &entry) {
        return entry.socket_family_cast(address.family()) == address;
    });
    if (it != m_server_addresses.end()) {
        std::rotate(it, it + 1, m_server_addresses.end());
    }
}

// The peer that packets go to: during the competition the socket that connected last, which may be
// null, and afterwards the selected one.
DoqUpstream::PeerContext *DoqUpstream::current_peer() const {
    if (const auto *several = std::get_if<Several>(&m_peers)) {
        return several->current;
    }
    if (const auto *selected = std::get_if<PeerPtr>(&m_peers)) {
        return selected->get();
    }
    return nullptr;
}

// Removes a competitor and gives its ownership to the caller; the context dies with the returned
// pointer. Returns null when no competition is on or the context is not in the list. Clearing
// `current` keeps send_packet() from using a dead socket.
DoqUpstream::PeerPtr DoqUpstream::take_peer(PeerContext *context) {
    auto *several = std::get_if<Several>(&m_peers);
    if (several == nullptr) {
        return nullptr;
    }
    auto it = std::find_if(several->list.begin(), several->list.end(), [&](const PeerPtr &p) {
        return p.get() == context;
    });
    if (it == several->list.end()) {
        return nullptr;
    }
    if (several->current == context) {
        several->current = nullptr;
    }
    PeerPtr taken = std::move(*it);
    several->list.erase(it);
    return taken;
}

// Also true once a peer has been selected, since there are no competitors then. An error on the
// selected socket therefore leads the callers to disconnect().
bool DoqUpstream::no_peers_left() const {
    const auto *several = std::get_if<Several>(&m_peers);
    return several == nullptr || several->list.empty();
}

void DoqUpstream::on_socket_connected(void *arg) {
    auto *context = static_cast<PeerContext *>(arg);
    DoqUpstream *self = context->upstream;
    const Logger &m_log = self->m_log;
    tracelog(m_log, "{}(): {}", __func__, context->address.str());
    auto *several = std::get_if<Several>(&self->m_peers);
    if (several == nullptr) {
        dbglog(m_log, "Invalid server connection state (peer selected={}) on socket connected ({}) event",
                std::holds_alternative<PeerPtr>(self->m_peers), context->address.str());
        self->disconnect("Internal error");
        return;
    }
    // The first socket to connect creates the QUIC connection. A later one shares it and becomes
    // the current peer, so both servers are offered the same handshake.
    if (!self->m_conn && self->init_quic_conn(*context->socket) != 0) {
        self->disconnect("Internal error");
        return;
    }
    several->current = context;
    if (int r = self->flush_packets(); r != 0) {
        if (self->m_state == STOP) {
            // a failed resend ended the attempt: this context is gone with it
            return;
        }
        dbglog(m_log, "Failed to send packet to {}: {}", context->address.str(), r);
        // The address is read before take_peer(), because `removed` destroys the context at the
        // end of the if statement. The other competitor, if there is one, carries on.
        self->move_to_back(context->address);
        if (PeerPtr removed = self->take_peer(context); removed && self->no_peers_left()) {
            self->disconnect("Failed to handshake with any peer");
        }
    }
}

// Gives one datagram to the QUIC library, which may run any of the callbacks above before it
// returns. Without a connection the result is NGTCP2_ERR_CALLBACK_FAILURE, which on_socket_read()
// answers by returning.
int DoqUpstream::feed_data(Uint8View data) {
    if (!m_conn) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr *>(m_local_path_address.c_sockaddr());
    path.local.addrlen = m_local_path_address.c_socklen();
    path.remote.addr = const_cast<ngtcp2_sockaddr *>(m_remote_path_address.c_sockaddr());
    path.remote.addrlen = m_remote_path_address.c_socklen();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(m_conn.get(), &path, &pi, data.data(), data.size(), now_ns());
    if (rv != 0 && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
        dbglog(m_log, "ngtcp2_conn_read_pkt: {}", ngtcp2_strerror(rv));
    }
    return rv;
}

void DoqUpstream::on_socket_read(void *arg, Uint8View data) {
    auto *context = static_cast<PeerContext *>(arg);
    DoqUpstream *self = context->upstream;
    const Logger &m_log = self->m_log;
    tracelog(m_log, "{}(): Read {} bytes from {}", __func__, data.size(), context->address.str());
    if (self->m_state == STOP) {
        return;
    }
    int rv = self->feed_data(data);
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE) {
        return;
    }
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        // disconnect() sets STOP, without which reinit() would refuse to start. It also destroys
        // this context, so `context` must not be used after it.
        self->disconnect("Switching QUIC version");
        self->reinit();
        return;
    }
    // During the competition a bad packet costs this peer its place and nothing more. For a
    // selected peer, or the last competitor, it ends the connection.
    if (rv < 0) {
        PeerPtr removed = self->take_peer(context);
        if (self->no_peers_left()) {
            self->disconnect(fmt::format("Reading error ({})", rv));
        }
        return;
    }
    // The first packet that the library accepts decides the competition. The winner is moved out
    // of the list before the assignment, which destroys the list and with it the other socket.
    if (auto *several = std::get_if<Several>(&self->m_peers)) {
        auto it = std::find_if(several->list.begin(), several->list.end(), [&](const PeerPtr &p) {
            return p.get() == context;
        });
        if (it == several->list.end()) {
            errlog(m_log, "Socket context is not found in the list");
            self->disconnect("Internal error");
            return;
        }
        PeerPtr selected = std::move(*it);
        self->m_peers = std::move(selected);
    }
    // Newly allowed queries go out first. Sending them can fail and disconnect, which is why the
    // state is tested before the flush that sends acknowledgements and handshake data.
    self->after_quic_call();
    if (self->m_state == STOP) {
        return;
    }
    if (int r = self->flush_packets(); r != 0) {
        dbglog(m_log, "Failed to write data: {}", r);
        self->disconnect(fmt::format("Write failed ({})", r));
    }
}

void DoqUpstream::on_socket_close(void *arg, Error<SocketError> error) {
    auto *context = static_cast<PeerContext *>(arg);
    DoqUpstream *self = context->upstream;
    const Logger &m_log = self->m_log;
    if (error) {
        dbglog(m_log, "Failed to connect to {}: {}", context->address.str(), error->str());
        if (!std::holds_alternative<PeerPtr>(self->m_peers)) {
            self->move_to_back(context->address);
        }
        // Stored before disconnect() is called below, because that is where m_last_error is copied
        // into the waiting requests.
        if (error->code == SE_CONNECTION_REFUSED) {
            self->m_last_error = make_error(DE_SOCKET_ERROR, "", error);
        }
    } else {
        dbglog(m_log, "Connection to {} closed", context->address.str());
        self->m_last_error = {};
    }
    PeerPtr removed = self->take_peer(context);
    if (self->no_peers_left()) {
        self->disconnect("Connection is closed");
    }
}

// ---- packets ----

int DoqUpstream::flush_packets() {
    // A length is left over when a packet was built while there was no current peer; other send
    // failures discard the packet. It goes out before new packets are written into the same
    // buffer.
    if (m_send_length != 0) {
        if (int r = send_packet(); r != 0) {
            disconnect("Resending packet failed");
            return r;
        }
    }
    int result = m_conn ? write_streams() : ERR_NO_SOCKET;
    // Writing changes the library's deadlines, so the timer is set again after it, even if the
    // writing failed without ending the connection.
    if (m_state != STOP) {
        schedule_retransmit();
    }
    return result;
}

// Writes packets until the library has nothing more to send. For a 42-byte query frame, the first
// pass puts the bytes into a packet and gets WRITE_MORE, the second finds no more stream data and
// gets the finished packet, which is sent, and the third returns 0.
int DoqUpstream::write_streams() {
    ngtcp2_pkt_info pi{};
    for (;;) {
        ngtcp2_vec pieces[2]{};
        size_t count = 0;
        bool final = false;
        int64_t stream_id = get_next_stream(pieces, count, final);
        uint8_t *buf = m_send_buffer.data();
        size_t left = std::min<size_t>(m_send_buffer.size() - m_send_length, m_max_packet_size);
        tracelog(m_log, "{}(): data={}, wpos={}, buf_size={}, size={}, left={}, max_pktlen={}", __func__,
                fmt::ptr(buf), fmt::ptr(buf + m_send_length), m_send_buffer.size(), m_send_length, left,
                m_max_packet_size);
        // The MORE flag lets data of several streams share a packet: the library keeps it open
        // while there is room and expects the next call to use the same buffer. With stream id -1
        // it completes the packet or writes acknowledgements and handshake data.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (final) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(m_conn.get(), nullptr, &pi, buf + m_send_length, left, &accepted,
                flags, stream_id, count ? pieces : nullptr, count, now_ns());
        // Counting the accepted bytes moves get_next_stream() on to the rest of the query; without
        // this the same bytes would be offered again.
        auto add_unacked = [&] {
            if (accepted > 0) {
                if (auto it = m_streams.find(stream_id); it != m_streams.end()) {
                    it->second.unacked += int32_t(accepted);
                }
            }
        };
        if (n == NGTCP2_ERR_WRITE_MORE) {
            add_unacked();
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            warnlog(m_log, "Can't write stream {} because: {}", stream_id, ngtcp2_strerror(int(n)));
            if (!m_send_queue.empty()) {
                m_send_queue.pop_front();
            }
            continue;
        }
        if (n < 0) {
            errlog(m_log, "ngtcp2_conn_write_stream: {}", ngtcp2_strerror(int(n)));
            return ERR_WRITE;
        }
        // Zero means that there is nothing to write or that congestion control forbids sending
        // now. The retransmission timer or the next incoming packet resumes the work.
        if (n == 0) {
            return 0;
        }
        add_unacked();
        m_send_length += uint64_t(n);
        if (int r = send_packet(); r != 0) {
            return r;
        }
    }
}

int DoqUpstream::send_packet() {
    PeerContext *peer = current_peer();
    // m_send_length is kept in this case, so flush_packets() can send the packet once a peer
    // exists.
    if (peer == nullptr) {
        errlog(m_log, "{}(): no socket to send data on", __func__);
        return ERR_NO_SOCKET;
    }
    tracelog(m_log, "Sending {} bytes to {}", m_send_length, peer->address.str());
    Error<SocketError> error = peer->socket->send({m_send_buffer.data(), size_t(m_send_length)});
    // Cleared on failure as well: the packet counts as lost.
    m_send_length = 0;
    if (error) {
        dbglog(m_log, "Failed to send packet: {}", error->str());
        return ERR_NO_SOCKET;
    }
    return 0;
}

void DoqUpstream::schedule_retransmit() {
    if (!m_conn) {
        return;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(m_conn.get());
    // The library reports "no deadline" as the largest 64-bit value, so anything from 2^63 upwards
    // sets no timer.
    if (expiry >= (ngtcp2_tstamp(1) << 63)) {
        return;
    }
    ngtcp2_tstamp now = now_ns();
    // Rounds up to whole milliseconds, so the timer does not fire before the deadline: 1200000 ns
    // become 2 ms. A deadline already passed gives 0, which fires on the next loop turn.
    uint64_t delay = expiry > now ? (expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS : 0;
    uv_timer_stop(m_retransmit_timer->raw());
    tracelog(m_log, "Next retransmit in {}", Millis(delay));
    uv_timer_start(m_retransmit_timer->raw(), &DoqUpstream::retransmit_cb, delay, 0);
}

// Sends the requests that callbacks marked as ready. It belongs after library calls that run
// callbacks; the flag is cleared first so that a mark set during the sending is not lost.
void DoqUpstream::after_quic_call() {
    if (m_send_requests_pending && m_state == RUN) {
        m_send_requests_pending = false;
        send_requests();
    }
}

void DoqUpstream::retransmit_cb(uv_timer_t *timer) {
    auto *self = static_cast<DoqUpstream *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    tracelog(self->m_log, "{}(): ...", __func__);
    if (self->m_state == STOP) {
        return;
    }
    if (self->m_conn) {
        // Lets the library handle what is due, such as lost packets, delayed acknowledgements and
        // the idle timeout. The packets that result are written by flush_packets() below.
        int rv = ngtcp2_conn_handle_expiry(self->m_conn.get(), now_ns());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            self->disconnect("Idle timeout");
            return;
        }
        if (rv != 0) {
            self->disconnect(fmt::format("Handling expiry error: {}", ngtcp2_strerror(rv)));
            return;
        }
    }
    self->after_quic_call();
    if (self->m_state == STOP) {
        return;
    }
    if (int r = self->flush_packets(); r != 0) {
        self->disconnect(fmt::format("Retransmission error ({})", r));
    }
}

// Started by connect_to_peers() and stopped by handshake_confirmed(), so it fires when the server
// has not confirmed the handshake within the configured timeout.
void DoqUpstream::handshake_timer_cb(uv_timer_t *timer) {
    auto *self = static_cast<DoqUpstream *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    uv_timer_stop(self->m_request_idle_timer->raw());
    self->disconnect("Handshake timer expired");
}

// Queries were in flight and no reply came for twice the configured timeout, so the connection is
// taken for dead and the next query makes a new one.
void DoqUpstream::request_idle_timer_cb(uv_timer_t *timer) {
    auto *self = static_cast<DoqUpstream *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    self->disconnect("Short timeout timer expired");
}

// Ends the connection or attempt and fails the requests in flight. It may be called again in STOP,
// where it finds little left to do. Peer contexts are destroyed here, so callers must not use
// theirs afterwards.
void DoqUpstream::disconnect(std::string_view reason) {
    m_state = STOP;
    dbglog(m_log, "Disconnect reason: {}", reason);
    // The connection goes before the TLS object and the handshake bytes, as it refers to both.
    m_conn.reset();
    for (const Timer &timer : {m_retransmit_timer, m_handshake_timer, m_request_idle_timer}) {
        uv_timer_stop(timer->raw());
    }
    // m_peers is already empty while the old sockets are being destroyed, so code that runs during
    // their destruction finds no peers.
    Peers peers = std::exchange(m_peers, std::monostate{});
    peers = std::monostate{};
    // a packet of this connection that found no socket means nothing to the next one
    m_send_length = 0;
    m_ssl.reset();
    for (auto &queue : m_crypto_data) {
        queue.clear();
    }
    m_send_requests_pending = false;

    for (auto &[id, request] : m_requests) {
        tracelog(m_log, "Completing request, id: {}", id);
        // A recorded cause, such as a failed certificate check or a refused connection, is more
        // useful to the caller than the general connection error.
        request->error = m_last_error ? m_last_error : make_error(DE_CONNECTION_ERROR);
    }
    // The map is emptied first: in exchange(), a request still registered after the wait is taken
    // for one that timed out.
    std::map<uint64_t, RequestPtr> requests = std::exchange(m_requests, {});
    for (auto &[id, request] : requests) {
        complete(request);
    }
}

// ---- queries ----

void DoqUpstream::complete(const RequestPtr &request) {
    // `waiter` is empty when the exchange has not suspended yet, for instance when reinit() fails
    // inside it. The flag is enough then, because ReplyAwaitable::await_ready() reads it and does
    // not suspend.
    request->completed = true;
    if (request->waiter) {
        // Resumed on a later turn: the exchange's caller may destroy the upstream.
        m_to_resume.push_back(request);
        start_deferred();
    }
}

void DoqUpstream::post_send_requests() {
    m_deferred_send_requests = true;
    start_deferred();
}

// A delay of 0 runs the callback on the next loop turn. Posted sending and finished requests share
// this timer, so one that is already running is left alone.
void DoqUpstream::start_deferred() {
    if (!uv_is_active(reinterpret_cast<uv_handle_t *>(m_deferred_timer->raw()))) {
        uv_timer_start(m_deferred_timer->raw(), &DoqUpstream::deferred_cb, 0, 0);
    }
}

// Static and working on its own list, so a resumed exchange may destroy the upstream while the
// loop goes on. Emptying each handle first prevents a second resume.
void DoqUpstream::resume_all(std::vector<RequestPtr> requests) {
    for (const RequestPtr &request : requests) {
        if (std::coroutine_handle<> waiter = std::exchange(request->waiter, {})) {
            waiter.resume();
        }
    }
}

void DoqUpstream::deferred_cb(uv_timer_t *timer) {
    auto *self = static_cast<DoqUpstream *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    // The posted mark is dropped when the state is no longer RUN; the next handshake_confirmed()
    // marks the requests for sending again.
    if (std::exchange(self->m_deferred_send_requests, false) && self->m_state == RUN) {
        self->send_requests();
    }
    // Last: a resumed exchange may destroy the upstream.
    resume_all(std::exchange(self->m_to_resume, {}));
}

// Opens a stream for each request not yet sent and flushes after each one. It returns directly
// after a disconnect(), because that empties the map this loop runs over.
void DoqUpstream::send_requests() {
    if (!m_conn) {
        return;
    }
    for (auto &[id, request] : m_requests) {
        if (request->sent) {
            continue;
        }
        int64_t stream_id = -1;
        if (int rv = ngtcp2_conn_open_bidi_stream(m_conn.get(), &stream_id, nullptr); rv != 0) {
            // The server's stream limit is reached. The remaining requests stay registered with
            // `sent` unset and are tried again when a stream closes or the server raises the
            // limit.
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
                dbglog(m_log, "Max streams exhausted: {}", ngtcp2_strerror(rv));
                break;
            }
            disconnect(fmt::format("Failed to open a new stream: {}", ngtcp2_strerror(rv)));
            return;
        }
        Stream &stream = m_streams[stream_id];
        stream.request_id = id;
        stream.received.clear();
        stream.unacked = 0;
        stream.outgoing.reset(evbuffer_new());
        // DNS over QUIC puts a two-byte length, high byte first, before each message: a 300-byte
        // query gets 0x01 0x2C.
        uint8_t length[2] = {uint8_t(request->query.size() >> 8), uint8_t(request->query.size())};
        evbuffer_add(stream.outgoing.get(), length, sizeof(length));
        evbuffer_add(stream.outgoing.get(), request->query.data(), request->query.size());
        m_send_queue.push_back(stream_id);
        tracelog(m_log, "Sending request, id: {}", id);
        // A failed flush can disconnect and free the map entry behind `id`, so the error text uses
        // a copy.
        uint64_t request_id = id;
        if (int r = flush_packets(); r != 0) {
            disconnect(fmt::format("Sending request error: {}, id: {}", r, request_id));
            return;
        }
        request->sent = true;
    }
    update_req_idle_timer(false);
}

// Keeps the timer running while requests are in flight and stops it when none are left. Sending
// passes false, so a stream of new queries cannot keep postponing the check on a silent server; a
// reply passes true and restarts the wait.
void DoqUpstream::update_req_idle_timer(bool restart) {
    uv_timer_t *timer = m_request_idle_timer->raw();
    if (!m_requests.empty()) {
        if (!restart && uv_is_active(reinterpret_cast<uv_handle_t *>(timer))) {
            tracelog(m_log, "Short timeout timer already running");
            return;
        }
        // Twice the query timeout: 10 s for a timeout of 5 s.
        Millis duration = 2 * m_config.timeout;
        start_timer(m_request_idle_timer, &DoqUpstream::request_idle_timer_cb, uint64_t(duration.count()));
        dbglog(m_log, "Short timeout timer set to {}", duration);
    } else {
        uv_timer_stop(timer);
        dbglog(m_log, "Short timeout timer stopped");
    }
}

// Picks the next unsent piece of a query from the head of the queue, without removing any bytes.
// Returns -1 when there is nothing to send. A stream leaves the queue when it is gone or its bytes
// have all been accepted.
int64_t DoqUpstream::get_next_stream(ngtcp2_vec *pieces, size_t &count, bool &final) {
    count = 0;
    if (!m_conn || m_send_queue.empty()) {
        return -1;
    }
    // With the server's connection window used up, the queue is kept as it is for a later flush.
    while (ngtcp2_conn_get_max_data_left(m_conn.get()) != 0) {
        int64_t stream_id = m_send_queue.front();
        auto it = m_streams.find(stream_id);
        if (it != m_streams.end()) {
            evbuffer *out = it->second.outgoing.get();
            size_t length = evbuffer_get_length(out);
            // `unacked` bytes at the front are already with the library, so sending continues
            // behind them. With 42 bytes buffered and 30 accepted, the next piece starts at 30 and
            // has 12 bytes.
            size_t from = size_t(std::max<int32_t>(it->second.unacked, 0));
            if (length != size_t(it->second.unacked) && from < length) {
                evbuffer_ptr pos;
                evbuffer_ptr_set(out, &pos, from, EVBUFFER_PTR_SET);
                evbuffer_iovec vec[2];
                // The result is the number of pieces the whole rest would need, which may exceed
                // the two provided, hence the limit of 2 below.
                int n = evbuffer_peek(out, -1, &pos, vec, 2);
                size_t covered = 0;
                for (int i = 0; i < std::min(n, 2); ++i) {
                    pieces[i].base = static_cast<uint8_t *>(vec[i].iov_base);
                    pieces[i].len = vec[i].iov_len;
                    covered += vec[i].iov_len;
                }
                count = size_t(std::min(n, 2));
                // The end of the stream goes with the query's last byte only.
                final = from + covered >= length;
                return stream_id;
            }
        }
        m_send_queue.pop_front();
        if (m_send_queue.empty()) {
            return -1;
        }
    }
    return -1;
}

// Gives up one stream and its request while the connection goes on serving the others.
void DoqUpstream::fail_stream(int64_t stream_id) {
    auto it = m_streams.find(stream_id);
    if (it == m_streams.end()) {
        return;
    }
    uint64_t request_id = it->second.request_id;
    dbglog(m_log, "Reply on stream {} for [{}] is larger than a DNS message, resetting the stream", stream_id,
            request_id);
    // Erased from both places before the stream is shut down, so that no more of the query is sent
    // and later data is ignored. The request id was copied above, since `it` is invalid from here
    // on.
    m_streams.erase(it);
    std::erase(m_send_queue, stream_id);
    if (int rv = ngtcp2_conn_shutdown_stream(m_conn.get(), stream_id, DOQ_PROTOCOL_ERROR); rv != 0) {
        dbglog(m_log, "Failed to reset stream {}: {}", stream_id, ngtcp2_strerror(rv));
    }
    RequestPtr request;
    if (auto found = m_requests.find(request_id); found != m_requests.end()) {
        request = std::move(found->second);
        m_requests.erase(found);
    }
    update_req_idle_timer(true);
    if (request) {
        request->error = make_error(DE_BAD_RESPONSE, "Response too large");
        complete(request);
    }
}

// Finishes the request that a complete stream belongs to. The request is taken out of the map
// first, which tells exchange() that it did not time out.
void DoqUpstream::process_reply(uint64_t request_id, Uint8View bytes) {
    RequestPtr request;
    if (auto it = m_requests.find(request_id); it != m_requests.end()) {
        request = std::move(it->second);
        m_requests.erase(it);
    }
    // Every reply restarts the wait of the requests still in flight.
    update_req_idle_timer(true);
    // The query has timed out in the meantime; its late reply still counted above as a sign of
    // life from the server.
    if (!request) {
        return;
    }
    // Cuts off the two-byte length prefix. Shorter input is passed to the decoder as it is.
    Uint8View message = bytes.size() < 2 ? bytes : bytes.substr(2);
    Result<ldns_pkt_ptr, DnsError> reply = message::decode(message);
    // Neither reply nor error is set in this case, which exchange() reports as
    // DE_RESPONSE_PACKET_TOO_SHORT.
    if (reply.has_error()) {
        dbglog(m_log, "Failed to parse reply for [{}]: {}", request_id, reply.error()->description());
    } else {
        request->reply = std::move(*reply);
    }
    complete(request);
}

namespace {

// `keep` holds the Request that the two pointers lead into, so they stay valid after the request
// has left m_requests.
struct ReplyAwaitable {
    std::shared_ptr<void> keep;
    bool *completed;
    std::coroutine_handle<> *waiter;
    bool await_ready() const noexcept {
        return *completed;
    }
    void await_suspend(std::coroutine_handle<> h) const noexcept {
        *waiter = h;
    }
    void await_resume() const noexcept {
    }
};

// NO_TIMEOUT says that the request was completed, with a reply or with an error; exchange() reads
// which one from the Request.
coro::Task<WaitStatus> wait_reply(ReplyAwaitable awaitable) {
    co_await awaitable;
    co_return NO_TIMEOUT;
}

coro::Task<WaitStatus> doq_wait_timeout(EventLoop &loop, Millis timeout) {
    co_await loop.co_sleep(timeout);
    co_return TIMEOUT;
}

} // namespace

// Resolves the server address if needed, registers the query, gets it sent and waits for
// completion or for the rest of the time budget.
coro::Task<ExchangeResult> DoqUpstream::exchange(const ldns_pkt *request, const DnsMessageInfo *) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    Clock::time_point start = Clock::now();
    if (m_server_addresses.empty()) {
        if (!m_bootstrapper) {
            co_return make_error(DE_BOOTSTRAP_ERROR, "No server address");
        }
        std::optional<Bootstrapper::ResolveResult> result = m_bootstrapper->try_get_ready_result();
        if (!result.has_value()) {
            // not in a conditional expression: g++ 12 miscompiles a co_await there
            Bootstrapper::ResolveResult resolved = co_await m_bootstrapper->get();
            result.emplace(std::move(resolved));
        }
        // Tested before the members are used, since the upstream may have been destroyed during
        // the bootstrap wait.
        if (guard.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (result->error) {
            warnlog(m_log, "Bootstrapper hasn't results");
            co_return make_error(DE_BOOTSTRAP_ERROR, "", result->error);
        }
        // Kept for later queries, which then skip the bootstrapper.
        m_server_addresses = std::move(result->addresses);
    }
    // One budget: what bootstrapping took is not waited again.
    Millis timeout = m_config.timeout - std::chrono::duration_cast<Millis>(Clock::now() - start);
    if (timeout <= Millis{0}) {
        co_return make_error(DE_TIMED_OUT);
    }

    Result<Uint8Vector, DnsError> wire = message::encode(request);
    if (wire.has_error()) {
        co_return wire.error();
    }
    // DNS over QUIC requires a message ID of 0 on the wire, as the stream identifies the query.
    // The caller's ID is put back into the reply below.
    uint16_t message_id = message::id(request);
    (*wire)[0] = 0;
    (*wire)[1] = 0;

    auto req = std::make_shared<Request>();
    req->id = ++g_next_request_id;
    req->query = std::move(*wire);
    uint64_t request_id = req->id;
    // Registered before the steps below, because send_requests() and disconnect() both work on
    // m_requests.
    m_requests[request_id] = req;
    tracelog(m_log, "[{}] Creation new request, id: {}, connection state: {}", message_id, request_id,
            state_name(m_state));

    // With a handshake under way, reinit() returns 1 and the request waits for
    // handshake_confirmed(). If no attempt can be started, disconnect() completes this request
    // with an error and the wait below ends without suspending.
    if (m_state == RUN) {
        send_requests();
    } else if (int r = reinit(); r != 0 && r != 1) {
        disconnect(fmt::format("Reinit failed ({})", r));
    }

    // Named steps: g++ 12 mishandles temporaries inside a co_await expression.
    ReplyAwaitable reply_awaitable{req, &req->completed, &req->waiter};
    std::vector<coro::Task<WaitStatus>> waits;
    waits.push_back(wait_reply(std::move(reply_awaitable)));
    waits.push_back(doq_wait_timeout(m_config.loop, timeout));
    coro::Task<std::optional<WaitStatus>> any = parallel::any_of(std::move(waits));
    std::optional<WaitStatus> status = co_await any;
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }

    ldns_pkt_ptr reply = std::move(req->reply);
    Error<DnsError> error = req->error;
    tracelog(m_log, "[{}] Erase request, id: {}, connection state: {}", message_id, request_id, state_name(m_state));
    // Completed requests have already been taken out of the map, so one still found here ran out
    // of time. Resuming wait_reply() lets that coroutine finish instead of staying suspended.
    if (auto it = m_requests.find(request_id); it != m_requests.end()) {
        m_requests.erase(it);
        req->completed = true;
        if (std::coroutine_handle<> waiter = std::exchange(req->waiter, {})) {
            waiter.resume();
        }
    }

    // The timeout is looked at first, so a reply that was completed but not yet delivered when the
    // time ran out is discarded.
    if (status == TIMEOUT) {
        co_return make_error(DE_TIMED_OUT);
    }
    if (reply) {
        message::set_id(reply.get(), message_id);
        co_return std::move(reply);
    }
    if (error) {
        co_return error;
    }
    co_return make_error(DE_RESPONSE_PACKET_TOO_SHORT);
}

} // namespace qv::dns
