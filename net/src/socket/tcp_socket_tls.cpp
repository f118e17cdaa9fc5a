// TLS layer of the TCP socket. The handshake runs over two memory BIOs fed from and drained
// into the socket bufferevent, so the owner can stop at the first server bytes and hand the
// connection over. Afterwards the socket keeps driving the same TLS object, now over a BIO
// that reads the bufferevent's input and writes its output directly: writes are encrypted
// straight into the send buffer, reads are decrypted into an input buffer of their own. See
// tcp_socket.md.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls.h"
#include "tcp_socket_internal.h"

namespace qv {

namespace {

// Handshake bytes move in pieces of this size.
constexpr size_t HANDSHAKE_PIECE = 4096;
constexpr size_t RECORD_PLAINTEXT = 16384;

constexpr const char *UNVERIFIED_TEXT = "Server certificate was not checked";
constexpr const char *TRUNCATED_TEXT = "Connection closed without TLS close_notify";

} // namespace

/**
 * Blocks decrypted records are read into. A full one is lent to the input buffer by
 * reference and comes back when drained: buffer chains allocated and freed per record go back
 * to the allocator, which hands them to the system and faults fresh pages in for the next.
 */
struct PlainBlockPool {
    static constexpr size_t KEEP = 16;
    /** Records shorter than this are copied, so small records cannot pin a block each. */
    static constexpr size_t LEND_AT_LEAST = 4096;
    std::vector<std::unique_ptr<uint8_t[]>> free;

    uint8_t *take() {
        if (free.empty()) {
            return new uint8_t[RECORD_PLAINTEXT];
        }
        uint8_t *b = free.back().release();
        free.pop_back();
        return b;
    }
    void give_back(uint8_t *b) {
        if (free.size() < KEEP) {
            free.emplace_back(b);
        } else {
            delete[] b;
        }
    }
    static void on_drained(const void *data, size_t, void *pool) {
        static_cast<PlainBlockPool *>(pool)->give_back(static_cast<uint8_t *>(const_cast<void *>(data)));
    }
};

struct TcpSocketTlsStream {
    /** Reads and writes through a BIO over the socket bufferevent (`stream_bio_method`). */
    bssl::UniquePtr<SSL> ssl;
    /** Outlives `input`, which the destructor frees first (returning what it holds). */
    PlainBlockPool blocks;
    /** Decrypted application data not yet consumed by the owner. */
    evbuffer *input = evbuffer_new();
    /** What the send buffer holds, oldest first: {encrypted bytes still queued, application bytes}. */
    struct Queued {
        size_t encrypted;
        size_t plain;
    };
    std::deque<Queued> queued;
    /** The transport ended; the BIO reports end of stream once the input is empty. */
    bool transport_eof = false;
    /** Decryption stopped at the read limit; the owner's drain resumes it. */
    bool stalled = false;
    /** READABLE has been raised with the end of the stream visible. */
    bool eof_reported = false;
    std::optional<VpnError> error;

