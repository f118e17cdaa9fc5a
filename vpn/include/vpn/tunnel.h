#pragma once

// The connection router of one VPN client. Every connection a client listener raises gets
// one record here until both of its sides are gone; the tunnel chooses its upstream
// (endpoint, bypass, DNS handler, or the fake upstream that holds it until its host name
// shows in the traffic), relays data both ways with flow control, and may move a
// connection to another upstream once its name is known. CORE loop only; see tunnel.md.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/time.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "vpn/client_listener.h"
#include "vpn/dns/dns_handler.h"
#include "net/icmp_echo_tracker.h"
#include "vpn/server_upstream.h"
#include "vpn/tunnel_events.h"
#include "vpn/vpn_connection.h"

namespace qv {

class VpnClient;

/** Result of one domain-lookup step. */
enum AluaResult : int {
    ALUA_DONE = 0,
    ALUA_PASS = 1,
    ALUA_DROP = 2,
    ALUA_SHUTDOWN = 3,
    ALUA_BLOCK = 4,
    ALUA_WANT_MORE = 5,
};

std::string_view alua_name(int alua);

/** Process-wide ids of upstreams made by the core, from 0. */
uint64_t next_upstream_id();

/** Ports on which an exclusion suspect is held until its name is known: 80, 443, 8080, 8008. */
bool is_suspect_port(uint16_t port);

class Tunnel {
public:
    static constexpr uint32_t STATISTICS_PERIOD_MS = 100;
    static constexpr uint64_t STATISTICS_THRESHOLD = 102400;
    static constexpr uint32_t EXCLUSIONS_RESOLVE_PERIOD_MS = 3'600'000;
    static constexpr size_t MAX_HELD_READS = 3;

    Tunnel();
    ~Tunnel();
    Tunnel(const Tunnel &) = delete;
    Tunnel &operator=(const Tunnel &) = delete;

    /** Makes the ICMP tracker, the resolver, the fake upstream, the DNS handler and the statistics. */
    bool init(VpnClient *vpn);
    /** Destroys every record without telling listeners or upstreams; harmless twice. */
    void deinit();

    std::optional<DnsHandlerParameters> make_dns_handler_parameters();
    bool update_dns_handler_parameters();
    void on_network_change();
    void handle_sleep();
    void handle_wake();

    // Routing (the application's answer comes back through these two).
    std::optional<VpnConnectAction> finalize_connect_action(const VpnConnectRequestResult &result);
    /** False when the request is unknown or was completed before, and so is left as it is. */
    bool complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action);
    /** Empty for an unknown action, or when the chosen upstream does not exist. */
    std::shared_ptr<ServerUpstream> select_upstream(VpnConnectAction action, const VpnConnection *connection = nullptr);
    bool may_complete_during_recovery(uint64_t client_id);
    void on_exclusions_updated();

    /** Every event of a listener bound to the tunnel; `listener` is the raising one. */
    void listener_handler(const std::shared_ptr<ClientListener> &listener, ClientEvent what, void *data);
    /** Every event of an upstream; `upstream` is the reporting one. */
    void upstream_handler(const std::shared_ptr<ServerUpstream> &upstream, ServerEvent what, void *data);

    // Records.
    void register_connection(VpnConnection *connection);
    VpnConnection *add_connection(std::unique_ptr<VpnConnection> connection);
    void destroy_connection(uint64_t client_id, uint64_t server_id);
    /** `error`: an errno value, 0 for none, -1 for a reset. */
    void close_client_side_connection(VpnConnection *connection, int error, bool async);
    void reset_connections(int32_t uid);
    void reset_connections(const ClientListener *listener);
    void reset_connection(uint64_t client_id);
    void close_upstream_connections(const ServerUpstream *upstream);
    void on_endpoint_session_closed(const ServerUpstream *upstream);
    void suspend_upstream_connections(const ServerUpstream *upstream);
    void raise_connection_info(VpnConnection *connection, std::string_view domain);
    void destroy_all();

    // Domain lookup and migration.
    int pass_through_lookuper(VpnConnection *connection, int direction, const uint8_t *data, size_t length);
    ssize_t initiate_connection_migration(VpnConnection *connection, const std::shared_ptr<ServerUpstream> &upstream,
            const uint8_t *data, size_t length);
    /**
     * Moves the record of a client read to `next` with the read's bytes and sets the read's
     * result; a failed move turns reading off and resets the client side.
     */
    void migrate_on_read(VpnConnection *connection, const std::shared_ptr<ServerUpstream> &next,
            const std::shared_ptr<ClientListener> &listener, ClientReadEvent &event);
    bool send_buffered_data(uint64_t client_id);
    void schedule_send_buffered_data(VpnConnection *connection);

    void do_health_check(const std::shared_ptr<ServerUpstream> &upstream, bool force);

