#pragma once

// QUIC transport with HTTP/3 behind flat functions, over ngtcp2 and nghttp3.
//
// Shape: bytes in (`quic_conn_recv`), bytes out (`quic_conn_send`), timers on the boot-time
// clock (`quic_conn_timeout_as_*`, `quic_conn_on_timeout`), HTTP/3 events pulled with
// `h3_conn_poll`. No call ever calls back into the caller, so every function may be called
// from anywhere on the owning thread. Objects are not thread-safe.
//
// Result codes: a value >= 0 is a success (a count, a stream id or 0); a negative value is
// one of `QuicErrorCode` (QUIC calls) or `H3ErrorCode` (HTTP/3 calls). -1 is "done" in both:
// nothing (more) can be done now, which is not a failure.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/base.h>

namespace qv {

enum QuicErrorCode : int {
    QUIC_ERR_DONE = -1,                 ///< nothing to do now
    QUIC_ERR_BUFFER_TOO_SHORT = -2,     ///< the output buffer cannot hold the datagram
    QUIC_ERR_INVALID_ARGUMENT = -3,     ///< a bad argument (unknown path index, malformed ALPN list...)
    QUIC_ERR_INVALID_STATE = -4,        ///< the call is not allowed in the connection's state
    QUIC_ERR_APPLICATION = -5,          ///< the HTTP/3 layer failed and closed the connection
    QUIC_ERR_PROTOCOL_VIOLATION = -6,   ///< the peer broke the QUIC protocol
    QUIC_ERR_TRANSPORT_PARAMETER = -7,  ///< the peer's transport parameters are missing or malformed
    QUIC_ERR_VERSION_NEGOTIATION = -8,  ///< no common QUIC version
    QUIC_ERR_CRYPTO = -9,               ///< packet protection failed
    QUIC_ERR_TLS_HANDSHAKE = -10,       ///< the TLS handshake failed (certificate refused, alert...)
    QUIC_ERR_FLOW_CONTROL = -11,        ///< the peer exceeded a flow-control limit
    QUIC_ERR_STREAM_LIMIT = -12,        ///< the stream count limit is reached
    QUIC_ERR_FINAL_SIZE = -13,          ///< the peer changed a stream's final size
    QUIC_ERR_STREAM_STATE = -14,        ///< unknown stream, or a direction already shut
    QUIC_ERR_ID_LIMIT = -15,            ///< connection ids or packet numbers are exhausted
    QUIC_ERR_CLOSED = -16,              ///< the connection is closing or draining
    QUIC_ERR_TIMED_OUT = -17,           ///< idle or handshake time-out
    QUIC_ERR_NO_VIABLE_PATH = -18,      ///< no usable network path
    QUIC_ERR_INTERNAL = -19,            ///< out of memory or an internal failure
};

/** "QUIC_ERR_DONE" ... "QUIC_ERR_INTERNAL" for -1..-19; "" for anything else. */
const char *quic_error_name(int code);

/** Opaque transport configuration, read when a connection is made (not kept by it). */
struct QuicConfig;

/**
 * A configuration for QUIC `version` with these defaults: peer verification on, no ALPN
 * list, no idle time-out, datagrams of 1350 bytes both ways, flow-control limits of 0
 * (the peer can send nothing), no window growth, active migration allowed.
 * @return null when the transport does not speak `version`.
 */
QuicConfig *quic_config_new(uint32_t version);
/** Null is ignored. */
void quic_config_free(QuicConfig *config);

/** On: the peer's certificate is checked (`SSL_VERIFY_PEER` on the TLS object). */
void quic_config_verify_peer(QuicConfig *config, bool verify);
/**
 * ALPN list in wire form (each name preceded by its length byte), offered in place of the
 * TLS object's own list. An empty list keeps the TLS object's list.
 * @return 0, or QUIC_ERR_INVALID_ARGUMENT when the list is malformed (it is then not changed).
 */
int quic_config_set_application_protos(QuicConfig *config, const uint8_t *protos, size_t length);
/** max_idle_timeout transport parameter, milliseconds; 0: none. */
void quic_config_set_max_idle_timeout(QuicConfig *config, uint64_t ms);
/** max_udp_payload_size transport parameter (largest datagram accepted); at least 1200. */
void quic_config_set_max_recv_udp_payload_size(QuicConfig *config, size_t size);
/** Largest datagram sent; at least 1200. */
void quic_config_set_max_send_udp_payload_size(QuicConfig *config, size_t size);
void quic_config_set_initial_max_data(QuicConfig *config, uint64_t bytes);
void quic_config_set_initial_max_stream_data_bidi_local(QuicConfig *config, uint64_t bytes);
void quic_config_set_initial_max_stream_data_bidi_remote(QuicConfig *config, uint64_t bytes);
void quic_config_set_initial_max_stream_data_uni(QuicConfig *config, uint64_t bytes);
void quic_config_set_initial_max_streams_bidi(QuicConfig *config, uint64_t count);
void quic_config_set_initial_max_streams_uni(QuicConfig *config, uint64_t count);
void quic_config_set_disable_active_migration(QuicConfig *config, bool disable);
/** Upper limit of the receive windows when they grow (connection and per stream); 0: no growth. */
void quic_config_set_max_connection_window(QuicConfig *config, uint64_t bytes);
void quic_config_set_max_stream_window(QuicConfig *config, uint64_t bytes);

/** Opaque client connection; owns its TLS object. */
struct QuicConn;

/**
 * A client connection over the path `local` -> `peer` using the existing client TLS object
 * `ssl` (made for QUIC, e.g. by `make_ssl` with `quic` set). The connection takes ownership
 * of `ssl` in every case, also when it fails; it sets the object's app data for the QUIC
 * crypto layer, so the caller must not use that slot. `scid` is the source connection id
 * (1..20 bytes). The first flight is produced by the first `quic_conn_send`.
 * @return null on a bad argument or failure.
 */
QuicConn *quic_conn_new_client(const uint8_t *scid, size_t scid_length, const sockaddr *local, socklen_t local_length,
        const sockaddr *peer, socklen_t peer_length, const QuicConfig *config, SSL *ssl);
/** Frees the connection and its TLS object; sends nothing. An HTTP/3 connection still over it
    becomes unusable (its calls fail) and must still be freed. Null is ignored. */
void quic_conn_free(QuicConn *conn);

struct QuicConnDeleter {
    void operator()(QuicConn *conn) const {
        quic_conn_free(conn);
    }
};
using QuicConnPtr = std::unique_ptr<QuicConn, QuicConnDeleter>;

/** The TLS object the connection owns. */
SSL *quic_conn_get_ssl(const QuicConn *conn);

/** Addresses a datagram came with: `from` is the peer, `to` the local address. */
struct QuicRecvInfo {
    const sockaddr *from;
    socklen_t from_length;
    const sockaddr *to;
    socklen_t to_length;
    /** When the datagram was read, on the boot-time clock in nanoseconds; 0: now. */
    uint64_t received_at_ns = 0;
};

/**
 * Processes one received datagram; `info` null means the connection's own path.
 * @return the datagram's length when processed (also when it closed the connection, e.g. a
 *         CONNECTION_CLOSE from the peer), QUIC_ERR_DONE once the connection is closed, or an
 *         error (the connection is then closed and its CONNECTION_CLOSE is queued).
 */
ssize_t quic_conn_recv(QuicConn *conn, const uint8_t *data, size_t length, const QuicRecvInfo *info);

/**
 * Writes the next datagram to send into `out` (a buffer of the configured send size).
 * @return its length; QUIC_ERR_DONE when nothing more is to be sent now (also when closed and
 *         the CONNECTION_CLOSE went out); QUIC_ERR_BUFFER_TOO_SHORT for a buffer under 1200
 *         bytes, or one too short for the pending CONNECTION_CLOSE (nothing is lost, the
 *         connection stays as it was); or another error, after which the connection is closed
 *         and the next call returns its CONNECTION_CLOSE.
 */
ssize_t quic_conn_send(QuicConn *conn, uint8_t *out, size_t capacity);

/** Time until the next transport time-out, never negative; UINT64_MAX when none. */
uint64_t quic_conn_timeout_as_nanos(const QuicConn *conn);
/** The same in milliseconds, rounded up; UINT64_MAX when none. */
uint64_t quic_conn_timeout_as_millis(const QuicConn *conn);
/** Handles a transport time-out (retransmissions, idle close); call `quic_conn_send` after it. */
void quic_conn_on_timeout(QuicConn *conn);

/** The handshake has completed. */
bool quic_conn_is_established(const QuicConn *conn);
/** The connection is closed (by either side, an error or a time-out); it stays closed. */
bool quic_conn_is_closed(const QuicConn *conn);
/** Closed by the idle or handshake time-out, without any packet. */
bool quic_conn_is_timed_out(const QuicConn *conn);
/** The ALPN protocol chosen by the server; empty before. Bytes live as long as the connection. */
void quic_conn_application_proto(const QuicConn *conn, const uint8_t **out, size_t *out_length);

/**
 * The error of a CONNECTION_CLOSE (or stateless reset) received from the peer.
 * @return false when the peer did not close the connection; outputs are then untouched.
 *         Reason bytes live as long as the connection.
 */
bool quic_conn_peer_error(const QuicConn *conn, bool *is_app, uint64_t *error_code, const uint8_t **reason,
        size_t *reason_length);

/**
 * Closes the connection with an application (`app`) or transport error; the CONNECTION_CLOSE
 * is returned by the next `quic_conn_send`.
 * @return 0; QUIC_ERR_DONE when already closed; or an error (the connection is closed anyway).
 */
int quic_conn_close(QuicConn *conn, bool app, uint64_t error_code, const uint8_t *reason, size_t reason_length);

struct QuicStats {
    uint64_t sent;       ///< datagrams produced by `quic_conn_send`
    uint64_t recv;       ///< datagrams processed by `quic_conn_recv`
    /// packets with our stream data declared lost by loss detection, counted per stream (a
    /// packet with data of two streams counts twice; lost packets that carry no stream data,
    /// such as window updates or PINGs alone, are not counted)
    uint64_t lost;
    size_t paths_count;  ///< 1: the connection never migrates
};
void quic_conn_stats(const QuicConn *conn, QuicStats *out);

struct QuicPathStats {
    uint64_t rtt;        ///< smoothed round-trip time, nanoseconds
    uint64_t min_rtt;    ///< nanoseconds
    uint64_t rttvar;     ///< nanoseconds
    uint64_t cwnd;       ///< congestion window, bytes
};
/** @return 0, or QUIC_ERR_INVALID_ARGUMENT for an index not below `paths_count`. */
int quic_conn_path_stats(const QuicConn *conn, size_t index, QuicPathStats *out);

/** Makes the next `quic_conn_send` burst carry an ack-eliciting packet (a PING when there is
    nothing else). @return 0, or QUIC_ERR_DONE when closed. */
int quic_conn_send_ack_eliciting(QuicConn *conn);

/**
 * Bytes stream `stream_id` can take now: its flow-control credit minus what is buffered and
 * not yet sent. @return >= 0, or QUIC_ERR_STREAM_STATE for an unknown stream or one whose
 * write side is shut or finished, QUIC_ERR_CLOSED when the connection is closed.
 */
ssize_t quic_conn_stream_capacity(QuicConn *conn, uint64_t stream_id);
/** Body bytes of an HTTP/3 request stream wait to be read with `h3_recv_body`. */
bool quic_conn_stream_readable(const QuicConn *conn, uint64_t stream_id);

enum QuicShutdown {
    QUIC_SHUTDOWN_READ = 0,   ///< STOP_SENDING; unread body bytes are dropped
    QUIC_SHUTDOWN_WRITE = 1,  ///< RESET_STREAM; unsent bytes are dropped
};
/**
 * Shuts one direction of a stream with application error `error_code`. Shutting a direction
 * that is already shut or finished is accepted and sends nothing new.
 * @return 0, QUIC_ERR_DONE when the connection is closed, or another error.
 */
int quic_conn_stream_shutdown(QuicConn *conn, uint64_t stream_id, QuicShutdown direction, uint64_t error_code);

// ---- HTTP/3 ----

/** Application error codes of HTTP/3 streams. */
inline constexpr uint64_t H3_NO_ERROR = 0x100;
inline constexpr uint64_t H3_REQUEST_CANCELLED = 0x10c;

enum H3ErrorCode : int {
    H3_ERR_DONE = -1,                    ///< nothing to do or to read now
    H3_ERR_BUFFER_TOO_SHORT = -2,
    H3_ERR_INTERNAL = -3,                ///< out of memory or an internal failure
    H3_ERR_STREAM_BLOCKED = -4,          ///< the peer allows no new stream yet: retry later
    H3_ERR_INVALID_ARGUMENT = -5,
    H3_ERR_STREAM_NOT_FOUND = -6,        ///< not a request stream of this connection
    H3_ERR_STREAM_CLOSED = -7,           ///< the stream's write side is shut or finished
    H3_ERR_MESSAGE = -8,                 ///< malformed header fields or message
    H3_ERR_FRAME_UNEXPECTED = -9,
    H3_ERR_FRAME = -10,
    H3_ERR_SETTINGS = -11,               ///< missing or bad SETTINGS
    H3_ERR_CLOSED_CRITICAL_STREAM = -12,
    H3_ERR_QPACK = -13,                  ///< QPACK decompression or stream failure
    H3_ERR_ID = -14,
    H3_ERR_STREAM_CREATION = -15,
    H3_ERR_GENERAL_PROTOCOL = -16,
    H3_ERR_TRANSPORT = -17,              ///< the QUIC connection is closed or gone
};

/** "H3_ERR_DONE" ... "H3_ERR_TRANSPORT" for -1..-17; "" for anything else. */
const char *h3_error_name(int code);

/** Opaque HTTP/3 settings (the library's defaults). */
struct H3Config;
H3Config *h3_config_new();
void h3_config_free(H3Config *config);

/** Opaque HTTP/3 client connection over one QUIC connection. */
struct H3Conn;

/**
 * Starts HTTP/3 over `quic` (opens the control and QPACK streams; data the server sent
 * before is processed now). At most one per QUIC connection.
 * @return null when the handshake has not completed, `quic` is closed, already carries an
 *         HTTP/3 connection, or the server allows too few unidirectional streams.
 */
H3Conn *h3_conn_new(QuicConn *quic, const H3Config *config);
/** Detaches from the QUIC connection and frees. Null is ignored. */
void h3_conn_free(H3Conn *conn);

struct H3Header {
    const uint8_t *name;
    size_t name_length;
    const uint8_t *value;
    size_t value_length;
};

/**
 * Opens a request stream and queues its header fields (pseudo-header fields first); with
 * `fin` no body follows.
 * @return the stream id, H3_ERR_STREAM_BLOCKED when the peer's stream limit is reached, or
 *         another error.
 */
int64_t h3_send_request(H3Conn *conn, const H3Header *headers, size_t count, bool fin);

/**
 * Queues body bytes (and with `fin` the end of the stream) on a request stream, as many as
 * `quic_conn_stream_capacity` allows.
 * @return bytes taken (with `fin` only when all were taken; 0 bytes with `fin` finishes the
 *         stream), H3_ERR_DONE when none can be taken now, or an error.
 */
ssize_t h3_send_body(H3Conn *conn, uint64_t stream_id, const uint8_t *data, size_t length, bool fin);

/**
 * Reads received body bytes of a request stream; reading returns the stream's flow-control
 * credit to the peer (the connection's was returned when the bytes arrived). @return bytes read, or H3_ERR_DONE when none are waiting (also for unknown or
 * read-shut streams), or H3_ERR_TRANSPORT without a QUIC connection.
 */
ssize_t h3_recv_body(H3Conn *conn, uint64_t stream_id, uint8_t *out, size_t capacity);

enum H3EventType {
    H3_EVENT_HEADERS = 0,          ///< a response head (or an informational one)
    H3_EVENT_DATA = 1,             ///< body bytes are waiting: read them with `h3_recv_body`
    H3_EVENT_FINISHED = 2,         ///< the peer finished the stream and every body byte was read;
                                   ///< for a stream only read-shut, both its sides are done
    H3_EVENT_RESET = 3,            ///< the peer reset the stream; unread body bytes are dropped
    H3_EVENT_GOAWAY = 4,           ///< the server sent GOAWAY; the id is the GOAWAY's stream id
    H3_EVENT_DATAGRAM = 5,         ///< HTTP datagram (not produced by this transport)
    H3_EVENT_PRIORITY_UPDATE = 6,  ///< PRIORITY_UPDATE (not produced by a client connection)
};

/** "HEADERS", "DATA", "FINISHED", "RESET", "GOAWAY", "DATAGRAM", "PRIORITY_UPDATE"; "" otherwise. */
const char *h3_event_type_name(int type);

struct H3Event;

/**
 * Takes the next event.
 * @return its stream id (>= 0) with `*event` set (free it with `h3_event_free`), H3_ERR_DONE
 *         when there is none, or H3_ERR_TRANSPORT without a QUIC connection.
 */
int64_t h3_conn_poll(H3Conn *conn, H3Event **event);
H3EventType h3_event_type(const H3Event *event);
/** The application error code of a RESET event; 0 for other events. */
uint64_t h3_event_error_code(const H3Event *event);
/**
 * Calls `callback` for each header field of a HEADERS event in received order (pseudo-header
 * fields included), stopping at the first non-zero result, which is returned; 0 otherwise.
 */
int h3_event_for_each_header(const H3Event *event,
        int (*callback)(const uint8_t *name, size_t name_length, const uint8_t *value, size_t value_length,
                void *arg),
        void *arg);
/** Null is ignored. */
void h3_event_free(H3Event *event);

} // namespace qv
