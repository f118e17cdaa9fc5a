/*
 * Joins client listeners to upstreams: it picks a route for each connection request, opens the
 * upstream side and keeps a record of the pair. finalize_connect_action turns the application's
 * answer into an action, and complete_connect_request either opens the chosen upstream or first
 * resolves the destination name, after which on_destination_resolve_result carries on. m_records
 * owns the records, while the client and server tables hold plain pointers to them by id. A call
 * into a listener or upstream may come back here and destroy a record, so code that goes on
 * afterwards looks it up again by id. init must succeed first, and deinit takes down whatever init
 * built.
 */
#include "vpn/tunnel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <event2/event.h>

#include "common/quic_initial.h"
#include "common/time_utils.h"
#include "common/utils.h"
#include "vpn/socks_listener.h"
#include "vpn/vpn_client.h"

// Every line names the function it describes, the tunnel and, for a connection, both ids.
#define TLOG(lvl, fn, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [{}] " fmtstr, fn, m_id, ##__VA_ARGS__)
// The macro evaluates c twice, so pass a plain pointer and no expression with side effects.
#define CLOG(lvl, fn, c, fmtstr, ...)                                                                                  \
    QV_LOG_(m_log, lvl, "{}: [{}] [L:{}-R:{}] " fmtstr, fn, m_id, int64_t((c)->client_id), int64_t((c)->server_id),  \
            ##__VA_ARGS__)
#define DBG ::qv::LOG_LEVEL_DEBUG
#define TRC ::qv::LOG_LEVEL_TRACE
#define WRN ::qv::LOG_LEVEL_WARN
#define ERR ::qv::LOG_LEVEL_ERROR

namespace qv {

namespace {

// Both counters are shared by all tunnels in the process and are atomic, so ids do not repeat
// between tunnels, even when these are created on different threads.
std::atomic<uint32_t> g_next_tunnel_id{0};
std::atomic<uint64_t> g_next_upstream_id{0};

// alua_name indexes this array with the numeric code, so the order must follow the values: code 0
// gives "ALUA_DONE", and 6 or a negative code gives "ALUA_UNKNOWN".
constexpr std::array<std::string_view, 6> ALUA_NAMES = {
        "ALUA_DONE", "ALUA_PASS", "ALUA_DROP", "ALUA_SHUTDOWN", "ALUA_BLOCK", "ALUA_WANT_MORE"};

// No errno value, just non-zero: close_client_side_connection passes "error == 0" on to the
// listener, and this makes that flag false.
constexpr int E_RESET = -1;

bool is_ip_family(const SocketAddress &address) {
    return address.family() == AF_INET || address.family() == AF_INET6;
}

/** The refusal a pending request gets from its posted completion. */
ClientConnectResult task_connect_result(int error) {
    // ECONNREFUSED, for example, has no case of its own and ends as CCR_REJECT. Zero means success
    // here, which is why close_client_side_connection replaces a zero before posting a refusal.
    switch (error) {
    case ETIMEDOUT:
        return CCR_DROP;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return CCR_UNREACH;
    case 0:
        return CCR_PASS;
    default:
        return CCR_REJECT;
    }
}

// The monotonic clock does not jump when the system time is set, so differences are true
// durations. request_time must come from the same clock to be compared with it.
int64_t tunnel_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

std::string_view alua_name(int alua) {
    return alua >= 0 && size_t(alua) < ALUA_NAMES.size() ? ALUA_NAMES[alua] : "ALUA_UNKNOWN";
}

uint64_t next_upstream_id() {
    return g_next_upstream_id.fetch_add(1);
}

// Used twice for the same purpose: finalize_connect_action marks a connection as suspect only on
// these ports, and select_upstream sends it to the fake upstream only on these ports. The two must
// agree.
bool is_suspect_port(uint16_t port) {
    return port == 80 || port == 443 || port == 8080 || port == 8008;
}

Tunnel::Tunnel()
        : m_id(g_next_tunnel_id.fetch_add(1)) {
}

// The scheduled task's callback uses this, so the task goes before the records. Clearing the
// records here skips the bookkeeping and the events of destroy; deinit is the way to get those.
Tunnel::~Tunnel() {
    m_exclusions_resolve_task.reset();
    m_records.clear();
}

// ---------------------------------------------------------------------------------------
// Set-up

bool Tunnel::init(VpnClient *vpn) {
    // Set before everything else, because the companions' callbacks and deinit read it. From the
    // resolver on, each failure ends in deinit, which tests every part before touching it and so
    // copes with a half-built tunnel.
    m_vpn = vpn;
    IcmpEchoTrackerSettings icmp_settings{vpn->parameters.ev_loop, std::nullopt};
    if (!m_icmp.init(icmp_settings, &Tunnel::forward_icmp_reply, this)) {
        return false;
    }
    // Set only after the tracker's init succeeded, so that deinit does not shut down a tracker
    // that was not started.
    m_icmp_initialized = true;

    const TunnelCompanionFactories &make = vpn->tunnel_companions;
    // A factory that is not set gives a null companion, which is treated just like one that failed
    // to initialize.
    m_resolver = make.vpn_dns_resolver ? make.vpn_dns_resolver() : nullptr;
    if (m_resolver == nullptr
            || m_resolver->init(vpn, ClientHandler{&Tunnel::resolver_listener_adapter, this}) != CLIR_OK) {
        TLOG(WRN, "init", "Failed to initialize exclusions DNS resolver");
        deinit();
        return false;
    }

    m_fake_upstream = make.fake_upstream ? make.fake_upstream(int32_t(next_upstream_id())) : nullptr;
    if (m_fake_upstream == nullptr || !m_fake_upstream->init(vpn, ServerHandler{&Tunnel::fake_upstream_adapter, this})
            || !m_fake_upstream->open_session()) {
        TLOG(WRN, "init", "Failed to initialize fake upstream");
        deinit();
        return false;
    }

    // When the user has configured DNS upstreams, this needs the DNS proxy listener to be in place
    // already, so that listener must be created before init is called.
    std::optional<DnsHandlerParameters> parameters = make_dns_handler_parameters();
    if (!parameters.has_value()) {
        deinit();
        return false;
    }
    m_dns_handler = make.dns_handler ? make.dns_handler(int32_t(next_upstream_id()), std::move(*parameters)) : nullptr;
    if (m_dns_handler == nullptr
            || !m_dns_handler->initialize(vpn, vpn, ServerHandler{&Tunnel::dns_upstream_adapter, this},
                    ClientHandler{&Tunnel::dns_listener_adapter, this})) {
        TLOG(WRN, "init", "Failed to initialize the DNS handler");
        deinit();
        return false;
    }

    // The callback holds this; deinit drops the table, after destroy_all has removed the tracked
    // connections from it.
    m_stats = std::make_unique<ConnectionStatisticsTable>(
            vpn->parameters.ev_loop,
            [this](const ConnectionStatistics &stats) {
                report_connection_statistics(stats);
            },
            STATISTICS_PERIOD_MS, STATISTICS_THRESHOLD);
    return true;
}

void Tunnel::report_connection_statistics(const ConnectionStatistics &stats) {
    // The event takes a pointer to modifiable data, while the table hands out a const reference,
    // so the handler gets a copy.
    ConnectionStatistics copy = stats;
    m_vpn->raise(VCE_TUNNEL_CONNECTION_STATS, &copy);
}

// Can be called after a partial init and more than once: pointers are tested and then reset, and
// the ICMP flag is cleared.
void Tunnel::deinit() {
    TLOG(DBG, "deinit", "...");
    m_endpoint_connected = false;
    // Comes first because destroy still cancels lookups at the resolver and removes entries from
    // the statistics table; both must exist until the records are gone.
    destroy_all();
    if (m_resolver != nullptr) {
        m_resolver->deinit();
        m_resolver.reset();
    }
    m_exclusions_resolve_task.reset();
    if (m_fake_upstream != nullptr) {
        m_fake_upstream->deinit();
        m_fake_upstream.reset();
    }
    if (m_icmp_initialized) {
        m_icmp.deinit();
        m_icmp_initialized = false;
    }
    m_dns_handler.reset();
    m_stats.reset();
    TLOG(DBG, "deinit", "Done");
}

// Yields nullopt in one case: DNS upstreams are configured but there is no usable proxy listener
// to reach them through. Without configured upstreams, the listener address and credentials keep
// their defaults.
std::optional<DnsHandlerParameters> Tunnel::make_dns_handler_parameters() {
    DnsHandlerParameters parameters;
    parameters.cert_verify_func = m_vpn->parameters.cert_verify_handler.func;
    parameters.cert_verify_arg = m_vpn->parameters.cert_verify_handler.arg;
    const std::vector<std::string> &upstreams = m_vpn->listener_config.dns_upstreams;
    if (!upstreams.empty()) {
        // The cast gives null both when there is no listener and when it is of another type, so
        // one test covers the two.
        auto *proxy = dynamic_cast<SocksListener *>(m_vpn->dns_proxy_listener.get());
        if (proxy == nullptr) {
            TLOG(WRN, "make_dns_handler_parameters",
                    "There are user-provided DNS upstreams, but the DNS proxy listener is not initialized");
            return std::nullopt;
        }
        for (const std::string &upstream : upstreams) {
            parameters.dns_upstreams.push_back({upstream});
        }
        parameters.listener_address = proxy->listen_address();
        parameters.listener_credentials = m_vpn->dns_proxy_credentials;
    }
    return parameters;
}

// On false because the parameters could not be built, the handler has not been touched and goes on
// with its former settings.
bool Tunnel::update_dns_handler_parameters() {
    std::optional<DnsHandlerParameters> parameters = make_dns_handler_parameters();
    if (!parameters.has_value() || m_dns_handler == nullptr) {
        return false;
    }
    return m_dns_handler->update_parameters(std::move(*parameters));
}

void Tunnel::on_network_change() {
    if (m_dns_handler != nullptr) {
        m_dns_handler->on_network_change();
    }
}

// A static function for the tracker's callback pointer; arg is the tunnel given to init. Without a
// listener the reply is dropped, since nobody could pass it to the client.
void Tunnel::forward_icmp_reply(void *arg, const IcmpEchoReply *reply) {
    auto *self = static_cast<Tunnel *>(arg);
    if (self->m_vpn != nullptr && self->m_vpn->listener != nullptr && reply != nullptr) {
        self->m_vpn->listener->process_icmp_reply(*reply);
    }
}

void Tunnel::resolver_listener_adapter(void *arg, ClientEvent what, void *data) {
    auto *self = static_cast<Tunnel *>(arg);
    // The local shared pointer keeps the resolver alive until the handler returns, even if the
    // event leads to m_resolver being reset. The other adapters do the same for their companions.
    std::shared_ptr<ClientListener> listener = self->m_resolver;
    self->listener_handler(listener, what, data);
}

void Tunnel::dns_listener_adapter(void *arg, ClientEvent what, void *data) {
    auto *self = static_cast<Tunnel *>(arg);
    // This pointer shares ownership of the DNS handler but points to its listener side. The
    // handler thus stays alive during the call, and comparing the pointer with dns_listener()
    // still works.
    std::shared_ptr<ClientListener> listener(self->m_dns_handler, self->dns_listener());
    self->listener_handler(listener, what, data);
}

void Tunnel::fake_upstream_adapter(void *arg, ServerEvent what, void *data) {
    auto *self = static_cast<Tunnel *>(arg);
    std::shared_ptr<ServerUpstream> upstream = self->m_fake_upstream;
    self->upstream_handler(upstream, what, data);
}

void Tunnel::dns_upstream_adapter(void *arg, ServerEvent what, void *data) {
    auto *self = static_cast<Tunnel *>(arg);
    std::shared_ptr<ServerUpstream> upstream = self->m_dns_handler;
    self->upstream_handler(upstream, what, data);
}

// ---------------------------------------------------------------------------------------
// Helpers

uint32_t Tunnel::mode() const {
    return m_vpn->domain_filter.get_mode();
}

// Exclusions turn the mode's default around: in general mode traffic goes through the endpoint and
// excluded hosts go direct, in the other mode excluded hosts are the ones sent through the
// endpoint.
VpnConnectAction Tunnel::exclusion_action() const {
    return mode() == VPN_MODE_GENERAL ? VPN_CA_FORCE_BYPASS : VPN_CA_FORCE_REDIRECT;
}

// Bit 0 of ip_availability stands for IPv4 and bit 1 for IPv6: a value of 1 reaches IPv4 only, 3
// reaches both. An address of another family is unreachable, and upstream must not be null.
bool Tunnel::reaches(const ServerUpstream *upstream, const SocketAddress &address) const {
    if (address.is_ipv4()) {
        return (upstream->ip_availability & 1) != 0;
    }
    if (address.family() == AF_INET6) {
        return (upstream->ip_availability & 2) != 0;
    }
    return false;
}

ServerUpstream *Tunnel::dns_upstream() const {
    return m_dns_handler != nullptr ? static_cast<ServerUpstream *>(m_dns_handler.get()) : nullptr;
}

ClientListener *Tunnel::dns_listener() const {
    return m_dns_handler != nullptr ? m_dns_handler->listener_side() : nullptr;
}

std::string_view Tunnel::route_words(const ServerUpstream *upstream) const {
    // The null test comes first because the members compared may be null themselves, and a null
    // argument would then match one of them. The two functions below follow the same rule with
    // other wording for other log lines.
    if (upstream != nullptr && upstream == m_vpn->endpoint_upstream.get()) {
        return "through VPN endpoint";
    }
    if (upstream != nullptr && upstream == m_vpn->bypass_upstream.get()) {
        return "directly to target host";
    }
    if (upstream != nullptr && upstream == m_fake_upstream.get()) {
        return "through fake endpoint";
    }
    return "through unknown endpoint";
}

std::string_view Tunnel::upstream_words(const ServerUpstream *upstream) const {
    if (upstream != nullptr && upstream == m_vpn->endpoint_upstream.get()) {
        return "endpoint upstream";
    }
    if (upstream != nullptr && upstream == m_vpn->bypass_upstream.get()) {
        return "bypass upstream";
    }
    if (upstream != nullptr && upstream == m_fake_upstream.get()) {
        return "fake upstream";
    }
    if (upstream != nullptr && upstream == dns_upstream()) {
        return "DNS handler upstream";
    }
    return "unknown upstream";
}

std::string_view Tunnel::move_words(const ServerUpstream *upstream) const {
    if (upstream != nullptr && upstream == m_vpn->endpoint_upstream.get()) {
        return "Endpoint upstream";
    }
    if (upstream != nullptr && upstream == m_vpn->bypass_upstream.get()) {
        return "Bypass upstream";
    }
    if (upstream != nullptr && upstream == m_fake_upstream.get()) {
        return "Fake upstream";
    }
    return "unknown upstream";
}

// ---------------------------------------------------------------------------------------
// Records

VpnConnection *Tunnel::find_by_client(uint64_t client_id) const {
    auto it = m_client_table.find(client_id);
    return it != m_client_table.end() ? it->second : nullptr;
}

VpnConnection *Tunnel::find_by_server(uint64_t server_id) const {
    auto it = m_server_table.find(server_id);
    return it != m_server_table.end() ? it->second : nullptr;
}

// Takes ownership; the returned pointer stays valid until destroy frees the record. m_records is
// keyed by the pointer itself, so a record can exist while it is in neither id table.
VpnConnection *Tunnel::add_connection(std::unique_ptr<VpnConnection> connection) {
    VpnConnection *c = connection.get();
    m_records.emplace(c, std::move(connection));
    register_connection(c);
    return c;
}

// Called again once the upstream has given a server id, which adds the second table entry. An id
// already in a table is overwritten, so a new record can take over an id; destroy allows for that.
void Tunnel::register_connection(VpnConnection *c) {
    if (c->client_id != NO_CONNECTION_ID) {
        m_client_table[c->client_id] = c;
    }
    if (c->server_id != NO_CONNECTION_ID) {
        m_server_table[c->server_id] = c;
    }
}

// The client id is tried first, and the server id serves only when that finds nothing. An unknown
// pair is just logged, so a repeated call does no harm.
void Tunnel::destroy_connection(uint64_t client_id, uint64_t server_id) {
    VpnConnection *c = client_id != NO_CONNECTION_ID ? find_by_client(client_id) : nullptr;
    if (c == nullptr && server_id != NO_CONNECTION_ID) {
        c = find_by_server(server_id);
    }
    if (c == nullptr) {
        TLOG(DBG, "destroy_connection", "Trying to destroy non-existent connection: L:{}-R:{}", int64_t(client_id),
                int64_t(server_id));
        return;
    }
    destroy(c);
}

// Takes the record out of the waiters, tables and statistics, then frees it; c must not be used
// after this returns.
void Tunnel::destroy(VpnConnection *c) {
    // The lookup is cancelled so that no result arrives for a connection that is gone. A record
    // waits for one lookup at a time, hence the break.
    if (c->state == CONNS_WAITING_RESOLVE) {
        for (auto it = m_resolve_waiters.begin(); it != m_resolve_waiters.end(); ++it) {
            if (it->second == c->client_id) {
                if (m_resolver != nullptr) {
                    m_resolver->cancel(it->first);
                }
                m_resolve_waiters.erase(it);
                break;
            }
        }
    }
    // The entry goes only if it still points to this record. If a replacement has taken over the
    // id, erasing by id alone would cut off the live connection.
    if (auto it = m_client_table.find(c->client_id); it != m_client_table.end() && it->second == c) {
        m_client_table.erase(it);
    }
    if (auto it = m_server_table.find(c->server_id); it != m_server_table.end() && it->second == c) {
        m_server_table.erase(it);
    }
    // Keeps the outcome of the domain lookup for this UDP address pair after the record is gone.
    // The lock is needed because the cache object is shared and carries its own mutex.
    if (c->proto == PROTO_UDP && domain_lookup_cache != nullptr) {
        std::scoped_lock lock(domain_lookup_cache->mtx);
        domain_lookup_cache->val.insert(c->addresses, DomainLookuperResult{uint32_t(c->lookup_status), c->domain});
    }
    CLOG(DBG, "destroy_connection", c, "Destroyed (download={}, upload={})", c->download, c->upload);
    if (c->has(CONNF_STATS_TRACKED) && m_stats != nullptr) {
        m_stats->remove(c->client_id, true);
    }
    // A record that handed its client id to a replacement has no connection of its own to report.
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    // Raised only for connections of the main listener; those of the resolver, DNS handler or
    // proxy listener are internal to the client.
    if (m_vpn != nullptr && listener == m_vpn->listener && c->client_id != NO_CONNECTION_ID) {
        VpnTunnelConnectionCloseEvent event{c->client_id};
        m_vpn->raise(VCE_TUNNEL_CONNECTION_CLOSED, &event);
    }
    m_records.erase(c);
    TLOG(DBG, "destroy_connection", "Remaining connections: client-side={} server-side={}", m_client_table.size(),
            m_server_table.size());
}

// Ends the client side in the way its state calls for: a request still waiting gets a refusal, an
// open connection gets a close. The record itself is destroyed here only if its listener no longer
// exists; otherwise it stays until later events end it.
void Tunnel::close_client_side_connection(VpnConnection *c, int error, bool async) {
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, "close_client_side_connection", c, "Listener was deleted");
        destroy(c);
        return;
    }
    uint64_t id = c->client_id;
    switch (c->state) {
    case CONNS_WAITING_ACTION:
    case CONNS_WAITING_RESOLVE:
    case CONNS_WAITING_RESPONSE:
        if (async) {
            // task_connect_result maps 0 to CCR_PASS, which would accept a request that is being
            // closed. ECONNREFUSED turns it into CCR_REJECT.
            if (error == 0) {
                error = ECONNREFUSED;
            }
            // One posted completion per request: a second close before it runs changes nothing,
            // and the first error stands. The task captures the id and not the pointer, since the
            // record may be gone by the time it runs.
            if (!c->complete_task.has_value()) {
                c->complete_task = event_loop::submit(m_vpn->parameters.ev_loop, [this, id, error] {
                    complete_connect_request_task(id, error);
                });
            }
        } else {
            // The state changes before the listener is called, because that call may come back
            // here and must not find the request still open.
            c->state = CONNS_REJECTED;
            listener->complete_connect_request(id, client_connect_result_from_error(error));
        }
        break;
    // Such a record is the new upstream side of a connection being moved, with no request of its
    // own to answer; fail_switch deals with it when the move fails.
    case CONNS_WAITING_RESPONSE_MIGRATING:
        break;
    default:
        listener->close_connection(id, error == 0, async);
        break;
    }
}

void Tunnel::complete_connect_request_task(uint64_t client_id, int error) {
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        TLOG(DBG, "complete_connect_request_task", "Connection not found: L:{}", int64_t(client_id));
        return;
    }
    // The task being run is this one, so its handle is let go here rather than cancelled.
    c->complete_task.release();
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, "complete_connect_request_task", c, "Listener was deleted");
        destroy_connection(client_id, NO_CONNECTION_ID);
        return;
    }
    // Relies on the enum listing the states of a pending request up to CONNS_WAITING_RESPONSE. In
    // a later state the request has been answered already, and the connection is closed instead.
    if (c->state <= CONNS_WAITING_RESPONSE) {
        ClientConnectResult result = task_connect_result(error);
        if (result != CCR_PASS) {
            c->state = CONNS_REJECTED;
        }
        listener->complete_connect_request(client_id, result);
        return;
    }
    CLOG(DBG, "complete_connect_request_task", c, "Invalid connection state: {}", connection_state_name(c->state));
    listener->close_connection(client_id, false, false);
}

