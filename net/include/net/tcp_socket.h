#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "common/utils.h"
#include "net/socket_manager.h"

struct VpnEventLoop;
struct ssl_st;

namespace qv {

/**
 * The VPN side's TCP connection: one non-blocking socket driven by a libevent bufferevent
 * on the VPN event loop. Created and destroyed by its owner on the loop thread; reports
 * everything through one handler. Never destroys itself; after an error event the owner
 * destroys it. The handler may destroy the socket from inside any event.
 */
struct TcpSocket;

enum TcpSocketEvent {
    TCP_SOCKET_EVENT_CONNECTED = 0,   ///< data: none
    TCP_SOCKET_EVENT_READABLE = 1,    ///< data: none; data or end of stream can be peeked
    TCP_SOCKET_EVENT_SENT = 2,        ///< data: `const uint64_t *`, bytes that left the send buffer
                                      ///< (with TLS: the owner's bytes whose records left)
    TCP_SOCKET_EVENT_ERROR = 3,       ///< data: `const VpnError *`
    TCP_SOCKET_EVENT_WRITE_FLUSH = 4, ///< data: none; the send buffer became empty
    TCP_SOCKET_EVENT_PROTECT = 5,     ///< data: `SocketProtectEvent *`; set `result` (0 = protected)
};

struct TcpSocketHandler {
    /** Called as func(arg, event, data). */
    void (*func)(void *arg, TcpSocketEvent what, void *data);
    void *arg;
};

struct TcpSocketParameters {
    VpnEventLoop *loop;
    TcpSocketHandler handler;
    /** Inactivity time-out in milliseconds; 0 means none. */
    int64_t timeout;
    /** May be null: then there is neither a time-out nor a deferred close. */
    SocketManager *socket_manager;
    /** Bytes; 0 means none. */
    uint64_t read_high_watermark;
    /** Shown in every log line of the socket. */
    std::string tag;
};

struct TcpSocketConnectParameters {
    /** IPv4 or IPv6 destination; null only for a socket that already has a descriptor. */
    const sockaddr *peer;
    /**
     * Client TLS object, or null for plain TCP. On success the socket takes ownership; on
     * failure the caller keeps it. The handshake is refused (ERROR) at its end unless the
     * server was checked during it, or the check was skipped (`tls_peer_check_passed`,
     * net/tls.h).
     */
    ssl_st *ssl;
    /** Send the first byte of the first write in a segment of its own (with `ssl` only). */
    bool anti_dpi;
    /** With `ssl`: report CONNECTED at the first bytes of the server's answer. */
    bool stop_on_first_response;
};

enum TcpSocketPeekStatus {
    TCP_SOCKET_PEEK_NOTHING = 0, ///< nothing buffered
    TCP_SOCKET_PEEK_DATA = 1,    ///< `data` and `length` hold the first contiguous piece
    TCP_SOCKET_PEEK_EOF = 2,     ///< nothing buffered and the peer closed its side
};

struct TcpSocketPeekResult {
    TcpSocketPeekStatus status;
    const uint8_t *data;
    size_t length;
};

struct TcpFlowCtrlInfo {
    /** Room in the send buffer: `tcp_socket_available_to_write`. */
    size_t send_buffer_size;
    /** Congestion window in bytes (cwnd * mss), 8388608 when the system does not say. */
    size_t send_window_size;
};

struct TcpSocketStats {
    /** Smoothed round-trip time, microseconds. */
    uint32_t rtt_us;
    /** Lost / sent segments; 0 when nothing was sent. */
    double packet_loss;
};

/** Bytes the owners keep at most in the send buffer, and the largest read. */
inline constexpr size_t TCP_SOCKET_BUFFER_LIMIT = 131072;

/** A new socket without a descriptor; copies the parameters. */
TcpSocket *tcp_socket_create(const TcpSocketParameters *parameters);

/**
 * Starts an outgoing connection; the outcome comes as CONNECTED or ERROR. Before a
 * non-loopback peer is connected, PROTECT is raised synchronously.
 * @return code 0 when the connection is under way; {-1, "Internal error"} when the descriptor
 *         could not be set up (protection refused included); the system's code otherwise.
 *         After a failure the socket holds no descriptor and may be connected again.
 */
VpnError tcp_socket_connect(TcpSocket *socket, const TcpSocketConnectParameters *parameters);

/**
 * Adopts a connected descriptor (an accepted connection). Reading stays off until
 * `tcp_socket_set_read_enabled(true)`.
 * @return {-1, "Failed to wrap fd in bufferevent"} or {-1, "Failed to make socket non-blocking"}
 *         on failure; the descriptor then stays the caller's (it closes it).
 */
VpnError tcp_socket_acquire_fd(TcpSocket *socket, int fd);

/**
 * Closes and frees the socket (null accepted). Unsent data is handed to the socket manager,
 * which still delivers it; with `tcp_socket_set_rst(true)` the connection is reset instead.
 */
void tcp_socket_destroy(TcpSocket *socket);

struct TcpSocketDeleter {
    void operator()(TcpSocket *socket) const {
        tcp_socket_destroy(socket);
    }
};
/** A socket owned: destroyed (as `tcp_socket_destroy`) with its holder. */
using TcpSocketPtr = std::unique_ptr<TcpSocket, TcpSocketDeleter>;

/** Close with a TCP reset instead of a graceful close. */
void tcp_socket_set_rst(TcpSocket *socket, bool rst);

/**
 * Reading on or off. Turning it on re-delivers READABLE for anything already buffered. On a
 * socket stopped at its first response nothing happens until `tcp_socket_reset_params`.
 */
void tcp_socket_set_read_enabled(TcpSocket *socket, bool enabled);
bool tcp_socket_is_read_enabled(TcpSocket *socket);

/**
 * Appends to the send buffer (with TLS: encrypted). Owners keep the buffer below
 * TCP_SOCKET_BUFFER_LIMIT through `tcp_socket_available_to_write`; the call itself does not
 * refuse more.
 * @return errno and its text on failure: ENOTCONN when there is no connection yet or its TLS
 *         handshake has not completed; the TLS library's error on a failed stream.
 */
VpnError tcp_socket_write(TcpSocket *socket, const uint8_t *data, size_t length);

/** TCP_SOCKET_BUFFER_LIMIT minus the queued bytes, 0 when more is queued. */
size_t tcp_socket_available_to_write(TcpSocket *socket);

/** The first contiguous piece of received data, or the end-of-stream status. Not consumed. */
TcpSocketPeekResult tcp_socket_peek(TcpSocket *socket);

/**
 * Consumes `n` bytes from the front of the received data.
 * @return false when bytes remain to drain and there is no connection or draining failed.
 */
bool tcp_socket_drain(TcpSocket *socket, size_t n);

/** The descriptor, or -1 without one. */
int tcp_socket_get_fd(TcpSocket *socket);

/** The TLS object of the connection (during or after the handshake), or null. */
ssl_st *tcp_socket_get_ssl(TcpSocket *socket);

/** The ALPN protocol chosen by the server; empty before the handshake completed. */
std::string_view tcp_socket_get_selected_alpn(TcpSocket *socket);

/** NID of the negotiated key-exchange group; 0 before the handshake or when none. */
int tcp_socket_get_negotiated_group(TcpSocket *socket);

uint32_t tcp_socket_get_id(TcpSocket *socket);

/** Replaces the inactivity time-out (ms, 0 = none) and restarts the deadline from now. */
void tcp_socket_set_timeout(TcpSocket *socket, int64_t timeout_ms);

TcpFlowCtrlInfo tcp_socket_flow_control_info(TcpSocket *socket);

/** From TCP_INFO; both 0 when the system does not say. */
TcpSocketStats tcp_socket_get_stats(TcpSocket *socket);

/**
 * Re-targets a socket that stopped on the first response of its TLS handshake and resumes
 * the handshake under the new parameters; the inactivity deadline moves to the new socket
 * manager. The held server bytes are processed here, so a certificate check the new owner
 * attaches (`tls_set_verify_callback`) must be attached before. Id and log id stay.
 * @return {-1, "Wrong socket state"} unless a TLS handshake is under way (also while the
 *         socket is still connecting); the handshake step's error, after which reading is off.
 */
VpnError tcp_socket_reset_params(TcpSocket *socket, const TcpSocketParameters *parameters);

/** Sets IPV6_V6ONLY to 0 on the descriptor. */
void set_ipv6_dual_stack(int fd);

} // namespace qv
