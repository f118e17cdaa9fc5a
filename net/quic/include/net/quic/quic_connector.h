#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include <openssl/base.h>

#include "common/utils.h"
#include "net/quic/quic_transport.h"
#include "net/socket_manager.h"

struct VpnEventLoop;

namespace qv {

/**
 * First leg of a QUIC connection to an endpoint: a connected UDP socket, a client connection
 * over a TLS object, the client's first flight, finished by the first datagram from the
 * server (before the handshake completes) or by an error or time-out. The descriptor, the
 * connection, the TLS object and that datagram are then handed over to the owner, which
 * feeds the datagram in and continues the handshake. Runs on the VPN event loop; not
 * thread-safe. Logs nothing.
 */
struct QuicConnector;

enum QuicConnectorEvent {
    QUIC_CONNECTOR_EVENT_READY = 0,   ///< data: none; `quic_connector_get_result` has the result
    QUIC_CONNECTOR_EVENT_ERROR = 1,   ///< data: `VpnError *`
    QUIC_CONNECTOR_EVENT_PROTECT = 2, ///< data: the UDP socket's `SocketProtectEvent *`, passed through
};

struct QuicConnectorHandler {
    /** Called as func(arg, event, data). */
    void (*func)(void *arg, QuicConnectorEvent what, void *data);
    void *arg;
};

struct QuicConnectorParameters {
    VpnEventLoop *loop;
    QuicConnectorHandler handler;
    SocketManager *socket_manager;
    /** Copied. */
    std::string tag;
};

struct QuicConnectorConnectParameters {
    /** The endpoint; null gives the empty address (and fails). */
    const sockaddr *peer;
    /** Client TLS object for QUIC; always taken over by the connector. */
    SSL *ssl;
    /** Milliseconds: deadline for the server's first answer and the socket's inactivity time-out. */
    uint64_t timeout;
    /** Milliseconds, for the transport configuration. */
    uint64_t max_idle_timeout;
    /** QUIC version; 0 means 1. */
    uint32_t version;
};

struct QuicConnectorResult {
    int fd;
    /** Owned by the caller of the first `quic_connector_get_result`; null in later results. */
    QuicConn *conn;
    /** Owned by `conn`. */
    SSL *ssl;
    /** The server's first datagram, not yet processed; lives as long as the connector. */
    const uint8_t *data;
    size_t data_length;
};

/** Null unless the loop, the handler function and the socket manager are all given. */
QuicConnector *quic_connector_create(const QuicConnectorParameters *parameters);

/**
 * Starts connecting. Success means exactly one READY or ERROR event follows from the loop
 * (PROTECT may come during this call). Set-up failures return code -1 with "Failed to
 * create a UDP socket", "Failed to create a QUIC config", "Failed to generate connection
 * ID", "Failed to create a timer" or "Failed to create a QUIC connection object" and leave
 * nothing running. Later failures come as ERROR: {110, "Timed out waiting for server
 * response"}, {110, "UDP socket timed out"}, a receive or send error {errno, system text},
 * or {-1, the transport's name of its error}.
 */
VpnError quic_connector_connect(QuicConnector *connector, const QuicConnectorConnectParameters *parameters);

/** After READY: the result, with the connection moved out on the first call; nothing before. */
std::optional<QuicConnectorResult> quic_connector_get_result(QuicConnector *connector);

/** A copy of the tag. */
std::string quic_connector_get_tag(const QuicConnector *connector);

/**
 * Cancels a pending completion (no event follows), frees a connection nobody took (with the
 * descriptor that came with it), the timer and the UDP socket, and the connector. Null is
 * ignored.
 */
void quic_connector_destroy(QuicConnector *connector);

struct QuicConnectorDeleter {
    void operator()(QuicConnector *connector) const {
        quic_connector_destroy(connector);
    }
};
/** A connector owned: destroyed (as `quic_connector_destroy`) with its holder. */
using QuicConnectorPtr = std::unique_ptr<QuicConnector, QuicConnectorDeleter>;

} // namespace qv