// Returns ids and not pointers: closing connections changes the table and can free records, so the
// walk has to be over before the first close.
std::vector<uint64_t> Tunnel::collect(const std::function<bool(const VpnConnection &)> &take) const {
    std::vector<uint64_t> ids;
    for (const auto &[id, c] : m_client_table) {
        if (take(*c)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// Each id is looked up anew, because closing an earlier connection may have removed a later one
// from the list.
void Tunnel::close_collected(const std::vector<uint64_t> &ids) {
    for (uint64_t id : ids) {
        if (VpnConnection *c = find_by_client(id)) {
            close_client_side_connection(c, E_RESET, false);
        }
    }
}

// A uid of -1 takes the connections of every application; 1000 takes only those whose uid is 1000.
// The client's own DNS connections are left out in both cases, so name resolution goes on working.
void Tunnel::reset_connections(int32_t uid) {
    TLOG(DBG, "reset_connections", "Resetting connections with uid {}", uid);
    close_collected(collect([&](const VpnConnection &c) {
        if (uid != -1 && uid != c.uid) {
            return false;
        }
        std::shared_ptr<ClientListener> listener = c.listener.lock();
        // The null test matters: a connection whose listener has expired would otherwise equal a
        // resolver that does not exist, and would be skipped.
        if (listener != nullptr && listener.get() == static_cast<ClientListener *>(m_resolver.get())) {
            return false;
        }
        return !(m_dns_handler != nullptr && m_dns_handler->is_vpn_resolver_connection(c.client_id));
    }));
}

void Tunnel::reset_connections(const ClientListener *listener) {
    TLOG(DBG, "reset_connections", "Resetting connections by listener");
    close_collected(collect([&](const VpnConnection &c) {
        return c.listener.lock().get() == listener;
    }));
}

void Tunnel::reset_connection(uint64_t client_id) {
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        TLOG(DBG, "reset_connection", "Connection with client id: {} not found", int64_t(client_id));
        return;
    }
    TLOG(DBG, "reset_connection", "Resetting connection with client id: {}", int64_t(client_id));
    close_client_side_connection(c, E_RESET, false);
}

// Closes what is left of the connections on an upstream, first those with a client side, then
// those known only by server id.
void Tunnel::close_upstream_connections(const ServerUpstream *upstream) {
    std::vector<uint64_t> ids = collect([&](const VpnConnection &c) {
        return c.upstream.lock().get() == upstream;
    });
    // All are marked before the first close, so that events raised by closing one already find the
    // flag on the others.
    for (uint64_t id : ids) {
        if (VpnConnection *c = find_by_client(id)) {
            c->set(CONNF_CLOSING);
        }
    }
    close_collected(ids);
    end_server_side_records(upstream);
}

// Ends records that collect cannot see because it walks the client table. These are replacements
// of connections being moved and records whose client id now belongs to another record.
void Tunnel::end_server_side_records(const ServerUpstream *upstream) {
    std::vector<uint64_t> ids;
    for (const auto &[id, c] : m_server_table) {
        // Having a client id is not enough: the table must also lead back to this same record, or
        // the id has been handed on.
        bool client_side = c->client_id != NO_CONNECTION_ID && find_by_client(c->client_id) == c;
        if (!client_side && c->upstream.lock().get() == upstream) {
            ids.push_back(id);
        }
    }
    for (uint64_t id : ids) {
        VpnConnection *c = find_by_server(id);
        if (c == nullptr) {
            continue;
        }
        // A failed move must end the old connection as well, which destroy alone would leave
        // waiting for its replacement.
        if (c->state == CONNS_WAITING_RESPONSE_MIGRATING) {
            CLOG(DBG, "end_server_side_records", c, "Failed to switch upstream: session closed");
            fail_switch(c);
        } else {
            destroy(c);
        }
    }
}

void Tunnel::fail_switch(VpnConnection *replacement) {
    // Read before destroy frees the replacement, as it is the only link from here to the old
    // connection.
    uint64_t old_client_id = replacement->migrating_from;
    // The replacement's id is gone at its upstream: drop it, then end the old connection on
    // both of its sides rather than leave it half-moved with reads off.
    destroy(replacement);
    // Only a connection still in the middle of its move is ended; one that has closed or left that
    // state is no longer tied to this replacement.
    VpnConnection *old = find_by_client(old_client_id);
    if (old == nullptr || old->state != CONNS_CONNECTED_MIGRATING) {
        return;
    }
    old->set(CONNF_CLOSING);
    if (std::shared_ptr<ServerUpstream> old_upstream = old->upstream.lock()) {
        old_upstream->close_connection(old->server_id, false, true);
    }
    // Closing the upstream side may have destroyed the old record through its close event, so the
    // pointer is fetched again before the client side is closed.
    if ((old = find_by_client(old_client_id)) != nullptr) {
        close_client_side_connection(old, ECONNRESET, false);
    }
}

// Ignores every upstream but the endpoint. For that one it closes all client connections,
// including those on other upstreams.
void Tunnel::on_endpoint_session_closed(const ServerUpstream *upstream) {
    if (upstream == nullptr || upstream != m_vpn->endpoint_upstream.get()) {
        return;
    }
    if (m_resolver != nullptr) {
        m_resolver->stop();
    }
    // Stops the periodic refresh of excluded domains; it starts again with the next call of
    // on_exclusions_updated.
    m_exclusions_resolve_task.reset();
    std::vector<uint64_t> ids = collect([](const VpnConnection &) {
        return true;
    });
    // The endpoint's own records have no upstream side left: their listener's close ends them.
    for (uint64_t id : ids) {
        if (VpnConnection *c = find_by_client(id); c != nullptr && c->upstream.lock().get() == upstream) {
            c->set(CONNF_CLOSING);
        }
    }
    // Connections on other upstreams are closed here too, but without CONNF_CLOSING, because their
    // upstream side still exists.
    close_collected(ids);
    end_server_side_records(upstream);
    // From here on complete_connect_request refuses requests routed to the endpoint.
    m_endpoint_connected = false;
}

// Unlike close_upstream_connections, this leaves the client sides open: they are marked as closing
// and their reads are turned off, so no more data comes in for an upstream that cannot take it.
// Records without a client side are ended at once.
void Tunnel::suspend_upstream_connections(const ServerUpstream *upstream) {
    for (uint64_t id : collect([&](const VpnConnection &c) {
             return c.upstream.lock().get() == upstream;
         })) {
        VpnConnection *c = find_by_client(id);
        if (c == nullptr) {
            continue;
        }
        c->set(CONNF_CLOSING);
        if (std::shared_ptr<ClientListener> listener = c->listener.lock()) {
            listener->turn_read(id, false);
        }
    }
    end_server_side_records(upstream);
    if (upstream != nullptr && upstream == m_vpn->endpoint_upstream.get()) {
        if (m_resolver != nullptr) {
            m_resolver->deinit();
        }
        if (m_fake_upstream != nullptr) {
            // Closing and reopening gives the fake upstream a fresh session, ready for requests
            // that come later.
            m_fake_upstream->close_session();
            m_fake_upstream->open_session();
        }
    }
}

// Tells the application where a connection went, once per connection. DNS and loopback connections
// are not reported. With a lookup pending it returns without setting the flag, so a later call can
// still report the connection with the final route and domain.
void Tunnel::raise_connection_info(VpnConnection *c, std::string_view domain) {
    const SocketAddress *dst = c->dst_address();
    if (c->has(CONNF_INFO_RAISED) || c->has(CONNF_DNS) || c->has(CONNF_LOOKUP_PENDING)
            || (dst != nullptr && dst->is_loopback())) {
        return;
    }
    // Set before the event is raised, so that a handler that leads back here cannot cause a second
    // report.
    c->set(CONNF_INFO_RAISED);
    // For an address the name is what the caller found, possibly empty; a connection requested by
    // name reports that name and ignores the argument.
    std::string name = dst != nullptr ? std::string(domain) : c->dst_name()->name;
    // A connection the tunnel forced onto a route (the DNS proxy listener's, a loopback one) has
    // only the flag: its action stays the application's.
    std::optional<VpnConnectAction> decided = c->action;
    if (c->has(CONNF_FORCED_REDIRECT)) {
        decided = VPN_CA_FORCE_REDIRECT;
    } else if (c->has(CONNF_FORCED_BYPASS)) {
        decided = VPN_CA_FORCE_BYPASS;
    }
    VpnFinalConnectAction action;
    // With no decision, or the default one, the mode decides: general mode reports the tunnel, the
    // other mode a bypass.
    switch (decided.value_or(VPN_CA_DEFAULT)) {
    case VPN_CA_FORCE_BYPASS:
        action = VPN_FCA_BYPASS;
        break;
    case VPN_CA_FORCE_REDIRECT:
        action = VPN_FCA_TUNNEL;
        break;
    case VPN_CA_REJECT:
        action = VPN_FCA_REJECT;
        break;
    default:
        action = mode() == VPN_MODE_GENERAL ? VPN_FCA_TUNNEL : VPN_FCA_BYPASS;
        break;
    }
    // The event points into the record and the local name, so its pointers hold only while raise
    // is running.
    VpnConnectionInfoEvent event{c->addresses.src.valid() ? c->addresses.src.c_sockaddr() : nullptr,
            dst != nullptr ? dst->c_sockaddr() : nullptr, name.empty() ? nullptr : name.c_str(), int(c->proto), action};
    m_vpn->raise(VCE_CONNECTION_INFO, &event);
}

// Ids are copied first, since each destroy changes the tables being walked. Client ids go first;
// the second pass then finds only records without a usable client entry.
void Tunnel::destroy_all() {
    std::vector<uint64_t> clients;
    for (const auto &[id, c] : m_client_table) {
        clients.push_back(id);
    }
    for (uint64_t id : clients) {
        if (find_by_client(id) != nullptr) {
            destroy_connection(id, NO_CONNECTION_ID);
        }
    }
    std::vector<uint64_t> servers;
    for (const auto &[id, c] : m_server_table) {
        servers.push_back(id);
    }
    for (uint64_t id : servers) {
        if (find_by_server(id) != nullptr) {
            destroy_connection(NO_CONNECTION_ID, id);
        }
    }
    // Records that left both tables while waiting for their last event.
    m_records.clear();
}

// ---------------------------------------------------------------------------------------
// Routing

std::optional<VpnConnectAction> Tunnel::finalize_connect_action(const VpnConnectRequestResult &result) {
    // Settles the action but does not complete the request. An empty result has two meanings: the
    // request is unknown or already answered, or no action was fixed and the default route
    // applies.
    VpnConnection *c = find_by_client(result.id);
    if (c == nullptr) {
        TLOG(DBG, "finalize_connect_action",
                "Got complete connect request result for inexistent or already closed connection: {}",
                int64_t(result.id));
        return std::nullopt;
    }
    // A posted completion means that the request has been refused and only the listener has yet to
    // hear of it, so a late answer must not change it.
    if (c->state != CONNS_WAITING_ACTION || c->complete_task.has_value()) {
        CLOG(DBG, "finalize_connect_action", c, "Connect request was already completed, state: {}",
                connection_state_name(c->state));
        return std::nullopt;
    }
    if (!result.app_name.empty()) {
        c->app_name = result.app_name;
    }
    c->uid = result.uid;
    // connect_action keeps what the application said, while action below may be replaced by the
    // exclusion rules.
    c->connect_action = result.action;
    bool is_default = !result.action.has_value() || *result.action == VPN_CA_DEFAULT;
    // An explicit answer wins over the exclusion list, and DNS connections are not matched against
    // it at all.
    if (!is_default || c->has(CONNF_DNS)) {
        c->action = result.action;
    } else if (const SocketAddress *dst = c->dst_address()) {
        DomainFilterMatchResult match = m_vpn->domain_filter.match_tag(make_sock_addr_tag(*c));
        if (match.status == DFMS_MATCHED) {
            CLOG(DBG, "finalize_connect_action", c, "Connection will be excluded");
            // In general mode a match turns the default into VPN_CA_FORCE_BYPASS, so the
            // connection goes directly to its host.
            c->action = exclusion_action();
            raise_connection_info(c, match.domain.value_or(""));
        } else if (match.status == DFMS_SUSPECT) {
            // The address alone does not settle it, so the action is left open. With the flag set,
            // complete_connect_request lets select_upstream choose the fake upstream while the
            // lookup is pending; on other ports the mode's route is used.
            c->action.reset();
            if (is_suspect_port(dst->port())) {
                CLOG(DBG, "finalize_connect_action", c, "Connection may target excluded host");
                c->set(CONNF_EXCLUSION_SUSPECT);
            }
        } else {
            c->action = result.action;
        }
    } else {
        const std::string &name = c->dst_name()->name;
        // A destination given by name can be matched for certain at once, so there is no suspect
        // case here.
        if (m_vpn->domain_filter.match_domain(name)) {
            c->action = exclusion_action();
            raise_connection_info(c, name);
        } else {
            c->action = result.action;
        }
    }
    CLOG(DBG, "finalize_connect_action", c, "Final action: {}", vpn_connect_action_name(c->action));
    return c->action;
}

bool Tunnel::may_complete_during_recovery(uint64_t client_id) {
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        return false;
    }
    // An answer for a request that was already completed is only logged: let it through
    // rather than have it refused, or bypassed and reset later, on a live connection.
    if (c->state != CONNS_WAITING_ACTION || c->complete_task.has_value()) {
        return true;
    }
    // These two cases do not depend on the endpoint: a suspect connection in general mode can
    // start on the fake upstream, and an ordinary one in selective mode goes through the bypass.
    // Of the rest, only port 53 is let through.
    bool suspect = c->has(CONNF_EXCLUSION_SUSPECT);
    if ((mode() == VPN_MODE_GENERAL && suspect) || (mode() == VPN_MODE_SELECTIVE && !suspect)) {
        return true;
    }
    return c->dst_port() == 53;
}

// Returns false only for an unknown or already answered request. A refusal or a failed open
// returns true, because the request has been dealt with and the caller has nothing left to do.
bool Tunnel::complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action) {
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        TLOG(DBG, "complete_connect_request",
                "Got complete connect request result for inexistent or already closed connection: {}",
                int64_t(client_id));
        return false;
    }
    // A second answer for one request would open a second upstream side for one record.
    if (c->state != CONNS_WAITING_ACTION || c->complete_task.has_value()) {
        CLOG(DBG, "complete_connect_request", c, "Connect request was already completed, state: {}",
                connection_state_name(c->state));
        return false;
    }
    // A request_time of 0 means the start was not recorded. Times are in nanoseconds and divided
    // by 1e6 for the log, so 2500000 shows as 2.5 ms.
    if (profiling_enabled() && c->request_time != 0) {
        int64_t elapsed = tunnel_monotonic_ns() - c->request_time;
        if (elapsed > profiling_threshold_ns()) {
            TLOG(WRN, "complete_connect_request", "Connection request [L:{}] completed after {} ms, threshold: {} ms",
                    int64_t(client_id), double(elapsed) / 1e6, double(profiling_threshold_ns()) / 1e6);
        }
    }
    VpnConnectAction a = action.value_or(VPN_CA_DEFAULT);
    switch (a) {
    case VPN_CA_DEFAULT:
        // Only a connection to a bare address needs its host name discovered; one requested by
        // name has it already. The flag keeps raise_connection_info quiet until the lookup is
        // over.
        c->set(CONNF_LOOKUP_PENDING, c->dst_address() != nullptr && !c->has(CONNF_DNS));
        break;
    case VPN_CA_FORCE_BYPASS:
        c->set(CONNF_FORCED_BYPASS);
        break;
    case VPN_CA_FORCE_REDIRECT:
        c->set(CONNF_FORCED_REDIRECT);
        break;
    case VPN_CA_REJECT:
        // The refusal is posted to the event loop, so the listener is not called from within this
        // call.
        close_client_side_connection(c, ECONNREFUSED, true);
        return true;
    }
    std::shared_ptr<ServerUpstream> upstream = select_upstream(a, c);

    if (const SocketAddress *dst = c->dst_address()) {
        bool unreachable = !is_ip_family(*dst);
        // Once its host name is known, a suspect connection may end up on either route, so both
        // upstreams must reach the address. With an endpoint that has IPv4 only, an IPv6
        // destination is refused with ENETUNREACH, even though the fake upstream would be used
        // first.
        if (!unreachable && c->has(CONNF_EXCLUSION_SUSPECT)) {
            const ServerUpstream *endpoint = m_vpn->endpoint_upstream.get();
            const ServerUpstream *bypass = m_vpn->bypass_upstream.get();
            unreachable = (endpoint != nullptr && !reaches(endpoint, *dst))
                    || (bypass != nullptr && !reaches(bypass, *dst));
        }
        // The fake and DNS upstreams are tested by their own ip_availability, just like the real
        // ones.
        if (!unreachable && upstream != nullptr) {
            unreachable = !reaches(upstream.get(), *dst);
        }
        if (unreachable) {
            CLOG(DBG, "complete_connect_request", c, "Closing as destination is considered unreachable");
            close_client_side_connection(c, ENETUNREACH, true);
            return true;
        }
    } else if (c->listener.lock() != m_vpn->dns_proxy_listener || m_vpn->dns_proxy_listener == nullptr) {
        bool proxy_exists = m_vpn->dns_proxy_listener != nullptr;
        bool resolve;
        // Going direct needs an address, so every case that ends at the bypass resolves: a forced
        // bypass, an excluded name in general mode, a name that is not excluded in selective mode.
        // Cases that end at the endpoint resolve only if there is a DNS proxy listener; otherwise
        // the name is passed on as it is.
        if (a == VPN_CA_FORCE_BYPASS) {
            resolve = true;
        } else if (a == VPN_CA_FORCE_REDIRECT) {
            resolve = proxy_exists;
        } else if (!m_vpn->domain_filter.match_domain(c->dst_name()->name)) {
            resolve = mode() == VPN_MODE_GENERAL ? proxy_exists : true;
        } else {
            resolve = mode() == VPN_MODE_GENERAL ? true : proxy_exists;
        }
        if (resolve) {
            std::optional<uint32_t> id;
            if (m_resolver != nullptr) {
                // One foreground request asks for both IPv4 and IPv6 addresses;
                // select_resolved_destination_address later takes the first that its upstream can
                // reach.
                id = m_resolver->resolve(VDRQ_FOREGROUND, c->dst_name()->name, (1u << RT_A) | (1u << RT_AAAA),
                        &Tunnel::resolve_handler, this);
            }
            if (id.has_value()) {
                CLOG(DBG, "complete_connect_request", c, "Started resolving destination hostname");
                // The waiter links the lookup to the client id, not the record, so a result that
                // comes after the connection has closed finds nothing to act on.
                m_resolve_waiters.emplace(*id, client_id);
                c->state = CONNS_WAITING_RESOLVE;
            } else {
                CLOG(DBG, "complete_connect_request", c, "Failed to start target name resolving");
                close_client_side_connection(c, ECONNREFUSED, true);
            }
            return true;
        }
    }

    c->upstream = upstream;
    if (!m_endpoint_connected && upstream != nullptr && upstream == m_vpn->endpoint_upstream) {
        CLOG(DBG, "complete_connect_request", c, "Rejecting connection redirected to endpoint we're not connected to");
        // The endpoint has not been asked to open anything, so the record must not look as if it
        // had a side there.
        c->upstream.reset();
        // The zero becomes ECONNREFUSED on the asynchronous path, so the client sees CCR_REJECT.
        close_client_side_connection(c, 0, true);
        return true;
    }
    if (upstream == nullptr) {
        CLOG(DBG, "complete_connect_request", c, "Upstream was not selected");
        close_client_side_connection(c, 0, true);
        return true;
    }
    // Set before opening, because the upstream may raise events for this connection during the
    // call.
    c->set(CONNF_ON_FAKE_UPSTREAM, upstream == m_fake_upstream);
    uint64_t server_id = upstream->open_connection(&c->addresses, int(c->proto), c->app_name);
    // open_connection may report back through the handlers and destroy the record before it
    // returns, so c is looked up again.
    c = find_by_client(client_id);
    if (c == nullptr) {
        return true;
    }
    if (server_id == NO_CONNECTION_ID) {
        CLOG(DBG, "complete_connect_request", c, "Upstream failed to open connection");
        close_client_side_connection(c, 0, true);
        return true;
    }
    c->server_id = server_id;
    c->state = CONNS_WAITING_RESPONSE;
    CLOG(DBG, "complete_connect_request", c, "Connecting...");
    // The client entry is simply written again; what this adds is the server entry, without which
    // upstream events could not find the record.
    register_connection(c);
    if (c->has(CONNF_DNS) && m_resolver != nullptr
            && c->listener.lock().get() == static_cast<ClientListener *>(m_resolver.get()) && m_dns_handler != nullptr) {
        // The DNS handler must be able to tell the resolver's own queries from those of
        // applications, so it is given the server id of this connection.
        m_dns_handler->notify_vpn_resolver_connection(server_id);
    }
    do_health_check(upstream, false);
    return true;
}

