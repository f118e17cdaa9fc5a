#pragma once

// SOCKS5 server engine: listens on one TCP address, negotiates each client connection
// (greeting, optional user name and password, request) and turns every CONNECT and every
// UDP flow of a UDP ASSOCIATE into numbered events towards one handler, which decides where
// the traffic goes; then it relays the data both ways. Everything runs on one VPN event
// loop; the handler is called synchronously and may call the engine back.
//
// Connection ids come from the handler (SOCKS5L_EVENT_GENERATE_CONN_ID). A connection or
// flow that got a connect request ends with exactly one SOCKS5L_EVENT_CONNECTION_CLOSED,
// after which its id is unknown here.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/socket_address.h"
#include "net/socket_manager.h"
#include "net/socks5_protocol.h"
#include "net/tcp_socket.h"

struct VpnEventLoop;

namespace qv {

struct Socks5Listener;

struct Socks5ListenerConfig {
    VpnEventLoop *loop = nullptr;
    /** An empty address means 127.0.0.1 with a port the system chooses. */
    SocketAddress listen_address;
    /** Idle time-out of each client TCP connection, milliseconds; 0 means none. */
    int64_t timeout = 0;
    /** For the client sockets' deadlines and deferred closes; may be null. */
    SocketManager *socket_manager = nullptr;
    /** Read high-water mark of the client sockets, bytes; 0 means none. */
    uint64_t read_threshold = 0;
    /** Both empty for no authentication; copied by `socks5_listener_create`. */
    std::string_view username;
    std::string_view password;
};

enum Socks5ListenerEvent {
    SOCKS5L_EVENT_GENERATE_CONN_ID = 0,    ///< `uint64_t *`: write a new connection id
    SOCKS5L_EVENT_CONNECT_REQUEST = 1,     ///< `Socks5ConnectRequestEvent *`
    SOCKS5L_EVENT_CONNECTION_ACCEPTED = 2, ///< `uint64_t *`: the id
    SOCKS5L_EVENT_READ = 3,                ///< `Socks5ReadEvent *`
    SOCKS5L_EVENT_DATA_SENT = 4,           ///< `Socks5DataSentEvent *`
    SOCKS5L_EVENT_CONNECTION_CLOSED = 5,   ///< `Socks5ConnectionClosedEvent *`
    SOCKS5L_EVENT_PROTECT_SOCKET = 6,      ///< `SocketProtectEvent *` of the client socket, passed through
};

struct Socks5ListenerHandler {
    void (*func)(void *arg, int event, void *data);
    void *arg;
};

struct Socks5ConnectRequestEvent {
    uint64_t id;
    int protocol; ///< 6 for CONNECT, 17 for a UDP flow
    const SocketAddress *src;
    const Socks5Destination *dst;
    std::string_view app_name; ///< empty unless a private address type named one
};

struct Socks5ReadEvent {
    uint64_t id;
    const uint8_t *data;
    size_t length;
    /** Written by the handler: bytes taken (0..length), or negative to close the connection. */
    int result;
};

struct Socks5DataSentEvent {
    uint64_t id;
    uint64_t bytes;
};

struct Socks5ConnectionClosedEvent {
    uint64_t id;
    int error;              ///< 0 for none
    const char *error_text; ///< may be null
};

/** Answer to a connect request. */
enum Socks5ConnectResult {
    S5LCR_SUCCESS = 0,     ///< reply 0
    S5LCR_REFUSED = 1,     ///< reply 5 (connection refused)
    S5LCR_DROPPED = 2,     ///< reply 6 (TTL expired)
    S5LCR_UNREACHABLE = 3, ///< reply 4 (host unreachable)
};

enum Socks5ListenerStartResult {
    SOCKS5L_START_OK = 0,
    SOCKS5L_START_ADDR_IN_USE = 1,
    SOCKS5L_START_FAILURE = 2,
};

/** Room and window of a connection towards the client. */
struct Socks5FlowCtrlInfo {
    size_t send_buffer_size;
    size_t send_window_size;
};

/**
 * A new engine (not listening yet), or null after an error line when exactly one of user
 * name and password is set, or when a non-loopback listen address has no user name.
 */
Socks5Listener *socks5_listener_create(const Socks5ListenerConfig *config, const Socks5ListenerHandler *handler);

/** Starts (or restarts after a stop) listening: a Socks5ListenerStartResult. */
int socks5_listener_start(Socks5Listener *listener);

/** The listen address, with the port the system chose once started. */
const SocketAddress &socks5_listener_listen_address(const Socks5Listener *listener);

/**
 * Stops accepting, ends every UDP association and drops every connection, raising
 * SOCKS5L_EVENT_CONNECTION_CLOSED {id, 0, null} for each. Can be started again.
 */
void socks5_listener_stop(Socks5Listener *listener);

/** Frees everything; connections still open are dropped as by a stop. Null is ignored. */
void socks5_listener_destroy(Socks5Listener *listener);

/** The answer to SOCKS5L_EVENT_CONNECT_REQUEST (a Socks5ConnectResult). */
void socks5_listener_complete_connect_request(Socks5Listener *listener, uint64_t id, int result);

/**
 * Sends data towards the client (a UDP flow: one datagram).
 * @return 0 when taken (a datagram refused by a full system buffer counts as taken and is
 *         dropped); -1 for an unknown id or a failed datagram send; the TCP socket's error code.
 */
int socks5_listener_send_data(Socks5Listener *listener, uint64_t id, const uint8_t *data, size_t length);

/** Starts or stops delivering SOCKS5L_EVENT_READ for the connection or flow. */
void socks5_listener_turn_read(Socks5Listener *listener, uint64_t id, bool on);

/** TCP: the socket's room and window; UDP flow: {65535, 8388608}; unknown id: {0, 0}. */
Socks5FlowCtrlInfo socks5_listener_flow_ctrl_info(Socks5Listener *listener, uint64_t id);

/**
 * Closes one connection or flow, raising SOCKS5L_EVENT_CONNECTION_CLOSED {id, 0, null};
 * `graceful` false resets a TCP connection.
 */
void socks5_listener_close_connection(Socks5Listener *listener, uint64_t id, bool graceful);

} // namespace qv
