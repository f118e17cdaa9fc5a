#pragma once

// The result tables of one location's ping and the choice among them, apart from the
// pinger's tasks so that they can be driven with made-up results.

#include <string_view>
#include <vector>

#include "common/vpn_records.h"
#include "vpn/ping.h"

namespace qv {

/** One endpoint's best result. Owns its connection until it is chosen, replaced or closed. */
struct EndpointPingRow {
    AutoVpnEndpoint endpoint;
    uint32_t ping_ms = 0;
    /** Family 0: direct. */
    AutoVpnRelay relay;
    bool is_quic = false;
    PingConnection connection;
};

/** One location whose ping runs or has just finished. */
struct LocationPingResult {
    AutoVpnLocation location;
    /** In the order of arrival. */
    std::vector<EndpointPingRow> ipv6_rows;
    std::vector<EndpointPingRow> ipv4_rows;
    /** No endpoint ping runs any more and no location is queued. */
    bool last = false;
};

/**
 * Adds a `PING_OK` result to the table of its address family, taking its connection. A
 * duplicate (an equal endpoint already has a row) replaces the row only when its effective
 * ping (ms, plus 100 for QUIC) is strictly lower; the losing connection is closed. Duplicates
 * are logged as a warning unless `mode` is automatic, where they are expected.
 */
void location_ping_add_result(LocationPingResult &record, PingResult &result, VpnUpstreamProtocol mode,
        std::string_view ping_id);

/**
 * The chosen row: among the IPv6 rows when there is any, else among the IPv4 rows, the one
 * whose address comes first in the location (the earliest row on a tie); null when there is
 * no row.
 */
EndpointPingRow *location_ping_choose(LocationPingResult &record);

} // namespace qv
