#pragma once

// HTTP/3 sessions over ngtcp2 (BoringSSL crypto helper) and nghttp3: datagrams in through
// `input`, datagrams out only through `on_output` (inside `flush`, a failing `input` and the
// destructor), no I/O and no timers of their own. See http3.md for the event order.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/ssl.h>

#include "common/defs.h"
#include "common/error.h"
#include "common/utils.h"
#include "http/headers.h"

struct evbuffer;

namespace qv {

/** Calls the function F on the pointer it is given. */
template <auto F>
struct FuncDeleter {
    template <typename T>
    void operator()(T *p) const {
        F(p);
    }
};

/** An owning pointer released with the function F. */
template <typename T, auto F>
using UniquePtr = std::unique_ptr<T, FuncDeleter<F>>;

} // namespace qv

namespace qv::http {

/**
 * An ngtcp2 library error code (negative), whether ngtcp2 returned it or the session chose
 * it, or 1 for a request nghttp3 refused. Text: "<ngtcp2_strerror> (<number>)".
 */
enum Http3Error : int {};

/** Copied into the session; every member must be filled. */
struct Http3Settings {
    /** ngtcp2's congestion-control number, passed through unchecked. */
    uint32_t cc_algo;
    uint64_t max_tx_udp_payload_size;
    uint64_t initial_max_stream_data_bidi_local;
    uint64_t initial_max_stream_data_bidi_remote;
    uint64_t initial_max_stream_data_uni;
    uint64_t initial_max_data;
    uint64_t initial_max_streams_bidi;
    uint64_t initial_max_streams_uni;
    /** Microseconds. */
    uint64_t max_idle_timeout;
};

/** The local and remote address of a QUIC path; never kept beyond a call. */
struct QuicNetworkPath {
    const sockaddr *local;
    uint32_t local_len;
    const sockaddr *remote;
    uint32_t remote_len;
};

/**
 * A short-header packet that a flush left unsealed: its payload is plaintext and its header
 * unprotected. Offsets count from the start of the output's data. The key contexts stay valid
 * until the session hands their release out (`on_key_release`).
 */
struct QuicPendingSeal {
    ngtcp2_crypto_aead aead;
    ngtcp2_crypto_aead_ctx aead_ctx;
    ngtcp2_crypto_cipher hp;
    ngtcp2_crypto_cipher_ctx hp_ctx;
    /** The header (the AAD) starts here; the payload follows it. */
    uint32_t packet_offset;
    uint32_t header_length;
    /** Plaintext bytes; room for the tag (`aead.max_overhead`) follows. */
    uint32_t payload_length;
    /** The header-protection sample; the packet number starts 4 bytes before it. */
    uint32_t sample_offset;
    uint32_t nonce_length;
    std::array<uint8_t, 32> nonce;
};

/** A key context the QUIC library is done with. */
struct QuicKeyRelease {
    enum Kind : uint8_t { AEAD, CIPHER };
    Kind kind;
    void *native_handle;
};

/**
 * Seals `seals` in place in `data` (`length` bytes), in order: the payload, then the header
 * protection from the sealed sample. Any thread may call it while the keys are held. False
 * when a seal does not fit or the crypto fails: the data must then not be sent.
 */
bool seal_quic_packets(uint8_t *data, size_t length, std::span<const QuicPendingSeal> seals);

/** Frees a key context handed out by `on_key_release`. */
void release_quic_key(const QuicKeyRelease &key);

/** Any member but `arg` may be null. Views and the path are valid only during the call. */
struct Http3ClientCallbacks {
    void *arg = nullptr;
    /** Handshake confirmed, control and QPACK streams bound. */
    void (*on_handshake_done)(void *arg) = nullptr;
    /** Every header block that is not a trailer, interim ones included. */
    void (*on_response)(void *arg, uint64_t stream_id, Response response) = nullptr;
    void (*on_trailer)(void *arg, uint64_t stream_id, Headers headers) = nullptr;
    /** Body bytes; credit them back with `consume_stream` once processed. */
    void (*on_body)(void *arg, uint64_t stream_id, Uint8View data) = nullptr;
    /** Never called by an HTTP/3 session. */
    void (*on_window_update)(void *arg) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint64_t stream_id) = nullptr;
    /** The HTTP/3 application error code; 268 (H3_REQUEST_CANCELLED) for streams open at destruction. */
    void (*on_stream_closed)(void *arg, uint64_t stream_id, int error) = nullptr;
    /** The peer closed the connection: 1000 + TLS alert / low byte of a transport error, low byte of an application error, else 0. */
    void (*on_close)(void *arg, uint64_t error) = nullptr;
    void (*on_output)(void *arg, const QuicNetworkPath &path, Uint8View data) = nullptr;
    /** When set, takes the place of `on_output` inside `flush`: `data` holds datagrams back to
        back, each of `segment_size` bytes but the last, which may be shorter. */
    void (*on_output_segments)(void *arg, const QuicNetworkPath &path, Uint8View data, size_t segment_size) = nullptr;
    /** The peer acknowledged that many body bytes of the stream. */
    void (*on_data_sent)(void *arg, uint64_t stream_id, uint64_t length) = nullptr;
    /** After a successful flush: nanoseconds until `handle_expiry` is due. */
    void (*on_expiry_update)(void *arg, int64_t delay_ns) = nullptr;
    /** The peer allows bidirectional streams up to this count. */
    void (*on_streams_available)(void *arg, uint64_t max_streams) = nullptr;
};

