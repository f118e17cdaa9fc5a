#pragma once

#include <cstdint>

#include <sys/socket.h>

struct bufferevent;
struct VpnEventLoop;

namespace qv {

/**
 * Raised by the TCP and UDP sockets and the QUIC connector before a socket to a
 * non-loopback peer connects. The handler protects `fd` from the tunnel's routes and
 * leaves `result` 0 on success; any other value fails the connect.
 */
struct SocketProtectEvent {
    int fd;
    const sockaddr *peer;
    int result;
};

/**
 * Per-core service of the sockets, on the core's event loop:
 * - deadlines: one periodic libevent timer calls every registered callback with the loop's
 *   cached time; each socket compares that time with its own deadline;
 * - deferred closes: a TCP socket destroyed with unsent data hands its bufferevent over, and
 *   the manager closes it once the data has left (or gives up after 30 s).
 * Not thread-safe: every call runs on the owning core's loop thread.
 */
struct SocketManager;

class DnsManager;

/**
 * One per VPN core: the process-wide DNS manager (not owned) and the core's socket
 * manager (owned). Made by `vpn_network_manager_get`, freed by `vpn_network_manager_destroy`
 * (see net/network_manager.h).
 */
struct VpnNetworkManager {
    DnsManager *dns_manager;
    SocketManager *socket_manager;
};

/** Called by the manager's tick with the loop's cached current time. */
using SocketManagerTimerCallback = void (*)(void *arg, int64_t sec, int64_t usec);

/** An empty manager. */
SocketManager *socket_manager_create();

/** Frees the timer, every deferred bufferevent (closing its descriptor) and the manager. Null is ignored. */
void socket_manager_destroy(SocketManager *manager);

/**
 * Registers a deadline callback, called at every tick until cancelled. The tick period is a
 * quarter of the shortest time-out registered since the first live registration (at least
 * 1 ms); it never grows back while registrations remain.
 * @return the registration id (>= 0), or -1 when the timer could not be (re)armed.
 */
int32_t socket_manager_schedule(SocketManager *manager, VpnEventLoop *loop, uint32_t timeout_ms,
        SocketManagerTimerCallback callback, void *arg);

/**
 * Removes a registration; unknown ids are ignored, and so is the id of the manager's own
 * sweep of deferred closes (a stale id of a caller whose registration a stop dropped).
 * Safe inside a tick.
 */
void socket_manager_cancel(SocketManager *manager, int32_t id);

/**
 * Takes over a bufferevent whose send buffer still holds data and closes it once everything
 * has been written and the peer has had the chance to take it, after a write stall of 30 s,
 * or 30 s after the hand-over at the latest.
 * @return true when taken (the manager owns it now); false: the caller still owns it and
 *         closes it at once.
 */
bool socket_manager_defer_close(SocketManager *manager, bufferevent *bev);

/**
 * Drops every deferred close (closing the descriptors) and every deadline registration and
 * frees the timer. The manager stays usable.
 */
void socket_manager_stop(SocketManager *manager);

} // namespace qv
