#pragma once

// One record per connection of the tunnel, the process-wide cache of domain-lookup outcomes
// of UDP flows, and the per-connection traffic counters reported as statistics.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"
#include "common/lru_cache.h"
#include "common/sock_addr_tag.h"
#include "common/with_mtx.h"
#include "vpn/client_listener.h"
#include "vpn/server_upstream.h"
#include "vpn/traffic_sniffer.h"
#include "vpn/tunnel_address.h"
#include "vpn/tunnel_events.h"

struct VpnEventLoop;

namespace qv {

enum ConnectionState : uint32_t {
    CONNS_WAITING_ACTION = 0,
    CONNS_WAITING_RESOLVE = 1,
    CONNS_WAITING_RESPONSE = 2,
    CONNS_WAITING_RESPONSE_MIGRATING = 3,
    CONNS_WAITING_ACCEPT = 4,
    CONNS_CONNECTED = 5,
    CONNS_CONNECTED_MIGRATING = 6,
    CONNS_REJECTED = 7,
};

/** "CONNS_WAITING_ACTION" ...; "CONNS_UNKNOWN" outside the table. */
std::string_view connection_state_name(uint32_t state);

enum ConnectionFlag : uint64_t {
    CONNF_MAY_SWITCH = 0x001,
    CONNF_FORCED_BYPASS = 0x002,
    CONNF_FORCED_REDIRECT = 0x004,
    CONNF_LOOKUP_PENDING = 0x008,
    CONNF_CLOSING = 0x010,
    CONNF_EXCLUSION_SUSPECT = 0x020,
    CONNF_ON_FAKE_UPSTREAM = 0x040,
    CONNF_DNS = 0x080,
    CONNF_STATS_TRACKED = 0x100,
    CONNF_INFO_RAISED = 0x200,
};

/** Outcome of a flow's host-name lookup: a `ParserResultStatus`-like status and the name. */
struct DomainLookuperResult {
    uint32_t status = 0;
    std::string domain;
};

using DomainLookupCache = WithMtx<LruTimeoutCache<TunnelAddressPair, DomainLookuperResult>, std::mutex>;

inline constexpr uint64_t DOMAIN_LOOKUP_CACHE_CAPACITY = 300;
inline constexpr int64_t DOMAIN_LOOKUP_CACHE_TIMEOUT_NS = 300'000'000'000;

/** The process-wide cache (300 entries, 300 s, expired entries dropped on access). */
const std::shared_ptr<DomainLookupCache> &domain_lookup_cache();

/** What a record is made from. */
using ConnectionRequest = TunnelAddressPair;

class VpnConnection {
public:
    VpnConnection(const VpnConnection &) = delete;
    VpnConnection &operator=(const VpnConnection &) = delete;
    virtual ~VpnConnection() = default;

    /**
     * A TcpVpnConnection for 6, a UdpVpnConnection for 17; throws std::invalid_argument for
     * any other protocol. The DNS flag is set exactly for an address destination on port 53.
     */
    static std::unique_ptr<VpnConnection> make(uint64_t client_id, TunnelAddressPair addresses, int protocol);

    bool has(uint64_t flag) const {
        return (flags & flag) != 0;
    }
    void set(uint64_t flag, bool on = true) {
        flags = on ? (flags | flag) : (flags & ~flag);
    }
    const SocketAddress *dst_address() const {
        return std::get_if<SocketAddress>(&addresses.dst);
    }
    const NamePort *dst_name() const {
        return std::get_if<NamePort>(&addresses.dst);
    }
    uint16_t dst_port() const {
        const SocketAddress *a = dst_address();
        return a != nullptr ? a->port() : dst_name()->port;
    }

    uint64_t client_id = NO_CONNECTION_ID;
    uint64_t server_id = NO_CONNECTION_ID;
    std::weak_ptr<ClientListener> listener;
    std::weak_ptr<ServerUpstream> upstream;
    uint32_t state = CONNS_WAITING_ACTION;
    TunnelAddressPair addresses;
    uint32_t proto = 0;
    uint64_t flags = 0;
    int32_t uid = 0;
    /** The action of the application's answer, as given. */
    std::optional<VpnConnectAction> connect_action;
    SniffStatePtr lookuper;
    int32_t lookup_status = 0;
    std::string domain;
    /** On a replacement record: the client id of the record it replaces. */
    uint64_t migrating_from = NO_CONNECTION_ID;
    /** On a record being moved: the server id on the upstream it moves to. */
    uint64_t migration_server_id = NO_CONNECTION_ID;
    std::string app_name;
    event_loop::AutoTaskId complete_task;
    uint64_t download = 0;
    uint64_t upload = 0;
    /** Client data held back, oldest first. */
    std::list<std::vector<uint8_t>> pending;
    event_loop::AutoTaskId send_task;
    int32_t lookup_attempts = 0;
    std::optional<VpnConnectAction> action;
    /** Monotonic ns of the connect request, set only while handler profiling is on. */
    int64_t request_time = 0;

protected:
    VpnConnection() = default;
};

class TcpVpnConnection : public VpnConnection {};
class UdpVpnConnection : public VpnConnection {};

/** As `VpnConnection::make`. */
std::unique_ptr<VpnConnection> make_vpn_connection(uint64_t client_id, ConnectionRequest request, int protocol);

/** The destination address (empty for a host name) tagged with the application name. */
SockAddrTag make_sock_addr_tag(const VpnConnection &connection);

/**
 * Bytes up and down per connection since the last report. An entry is reported when one
 * count has reached the threshold and its deadline (one period after the last report) has
 * passed; the clock is the loop's cached time.
 */
class ConnectionStatisticsTable {
public:
    using Callback = std::function<void(const ConnectionStatistics &)>;

    ConnectionStatisticsTable(VpnEventLoop *loop, Callback callback, uint32_t period_ms, uint64_t threshold);

    /** Counts from zero for a new id; a present id keeps its counts. Both move the deadline. */
    void add(uint64_t id);
    void add_upload(uint64_t id, uint64_t bytes);
    void add_download(uint64_t id, uint64_t bytes);
    /** With `report_final` the remainder is reported first when both counts are non-zero. */
    void remove(uint64_t id, bool report_final);
    size_t size() const {
        return m_entries.size();
    }

    /** Clock in microseconds; replaceable so that tests control time. */
    std::function<int64_t()> now_us;

private:
    struct Entry {
        uint64_t upload = 0;
        uint64_t download = 0;
        int64_t deadline_us = 0;
    };

    void check(uint64_t id, Entry &entry);
    void report(uint64_t id, Entry &entry);

    std::unordered_map<uint64_t, Entry> m_entries;
    Callback m_callback;
    int64_t m_period_us;
    uint64_t m_threshold;
};

using StatisticsMonitor = ConnectionStatisticsTable;

} // namespace qv
