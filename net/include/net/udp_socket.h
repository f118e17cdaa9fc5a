#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "common/socket_address.h"
#include "common/utils.h"
#include "net/socket_manager.h"

struct VpnEventLoop;

namespace qv {

/**
 * The VPN side's connected UDP socket: one datagram descriptor connected to one peer,
 * watched by a persistent read event on the VPN event loop, with an optional inactivity
 * time-out kept by the socket manager. The owner reads datagrams itself when told the
 * socket is readable. Never destroys itself; time-outs and errors are only reported.
 */
struct UdpSocket;

enum UdpSocketEvent {
    UDP_SOCKET_EVENT_PROTECT = 0,  ///< data: `SocketProtectEvent *`; set `result` (0 = protected)
    UDP_SOCKET_EVENT_READABLE = 1, ///< data: none
    UDP_SOCKET_EVENT_TIMEOUT = 2,  ///< data: none; repeats every manager tick until handled
};

struct UdpSocketHandler {
    /** Called as func(arg, event, data). */
    void (*func)(void *arg, UdpSocketEvent what, void *data);
    void *arg;
};

struct UdpSocketParameters {
    VpnEventLoop *loop;
    UdpSocketHandler handler;
    /** Inactivity time-out in milliseconds; 0 means none. */
    int64_t timeout;
    SocketAddress peer;
    /** May be null: then there is no time-out. */
    SocketManager *socket_manager;
    /** Shown in every log line of the socket. */
    std::string tag;
};

/** A datagram socket connected to `peer`, or null (logged). */
UdpSocket *udp_socket_create(const UdpSocketParameters *parameters);

/**
 * Wraps an existing datagram descriptor and connects it to `peer`.
 * @return null on failure; the descriptor is then closed, except when it was negative.
 */
UdpSocket *udp_socket_acquire_fd(const UdpSocketParameters *parameters, int fd);

/** Closes the descriptor, cancels the deadline, frees the socket. Null is ignored. */
void udp_socket_destroy(UdpSocket *socket);

/** Frees the socket but leaves the descriptor open and returns it. */
int udp_socket_release_fd(UdpSocket *socket);

/**
 * Sends one datagram. A full send buffer drops it (counted, logged at DEBUG) and still
 * reports success; other failures give errno and its text.
 */
VpnError udp_socket_write(UdpSocket *socket, const uint8_t *data, size_t length);

/** One datagram into `buffer`; the length, or -1 with errno (EAGAIN when none is waiting). */
ssize_t udp_socket_recv(UdpSocket *socket, uint8_t *buffer, size_t capacity);

int udp_socket_get_fd(UdpSocket *socket);

/** Replaces the time-out (ms, 0 disables it) and restarts the deadline from now. */
void udp_socket_set_timeout(UdpSocket *socket, int64_t timeout_ms);

/** Datagrams dropped by `udp_socket_write` because the send buffer was full. */
uint64_t udp_socket_get_dropped_count(UdpSocket *socket);

} // namespace qv
