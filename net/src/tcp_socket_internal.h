#pragma once

// Internals of qv::TcpSocket shared between the plain socket (tcp_socket.cpp) and its TLS
// layer (tcp_socket_tls.cpp). See tcp_socket.md for the event order.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/time.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "net/tcp_socket.h"

struct bufferevent;
struct ev_token_bucket_cfg;

namespace qv {

extern const Logger g_tcp_socket_log;

enum TcpSocketFlag : uint32_t {
    TSF_CONNECTING = 1u << 0,             ///< inside tcp_socket_connect
    TSF_CLOSE_WITH_RST = 1u << 1,         ///< tcp_socket_set_rst(true)
    TSF_EOF_SEEN = 1u << 2,               ///< the peer closed its side
    TSF_STOP_ON_FIRST_RESPONSE = 1u << 3, ///< from the connect parameters, cleared when it fired
};

/** Application data the TLS library decrypted during the handshake, served before anything else. */
struct TcpSocketPendingChunk {
    static constexpr size_t CAPACITY = 4096;
    std::vector<uint8_t> data; ///< size() is the current length
};

struct TcpSocket {
    /** The current bufferevent: a socket one, or (after a TLS handshake) the TLS filter over it. */
    bufferevent *bev = nullptr;

    TcpSocketParameters params;
    uint32_t id = 0;
    std::string log_id;
    event_loop::AutoTaskId read_task;
    uint32_t flags = 0;

    /** Held while the TLS handshake runs over memory BIOs; null afterwards (the filter owns it). */
    ssl_st *ssl = nullptr;
    std::list<TcpSocketPendingChunk> pending;

    /** Written only by an event that arrives synchronously while bufferevent_socket_connect runs. */
    std::optional<VpnError> saved_error;

    timeval deadline{};
    int32_t timer_id = -1;
    bool timer_registered = false;

    /** After the handshake. */
    std::string selected_alpn;
    int negotiated_group = 0;

    /** Dies with the socket, so a callback can tell that the handler destroyed it. */
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Log lines of a socket begin with "<function>: [<tag>] [<log id>]".
#define TCP_LOG_(lvl, s, fmtstr, ...)                                                                                  \
    QV_LOG_(::qv::g_tcp_socket_log, lvl, "{}: [{}] [{}] " fmtstr, __func__, (s)->params.tag, (s)->log_id,             \
            ##__VA_ARGS__)
#define tcp_errlog(s, fmtstr, ...) TCP_LOG_(::qv::LOG_LEVEL_ERROR, s, fmtstr, ##__VA_ARGS__)
#define tcp_warnlog(s, fmtstr, ...) TCP_LOG_(::qv::LOG_LEVEL_WARN, s, fmtstr, ##__VA_ARGS__)
#define tcp_dbglog(s, fmtstr, ...) TCP_LOG_(::qv::LOG_LEVEL_DEBUG, s, fmtstr, ##__VA_ARGS__)
#define tcp_tracelog(s, fmtstr, ...) TCP_LOG_(::qv::LOG_LEVEL_TRACE, s, fmtstr, ##__VA_ARGS__)

/** Calls the handler. */
void tcp_socket_raise(TcpSocket *socket, TcpSocketEvent what, void *data);

/** Moves the inactivity deadline to now + time-out. */
void tcp_socket_touch_deadline(TcpSocket *socket);
/** Stops the deadline and forgets the socket manager (the socket no longer times out). */
void tcp_socket_forget_deadline(TcpSocket *socket);

/** Installs the read, write and event callbacks of a connected socket, the sent-bytes
 * callback and the read limits on `bev`. */
void tcp_socket_install_callbacks(TcpSocket *socket, bufferevent *bev);
/** Removes every callback of the socket from its bufferevent. */
void tcp_socket_remove_callbacks(TcpSocket *socket);

/** Wraps `fd` (already connected) in a new bufferevent with the socket's options; null on failure. */
bufferevent *tcp_socket_new_bufferevent(TcpSocket *socket, int fd);

/** The socket error: TLS layer, resolver, errno, else {-1, "TCP socket error"}. */
VpnError tcp_socket_error(TcpSocket *socket);

/** Rate-limits the first write to one byte, so the first segment carries it alone. */
void tcp_socket_apply_anti_dpi(TcpSocket *socket);

/** The two token-bucket configurations (first write: 1 byte per 25 ms; release: no limit). */
const ev_token_bucket_cfg *tcp_socket_first_write_limit();
const ev_token_bucket_cfg *tcp_socket_release_limit();

// TLS layer (tcp_socket_tls.cpp).

/** Whether the socket can carry TLS. */
bool tcp_socket_tls_available();
/** Starts the handshake on a just-connected socket holding `socket->ssl`. */
VpnError tcp_socket_tls_start(TcpSocket *socket);
/** Read callback while `socket->ssl` is held: feeds the handshake, hands over to the stream layer. */
void tcp_socket_tls_on_read(TcpSocket *socket);
/** One handshake step over the memory BIOs; code 0 on success. */
VpnError tcp_socket_tls_handshake_step(TcpSocket *socket);
/** The TLS object of a TLS stream bufferevent, else null. */
ssl_st *tcp_socket_tls_stream_ssl(bufferevent *bev);
/** True for a TLS stream bufferevent whose handshake has not finished. */
bool tcp_socket_tls_stream_unfinished(bufferevent *bev);
/** The TLS stream's last library error, if `bev` is a TLS stream with one. */
std::optional<VpnError> tcp_socket_tls_stream_error(bufferevent *bev);
/** Frees a held TLS object. */
void tcp_socket_tls_free(ssl_st *ssl);

} // namespace qv
