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
struct evbuffer;
struct ev_token_bucket_cfg;

namespace qv {

extern const Logger g_tcp_socket_log;

enum TcpSocketFlag : uint32_t {
    TSF_CONNECTING = 1u << 0,             ///< inside tcp_socket_connect
    TSF_CLOSE_WITH_RST = 1u << 1,         ///< tcp_socket_set_rst(true)
    TSF_EOF_SEEN = 1u << 2,               ///< the peer closed its side
    TSF_STOP_ON_FIRST_RESPONSE = 1u << 3, ///< from the connect parameters, cleared when it fired
    TSF_HELD = 1u << 4,                   ///< stopped at the first response until the hand-over
};

/** The TLS layer after the handshake (tcp_socket_tls.cpp). */
struct TcpSocketTlsStream;

/** Application data the TLS library decrypted during the handshake, served before anything else. */
struct TcpSocketPendingChunk {
    static constexpr size_t CAPACITY = 4096;
    std::vector<uint8_t> data; ///< size() is the current length
};

struct TcpSocket {
    /** The socket bufferevent; with TLS it carries the encrypted stream. */
    bufferevent *bev = nullptr;

    TcpSocketParameters params;
    uint32_t id = 0;
    std::string log_id;
    event_loop::AutoTaskId read_task;
    uint32_t flags = 0;

    /** Held while the TLS handshake runs over memory BIOs; null afterwards (the stream owns it). */
    ssl_st *ssl = nullptr;
    /** After the handshake: the TLS object, its BIOs and the decrypted input. */
    TcpSocketTlsStream *tls = nullptr;
    std::list<TcpSocketPendingChunk> pending;

    /** Written only by an event that arrives synchronously while bufferevent_socket_connect runs. */
    std::optional<VpnError> saved_error;

    timeval deadline{};
    int32_t timer_id = -1;
    bool timer_registered = false;

    /** After the handshake. */
    std::string selected_alpn;
    int negotiated_group = 0;

    /** Storage of the text of the last TLS error handed out as a VpnError. */
    std::string error_text;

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

/** Appends to the send buffer as it is (the TLS layer's encrypted output); moves the deadline. */
VpnError tcp_socket_send_raw(TcpSocket *socket, const uint8_t *data, size_t length);
/** Posts one read callback on the loop unless one is pending. */
void tcp_socket_schedule_read(TcpSocket *socket);
/** Whether EV_READ is enabled on the socket's bufferevent. */
bool tcp_socket_reading(const TcpSocket *socket);
/** Bytes a read may gather: the read high-water mark, else TCP_SOCKET_BUFFER_LIMIT. */
size_t tcp_socket_read_limit(const TcpSocket *socket);

// TLS layer (tcp_socket_tls.cpp). `socket->ssl` is held during the handshake, `socket->tls`
// exists after it; never both.

/** Starts the handshake on a just-connected socket holding `socket->ssl`. */
VpnError tcp_socket_tls_start(TcpSocket *socket);
/** Read callback of a TLS socket: feeds the handshake, or decrypts and raises READABLE/ERROR. */
void tcp_socket_tls_on_read(TcpSocket *socket);
/** The transport's end of stream on a TLS socket. */
void tcp_socket_tls_on_eof(TcpSocket *socket);
/** One handshake step over the memory BIOs; code 0 on success. */
VpnError tcp_socket_tls_handshake_step(TcpSocket *socket);
/** Encrypts application data into the send buffer. */
VpnError tcp_socket_tls_write(TcpSocket *socket, const uint8_t *data, size_t length);
/** Of `removed` encrypted bytes that left the send buffer: the application bytes whose records
 * have now left completely. */
uint64_t tcp_socket_tls_sent(TcpSocket *socket, size_t removed);
/** The decrypted input after the handshake, else null. */
evbuffer *tcp_socket_tls_input(TcpSocket *socket);
/** Called after the owner consumed decrypted input: resumes decryption stopped at the read limit. */
void tcp_socket_tls_on_drained(TcpSocket *socket);
/** The stream's TLS object, else null. */
ssl_st *tcp_socket_tls_stream_ssl(TcpSocket *socket);
/** The stream's last TLS error, if any. */
std::optional<VpnError> tcp_socket_tls_stream_error(TcpSocket *socket);
/** Frees a held TLS object and the stream. */
void tcp_socket_tls_free(TcpSocket *socket);

} // namespace qv