    ~TcpSocketTlsStream() {
        evbuffer_free(input);
    }
};

namespace {

/** {code, text}: the text of the library error `err`, else that of `code`; kept in the socket. */
VpnError library_error(TcpSocket *s, int code, uint32_t err) {
    char buf[256];
    ERR_error_string_n(err != 0 ? err : uint32_t(code), buf, sizeof(buf));
    s->error_text = buf;
    return {code, s->error_text.c_str()};
}

VpnError handshake_error(TcpSocket *s, int ssl_error) {
    uint32_t err = ERR_peek_error();
    long verify = SSL_get_verify_result(s->ssl);
    if (ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED
            && verify != X509_V_OK) {
        // The verifier's own reason says more than the handshake's "certificate verify failed".
        ERR_clear_error();
        return {ssl_error, X509_verify_cert_error_string(verify)};
    }
    VpnError error = library_error(s, ssl_error, err);
    ERR_clear_error();
    return error;
}

/** A fatal error of the stream; it is kept for the socket error of later events. */
VpnError stream_error(TcpSocket *s, int ssl_error) {
    uint32_t err = ERR_get_error();
    ERR_clear_error();
    VpnError error;
    if (err != 0) {
        error = library_error(s, int(err), err);
    } else if (ssl_error == SSL_ERROR_SYSCALL && s->tls->transport_eof) {
        // The end of the stream before close_notify, which may have cut the data short.
        error = {-1, TRUNCATED_TEXT};
    } else if (ssl_error == SSL_ERROR_SYSCALL) {
        error = sys_error_from_code(ENOMEM); // the stream BIO fails only to grow a buffer
    } else {
        error = library_error(s, ssl_error, 0);
    }
    s->tls->error = error;
    return error;
}

/** Moves what `ssl` wrote to its memory BIO into the send buffer, in pieces; returns the byte count. */
std::optional<size_t> flush_handshake_output(TcpSocket *s, SSL *ssl, VpnError *error) {
    BIO *wbio = SSL_get_wbio(ssl);
    size_t moved = 0;
    uint8_t piece[HANDSHAKE_PIECE];
    for (;;) {
        int n = BIO_read(wbio, piece, sizeof(piece));
        if (n < 0) {
            if (BIO_should_retry(wbio)) {
                return moved;
            }
            *error = {-1, "BIO_read failed"};
            return std::nullopt;
        }
        if (n == 0) {
            return moved;
        }
        if (VpnError e = tcp_socket_send_raw(s, piece, size_t(n)); e.code != 0) {
            *error = e;
            return std::nullopt;
        }
        moved += size_t(n);
    }
}

// The stream's BIO: the socket bufferevent's input and output, without a copy in between.

int stream_bio_write(BIO *bio, const char *data, int length) {
    auto *s = static_cast<TcpSocket *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (s->bev == nullptr || evbuffer_add(bufferevent_get_output(s->bev), data, size_t(length)) != 0) {
        return -1;
    }
    return length;
}

int stream_bio_read(BIO *bio, char *out, int length) {
    auto *s = static_cast<TcpSocket *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (s->bev == nullptr) {
        return -1;
    }
    int n = evbuffer_remove(bufferevent_get_input(s->bev), out, size_t(length));
    if (n > 0) {
        return n;
    }
    if (s->tls->transport_eof) {
        return 0; // everything that arrived has been read
    }
    BIO_set_retry_read(bio);
    return -1;
}

long stream_bio_ctrl(BIO *, int cmd, long, void *) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD *stream_bio_method() {
    static const BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "tcp socket stream");
        if (m != nullptr) {
            BIO_meth_set_write(m, stream_bio_write);
            BIO_meth_set_read(m, stream_bio_read);
            BIO_meth_set_ctrl(m, stream_bio_ctrl);
        }
        return m;
    }();
    return method;
}

/** Books the encrypted bytes the output grew by since `before` against `plain` owner bytes. */
void book_output(TcpSocket *s, size_t before, size_t plain) {
    size_t now = evbuffer_get_length(bufferevent_get_output(s->bev));
    size_t encrypted = now > before ? now - before : 0;
    if (encrypted == 0 && plain == 0) {
        return;
    }
    s->tls->queued.push_back({encrypted, plain});
    if (encrypted != 0) {
        tcp_socket_touch_deadline(s);
    }
}

/**
 * Decrypts into the stream's input until the read limit, the end of what has arrived, or the
 * end of the stream. Post-handshake messages (session tickets) are taken in on the way.
 */
std::optional<VpnError> decrypt(TcpSocket *s, size_t limit) {
    TcpSocketTlsStream *t = s->tls;
    t->stalled = false;
    while (!(s->flags & TSF_EOF_SEEN)) {
        if (evbuffer_get_length(t->input) >= limit) {
            t->stalled = true;
            return std::nullopt;
        }
        uint8_t *block = t->blocks.take();
        ERR_clear_error();
        int n = SSL_read(t->ssl.get(), block, int(RECORD_PLAINTEXT));
        if (n > 0) {
            bool lend = size_t(n) >= PlainBlockPool::LEND_AT_LEAST;
            int added = lend ? evbuffer_add_reference(t->input, block, size_t(n), &PlainBlockPool::on_drained, &t->blocks)
                             : evbuffer_add(t->input, block, size_t(n));
            if (!lend || added != 0) {
                t->blocks.give_back(block);
            }
            if (added != 0) {
                return sys_error_from_code(ENOMEM);
            }
            continue;
        }
        t->blocks.give_back(block);
        int e = SSL_get_error(t->ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ) {
            return std::nullopt;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            tcp_tracelog(s, "Close notify");
            s->flags |= TSF_EOF_SEEN;
            return std::nullopt;
        }
        return stream_error(s, e);
    }
    return std::nullopt;
}

/**
 * Decrypts what arrived, raises READABLE when something can be peeked, then any error. At the
 * transport's end (`at_eof`) everything left is decrypted regardless of the read limit, since
 * nothing more can come to resume it, and READABLE is raised even though libevent has turned
 * reading off by then.
 */
void stream_read(TcpSocket *s, bool at_eof) {
    TcpSocketTlsStream *t = s->tls;
    size_t output_before = evbuffer_get_length(bufferevent_get_output(s->bev));
    std::optional<VpnError> error = decrypt(s, at_eof ? SIZE_MAX : tcp_socket_read_limit(s));
    // Replies of the TLS object itself (key updates, alerts) are none of the owner's bytes.
    book_output(s, output_before, 0);
    std::weak_ptr<bool> alive = s->alive;
    bool eof = (s->flags & TSF_EOF_SEEN) != 0;
    bool something = evbuffer_get_length(t->input) != 0 || !s->pending.empty() || eof;
    if (at_eof ? !t->eof_reported : (something && tcp_socket_reading(s))) {
        t->eof_reported = eof;
        tcp_socket_raise(s, TCP_SOCKET_EVENT_READABLE, nullptr);
    }
    if (error.has_value() && !alive.expired()) {
        tcp_dbglog(s, "Error event");
        tcp_socket_raise(s, TCP_SOCKET_EVENT_ERROR, &*error);
    }
}