/**
 * The client's record with `on_request` in place of `on_response` and no `on_handshake_done`,
 * and a mode that leaves the sealing of 1-RTT packets to the caller.
 */
struct Http3ServerCallbacks {
    void *arg = nullptr;
    void (*on_request)(void *arg, uint64_t stream_id, Request request) = nullptr;
    void (*on_trailer)(void *arg, uint64_t stream_id, Headers headers) = nullptr;
    void (*on_body)(void *arg, uint64_t stream_id, Uint8View data) = nullptr;
    void (*on_window_update)(void *arg) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint64_t stream_id) = nullptr;
    void (*on_stream_closed)(void *arg, uint64_t stream_id, int error) = nullptr;
    void (*on_close)(void *arg, uint64_t error) = nullptr;
    void (*on_output)(void *arg, const QuicNetworkPath &path, Uint8View data) = nullptr;
    void (*on_output_segments)(void *arg, const QuicNetworkPath &path, Uint8View data, size_t segment_size) = nullptr;
    void (*on_data_sent)(void *arg, uint64_t stream_id, uint64_t length) = nullptr;
    void (*on_expiry_update)(void *arg, int64_t delay_ns) = nullptr;
    void (*on_streams_available)(void *arg, uint64_t max_streams) = nullptr;
    /**
     * With `on_key_release`, fixed at creation: `flush` leaves its short-header packets unsealed
     * and hands its datagrams here (as `on_output_segments`, which it then replaces) with the
     * seals the caller owes them before they are sent, in `data` or in a copy; every other
     * output is sealed already.
     */
    void (*on_output_unsealed)(void *arg, const QuicNetworkPath &path, std::span<uint8_t> data, size_t segment_size,
            std::span<const QuicPendingSeal> seals) = nullptr;
    /**
     * In that mode, every key context the QUIC library drops: free it with `release_quic_key`
     * once the outputs handed out before it are sealed.
     */
    void (*on_key_release)(void *arg, QuicKeyRelease key) = nullptr;
    /**
     * In that mode, optional: where `flush` builds its next run, `QUIC_OUTPUT_BUFFER_SIZE`
     * bytes, or null for a buffer of its own. A run handed to `on_output_unsealed` starts at the
     * start of the buffer given for it, and the buffer is the caller's from then on; one that
     * took no run is still the caller's when `flush` returns.
     */
    uint8_t *(*output_buffer)(void *arg) = nullptr;
};

/** The size of a buffer given by `Http3ServerCallbacks::output_buffer`. */
inline constexpr size_t QUIC_OUTPUT_BUFFER_SIZE = 65536;

class Http3Client;
class Http3Server;

namespace detail {
template <typename T>
struct Http3Kind;
template <>
struct Http3Kind<Http3Client> {
    using Callbacks = Http3ClientCallbacks;
    using Message = Response;
};
template <>
struct Http3Kind<Http3Server> {
    using Callbacks = Http3ServerCallbacks;
    using Message = Request;
};
} // namespace detail

template <typename T>
class Http3Session {
public:
    using Callbacks = typename detail::Http3Kind<T>::Callbacks;
    using Message = typename detail::Http3Kind<T>::Message;

    struct EvbufferFree {
        void operator()(evbuffer *buffer) const;
    };

    struct Stream {
        /** End the stream once the buffered body has been handed out. */
        static constexpr uint64_t EOF_FLAG = 1;
        /** The body ends without fin: the trailers end the stream. */
        static constexpr uint64_t TRAILERS_SUBMITTED = 2;
        static constexpr uint64_t HEAD_REQUEST = 4;
        /** A received header or trailer section was too large: nothing more is delivered. */
        static constexpr uint64_t FIELDS_REFUSED = 8;
        /** The refused stream has been reset. */
        static constexpr uint64_t REFUSAL_SENT = 16;
        /** The end of the body was handed out, or trailers submitted: no more body is taken. */
        static constexpr uint64_t ENDED = 32;

