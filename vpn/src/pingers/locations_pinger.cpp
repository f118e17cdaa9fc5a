/*
 * Pings the endpoints of several locations and reports one chosen endpoint for each, then a null
 * report to mark the end. Locations wait in a queue and are started one at a time at short
 * intervals, without waiting for earlier pings to finish. Results are gathered in the record next
 * to each running ping, and when a ping finishes its record is taken out, the best row is picked
 * and the handler is called. The end is reached when both the queue and the list of running pings
 * are empty.
 */
#include "vpn/locations_pinger.h"

#include <algorithm>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "locations_pinger_internal.h"
#include "net/network_manager.h"

namespace qv {

namespace {

Logger g_locations_pinger_log("LOCATIONS_PINGER");

// Gap between the starts of two locations, and also before the first, so each start is a separate
// turn of the event loop.
constexpr uint32_t START_INTERVAL_MS = 1;
/** A QUIC result must beat a TCP one by this much to replace it. */
constexpr uint64_t QUIC_PENALTY_MS = 100;

struct PingDeleter {
    void operator()(Ping *ping) const {
        ping_destroy(ping);
    }
};

// Ties a ping to the rows gathered for its location. Erasing the entry destroys the ping, so the
// record has to be moved out first if it is still needed.
struct RunningPing {
    std::unique_ptr<Ping, PingDeleter> ping;
    LocationPingResult record;
};

const char *text_or_null(const char *text) {
    return text != nullptr ? text : "(null)";
}

// A null relay or one with family 0 gives a zeroed copy, so the result can be dereferenced without
// a null check and family 0 stands for no relay.
AutoVpnRelay copy_relay(const VpnRelay *relay) {
    VpnRelay copy{};
    if (relay != nullptr && relay->address.sa.sa_family != 0) {
        vpn_relay_clone(&copy, relay);
    }
    return AutoVpnRelay(std::move(copy));
}

} // namespace

struct LocationsPinger {
    LocationsPingerHandler handler = nullptr;
    void *arg = nullptr;
    VpnEventLoop *loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    /** Locations not started yet, in the order given. */
    std::list<AutoVpnLocation> queue;
    std::list<RunningPing> running;
    /** One entry: the outbound interface at creation (0: none). */
    std::vector<uint32_t> interfaces;
    uint32_t timeout_ms = 0;
    uint32_t rounds = 0;
    VpnUpstreamProtocol mode = VPN_UP_HTTP2;
    bool anti_dpi = false;
    bool keep_connection = false;
    uint32_t quic_max_idle_timeout_ms = 0;
    uint32_t quic_version = 0;
    /** Family 0: none. */
    AutoVpnRelay relay;
    event_loop::AutoTaskId start_task;
};

// Keeps one row per endpoint, split by address family, with clones of the endpoint and relay. A
// second result for the same endpoint replaces the row only if it is better. The connection is
// taken out of the result or cleared there, so the result does not keep it.
void location_ping_add_result(
        LocationPingResult &record, PingResult &result, VpnUpstreamProtocol mode, std::string_view ping_id) {
    bool ipv6 = result.endpoint->address.sa.sa_family == AF_INET6;
    std::vector<EndpointPingRow> &rows = ipv6 ? record.ipv6_rows : record.ipv4_rows;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const EndpointPingRow &r) {
        return vpn_endpoint_equals(r.endpoint.get(), result.endpoint);
    });
    uint32_t ms = uint32_t(std::max(result.ms, 0));
    if (row == rows.end()) {
        EndpointPingRow added;
        VpnEndpoint endpoint{};
        vpn_endpoint_clone(&endpoint, result.endpoint);
        added.endpoint = AutoVpnEndpoint(std::move(endpoint));
        added.ping_ms = ms;
        added.relay = copy_relay(result.relay);
        added.is_quic = result.is_quic;
        added.connection = ping_connection_take(result.connection);
        rows.push_back(std::move(added));
        return;
    }

    // Automatic mode may give more than one result for an endpoint. In the other modes this hints
    // at a repeated address in the location, which is logged, and the result is merged all the
    // same.
    if (mode != VPN_UP_AUTO) {
        warnlog(g_locations_pinger_log, "[{}] Duplicate result for address {}. Please check that location doesn't contain duplicate IPs.",
                ping_id, SocketAddress(&result.endpoint->address.sa));
    }
    auto effective = [](uint32_t value, bool quic) {
        return uint64_t(value) + (quic ? QUIC_PENALTY_MS : 0);
    };
    // Against a TCP row of 150 ms, a QUIC result of 60 ms counts as 160 and loses, while one of 40
    // ms counts as 140 and wins. A tie keeps the existing row. The sum is 64 bits wide, so adding
    // the penalty cannot overflow.
    if (effective(ms, result.is_quic) < effective(row->ping_ms, row->is_quic)) {
        row->ping_ms = ms;
        row->connection = ping_connection_take(result.connection);
        row->is_quic = result.is_quic;
        // The relay goes with the connection it reached.
        row->relay = copy_relay(result.relay);
    } else {
        result.connection = {};
    }
}

