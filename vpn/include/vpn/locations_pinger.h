#pragma once

// The location pinger: one endpoint ping per location, and the choice of the endpoint the
// session uses: IPv6 endpoints first, then the location's own order; measured pings decide
// only between duplicate results of one endpoint. Runs on the VPN event loop's thread.
// Logger "LOCATIONS_PINGER".

#include <cstdint>

#include "common/vpn_records.h"
#include "net/socket_manager.h"
#include "vpn/ping.h"
#include "vpn/vpn_upstream_protocol.h"

struct VpnEventLoop;

namespace qv {

/** Settings of `locations_pinger_start`, read during the call only. */
struct LocationsPingerInfo {
    /** Round time-out of every endpoint ping; 0: the endpoint pinger's default. */
    uint32_t timeout_ms = 0;
    const VpnLocation *locations = nullptr;
    uint32_t locations_count = 0;
    /** 0: the endpoint pinger's default. */
    uint32_t rounds = 0;
    VpnUpstreamProtocol mode = VPN_UP_HTTP2;
    bool anti_dpi = false;
    /** Hand the chosen attempt's connection over instead of closing it. */
    bool keep_connection = false;
    /** When set, every endpoint is also pinged through this address. */
    const VpnRelay *relay = nullptr;
    uint32_t quic_max_idle_timeout_ms = 0;
    uint32_t quic_version = 0;
};

/** One location's report, valid during the handler call only. */
struct LocationsPingerResult {
    const char *id = nullptr;
    /** Reported ping of the chosen endpoint; -1 when none was chosen. */
    int32_t ping_ms = -1;
    /** The location's own endpoint equal to the chosen one; null when none. */
    const VpnEndpoint *endpoint = nullptr;
    /** The relay the chosen endpoint answered through; null when it answered directly. */
    const VpnRelay *relay = nullptr;
    bool is_quic = false;
    /**
     * With keep_connection: the chosen attempt's open connection (a QUIC connector when
     * `is_quic`, else a TCP socket), still without certificate check. The handler takes it with
     * `ping_connection_take`; what it leaves is closed after the call.
     */
    PingConnection connection;
};

/** Called once per location as its ping ends, then once with null. */
using LocationsPingerHandler = void (*)(void *arg, LocationsPingerResult *result);

struct LocationsPinger;

/**
 * Starts pinging the locations, 1 ms apart. Never fails; the handler is never called from
 * inside this call. The outbound interface index the network manager holds is read once,
 * here, and every attempt binds to it.
 */
LocationsPinger *locations_pinger_start(const LocationsPingerInfo *info, LocationsPingerHandler handler, void *arg,
        VpnEventLoop *loop, VpnNetworkManager *network_manager);

/** Stops all work and closes every held connection; no handler call follows. */
void locations_pinger_stop(LocationsPinger *pinger);

/** `locations_pinger_stop`, then frees the pinger; null is ignored. Not from inside a handler call. */
void locations_pinger_delete(LocationsPinger *pinger);

} // namespace qv