        /** The header or trailer block being received. */
        std::optional<Message> message;
        uint64_t flags = 0;
        /** Bytes of the block being received, counted as `header_field_size`. */
        uint64_t header_bytes = 0;
        /** Submitted body bytes not yet acknowledged by the peer. */
        std::unique_ptr<evbuffer, EvbufferFree> send_buffer;
        /** Bytes at the front of `send_buffer` handed to nghttp3 and not yet acknowledged. */
        uint64_t read_offset = 0;
    };

    ~Http3Session();
    Http3Session(const Http3Session &) = delete;
    Http3Session &operator=(const Http3Session &) = delete;

    /**
     * Hands the packets that are ready (stream data, ACKs, retransmissions) to `on_output`,
     * at most ngtcp2's send quantum (64 KiB at most) per call; the rest leaves at the timer
     * that `on_expiry_update` reports. After the idle time-out it sends nothing, reports no
     * timer and fails with NGTCP2_ERR_IDLE_CLOSE.
     */
    Error<Http3Error> flush();
    /**
     * Runs the connection's timers; does not flush. Fails with NGTCP2_ERR_IDLE_CLOSE after the
     * idle time-out: the connection then ends silently, the destructor sends no CONNECTION_CLOSE.
     */
    Error<Http3Error> handle_expiry();
    /** Extends the connection's receive window. */
    void consume_connection(size_t length);
    /** Credits received body bytes of a stream back to the stream and connection windows. */
    Error<Http3Error> consume_stream(uint64_t stream_id, size_t length);
    /** Copies body bytes into the stream's send buffer; with `eof` the stream ends after them. */
    Error<Http3Error> submit_body(uint64_t stream_id, Uint8View data, bool eof);
    /** Called once for the bytes of one `submit_body_reference`; must not call into the session. */
    using BodyRelease = void (*)(const void *data, size_t length, void *arg);
    /**
     * As `submit_body`, but the stream's send buffer points at `data` instead of copying it:
     * the bytes must stay unchanged until `release(data, length, arg)` runs, once the peer has
     * acknowledged all of them or the stream or session is gone. It is never called for empty
     * `data` or when this fails.
     */
    Error<Http3Error> submit_body_reference(
            uint64_t stream_id, Uint8View data, BodyRelease release, void *arg, bool eof);
    /** Trailers that end the stream after the body submitted so far. */
    Error<Http3Error> submit_trailer(uint64_t stream_id, const Headers &headers);
    /** Resets both directions of the stream; the record stays until nghttp3 closes it. */
    Error<Http3Error> reset_stream(uint64_t stream_id, int32_t error);
    /**
     * The error of this side's CONNECTION_CLOSE: above 1000 a TLS alert (code - 1000), above
     * 256 an HTTP/3 application error with `reason`; 256 or less changes nothing.
     */
    void set_close_error(int32_t code, std::string_view reason);
    /** ngtcp2's probe time-out in nanoseconds; 0 for a dropped server connection. */
    uint64_t probe_timeout() const;

    uint32_t id() const {
        return m_id;
    }

protected:
    struct Handlers;
    struct ConnDel {
        void operator()(ngtcp2_conn *conn) const {
            ngtcp2_conn_del(conn);
        }
    };
    struct H3ConnDel {
        void operator()(nghttp3_conn *conn) const {
            nghttp3_conn_del(conn);
        }
    };
    struct SslDel {
        void operator()(SSL *ssl) const {
            SSL_free(ssl);
        }
    };

    Http3Session(const Http3Settings &settings, const Callbacks &callbacks);

    Error<Http3Error> initialize_session(const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl,
            ngtcp2_cid first, ngtcp2_cid second);
    /** ngtcp2's result of reading one datagram (0 or a library error). */
    int read_packet(const QuicNetworkPath &path, Uint8View data);
    Error<Http3Error> flush_impl();
    /** The callbacks ask for unsealed short-header packets out of `flush`. */
    bool defers_seals() const;
    /** Hands a key ngtcp2 dropped to the caller, after the run being built when in `flush`. */
    void release_key(QuicKeyRelease key);
    Error<Http3Error> handle_expiry_impl();
    Error<Http3Error> consume_stream_impl(uint64_t stream_id, size_t length);
    Error<Http3Error> submit_body_impl(uint64_t stream_id, Uint8View data, bool eof);
    /** The stream's send buffer, made when missing, with its eof flag set to `eof`. */
    Result<Stream *, Http3Error> prepare_body(uint64_t stream_id, bool eof);
    Error<Http3Error> submit_trailer_impl(uint64_t stream_id, const Headers &headers);
    Error<Http3Error> reset_stream_impl(uint64_t stream_id, int32_t error);
    /** The TLS failure of a read: alert as close error, CONNECTION_CLOSE unless idle-closing. */
    Error<Http3Error> handle_tls_failure();
    void handle_rx_connection_close();
    void close_connection();
    bool close_error_set() const {
        return m_close_error.error_code != 0;
    }
    bool close_error_is_idle() const {
        return m_close_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE;
    }
    Stream *find_stream(uint64_t stream_id);
    std::string close_error_text() const;

