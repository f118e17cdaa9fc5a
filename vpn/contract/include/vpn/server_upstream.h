#pragma once

// The server side of the tunnel: the contract of every upstream (endpoint sessions, the
// direct bypass, the fake upstream, the DNS handler) towards its owner.
//
// - Everything runs on the VPN core's loop thread. Events are raised synchronously into the
//   owner's handler, also from inside calls the handler itself made: a handler may call any
//   operation of the same upstream (close a connection, send, close the session).
// - A connection id comes from the parent's upstream counter ("[R:{}]"); NO_CONNECTION_ID
//   means none (a failed open, or an error of the whole session).
// - A returned id is followed by SERVER_EVENT_CONNECTION_OPENED or SERVER_EVENT_ERROR, and
//   every connection ends with exactly one closing event, SERVER_EVENT_CONNECTION_CLOSED or
//   SERVER_EVENT_ERROR for its id, after which the id is unknown to the upstream.
// - A session ends by `close_session` (no session event) or by the upstream itself, which
//   closes its connections first and then reports SERVER_EVENT_SESSION_CLOSED (clean end) or
//   SERVER_EVENT_ERROR with no id (failure).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "common/utils.h"
#include "vpn/client_listener.h"
#include "net/icmp_echo_tracker.h"
#include "vpn/tunnel_address.h"

namespace qv {

class UpstreamOwner;

using Millis = std::chrono::milliseconds;

inline constexpr uint64_t NO_CONNECTION_ID = UINT64_MAX;

/** The `protocol` of a connection. */
inline constexpr int PROTO_TCP = 6;
inline constexpr int PROTO_UDP = 17;

enum ServerEvent {
    SERVER_EVENT_SESSION_OPENED = 0,        ///< null
    SERVER_EVENT_SESSION_CLOSED = 1,        ///< null
    SERVER_EVENT_CONNECTION_OPENED = 2,     ///< `uint64_t *` connection id
    SERVER_EVENT_CONNECTION_CLOSED = 3,     ///< `uint64_t *` connection id
    SERVER_EVENT_READ = 4,                  ///< `ServerReadEvent *`
    SERVER_EVENT_DATA_SENT = 5,             ///< `ServerDataSentEvent *`
    SERVER_EVENT_HEALTH_CHECK_ERROR = 6,    ///< `VpnError *`
    SERVER_EVENT_GET_AVAILABLE_TO_SEND = 7, ///< `ServerAvailableToSendEvent *`
    SERVER_EVENT_ERROR = 8,                 ///< `ServerErrorEvent *`
    SERVER_EVENT_ECHO_REPLY = 9,            ///< `IcmpEchoReply *`
};

/** "SERVER_EVENT_SESSION_OPENED" ...; "SERVER_EVENT_UNKNOWN" outside the table. */
std::string_view server_event_name(ServerEvent event);

struct ServerHandler {
    void (*func)(void *arg, ServerEvent what, void *data);
    void *arg;
};

struct ServerReadEvent {
    uint64_t id;
    const uint8_t *data;
    size_t length;
    /** 0 on entry; the handler writes the bytes taken (0..length) or a negative error. */
    int result;
};

struct ServerDataSentEvent {
    uint64_t id;
    /** 0 only says that more may be sent now. */
    size_t length;
};

struct ServerAvailableToSendEvent {
    uint64_t id;
    /** Written by the handler. */
    size_t length;
};

/** `error.code`: an errno value for one connection (its close reason), a `VPN_EC_` code for the session. */
struct ServerErrorEvent {
    uint64_t id;
    VpnError error;
};

struct UpstreamProtocolSettings {
    uint32_t protocol = 0; ///< 0 HTTP/2, 1 HTTP/3
    uint32_t max_connections = 0;
};

struct VpnConnectionStats {
    uint32_t rtt_us = 0;
    double packet_loss = 0;
};

class ServerUpstream {
public:
    explicit ServerUpstream(int32_t id, std::optional<UpstreamProtocolSettings> protocol = std::nullopt)
            : protocol_settings(protocol)
            , id(id) {
    }
    ServerUpstream(const ServerUpstream &) = delete;
    ServerUpstream &operator=(const ServerUpstream &) = delete;
    /** Raises no event. */
    virtual ~ServerUpstream() = default;

