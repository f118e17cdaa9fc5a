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

/** One datagram of a batch read: a view into the socket's own buffer. */
struct UdpDatagram {
    const uint8_t *data;
    size_t length;
};

/**
 * Lets the kernel coalesce arriving datagrams of one flow (UDP GRO); `udp_socket_recv_batch`
 * splits them again. Once it is on, read only with `udp_socket_recv_batch`.
 * @return false when the kernel refuses; the socket then reads datagram by datagram.
 */
bool udp_socket_enable_gro(UdpSocket *socket);

/**
 * Reads what is waiting with one system call: up to `max_messages` messages (at least one),
 * each coalesced one split into its datagrams, so more datagrams than messages may come.
 * `*out` points at the datagrams, valid until the next read or the socket's destruction.
 * @return their count, or -1 with errno (EAGAIN when none is waiting).
 */
ssize_t udp_socket_recv_batch(UdpSocket *socket, size_t max_messages, const UdpDatagram **out);
/**
 * The last `udp_socket_recv_batch` found the queue empty, or took fewer messages than it
 * could: nothing more was waiting then, so another read now would most likely find nothing.
 */
bool udp_socket_recv_drained(const UdpSocket *socket);

/**
 * Sends `count` datagrams laid out back to back in `data`, of the lengths in `lengths`, with
 * as few system calls as the kernel allows: a run of equal lengths (its last datagram may be
 * shorter) goes as one segmented send (UDP GSO), all runs in one `sendmmsg`. When the kernel
 * refuses segmentation, the socket stops segmenting and sends the datagrams one by one.
 * A full send buffer drops the datagrams not yet sent, as `udp_socket_write` does.
 */
VpnError udp_socket_write_batch(UdpSocket *socket, const uint8_t *data, const size_t *lengths, size_t count);

/** False once the kernel has refused a segmented send on this socket. */
bool udp_socket_segmenting(UdpSocket *socket);

int udp_socket_get_fd(UdpSocket *socket);

/** Replaces the time-out (ms, 0 disables it) and restarts the deadline from now. */
void udp_socket_set_timeout(UdpSocket *socket, int64_t timeout_ms);

/** Datagrams dropped by `udp_socket_write` because the send buffer was full. */
uint64_t udp_socket_get_dropped_count(UdpSocket *socket);

} // namespace qv