    VpnConnection *find_by_client(uint64_t client_id) const;
    VpnConnection *find_by_server(uint64_t server_id) const;
    size_t client_side_count() const {
        return m_client_table.size();
    }
    size_t server_side_count() const {
        return m_server_table.size();
    }
    bool endpoint_connected() const {
        return m_endpoint_connected;
    }
    uint32_t id() const {
        return m_id;
    }
    const std::shared_ptr<ServerUpstream> &fake_upstream() const {
        return m_fake_upstream;
    }
    const std::shared_ptr<DnsHandler> &dns_handler() const {
        return m_dns_handler;
    }
    const std::shared_ptr<VpnDnsResolver> &vpn_dns_resolver() const {
        return m_resolver;
    }
    ConnectionStatisticsTable *statistics() const {
        return m_stats.get();
    }

    /** The process-wide cache, handed over by the VPN client before `init`; may be empty. */
    std::shared_ptr<DomainLookupCache> domain_lookup_cache;

private:
    void complete_connect_request_task(uint64_t client_id, int error);
    void on_destination_resolve_result(uint32_t resolve_id, VpnDnsResolveResult result);
    void select_resolved_destination_address(VpnConnection *connection, const std::vector<SocketAddress> &addresses);
    void report_connection_statistics(const ConnectionStatistics &stats);

    void on_connect_request(const std::shared_ptr<ClientListener> &listener, const ClientConnectRequestEvent &event);
    void on_client_accepted(const std::shared_ptr<ClientListener> &listener, uint64_t id);
    void on_client_closed(uint64_t id);
    void on_client_read(ClientReadEvent &event);
    void on_client_data_sent(const ClientDataSentEvent &event);
    void on_client_icmp_request(IcmpEchoRequestEvent &event);

    void on_server_opened(const std::shared_ptr<ServerUpstream> &upstream, uint64_t id);
    void on_server_closed(uint64_t id);
    void on_server_read(const std::shared_ptr<ServerUpstream> &upstream, ServerReadEvent &event);
    void on_server_data_sent(const std::shared_ptr<ServerUpstream> &upstream, const ServerDataSentEvent &event);
    void on_server_error(const std::shared_ptr<ServerUpstream> &upstream, const ServerErrorEvent &event);
    void on_server_echo_reply(IcmpEchoReply &reply);

    /** Forgets and frees exactly this record, whatever its ids map to now. */
    void destroy(VpnConnection *connection);
    /** A replacement record's upstream side is gone: drops it and resets the connection it replaced. */
    void fail_switch(VpnConnection *replacement);
    /** Ends the records of `upstream` that only wait for its close: its session is gone, no event comes. */
    void end_server_side_records(const ServerUpstream *upstream);
    /** A datagram of a flow that moves: held while the queue allows, else dropped. */
    void hold_moving_datagram(VpnConnection *connection, ClientReadEvent &event);

    VpnConnectAction exclusion_action() const;
    uint32_t mode() const;
    bool reaches(const ServerUpstream *upstream, const SocketAddress &address) const;
    ServerUpstream *dns_upstream() const;
    ClientListener *dns_listener() const;
    std::string_view route_words(const ServerUpstream *upstream) const;
    std::string_view upstream_words(const ServerUpstream *upstream) const;
    std::string_view move_words(const ServerUpstream *upstream) const;
    std::vector<uint64_t> collect(const std::function<bool(const VpnConnection &)> &take) const;
    void close_collected(const std::vector<uint64_t> &ids);

    static void resolve_handler(void *arg, uint32_t id, VpnDnsResolveResult result);
    static void forward_icmp_reply(void *arg, const IcmpEchoReply *reply);
    static void resolver_listener_adapter(void *arg, ClientEvent what, void *data);
    static void dns_listener_adapter(void *arg, ClientEvent what, void *data);
    static void fake_upstream_adapter(void *arg, ServerEvent what, void *data);
    static void dns_upstream_adapter(void *arg, ServerEvent what, void *data);

    VpnClient *m_vpn = nullptr;
    IcmpEchoTracker m_icmp;
    bool m_icmp_initialized = false;
    Logger m_log{"TUNNEL"};
    uint32_t m_id;
    bool m_endpoint_connected = false;
    bool m_health_checks_suspended = false;
    timeval m_last_health_check{};
    std::shared_ptr<VpnDnsResolver> m_resolver;
    std::unordered_map<uint32_t, uint64_t> m_resolve_waiters;
    event_loop::AutoTaskId m_exclusions_resolve_task;
    std::shared_ptr<ServerUpstream> m_fake_upstream;
    std::shared_ptr<DnsHandler> m_dns_handler;
    std::unique_ptr<ConnectionStatisticsTable> m_stats;

    std::unordered_map<VpnConnection *, std::unique_ptr<VpnConnection>> m_records;
    std::unordered_map<uint64_t, VpnConnection *> m_client_table;
    std::unordered_map<uint64_t, VpnConnection *> m_server_table;
};

} // namespace qv