    /** Stores parent and handler; true. */
    virtual bool init(UpstreamOwner *parent, ServerHandler handler) {
        this->parent = parent;
        this->handler = handler;
        return true;
    }
    virtual void deinit() = 0;
    /**
     * Starts the session. True: SERVER_EVENT_SESSION_OPENED, or SESSION_CLOSED / ERROR with
     * no id, follows. False: nothing was started and no event follows.
     */
    virtual bool open_session(std::optional<Millis> timeout = std::nullopt) = 0;
    /** Closes every connection (each with its closing event), then the session; no session event. */
    virtual void close_session() = 0;
    /** `protocol`: PROTO_TCP or PROTO_UDP. @return the new id, or NO_CONNECTION_ID. */
    virtual uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) = 0;
    /** With `async` the close runs from a loop task after this call returns. */
    virtual void close_connection(uint64_t id, bool graceful, bool async) = 0;
    /** Bytes accepted (maybe fewer than `length`, maybe 0), or negative on failure. */
    virtual ssize_t send(uint64_t id, const uint8_t *data, size_t length) = 0;
    /** The client side has taken `length` received bytes of the connection. */
    virtual void consume(uint64_t id, size_t length) = 0;
    /** How many bytes `send` would take now. */
    virtual size_t available_to_send(uint64_t id) = 0;
    /** A zero `send_buffer_size` switches reading from the peer off, any other value on. */
    virtual void update_flow_control(uint64_t id, FlowControlInfo info) = 0;
    /** Success is silent; failure comes as SERVER_EVENT_HEALTH_CHECK_ERROR (or ERROR). */
    virtual void do_health_check() = 0;
    /** A pending check's result is never reported. */
    virtual void cancel_health_check() = 0;
    /** Zeros without a transport of its own. */
    virtual VpnConnectionStats get_connection_stats() const = 0;
    /** Sets `event.result` to -1 when the request could not be taken; the answer comes as ECHO_REPLY. */
    virtual void on_icmp_request(IcmpEchoRequestEvent &event) = 0;
    /** NID of the session's TLS key-exchange group; 0 when none. */
    virtual int get_negotiated_group() {
        return 0;
    }
    virtual void handle_sleep() {
    }
    virtual void handle_wake() {
    }

    /** Raises an event to the owner's handler (nothing while unbound). */
    void raise(ServerEvent what, void *data) const {
        if (handler.func != nullptr) {
            handler.func(handler.arg, what, data);
        }
    }

    /** The session's end: a session ERROR with `error`, else SESSION_CLOSED. The handler may
        destroy this upstream. */
    void raise_session_end(const std::optional<VpnError> &error) const {
        if (error.has_value()) {
            ServerErrorEvent event{NO_CONNECTION_ID, *error};
            raise(SERVER_EVENT_ERROR, &event);
        } else {
            raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
        }
    }

    std::optional<UpstreamProtocolSettings> protocol_settings;
    UpstreamOwner *parent = nullptr;
    ServerHandler handler{};
    int32_t id;
    /** Bit 0 IPv4, bit 1 IPv6. */
    uint32_t ip_availability = 0xffffffff;
};

/** An upstream whose connections a multiplexer spreads over several sessions. */
class MultiplexableUpstream : public ServerUpstream {
public:
    using ServerUpstream::ServerUpstream;

    /** Open connections of the session. */
    virtual size_t connections_count() const = 0;
    /** As `open_connection` under the caller's id; false (and no event) when the request could not be sent. */
    virtual bool open_connection_with_id(uint64_t id, const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) = 0;
    /** As `do_health_check`; the flag chooses HEALTH_CHECK_ERROR over ERROR for a request that cannot be sent. */
    virtual void run_health_check(bool report_as_health_check_error) = 0;
};

} // namespace qv