// Picks by the location's endpoint priority, not by ping time. IPv4 rows are considered only when
// no IPv6 endpoint answered. On equal priority the row added first stays, and a record without
// rows gives null. The pointer refers into the record, so its rows must not change while it is in
// use.
EndpointPingRow *location_ping_choose(LocationPingResult &record) {
    std::vector<EndpointPingRow> &candidates = !record.ipv6_rows.empty() ? record.ipv6_rows : record.ipv4_rows;
    EndpointPingRow *best = nullptr;
    uint64_t best_score = 0;
    for (EndpointPingRow &row : candidates) {
        uint64_t score = vpn_location_endpoint_priority(record.location.get(), row.endpoint.get());
        if (best == nullptr || score > best_score) {
            best = &row;
            best_score = score;
        }
    }
    return best;
}

namespace {

// Reports one finished location. The id, endpoint and relay in the report point into the record,
// which dies when this function returns, so the handler may use them only during the call.
void finalize_location(LocationsPinger *pinger, LocationPingResult record) {
    const char *id = text_or_null(record.location->id);
    EndpointPingRow *best = location_ping_choose(record);
    // Connections of the rows that were not chosen are given up before the handler runs; only the
    // best one can be passed on.
    for (std::vector<EndpointPingRow> *rows : {&record.ipv6_rows, &record.ipv4_rows}) {
        for (EndpointPingRow &row : *rows) {
            if (&row != best) {
                row.connection = {};
            }
        }
    }

    LocationsPingerResult report;
    report.id = record.location->id;
    if (best == nullptr) {
        dbglog(g_locations_pinger_log, "[{}] None of the endpoints has been pinged successfully", id);
    } else {
        const VpnEndpoints &endpoints = record.location->endpoints;
        // The report points to the entry in the location's own list, not to the clone in the row.
        // If the list holds equal entries, the first is used.
        for (uint32_t i = 0; i < endpoints.size; ++i) {
            if (vpn_endpoint_equals(&endpoints.data[i], best->endpoint.get())) {
                report.endpoint = &endpoints.data[i];
                break;
            }
        }
        bool relayed = best->relay->address.sa.sa_family != 0;
        report.ping_ms = int32_t(best->ping_ms);
        report.relay = relayed ? best->relay.get() : nullptr;
        report.is_quic = best->is_quic;
        report.connection = ping_connection_take(best->connection);
        dbglog(g_locations_pinger_log, "[{}] Selected endpoint: {}{} ({}){}{} ({} ms)", id, best->is_quic ? "udp://" : "tcp://",
                text_or_null(best->endpoint->name), SocketAddress(&best->endpoint->address.sa),
                relayed ? " through relay " : "", relayed ? SocketAddress(&best->relay->address.sa).str() : "",
                best->ping_ms);
    }
    pinger->handler(pinger->arg, &report);
    // The pinger is read again here after the handler has run, so the handler must not delete it
    // during a location's report.
    if (record.last) {
        pinger->handler(pinger->arg, nullptr);
    }
}

// Finds the record by the ping's address and ignores results of pings that are not in the running
// list. Failures are only logged: such an endpoint gets no row and cannot be chosen.
void process_ping_result(void *arg, PingResult *result) {
    auto *pinger = static_cast<LocationsPinger *>(arg);
    auto running = std::find_if(pinger->running.begin(), pinger->running.end(), [result](const RunningPing &r) {
        return r.ping.get() == result->ping;
    });
    if (running == pinger->running.end()) {
        return;
    }
    switch (result->status) {
    case PING_OK:
        location_ping_add_result(running->record, *result, pinger->mode, ping_id_text(result->ping));
        break;
    case PING_SOCKET_ERROR:
    case PING_TIMEDOUT:
        dbglog(g_locations_pinger_log, "[{}] Failed to ping endpoint {} ({}) - error code {}", ping_id_text(result->ping),
                text_or_null(result->endpoint->name), SocketAddress(&result->endpoint->address.sa),
                ping_status_name(result->status));
        break;
    case PING_FINISHED: {
        LocationPingResult record = std::move(running->record);
        pinger->running.erase(running); // destroys the ping: allowed inside its last report
        // Worked out after the erase, so this ping does not count itself as running. If another
        // location is still queued or running, the flag stays false and that one closes the run
        // later.
        record.last = pinger->running.empty() && pinger->queue.empty();
        finalize_location(pinger, std::move(record));
        break;
    }
    }
}

void start_location_ping(LocationsPinger *pinger) {
    // The task behind this handle is the one now running; the handle is let go here and may be set
    // again for the next location below.
    pinger->start_task.release();
    if (pinger->queue.empty()) {
        return;
    }
    AutoVpnLocation location = std::move(pinger->queue.front());
    pinger->queue.pop_front();
    dbglog(g_locations_pinger_log, "[{}] Starting location ping", text_or_null(location->id));

    PingInfo info;
    info.id = location->id;
    info.loop = pinger->loop;
    info.network_manager = pinger->network_manager;
    info.endpoints = location->endpoints.data;
    info.endpoints_count = location->endpoints.size;
    info.timeout_ms = pinger->timeout_ms;
    info.interfaces = pinger->interfaces.data();
    info.interfaces_count = uint32_t(pinger->interfaces.size());
    info.rounds = pinger->rounds;
    info.mode = pinger->mode;
    info.anti_dpi = pinger->anti_dpi;
    info.keep_connection = pinger->keep_connection;
    info.relays = location->relays.data;
    info.relays_count = location->relays.size;
    info.relay_address = *pinger->relay;
    info.quic_max_idle_timeout_ms = pinger->quic_max_idle_timeout_ms;
    info.quic_version = pinger->quic_version;
    Ping *ping = ping_start(&info, process_ping_result, pinger);

    // A location whose ping could not be started is still reported, with no endpoint, and can be
    // the last one of the run.
    if (ping == nullptr) {
        LocationPingResult record;
        record.location = std::move(location);
        record.last = pinger->queue.empty() && pinger->running.empty();
        finalize_location(pinger, std::move(record));
    } else {
        // The entry is added only after ping_start has returned; a result delivered before that
        // would find no match and be ignored.
        RunningPing &entry = pinger->running.emplace_back();
        entry.ping.reset(ping);
        entry.record.location = std::move(location);
    }

    if (!pinger->queue.empty()) {
        pinger->start_task = event_loop::schedule(
                pinger->loop,
                [pinger] {
                    start_location_ping(pinger);
                },
                START_INTERVAL_MS);
    }
}

} // namespace

