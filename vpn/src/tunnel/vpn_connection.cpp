/*
 * Builds TCP and UDP connection objects, gives printable names to their states, holds the
 * process-wide domain lookup cache, and counts traffic per connection. The counting table needs no
 * timer: added bytes can trigger a report through the callback once both enough bytes and enough
 * time have accumulated, and removal can flush the rest. An id must be added before its traffic is
 * counted, since bytes for unknown ids are dropped.
 */
#include "vpn/vpn_connection.h"

#include <array>
#include <stdexcept>

#include <event2/event.h>
#include <sys/time.h>

#include "common/event_loop.h"

namespace qv {

namespace {

// Indexed by the numeric state, so the order must match the state values: 5 gives CONNS_CONNECTED,
// while 8 and above fall back to CONNS_UNKNOWN.
constexpr std::array<std::string_view, 8> STATE_NAMES = {
        "CONNS_WAITING_ACTION",
        "CONNS_WAITING_RESOLVE",
        "CONNS_WAITING_RESPONSE",
        "CONNS_WAITING_RESPONSE_MIGRATING",
        "CONNS_WAITING_ACCEPT",
        "CONNS_CONNECTED",
        "CONNS_CONNECTED_MIGRATING",
        "CONNS_REJECTED",
};

// Built at program start, released by the exit handlers.
const std::shared_ptr<DomainLookupCache> g_domain_lookup_cache = [] {
    return std::shared_ptr<DomainLookupCache>(new DomainLookupCache{
            LruTimeoutCache<TunnelAddressPair, DomainLookuperResult>(
                    DOMAIN_LOOKUP_CACHE_CAPACITY, DOMAIN_LOOKUP_CACHE_TIMEOUT_NS, true),
            {}});
}();

} // namespace

std::string_view connection_state_name(uint32_t state) {
    return state < STATE_NAMES.size() ? STATE_NAMES[state] : "CONNS_UNKNOWN";
}

const std::shared_ptr<DomainLookupCache> &domain_lookup_cache() {
    return g_domain_lookup_cache;
}

std::unique_ptr<VpnConnection> VpnConnection::make(uint64_t client_id, TunnelAddressPair addresses, int protocol) {
    std::unique_ptr<VpnConnection> c;
    if (protocol == PROTO_TCP) {
        c.reset(new TcpVpnConnection);
    } else if (protocol == PROTO_UDP) {
        c.reset(new UdpVpnConnection);
    } else {
        throw std::invalid_argument("unsupported connection protocol");
    }
    c->client_id = client_id;
    c->addresses = std::move(addresses);
    c->proto = uint32_t(protocol);
    // Read only after the addresses are stored above. Without a destination address the DNS flag
    // is cleared.
    const SocketAddress *dst = c->dst_address();
    c->set(CONNF_DNS, dst != nullptr && dst->port() == 53);
    return c;
}

std::unique_ptr<VpnConnection> make_vpn_connection(uint64_t client_id, ConnectionRequest request, int protocol) {
    return VpnConnection::make(client_id, std::move(request), protocol);
}

SockAddrTag make_sock_addr_tag(const VpnConnection &connection) {
    const SocketAddress *dst = connection.dst_address();
    return {dst != nullptr ? *dst : SocketAddress{}, connection.app_name};
}

ConnectionStatisticsTable::ConnectionStatisticsTable(
        VpnEventLoop *loop, Callback callback, uint32_t period_ms, uint64_t threshold)
        : m_callback(std::move(callback))
        , m_period_us(int64_t(period_ms) * 1000)
        , m_threshold(threshold) {
    // The closure keeps the raw loop pointer, so the loop must outlive the table's use of this
    // clock.
    now_us = [loop]() -> int64_t {
        timeval tv{};
        event_base *base = vpn_event_loop_get_base(loop);
        if (base == nullptr || event_base_gettimeofday_cached(base, &tv) != 0) {
            return 0;
        }
        return int64_t(tv.tv_sec) * 1'000'000 + tv.tv_usec;
    };
}

void ConnectionStatisticsTable::add(uint64_t id) {
    Entry &entry = m_entries[id];
    entry.deadline_us = now_us() + m_period_us;
}

void ConnectionStatisticsTable::add_upload(uint64_t id, uint64_t bytes) {
    if (auto it = m_entries.find(id); it != m_entries.end()) {
        it->second.upload += bytes;
        check(id, it->second);
    }
}

void ConnectionStatisticsTable::add_download(uint64_t id, uint64_t bytes) {
    if (auto it = m_entries.find(id); it != m_entries.end()) {
        it->second.download += bytes;
        check(id, it->second);
    }
}

void ConnectionStatisticsTable::remove(uint64_t id, bool report_final) {
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        return;
    }
    // Copied and erased first, so the callback finds the id already gone. The final report needs
    // bytes both ways: 500 up and 0 down reports nothing.
    Entry entry = it->second;
    m_entries.erase(it);
    if (report_final && entry.upload != 0 && entry.download != 0) {
        report(id, entry);
    }
}

// One direction at the threshold is enough, but the deadline must also have passed. With a
// threshold of 1000, uploads of 600 and 500 make 1100, reported at the first traffic after the
// deadline.
void ConnectionStatisticsTable::check(uint64_t id, Entry &entry) {
    if ((entry.upload >= m_threshold || entry.download >= m_threshold) && now_us() > entry.deadline_us) {
        report(id, entry);
    }
}

// A report covers only the bytes since the previous one. The counters are cleared before the
// callback and the entry is not touched after it, so the callback may remove this id.
void ConnectionStatisticsTable::report(uint64_t id, Entry &entry) {
    entry.deadline_us = now_us() + m_period_us;
    ConnectionStatistics stats{id, entry.upload, entry.download};
    entry.upload = 0;
    entry.download = 0;
    if (m_callback) {
        m_callback(stats);
    }
}

} // namespace qv
