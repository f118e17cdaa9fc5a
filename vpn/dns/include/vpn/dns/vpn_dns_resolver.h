#pragma once

// The resolver of host names through the tunnel: one UDP flow of its own from 127.0.0.11 to
// the first usable system DNS server carries plain A / AAAA queries; background resolutions
// are throttled by the number of queries in flight, foreground ones are not. Core loop only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/defs.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "vpn/dns/dns_handler.h"

namespace qv {

class VpnDnsResolverImpl : public VpnDnsResolver {
public:
    /** Source address of the resolver's flows. */
    static constexpr const char *SOURCE_ADDRESS = "127.0.0.11";
    static constexpr const char *APP_NAME = "__vpn_dns_resolver__";
    /** Queries in flight above which no background resolution is taken. */
    static constexpr size_t BACKGROUND_IN_FLIGHT_LIMIT = 32;
    static constexpr uint32_t DEFAULT_QUERY_TIMEOUT_MS = 5000;

    VpnDnsResolverImpl();
    ~VpnDnsResolverImpl() override;

    /** Stores parent and handler, chooses the server, follows system DNS changes; CLIR_OK. */
    int init(ListenerOwner *parent, ClientHandler handler) override;
    /** Forgets queues and queries without calling handlers; entries stay until destruction. */
    void deinit() override;
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** An answer on the resolver's flow: the datagram's length, -1 when it does not parse or the id is foreign. */
    int send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t, size_t) override {
    }
    FlowControlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t, bool) override {
    }
    int process_client_packets(VpnPacket *, uint32_t) override {
        return -1;
    }

    /** Always gives an id. */
    std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, RecordTypeSet types,
            Handler handler, void *arg) override;
    /** Forgets the resolution; its handler is not called (safe from inside it). */
    void cancel(uint32_t id) override;
    /** Fails every resolution queued or in flight in the selected queues, each handler once. */
    void cancel_all(uint32_t queues) override;
    /** cancel_all(both), closes the flow, deinit. */
    void stop() override;

    /** Process-wide time-out of one query. */
    static void set_query_timeout(std::chrono::milliseconds timeout);
    /** The resolution waiting for `query_id` when it asked for `name`. */
    std::optional<uint32_t> lookup_resolve_id(uint16_t query_id, std::string_view name) const;

    /** The server of the next flow. */
    const TunnelAddress &server() const {
        return m_server;
    }

private:
    struct QueryState {
        uint16_t id = 0;
        bool sent = false;
    };
    struct ResolveEntry {
        uint32_t id;
        std::string name;
        RecordTypeSet types;
        Handler handler;
        void *handler_arg;
        std::vector<SocketAddress> addresses;
        QueryState query_ids[2];
    };
    struct InFlightQuery {
        uint16_t query_id;
        uint32_t resolve_id;
        uint32_t record_type;
        std::string name;
        VpnDnsResolverQueue queue;
        /** Its entry in m_deadlines once sent: an older entry of a reused id expires nothing. */
        int64_t deadline = 0;
        /** The question as sent (name, type, class): an answer must ask it. */
        Uint8Vector question;
    };
    /** A query the tunnel did not take: its type waits for the time-out. */
    struct UnsentQuery {
        uint16_t query_id;
        uint32_t resolve_id;
        uint32_t record_type;
    };

    void on_dns_updated();
    void run_queues();
    void schedule_run();
    void resolve_queue(VpnDnsResolverQueue queue);
    void arm_idle_timer();
    void arm_check();
    void on_periodic_queries_check();
    /** The type leaves the entry; a settled entry is removed and its handler called. */
    void settle_type(uint32_t resolve_id, uint32_t record_type, std::vector<SocketAddress> found);
    void finish(ResolveEntry entry, bool failure_only);
    /** Removes and finishes each entry of `ids` still there, in order. */
    void finish_each(const std::vector<uint32_t> &ids, bool failure_only);
    void close_now();
    void raise(ClientEvent what, void *data);

    static void dns_changed(void *arg);

    ListenerOwner *m_client = nullptr;
    uint32_t m_next_resolve_id = 0;
    std::map<uint32_t, ResolveEntry> m_resolves;
    std::unordered_set<uint32_t> m_queues[2];
    int64_t m_connection_id = -1;
    bool m_connected = false;
    std::unordered_map<uint16_t, InFlightQuery> m_in_flight;
    std::multimap<int64_t, uint16_t> m_deadlines;
    std::multimap<int64_t, UnsentQuery> m_unsent_deadlines;
    std::optional<uint32_t> m_dns_subscription;
    TunnelAddress m_server;
    uint16_t m_next_port = 1;
    Logger m_log{"VPN_DNS_RESOLVER"};
    event_loop::AutoTaskId m_idle_task;
    event_loop::AutoTaskId m_check_task;
    event_loop::AutoTaskId m_accept_task;
    event_loop::AutoTaskId m_close_task;
    event_loop::AutoTaskId m_run_task;

    static std::atomic<uint32_t> g_query_timeout_ms;
};

} // namespace qv