// Without a connection, the default action depends on the mode alone, which is enough to test
// whether an address can be reached. VPN_CA_REJECT yields no upstream.
std::shared_ptr<ServerUpstream> Tunnel::select_upstream(VpnConnectAction action, const VpnConnection *c) {
    switch (action) {
    case VPN_CA_FORCE_BYPASS:
        return m_vpn->bypass_upstream;
    case VPN_CA_FORCE_REDIRECT:
        return m_vpn->endpoint_upstream;
    case VPN_CA_DEFAULT:
        if (c != nullptr) {
            // Must come before the DNS test: the DNS handler's own connections would otherwise be
            // routed back into the handler.
            if (c->listener.lock().get() == dns_listener()) {
                return m_vpn->endpoint_upstream;
            }
            if (c->has(CONNF_DNS)) {
                return m_dns_handler;
            }
            const SocketAddress *dst = c->dst_address();
            // This holds only while the lookup is pending; once that flag is cleared, the same
            // call gives the route of the mode.
            if (c->has(CONNF_EXCLUSION_SUSPECT) && c->has(CONNF_LOOKUP_PENDING) && dst != nullptr
                    && is_suspect_port(dst->port())) {
                return m_fake_upstream;
            }
        }
        return mode() == VPN_MODE_GENERAL ? m_vpn->endpoint_upstream : m_vpn->bypass_upstream;
    default:
        return nullptr;
    }
}

