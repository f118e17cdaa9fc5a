#pragma once

// What a client listener (TUN, SOCKS, the DNS handler's listener side, the VPN DNS resolver)
// needs of the VPN client that owns it. The VPN client implements it. Loop thread only.

#include <cstdint>

#include "common/socket_address.h"
#include "net/socket_manager.h"

struct VpnEventLoop;

namespace qv {

class ListenerOwner {
public:
    /** The loop every listener runs on. */
    virtual VpnEventLoop *event_loop() const = 0;
    /** Null when the owner was made without a network manager. */
    virtual VpnNetworkManager *network_manager() const = 0;
    /** The socket manager of the network manager, or null. */
    virtual SocketManager *socket_manager() const = 0;
    /** A new id of a listener-side connection ("[L:{}]"). */
    virtual uint64_t new_listener_connection_id() = 0;
    /** Read threshold of sockets whose bytes may wait in file buffers; 0 without them. */
    virtual uint64_t read_threshold() const = 0;
    /** Has the application protect a socket (keep it out of the tunnel) before it connects. */
    virtual void protect_socket(SocketProtectEvent *event) = 0;
    /** Idle time-out of listener connections, milliseconds. */
    virtual uint32_t listener_timeout_ms() const = 0;
    /** Time-out of one exchange with the endpoint, milliseconds. */
    virtual uint64_t endpoint_timeout_ms() const = 0;
    /** Records where a SOCKS listener that has started listens, with its real port. */
    virtual void set_socks_listener_address(const SocketAddress &address) = 0;

protected:
    ~ListenerOwner() = default;
};

} // namespace qv