// Copies the settings, the relay and the locations, then lets the event loop do the rest, so the
// handler is not called before this returns. The caller ends the pinger's life with
// locations_pinger_delete.
LocationsPinger *locations_pinger_start(const LocationsPingerInfo *info, LocationsPingerHandler handler, void *arg,
        VpnEventLoop *loop, VpnNetworkManager *network_manager) {
    auto *pinger = new LocationsPinger;
    pinger->handler = handler;
    pinger->arg = arg;
    pinger->loop = loop;
    pinger->network_manager = network_manager;
    // A negative interface index becomes 0, which stands for none.
    pinger->interfaces.push_back(uint32_t(std::max(vpn_network_manager_get_outbound_interface(), 0)));
    pinger->timeout_ms = info->timeout_ms;
    pinger->rounds = info->rounds;
    pinger->mode = info->mode;
    pinger->anti_dpi = info->anti_dpi;
    pinger->keep_connection = info->keep_connection;
    pinger->quic_max_idle_timeout_ms = info->quic_max_idle_timeout_ms;
    pinger->quic_version = info->quic_version;
    pinger->relay = copy_relay(info->relay);
    for (uint32_t i = 0; i < info->locations_count; ++i) {
        VpnLocation copy{};
        vpn_location_clone(&copy, &info->locations[i]);
        pinger->queue.emplace_back(std::move(copy));
    }

    // With no locations there is no ping to finish, so the closing null report is posted on its
    // own.
    if (pinger->queue.empty()) {
        pinger->start_task = event_loop::submit(loop, [pinger] {
            pinger->start_task.release();
            pinger->handler(pinger->arg, nullptr);
        });
    } else {
        pinger->start_task = event_loop::schedule(
                loop,
                [pinger] {
                    start_location_ping(pinger);
                },
                START_INTERVAL_MS);
    }
    return pinger;
}

// The pending start is cancelled before the pings are destroyed, so no new one can begin.
// Locations still unfinished are dropped without a report, and the closing null report is not sent
// either.
void locations_pinger_stop(LocationsPinger *pinger) {
    pinger->start_task.reset();
    pinger->running.clear();
    pinger->queue.clear();
}

void locations_pinger_delete(LocationsPinger *pinger) {
    if (pinger == nullptr) {
        return;
    }
    locations_pinger_stop(pinger);
    delete pinger;
}

} // namespace qv