void raise_tls_error(TcpSocket *s, VpnError error) {
    tcp_socket_raise(s, TCP_SOCKET_EVENT_ERROR, &error);
}

/** A failed handshake is final: stop reading so the peer's close adds no second error. */
void raise_handshake_error(TcpSocket *s, VpnError error) {
    bufferevent_disable(s->bev, EV_READ);
    s->read_task.reset();
    raise_tls_error(s, error);
}

/** The handshake is complete: take what was decrypted with it and switch to the stream. */
void finish_handshake(TcpSocket *s) {
    static constexpr const char *func = "on_read";
    if (!tls_peer_check_passed(s->ssl)) {
        // A check attached after the certificate was processed never saw it. Nothing of the
        // owner's went out yet, and nothing will; no session is kept (see make_ssl).
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] {}", func, s->params.tag, s->log_id,
                UNVERIFIED_TEXT);
        raise_handshake_error(s, {-1, UNVERIFIED_TEXT});
        return;
    }
    bufferevent_disable(s->bev, EV_READ);
    s->read_task.reset();
    QV_LOG_(g_tcp_socket_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}] TLS handshake complete. Session reused: {}", func,
            s->params.tag, s->log_id, bool(SSL_session_reused(s->ssl)));

    auto *t = new TcpSocketTlsStream{};
    t->ssl.reset(s->ssl);
    s->ssl = nullptr;
    s->tls = t;

    // Application data that came with the end of the handshake goes first, in chunks.
    int result;
    for (;;) {
        TcpSocketPendingChunk chunk;
        chunk.data.resize(TcpSocketPendingChunk::CAPACITY);
        ERR_clear_error();
        result = SSL_read(t->ssl.get(), chunk.data.data(), int(chunk.data.size()));
        if (result <= 0) {
            break;
        }
        chunk.data.resize(size_t(result));
        s->pending.push_back(std::move(chunk));
    }
    int e = SSL_get_error(t->ssl.get(), result);
    if (e == SSL_ERROR_ZERO_RETURN) {
        s->flags |= TSF_EOF_SEEN;
    } else if (e != SSL_ERROR_WANT_READ) {
        raise_tls_error(s, stream_error(s, e));
        return;
    }
    VpnError write_error{0, nullptr};
    if (!flush_handshake_output(s, t->ssl.get(), &write_error).has_value()) {
        raise_tls_error(s, write_error);
        return;
    }
    // Both memory BIOs are empty now (the last read wanted more): the stream BIO takes over.
    BIO *bio = BIO_new(stream_bio_method());
    if (bio == nullptr) {
        raise_tls_error(s, {-1, "BIO_new failed"});
        return;
    }
    BIO_set_data(bio, s);
    BIO_set_init(bio, 1);
    SSL_set_bio(t->ssl.get(), bio, bio);
    // Handshake bytes still queued are none of the owner's writes.
    t->queued.push_back({evbuffer_get_length(bufferevent_get_output(s->bev)), 0});
    s->selected_alpn = std::string(tls_selected_alpn(t->ssl.get()));
    s->negotiated_group = tls_negotiated_group_nid(t->ssl.get());
    // Reading stays off until the owner turns it on.
    tcp_socket_raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
}

void handshake_read(TcpSocket *s) {
    std::weak_ptr<bool> alive = s->alive;
    VpnError error = tcp_socket_tls_handshake_step(s);
    if (alive.expired()) {
        return; // the owner destroyed the socket at the first response
    }
    if (error.code != 0) {
        raise_handshake_error(s, error);
        return;
    }
    if (s->ssl != nullptr && SSL_is_init_finished(s->ssl) && !(s->flags & TSF_STOP_ON_FIRST_RESPONSE)) {
        finish_handshake(s);
    }
}

} // namespace

VpnError tcp_socket_tls_start(TcpSocket *s) {
    SSL_set_connect_state(s->ssl);
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        return {-1, "BIO_new failed"};
    }
    SSL_set0_rbio(s->ssl, rbio);
    SSL_set0_wbio(s->ssl, wbio);
    VpnError error = tcp_socket_tls_handshake_step(s);
    if (error.code == 0) {
        bufferevent_enable(s->bev, EV_READ);
    }
    return error;
}