void Tunnel::resolve_handler(void *arg, uint32_t id, VpnDnsResolveResult result) {
    static_cast<Tunnel *>(arg)->on_destination_resolve_result(id, std::move(result));
}

void Tunnel::on_destination_resolve_result(uint32_t resolve_id, VpnDnsResolveResult result) {
    auto waiter = m_resolve_waiters.find(resolve_id);
    if (waiter == m_resolve_waiters.end()) {
        TLOG(DBG, "on_destination_resolve_result", "Resolve result waiter isn't found: id={}", resolve_id);
        if (m_resolver != nullptr) {
            m_resolver->cancel(resolve_id);
        }
        return;
    }
    // The id is copied before the erase, which makes the iterator invalid.
    uint64_t client_id = waiter->second;
    m_resolve_waiters.erase(waiter);
    // One answer settles the lookup. With the waiter erased and the id cancelled, a further result
    // under the same id would end in the branch above.
    if (m_resolver != nullptr) {
        m_resolver->cancel(resolve_id);
    }
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        TLOG(DBG, "on_destination_resolve_result", "Connection is closed: resolve_id={} conn_id=[L:{}]", resolve_id,
                int64_t(client_id));
        return;
    }
    if (c->state != CONNS_WAITING_RESOLVE) {
        CLOG(DBG, "on_destination_resolve_result", c, "Connection has invalid state: {}",
                connection_state_name(c->state));
        close_client_side_connection(c, ECONNREFUSED, false);
        return;
    }
    // The result holds either an error text or a list of addresses.
    if (std::holds_alternative<std::string>(result)) {
        CLOG(DBG, "on_destination_resolve_result", c, "Couldn't resolve destination hostname");
        close_client_side_connection(c, 0, false);
        return;
    }
    select_resolved_destination_address(c, std::get<std::vector<SocketAddress>>(result));
}