    uint32_t m_id;
    std::unique_ptr<ngtcp2_conn, ConnDel> m_conn;
    std::unique_ptr<nghttp3_conn, H3ConnDel> m_h3conn;
    ngtcp2_crypto_conn_ref m_conn_ref{};
    std::unique_ptr<SSL, SslDel> m_ssl;
    std::unordered_map<uint64_t, Stream> m_streams;
    Http3Settings m_settings;
    ngtcp2_connection_close_error m_close_error{};
    /** The bytes `m_close_error.reason` points to when the caller gave a reason. */
    std::string m_close_reason;
    bool m_handshake_done = false;
    bool m_rx_close_handled = false;
    bool m_closed = false;
    std::array<uint8_t, 32> m_static_secret{};
    Callbacks m_callbacks;
    /** Server only: ngtcp2 said the connection must be dropped. */
    bool m_dropped = false;
    /** The seals of the packets `flush` has not handed out yet. */
    std::vector<QuicPendingSeal> m_seals;
    /** Inside a deferring `flush`: keys dropped meanwhile (a key update ngtcp2 starts itself
        at the key's use limit) may still seal the run being built, so they go out after it. */
    bool m_holding_key_releases = false;
    std::vector<QuicKeyRelease> m_held_key_releases;
};

class Http3Client : public Http3Session<Http3Client> {
public:
    using Callbacks = Http3ClientCallbacks;

    /**
     * A client on `path` (an 18-byte random destination ID, a zero-length source ID) over the
     * caller's QUIC-ready TLS object. The handshake starts with the first `flush`.
     * Error NGTCP2_ERR_INTERNAL "SSL handle mustn't be null" for a null TLS object.
     */
    static Result<std::unique_ptr<Http3Client>, Http3Error> make(const Http3Settings &settings,
            const Callbacks &callbacks, const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl);

    /** One received datagram; a TLS failure writes the CONNECTION_CLOSE at once. */
    Error<Http3Error> input(const QuicNetworkPath &path, Uint8View data);

    /**
     * Opens a bidirectional stream with the request's header block; without a body (or for
     * HEAD) the block ends the stream, otherwise the body follows through `submit_body`.
     */
    Result<uint64_t, Http3Error> submit_request(const Request &request, bool eof);

private:
    using Http3Session::Http3Session;
};

class Http3Server : public Http3Session<Http3Server> {
public:
    using Callbacks = Http3ServerCallbacks;

    enum InputResult {
        OK = 0,
        /** ngtcp2 asks for address validation: send a Retry made by `prepare_retry`. */
        SEND_RETRY = 1,
    };

    /**
     * A server for the client whose first datagram is `initial` (decoded, not processed: pass
     * it to `input` next). Its own ID is the first 12 bytes of SHA-1 of the client's source ID.
     */
    static Result<std::unique_ptr<Http3Server>, Http3Error> accept(const Http3Settings &settings,
            const Callbacks &callbacks, const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl,
            Uint8View initial);

    Result<InputResult, Http3Error> input(const QuicNetworkPath &path, Uint8View data);

    /**
     * A Retry packet answering the client packet `hd` from `addr`, at most min(max_len, 1200)
     * bytes. Error "Couldn't write retry packet" when it does not fit.
     */
    Result<std::vector<uint8_t>, Http3Error> prepare_retry(const ngtcp2_pkt_hd &hd, const sockaddr *addr,
            size_t addr_len, size_t max_len) const;

    /**
     * Answers a request stream; the answer to HEAD never has a body. A 1xx status sends an
     * informational head (`eof` unused): the final answer is another call.
     */
    Error<Http3Error> submit_response(uint64_t stream_id, const Response &response, bool eof);

private:
    using Http3Session::Http3Session;
};

extern template class Http3Session<Http3Client>;
extern template class Http3Session<Http3Server>;

} // namespace qv::http

template <>
struct qv::ErrorCodeText<qv::http::Http3Error> {
    std::string operator()(qv::http::Http3Error code) const;
};
