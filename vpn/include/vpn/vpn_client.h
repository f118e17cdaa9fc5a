#pragma once

// The part of the per-session VPN client that the client listeners rely on: its loop, its
// handler towards the core, the socket manager, the listener settings and the connection
// id counter. The session engine itself builds on these members.

#include <cstdint>
#include <optional>
#include <string>

#include "common/socket_address.h"
#include "net/socket_manager.h"

struct VpnEventLoop;

namespace qv {

/** Events the VPN client raises to its owner. */
enum VpnClientEventType {
    VCE_PROTECT_SOCKET = 0,           ///< `SocketProtectEvent *`
    VCE_VERIFY_CERTIFICATE = 1,
    VCE_CONNECTED = 2,
    VCE_DISCONNECTED = 3,
    VCE_CLIENT_OUTPUT = 4,
    VCE_CONNECT_REQUEST = 5,
    VCE_ERROR = 6,
    VCE_DNS_UPSTREAM_UNAVAILABLE = 7,
    VCE_TUNNEL_CONNECTION_STATS = 8,
    VCE_TUNNEL_CONNECTION_CLOSED = 9,
    VCE_CONNECTION_INFO = 10,
};

struct VpnClientHandler {
    void (*func)(void *arg, VpnClientEventType what, void *data);
    void *arg;
};

struct VpnClientParameters {
    VpnEventLoop *ev_loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    VpnClientHandler handler{};
};

/** The listener configuration given with `listen`. */
struct VpnListenerConfig {
    /** Connection time-out of the listeners, milliseconds; 0 is taken as 7 days. */
    uint32_t timeout_ms = 0;
};

/** Ids 1, 2, 3... by default: taking one returns `next` and adds `step` to it. */
struct ConnectionIdGenerator {
    uint64_t step = 1;
    uint64_t next = 1;

    uint64_t take() {
        uint64_t id = next;
        next += step;
        return id;
    }
};

class VpnClient {
public:
    static constexpr uint32_t DEFAULT_LISTENER_TIMEOUT_MS = 604800000;
    static constexpr int64_t DEFAULT_BUFFER_THRESHOLD = 4194304;

    explicit VpnClient(VpnClientParameters parameters)
            : parameters(parameters) {
    }

    /** The socket manager of the client's network manager, or null. */
    SocketManager *socket_manager() const {
        return parameters.network_manager != nullptr ? parameters.network_manager->socket_manager : nullptr;
    }

    /** Raises an event to the owner's handler. */
    void raise(VpnClientEventType what, void *data) const {
        if (parameters.handler.func != nullptr) {
            parameters.handler.func(parameters.handler.arg, what, data);
        }
    }

    VpnClientParameters parameters;
    VpnListenerConfig listener_config{DEFAULT_LISTENER_TIMEOUT_MS};
    /** Directory of file-backed connection buffers; present only when buffer settings were given. */
    std::optional<std::string> buffer_dir;
    int64_t buffer_memory_threshold = DEFAULT_BUFFER_THRESHOLD;
    /** Ids of listener-side connections ("[L:{}]"). */
    ConnectionIdGenerator listener_conn_ids;
    /** Ids of upstream-side connections ("[R:{}]"). */
    ConnectionIdGenerator upstream_conn_ids;
    /** Where the SOCKS listener initialised last listens, with its real port. */
    SocketAddress socks_listener_address;
};

} // namespace qv