void Tunnel::select_resolved_destination_address(VpnConnection *c, const std::vector<SocketAddress> &addresses) {
    static constexpr const char *FN = "select_resolved_destination_address";
    uint16_t port = c->dst_name()->port;
    bool forced = c->has(CONNF_FORCED_BYPASS) || c->has(CONNF_FORCED_REDIRECT);
    // Matches the address alone, with no domain in the tag. A suspect result counts as default
    // here, since the connection was requested by name and that name has been checked already.
    auto action_for = [&](const SocketAddress &address) {
        DomainFilterMatchResult match = m_vpn->domain_filter.match_tag({address, {}});
        if (match.status == DFMS_MATCHED) {
            CLOG(DBG, FN, c, "Resolved address matches exclusions");
            return exclusion_action();
        }
        return VPN_CA_DEFAULT;
    };
    std::optional<SocketAddress> chosen;
    for (SocketAddress address : addresses) {
        CLOG(DBG, FN, c, "Checking: {}", address.host_str());
        // The destination port comes from the request; the resolver's addresses are copied one by
        // one so that it can be set before matching and opening.
        address.set_port(port);
        std::shared_ptr<ServerUpstream> upstream =
                forced ? select_upstream(VPN_CA_DEFAULT) : select_upstream(action_for(address));
        // The first address that passes is taken, in the resolver's order: if the upstream has
        // IPv4 only, an IPv6 address at the front is skipped and the next IPv4 one is used.
        if (upstream != nullptr && is_ip_family(address) && reaches(upstream.get(), address)) {
            chosen = address;
            break;
        }
        CLOG(DBG, FN, c, "{} is unreachable", address.str());
    }
    if (!chosen.has_value()) {
        CLOG(DBG, FN, c, "Suitable address not found");
        close_client_side_connection(c, 0, false);
        return;
    }
    CLOG(DBG, FN, c, "Resolved address: {}", chosen->str());
    // A forced route was recorded in the flags before the lookup began and takes effect again
    // here; otherwise the chosen address decides through the exclusion list.
    VpnConnectAction action = c->has(CONNF_FORCED_BYPASS) ? VPN_CA_FORCE_BYPASS
            : c->has(CONNF_FORCED_REDIRECT)               ? VPN_CA_FORCE_REDIRECT
                                                          : action_for(*chosen);
    std::shared_ptr<ServerUpstream> upstream = select_upstream(action, c);
    c->upstream = upstream;
    // From now on the destination is an address and no longer a name, so the port had to be read
    // before this point.
    c->addresses.dst = *chosen;
    uint64_t client_id = c->client_id;
    uint64_t server_id = upstream != nullptr ? upstream->open_connection(&c->addresses, int(c->proto), c->app_name)
                                             : NO_CONNECTION_ID;
    // As in complete_connect_request, the upstream may have destroyed the record during the open.
    c = find_by_client(client_id);
    if (c == nullptr) {
        return;
    }
    if (server_id == NO_CONNECTION_ID) {
        close_client_side_connection(c, 0, false);
        return;
    }
    c->server_id = server_id;
    c->state = CONNS_WAITING_RESPONSE;
    CLOG(TRC, FN, c, "Connecting...");
    register_connection(c);
    do_health_check(upstream, false);
}

