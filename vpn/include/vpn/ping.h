#pragma once

// The endpoint pinger: measures how fast endpoints answer the first flight of the handshake
// the session itself will make (a TLS ClientHello over TCP or a QUIC Initial), in rounds,
// with fall-backs from QUIC to TCP and from direct attempts to relays. Everything runs on
// the VPN event loop's thread. Logger "PING".

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/vpn_records.h"
#include "net/quic/quic_connector.h"
#include "net/socket_manager.h"
#include "net/tcp_socket.h"
#include "vpn/vpn_upstream_protocol.h"

struct VpnEventLoop;

namespace qv {

/**
 * The open connection of an answering attempt, stopped at the first bytes of the server's
 * answer: a TCP socket whose TLS handshake is held (continue it with
 * `tcp_socket_reset_params` after attaching the certificate check), or a QUIC connector
 * whose result (`quic_connector_get_result`) holds the unprocessed first datagram.
 */
using PingConnection = std::variant<std::monostate, TcpSocketPtr, QuicConnectorPtr>;

/** Whether `connection` holds an open socket or connector. */
inline bool ping_connection_open(const PingConnection &connection) {
    return std::visit(
            [](const auto &c) {
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
                    return false;
                } else {
                    return c != nullptr;
                }
            },
            connection);
}

/** Moves the connection out and leaves nothing behind. */
inline PingConnection ping_connection_take(PingConnection &connection) {
    return std::exchange(connection, std::monostate{});
}

/** Settings of `ping_start`, read during the call only. */
struct PingInfo {
    /** Log id; null: the next value of a process-wide counter starting at 0. */
    const char *id = nullptr;
    VpnEventLoop *loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    const VpnEndpoint *endpoints = nullptr;
    uint32_t endpoints_count = 0;
    /** Round time-out; 0 means 3333 ms. */
    uint32_t timeout_ms = 0;
    /** Every endpoint is tried once per interface index; none means one entry, 0 (unbound). */
    const uint32_t *interfaces = nullptr;
    uint32_t interfaces_count = 0;
    /** Rounds per attempt; 0 means 3. */
    uint32_t rounds = 0;
    /** HTTP/3: QUIC attempts; anything else: TLS over TCP (automatic: see `ping_start`). */
    VpnUpstreamProtocol mode = VPN_UP_HTTP2;
    bool anti_dpi = false;
    /** Hand over the open connection of an answering attempt instead of closing it. */
    bool keep_connection = false;
    /** Relays for the 500 ms race and the fall-back after a failed first round, used in order. */
    const VpnRelay *relays = nullptr;
    uint32_t relays_count = 0;
    /** When its family is not 0, every endpoint is also tried through it from the start. */
    VpnRelay relay_address{};
    /** 0 means 33330 ms. */
    uint32_t quic_max_idle_timeout_ms = 0;
    /** 0 means 1. */
    uint32_t quic_version = 0;
};

enum PingStatus : uint32_t {
    PING_OK = 0,
    PING_FINISHED = 1,
    PING_SOCKET_ERROR = 2,
    PING_TIMEDOUT = 3,
};

/** "PING_OK", "PING_FINISHED", "PING_SOCKET_ERROR", "PING_TIMEDOUT"; "UNKNOWN" otherwise. */
std::string_view ping_status_name(PingStatus status);

struct Ping;

/** One report, valid during the handler call only. A `PING_FINISHED` report sets only `ping` and `status`. */
struct PingResult {
    Ping *ping = nullptr;
    PingStatus status = PING_FINISHED;
    /** The attempt's last error (failures only): -1 local set-up, 110 time-out, else the system's or QUIC's code. */
    int32_t error = 0;
    const VpnEndpoint *endpoint = nullptr;
    /** `PING_OK`: the reported ping in ms; -1 for failures. */
    int32_t ms = -1;
    /** The relay the attempt went through; null when direct. */
    const VpnRelay *relay = nullptr;
    bool is_quic = false;
    /**
     * With keep_connection and `PING_OK`: the attempt's open connection (QUIC connector when
     * `is_quic`, else TCP socket), or nothing when its last round did not answer. The handler
     * takes it with `ping_connection_take`; what it leaves is closed after the call.
     */
    PingConnection connection;
};

using PingHandler = void (*)(void *arg, PingResult *result);

/**
 * Starts pinging; the handler is never called from inside this call. Attempts per endpoint
 * and interface: QUIC in mode HTTP/3, TLS over TCP otherwise (the endpoint record carries no
 * protocol of its own, so automatic mode pings over TCP).
 * @return null when the loop, the handler or the network manager is missing, or an endpoint's
 *         name is absent or only white space.
 */
Ping *ping_start(const PingInfo *info, PingHandler handler, void *arg);

/**
 * Cancels every task and timer, closes every attempt's connection and frees the ping; no
 * handler call follows. May be called from inside the `PING_FINISHED` call, not from inside
 * another report. Null is ignored.
 */
void ping_destroy(Ping *ping);

/** The ping's log id. */
const char *ping_id_text(const Ping *ping);

/** Reported ping of a best measured value: trunc(best^0.85 * 1.8) + 1 (10 -> 13, 100 -> 91). */
int32_t ping_reported_ms(int32_t best_ms);

} // namespace qv