VpnError tcp_socket_tls_handshake_step(TcpSocket *s) {
    // The name the handshake's log lines carry.
    static constexpr const char *func = "operator()";
    auto fail = [s](VpnError error) {
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}] SSL handshake completed with error: {}", func,
                s->params.tag, s->log_id, error.text);
        return error;
    };
    BIO *rbio = SSL_get_rbio(s->ssl);
    size_t fed = 0;
    for (;;) {
        TcpSocketPeekResult r = tcp_socket_peek(s);
        if (r.status == TCP_SOCKET_PEEK_NOTHING) {
            break;
        }
        if (r.status == TCP_SOCKET_PEEK_EOF) {
            return fail({-1, "Unexpected EOF during TLS handshake"});
        }
        int n = BIO_write(rbio, r.data, int(std::min<size_t>(r.length, INT_MAX)));
        if (n <= 0) {
            return fail({-1, "BIO_write failed"});
        }
        tcp_socket_drain(s, size_t(n));
        fed += size_t(n);
    }

    if ((s->flags & TSF_STOP_ON_FIRST_RESPONSE) && fed > 0) {
        // The fed bytes stay in the read BIO for whoever continues; nothing of the handshake
        // moves until the hand-over.
        s->flags &= ~TSF_STOP_ON_FIRST_RESPONSE;
        s->flags |= TSF_HELD;
        tcp_socket_forget_deadline(s);
        bufferevent_disable(s->bev, EV_READ);
        s->read_task.reset();
        tcp_socket_remove_callbacks(s);
        tcp_socket_raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
        return {0, nullptr};
    }

    ERR_clear_error();
    int rc = SSL_do_handshake(s->ssl);
    std::optional<VpnError> failure;
    if (rc != 1) {
        int e = SSL_get_error(s->ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            failure = handshake_error(s, e);
        }
    }
    // Also after a failure: the alert tells the server why.
    VpnError write_error{0, nullptr};
    if (!flush_handshake_output(s, s->ssl, &write_error).has_value() && !failure.has_value()) {
        failure = write_error;
    }
    if (failure.has_value()) {
        return fail(*failure);
    }
    return {0, nullptr};
}

void tcp_socket_tls_on_read(TcpSocket *s) {
    if (s->ssl != nullptr) {
        handshake_read(s);
    } else if (s->tls != nullptr) {
        stream_read(s, false);
    }
}

void tcp_socket_tls_on_eof(TcpSocket *s) {
    if (s->ssl != nullptr) {
        // Whatever came before the end is fed first; then the step fails on the end.
        s->flags |= TSF_EOF_SEEN;
        handshake_read(s);
        return;
    }
    s->tls->transport_eof = true;
    stream_read(s, true);
}

VpnError tcp_socket_tls_write(TcpSocket *s, const uint8_t *data, size_t length) {
    TcpSocketTlsStream *t = s->tls;
    while (length > 0) {
        int piece = int(std::min<size_t>(length, INT_MAX / 2));
        ERR_clear_error();
        size_t before = evbuffer_get_length(bufferevent_get_output(s->bev));
        int n = SSL_write(t->ssl.get(), data, piece);
        if (n <= 0) {
            book_output(s, before, 0);
            return stream_error(s, SSL_get_error(t->ssl.get(), n));
        }
        book_output(s, before, size_t(n));
        data += n;
        length -= size_t(n);
    }
    return {0, nullptr};
}

uint64_t tcp_socket_tls_sent(TcpSocket *s, size_t removed) {
    auto &queued = s->tls->queued;
    uint64_t plain = 0;
    while (!queued.empty() && (removed > 0 || queued.front().encrypted == 0)) {
        auto &front = queued.front();
        size_t take = std::min(front.encrypted, removed);
        front.encrypted -= take;
        removed -= take;
        if (front.encrypted != 0) {
            break;
        }
        plain += front.plain;
        queued.pop_front();
    }
    return plain;
}

evbuffer *tcp_socket_tls_input(TcpSocket *s) {
    return s->tls != nullptr ? s->tls->input : nullptr;
}

void tcp_socket_tls_on_drained(TcpSocket *s) {
    TcpSocketTlsStream *t = s->tls;
    if (t->stalled && evbuffer_get_length(t->input) < tcp_socket_read_limit(s) && tcp_socket_reading(s)) {
        t->stalled = false;
        tcp_socket_schedule_read(s);
    }
}

ssl_st *tcp_socket_tls_stream_ssl(TcpSocket *s) {
    return s->tls != nullptr ? s->tls->ssl.get() : nullptr;
}

std::optional<VpnError> tcp_socket_tls_stream_error(TcpSocket *s) {
    return s->tls != nullptr ? s->tls->error : std::nullopt;
}

void tcp_socket_tls_free(TcpSocket *s) {
    if (s->ssl != nullptr) {
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    delete s->tls;
    s->tls = nullptr;
}

} // namespace qv