// Looks up each exact excluded domain in the background and schedules itself again, so the
// addresses are refreshed every EXCLUSIONS_RESOLVE_PERIOD_MS.
void Tunnel::on_exclusions_updated() {
    if (m_resolver != nullptr) {
        // The mask names the background queue only, so foreground lookups that connections are
        // waiting for go on.
        m_resolver->cancel_all(1u << VDRQ_BACKGROUND);
    }
    if (m_vpn->endpoint_upstream != nullptr) {
        for (std::string_view name : m_vpn->domain_filter.exact_domains()) {
            std::optional<uint32_t> id;
            if (m_resolver != nullptr) {
                // There is no handler because no connection waits for the answer; only a failure
                // to start is noted.
                id = m_resolver->resolve(VDRQ_BACKGROUND, name, (1u << RT_A) | (1u << RT_AAAA), nullptr, nullptr);
            }
            if (!id.has_value()) {
                TLOG(DBG, "on_exclusions_updated", "Failed to start resolve of {}", name);
            }
        }
    } else {
        TLOG(DBG, "on_exclusions_updated", "Skipping exclusions resolve as there's no connection to endpoint");
    }
    // Scheduled even without an endpoint, so the lookups begin by themselves at a later round. The
    // new task replaces the stored one, so an outside call starts the period anew.
    m_exclusions_resolve_task = event_loop::schedule(
            m_vpn->parameters.ev_loop,
            [this] {
                // The handle belongs to the task now running; it is let go before the call below
                // stores the next one.
                m_exclusions_resolve_task.release();
                on_exclusions_updated();
            },
            EXCLUSIONS_RESOLVE_PERIOD_MS);
}

// ---------------------------------------------------------------------------------------
// Health checks, sleep and wake

void Tunnel::do_health_check(const std::shared_ptr<ServerUpstream> &upstream, bool force) {
    // Callers pass whichever upstream they have just used; all but the endpoint are ignored here,
    // so they need not check.
    if (m_health_checks_suspended || upstream == nullptr || upstream != m_vpn->endpoint_upstream) {
        return;
    }
    timeval now{};
    // Takes the event loop's cached time, which is cheap enough to ask for on each new connection.
    int r = event_base_gettimeofday_cached(vpn_event_loop_get_base(m_vpn->parameters.ev_loop), &now);
    if (r != 0) {
        TLOG(WRN, "do_health_check", "Failed to event_base_gettimeofday_cached: {}", r);
        return;
    }
    if (!force) {
        int64_t now_ms = int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
        int64_t last_ms = int64_t(m_last_health_check.tv_sec) * 1000 + m_last_health_check.tv_usec / 1000;
        // With a period of 10000 ms and the last check at 50000, a call at 59999 is dropped and
        // one at 60000 goes through. If the clock has been set back, unforced checks wait until it
        // has caught up.
        if (now_ms < last_ms || now_ms - last_ms < int64_t(m_vpn->health_check_period_ms)) {
            return;
        }
    }
    upstream->do_health_check();
    // Forced checks are recorded too, so an ordinary one does not follow right behind.
    m_last_health_check = now;
    TLOG(DBG, "do_health_check", "Health check issued");
}

void Tunnel::handle_sleep() {
    // Set before the cancel, so that connections opened during sleep cannot start a new check.
    m_health_checks_suspended = true;
    if (m_vpn->endpoint_upstream != nullptr) {
        m_vpn->endpoint_upstream->cancel_health_check();
    }
}

void Tunnel::handle_wake() {
    // Must be cleared first: do_health_check tests this flag even when forced. The forced check
    // then finds out at once whether the endpoint survived the sleep, whatever the time since the
    // last one.
    m_health_checks_suspended = false;
    do_health_check(m_vpn->endpoint_upstream, true);
}

} // namespace qv
