/*
 * Resolves host names to A and AAAA addresses by acting as a client connection: queries leave as
 * CLIENT_EVENT_READ on a flow it requests itself, and replies come back through send(). A
 * resolution moves from m_queues to queries in m_in_flight, while its entry in m_resolves stays
 * until its types settle, it is cancelled or the flow closes. The first run with queued work
 * requests the flow, and queries wait until complete_connect_request() accepts it. Events and
 * result handlers may call back into the object, so state is updated before they run and looked up
 * again afterwards.
 */
#include "vpn/dns/vpn_dns_resolver.h"

#include <algorithm>
#include <ctime>

#include "common/net_utils.h"
#include "dns_message.h"
#include "net/dns_manager.h"
#include "vpn/listener_owner.h"
#include "vpn_dns_names.h"

namespace qv {

namespace {

constexpr const char *FAILURE = "Failed to resolve";

// Monotonic, so that setting the wall clock neither expires queries early nor keeps them waiting;
// 2 s and 5 ns give 2'000'000'005.
int64_t resolver_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string_view record_type_name(uint32_t type) {
    return type == RT_A ? "RT_A" : "RT_AAAA";
}

std::string_view queue_name(VpnDnsResolverQueue queue) {
    return queue == VDRQ_BACKGROUND ? "VDRQ_BACKGROUND" : "VDRQ_FOREGROUND";
}

/** "host" or "host:port"; a missing or unusable port is 53. Empty when the host is no address. */
SocketAddress parse_server(std::string_view text) {
    auto split = utils::split_host_port(text);
    if (split.has_error()) {
        return {};
    }
    auto [host, port_text] = split.value();
    uint32_t port = 0;
    // With at most five characters the sum below cannot overflow while ok holds. "70000" passes
    // here, fails the 65535 check and becomes 53.
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        port = port * 10 + uint32_t(c - '0');
    }
    if (!ok || port > 65535) {
        port = 53;
    }
    return SocketAddress(host, uint16_t(port));
}

/** A query's header; its question follows (the queries carry no other record). */
constexpr size_t DNS_HEADER_SIZE = 12;

/**
 * Whether `message` asks the question `question` (name, type and class as on the wire) first;
 * the name's letters in any case.
 */
bool same_question(const Uint8Vector &question, Uint8View message) {
    // Bytes 4 and 5 are the header's question count: a reply that repeats no question cannot be
    // matched. The size check comes first, so no read leaves the message.
    if (message.size() < DNS_HEADER_SIZE + question.size() || ((message[4] << 8) | message[5]) == 0) {
        return false;
    }
    // Label lengths (below 64) and the type and class bytes of A and AAAA have no case.
    return std::equal(question.begin(), question.end(), message.begin() + DNS_HEADER_SIZE, [](uint8_t a, uint8_t b) {
        // Adding 32 lowers a letter: 'A' (65) and 'a' (97) both compare as 97.
        return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
    });
}

/** A query whose id is not in `in_flight` (an error text when none can be made). */
template <typename InFlight>
dns_message::Query draw_query(const std::string &name, bool aaaa, const InFlight &in_flight) {
    // The ids come from a process-wide counter: one in flight here comes round again after a wrap.
    for (size_t tries = 0; tries <= UINT16_MAX; ++tries) {
        dns_message::Query query = dns_message::make_query(name, aaaa);
        if (!query.error.empty() || in_flight.count(query.id) == 0) {
            return query;
        }
    }
    dns_message::Query none;
    none.error = "Every query id is in flight";
    return none;
}

} // namespace

std::atomic<uint32_t> VpnDnsResolverImpl::g_query_timeout_ms{DEFAULT_QUERY_TIMEOUT_MS};

VpnDnsResolverImpl::VpnDnsResolverImpl()
        : m_server(utils::public_resolver_socket_addresses()[0]) {
}

VpnDnsResolverImpl::~VpnDnsResolverImpl() {
    deinit();
}

// A deadline is fixed when its query goes out, so queries already waiting keep theirs. A negative
// time-out counts as 0.
void VpnDnsResolverImpl::set_query_timeout(std::chrono::milliseconds timeout) {
    g_query_timeout_ms = uint32_t(std::max<int64_t>(0, timeout.count()));
}

// Picks a server before subscribing, so the first flow need not wait for a change notice. A second
// call does not subscribe twice.
int VpnDnsResolverImpl::init(ListenerOwner *parent, ClientHandler handler) {
    m_client = parent;
    m_parent = parent;
    m_handler = handler;
    on_dns_updated();
    if (m_client->network_manager() != nullptr && !m_dns_subscription.has_value()) {
        m_dns_subscription = dns_manager_subscribe(m_client->network_manager()->dns_manager,
                m_client->event_loop(), &VpnDnsResolverImpl::dns_changed, this);
    }
    return CLIR_OK;
}

// Drops the state without raising an event or calling a handler; stop() does that reporting first.
// The destructor comes through here too, so while a subscription is held, the parent and its
// network manager still have to be alive.
void VpnDnsResolverImpl::deinit() {
    if (m_dns_subscription.has_value()) {
        dns_manager_unsubscribe(m_client->network_manager()->dns_manager, *m_dns_subscription);
        m_dns_subscription.reset();
    }
    m_idle_task.reset();
    m_check_task.reset();
    m_accept_task.reset();
    m_close_task.reset();
    m_run_task.reset();
    m_queues[VDRQ_BACKGROUND].clear();
    m_queues[VDRQ_FOREGROUND].clear();
    m_in_flight.clear();
    m_deadlines.clear();
    m_unsent_deadlines.clear();
    m_connection_id = -1;
    m_connected = false;
}

void VpnDnsResolverImpl::dns_changed(void *arg) {
    static_cast<VpnDnsResolverImpl *>(arg)->on_dns_updated();
}

// Takes the first server that parses, main ones before fallback ones, and a public resolver when
// none does. Only the next connect request reads m_server, so an open flow keeps its destination.
void VpnDnsResolverImpl::on_dns_updated() {
    if (m_client->network_manager() == nullptr) {
        return;
    }
    SystemDnsServers servers = dns_manager_get_system_servers(m_client->network_manager()->dns_manager);
    for (const SystemDnsServer &server : servers.main) {
        if (SocketAddress address = parse_server(server.address); address.valid()) {
            m_server = address;
            dbglog(m_log, "Chosen resolver from main system servers: {}", address.str());
            return;
        }
    }
    for (const std::string &server : servers.fallback) {
        if (SocketAddress address = parse_server(server); address.valid()) {
            m_server = address;
            dbglog(m_log, "Chosen resolver from fallback system servers: {}", address.str());
            return;
        }
    }
    m_server = utils::public_resolver_socket_addresses()[0];
    dbglog(m_log, "Couldn't choose resolver from system servers, using fallback: {}", tunnel_addr_to_str(m_server));
}

// Only records and queues the request; a task submitted to the event loop sends the queries. Types
// other than A and AAAA are masked out, and a request left with none fails when resolve_queue()
// reaches it.
std::optional<uint32_t> VpnDnsResolverImpl::resolve(
        VpnDnsResolverQueue queue, std::string_view name, RecordTypeSet types, Handler handler, void *arg) {
    tracelog(m_log, "{}", name);
    uint32_t id = m_next_resolve_id++;
    ResolveEntry entry{id, std::string(name), types & ((1u << RT_A) | (1u << RT_AAAA)), handler, arg, {}, {}};
    m_resolves.insert_or_assign(id, std::move(entry));
    m_queues[queue == VDRQ_BACKGROUND ? VDRQ_BACKGROUND : VDRQ_FOREGROUND].insert(id);
    schedule_run();
    return id;
}

void VpnDnsResolverImpl::schedule_run() {
    if (m_run_task.has_value() || m_client == nullptr) {
        return;
    }
    m_run_task = event_loop::submit(m_client->event_loop(), [this] {
        // Given up before the run, so that a resolution started by a handler during it can submit
        // another task.
        m_run_task.release();
        run_queues();
    });
}

// Forgets the resolution without calling its handler. Its deadline entries stay and are skipped
// when they come due, because the query or the resolution is no longer found.
void VpnDnsResolverImpl::cancel(uint32_t id) {
    m_resolves.erase(id);
    m_queues[VDRQ_BACKGROUND].erase(id);
    m_queues[VDRQ_FOREGROUND].erase(id);
    std::erase_if(m_in_flight, [id](const auto &item) {
        return item.second.resolve_id == id;
    });
}

// The argument is a bit set with one bit per queue number. Resolutions waiting in a chosen queue,
// or with a query in flight from it, end with a failure even when one type has already brought
// addresses.
void VpnDnsResolverImpl::cancel_all(uint32_t queues) {
    std::vector<uint32_t> ids;
    for (VpnDnsResolverQueue queue : {VDRQ_BACKGROUND, VDRQ_FOREGROUND}) {
        if ((queues & (1u << queue)) == 0) {
            continue;
        }
        ids.insert(ids.end(), m_queues[queue].begin(), m_queues[queue].end());
        m_queues[queue].clear();
        for (auto it = m_in_flight.begin(); it != m_in_flight.end();) {
            if (it->second.queue == queue) {
                ids.push_back(it->second.resolve_id);
                it = m_in_flight.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A resolution with both A and AAAA in flight was collected twice; its id must stay once, and
    // the binary search below needs the order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Their other queries may be in flight in an unselected queue: those go too.
    std::erase_if(m_in_flight, [&ids](const auto &item) {
        return std::binary_search(ids.begin(), ids.end(), item.second.resolve_id);
    });
    finish_each(ids, true);
}

void VpnDnsResolverImpl::finish_each(const std::vector<uint32_t> &ids, bool failure_only) {
    // Each entry stays until its own turn: a handler that cancels a later one stops its call.
    for (uint32_t id : ids) {
        if (auto node = m_resolves.extract(id)) {
            finish(std::move(node.mapped()), failure_only);
        }
    }
}

// The order matters: cancel_all() fails queued and in-flight work, close_now() reports the flow
// closed and finishes the rest, such as resolutions waiting on m_unsent_deadlines, and deinit()
// drops the subscription and tasks.
void VpnDnsResolverImpl::stop() {
    cancel_all((1u << VDRQ_BACKGROUND) | (1u << VDRQ_FOREGROUND));
    if (m_connection_id != -1) {
        close_now();
    }
    deinit();
}

// Compares the name byte for byte, so unlike same_question() it tells upper from lower case.
std::optional<uint32_t> VpnDnsResolverImpl::lookup_resolve_id(uint16_t query_id, std::string_view name) const {
    auto it = m_in_flight.find(query_id);
    if (it == m_in_flight.end()) {
        dbglog(m_log, "Not found: query={}", query_id);
        return std::nullopt;
    }
    if (it->second.name != name) {
        dbglog(m_log, "Unexpected name: query={}, name={}, expected={}", query_id, name, it->second.name);
        return std::nullopt;
    }
    return it->second.resolve_id;
}

void VpnDnsResolverImpl::raise(ClientEvent what, void *data) {
    if (m_handler.func != nullptr) {
        m_handler.func(m_handler.arg, what, data);
    }
}

void VpnDnsResolverImpl::run_queues() {
    if (m_client == nullptr || (m_queues[VDRQ_BACKGROUND].empty() && m_queues[VDRQ_FOREGROUND].empty())) {
        return;
    }
    if (m_connection_id == -1) {
        // Set before the event is raised, so that a verdict given from inside the handler already
        // finds a matching id. The queues stay untouched until the flow is accepted.
        m_connection_id = int64_t(m_client->new_listener_connection_id());
        SocketAddress source(SOURCE_ADDRESS, m_next_port++);
        TunnelAddress destination = m_server;
        ClientConnectRequestEvent event{uint64_t(m_connection_id), 17, &source, &destination, APP_NAME};
        raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
    } else if (m_connected) {
        resolve_queue(VDRQ_BACKGROUND);
        resolve_queue(VDRQ_FOREGROUND);
    }
    // The handler may have closed the flow during the event, and then there is nothing left to
    // time.
    if (m_connection_id != -1) {
        arm_idle_timer();
    }
}

// Restarts the countdown that closes an idle flow; runs with queued work and arriving packets call
// it. An endpoint time-out of 0, or one too large for uint32_t, is replaced by 30000 ms.
void VpnDnsResolverImpl::arm_idle_timer() {
    // The client's connection time-out.
    uint64_t timeout = m_client->endpoint_timeout_ms();
    if (timeout == 0 || timeout > UINT32_MAX) {
        timeout = 30000;
    }
    m_idle_task = event_loop::schedule(
            m_client->event_loop(),
            [this] {
                m_idle_task.release();
                dbglog(m_log, "...");
                if (m_connection_id != -1) {
                    close_now();
                }
            },
            uint32_t(timeout));
}

// Turns queued resolutions into one query per wanted type. The background limit counts queries of
// both queues and is tested once per resolution, so with one slot left a resolution wanting A and
// AAAA still sends both.
void VpnDnsResolverImpl::resolve_queue(VpnDnsResolverQueue queue) {
    size_t limit = queue == VDRQ_BACKGROUND ? BACKGROUND_IN_FLIGHT_LIMIT : SIZE_MAX;
    while (m_in_flight.size() < limit && !m_queues[queue].empty() && m_connected) {
        uint32_t id = *m_queues[queue].begin();
        m_queues[queue].erase(m_queues[queue].begin());
        auto entry = m_resolves.find(id);
        if (entry == m_resolves.end()) {
            dbglog(m_log, "Resolution entry not found: id={}", id);
            continue;
        }
        for (uint32_t type : {uint32_t(RT_A), uint32_t(RT_AAAA)}) {
            // Looked up anew for each type, because the event raised for A can end the resolution
            // and leave the old iterator dangling.
            entry = m_resolves.find(id);
            if (entry == m_resolves.end() || !m_connected) {
                break;
            }
            if ((entry->second.types & (1u << type)) == 0) {
                continue;
            }
            dns_message::Query query = draw_query(entry->second.name, type == RT_AAAA, m_in_flight);
            if (!query.error.empty()) {
                QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: Failed to encode packet: {}", "make_request", query.error);
                continue;
            }
            // Recorded before the event is raised, since the reply may reach send() from inside
            // the handler. The deadline stays 0 until the client has taken the whole query; the
            // bytes after the header are kept to match the reply's question.
            m_in_flight.emplace(query.id,
                    InFlightQuery{query.id, id, type, entry->second.name, queue, 0,
                            Uint8Vector(query.wire.begin() + ptrdiff_t(DNS_HEADER_SIZE), query.wire.end())});
            uint64_t flow = uint64_t(m_connection_id);
            ClientReadEvent event{flow, query.wire.data(), query.wire.size(), 0};
            raise(CLIENT_EVENT_READ, &event);
            entry = m_resolves.find(id);
            if (event.result == int(query.wire.size()) && entry != m_resolves.end()) {
                entry->second.query_ids[type] = {query.id, true};
                int64_t deadline = resolver_now_ns() + int64_t(g_query_timeout_ms.load()) * 1'000'000;
                // The query may already be answered, and its id may even belong to another
                // resolution by now, so the deadline is written only if both still match. The
                // m_deadlines entry is added either way and skipped later if stale.
                if (auto it = m_in_flight.find(query.id); it != m_in_flight.end() && it->second.resolve_id == id) {
                    it->second.deadline = deadline;
                }
                m_deadlines.emplace(deadline, query.id);
                arm_check();
                dbglog(m_log,
                        "Sent query for resolution: query id={}, resolution id={}, name={}, rtype={}, queue={}",
                        query.id, id, entry->second.name, record_type_name(type), queue_name(queue));
            } else {
                dbglog(m_log, "[L:{}] Failed to send request: {}", flow, event.result);
                if (auto it = m_in_flight.find(query.id); it != m_in_flight.end() && it->second.resolve_id == id) {
                    m_in_flight.erase(it);
                }
                if (entry != m_resolves.end()) {
                    // No answer can settle the type: its time-out does, as for a query sent.
                    m_unsent_deadlines.emplace(resolver_now_ns() + int64_t(g_query_timeout_ms.load()) * 1'000'000,
                            UnsentQuery{query.id, id, type});
                    arm_check();
                }
            }
        }
        entry = m_resolves.find(id);
        // Settling the last type removes the entry, so one still here with no types asked for
        // neither A nor AAAA. It fails now, as no reply or time-out would end it.
        if (entry != m_resolves.end() && entry->second.types == 0) {
            ResolveEntry done = std::move(entry->second);
            m_resolves.erase(entry);
            finish(std::move(done), true);
        }
    }
}

void VpnDnsResolverImpl::arm_check() {
    if (m_deadlines.empty() && m_unsent_deadlines.empty()) {
        m_check_task.reset();
        return;
    }
    int64_t next = m_deadlines.empty() ? m_unsent_deadlines.begin()->first
            : m_unsent_deadlines.empty()   ? m_deadlines.begin()->first
                                           : std::min(m_deadlines.begin()->first, m_unsent_deadlines.begin()->first);
    // A deadline already past gives 0. With 1'500'000 ns to go the division below yields 2 ms,
    // with exactly 1'000'000 ns it yields 1 ms.
    int64_t delay_ns = std::max<int64_t>(0, next - resolver_now_ns());
    // Rounded up, so that the check finds its deadline passed.
    auto delay_ms = uint32_t((delay_ns + 999'999) / 1'000'000);
    m_check_task = event_loop::schedule(
            m_client->event_loop(),
            [this] {
                m_check_task.release();
                on_periodic_queries_check();
            },
            delay_ms);
}

// Each pass reads begin() again, because settle_type() may run a handler that adds or clears
// entries. The closing run_queues() uses the background slots that expired queries have freed.
void VpnDnsResolverImpl::on_periodic_queries_check() {
    dbglog(m_log, "...");
    int64_t now = resolver_now_ns();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        auto [deadline, query_id] = *m_deadlines.begin();
        m_deadlines.erase(m_deadlines.begin());
        dbglog(m_log, "Query expired: id={}", query_id);
        auto it = m_in_flight.find(query_id);
        // Say id 7 was answered with deadline 100 and reused with deadline 900: the entry (100, 7)
        // finds 900 and must not expire the new query.
        if (it == m_in_flight.end() || it->second.deadline != deadline) {
            // Answered; the id may be in flight again, with a deadline of its own.
            continue;
        }
        InFlightQuery query = std::move(it->second);
        m_in_flight.erase(it);
        if (m_resolves.count(query.resolve_id) == 0) {
            dbglog(m_log, "Resolution entry not found: resolution id={}, query id={}", query.resolve_id, query_id);
            continue;
        }
        settle_type(query.resolve_id, query.record_type, {});
    }
    while (!m_unsent_deadlines.empty() && m_unsent_deadlines.begin()->first <= now) {
        UnsentQuery query = m_unsent_deadlines.begin()->second;
        m_unsent_deadlines.erase(m_unsent_deadlines.begin());
        dbglog(m_log, "Query expired: id={}", query.query_id);
        if (m_resolves.count(query.resolve_id) == 0) {
            dbglog(m_log, "Resolution entry not found: resolution id={}, query id={}", query.resolve_id,
                    query.query_id);
            continue;
        }
        settle_type(query.resolve_id, query.record_type, {});
    }
    arm_check();
    run_queues();
}

// Marks one type as done and adds its addresses; the last type ends the resolution. If A brought
// two addresses and AAAA timed out, the handler gets those two; it gets the failure text only when
// there are none.
void VpnDnsResolverImpl::settle_type(uint32_t resolve_id, uint32_t record_type, std::vector<SocketAddress> found) {
    auto entry = m_resolves.find(resolve_id);
    if (entry == m_resolves.end()) {
        return;
    }
    entry->second.types &= ~(1u << record_type);
    entry->second.addresses.insert(entry->second.addresses.end(), found.begin(), found.end());
    if (entry->second.types != 0) {
        return;
    }
    ResolveEntry done = std::move(entry->second);
    m_resolves.erase(entry);
    finish(std::move(done), false);
}

void VpnDnsResolverImpl::finish(ResolveEntry entry, bool failure_only) {
    if (entry.handler == nullptr) {
        return;
    }
    if (failure_only || entry.addresses.empty()) {
        entry.handler(entry.handler_arg, entry.id, std::string(FAILURE));
    } else {
        entry.handler(entry.handler_arg, entry.id, std::move(entry.addresses));
    }
}

// Returns the length even when the reply matches no query and is ignored; -1 is for a packet that
// cannot be parsed or a wrong connection id. A matching answer without addresses settles its type
// with none, so the other type can still succeed.
int VpnDnsResolverImpl::send(uint64_t id, const uint8_t *data, size_t length) {
    dbglog(m_log, "[L:{}] {}", id, length);
    if (m_connection_id != -1) {
        arm_idle_timer();
    }
    dns_message::Parsed parsed = dns_message::parse({data, length});
    if (parsed.kind == dns_message::KIND_INVALID) {
        dbglog(m_log, "[L:{}] Failed to parse reply: {}", id, parsed.error);
        return -1;
    }
    if (int64_t(id) != m_connection_id) {
        dbglog(m_log, "[L:{}] Wrong connection ID", id);
        return -1;
    }
    std::vector<SocketAddress> found;
    if (parsed.kind == dns_message::KIND_QUERY) {
        tracelog(m_log, "[L:{}] Packet holds DNS request", id);
    } else {
        for (const dns_message::Address &address : parsed.addresses) {
            found.emplace_back(Uint8View(address.bytes.data(), address.bytes.size()), 0);
        }
        if (found.empty()) {
            tracelog(m_log, "[L:{}] Packet holds inapplicable packet", id);
        }
    }
    auto it = m_in_flight.find(parsed.id);
    if (it != m_in_flight.end() && !same_question(it->second.question, {data, length})) {
        // The 16-bit ids are process-wide: another query may have had this one.
        dbglog(m_log, "[L:{}] Answer for another question: id={}, expected name={}, rtype={}", id, parsed.id,
                it->second.name, record_type_name(it->second.record_type));
    } else if (it == m_in_flight.end()) {
        dbglog(m_log, "[L:{}] Query not found: id={}", id, parsed.id);
    } else if (m_resolves.count(it->second.resolve_id) == 0) {
        dbglog(m_log, "[L:{}] Resolution entry not found: query id={}, resolution id={}, name={}", id, parsed.id,
                it->second.resolve_id, it->second.name);
    } else {
        // Moved out first, because settle_type() can call a handler that changes m_in_flight.
        InFlightQuery query = std::move(it->second);
        m_in_flight.erase(it);
        settle_type(query.resolve_id, query.record_type, std::move(found));
    }
    run_queues();
    return int(length);
}

FlowControlInfo VpnDnsResolverImpl::flow_control_info(uint64_t id) {
    if (m_connection_id != -1 && int64_t(id) == m_connection_id) {
        return {65535, 65535};
    }
    return {0, 0};
}

// Acceptance waits for a loop task, as this call may come from inside the connect request event in
// run_queues(). A second CCR_PASS before the task runs changes nothing. Any other result closes
// the flow, also through a task, which ends the waiting resolutions.
void VpnDnsResolverImpl::complete_connect_request(uint64_t id, ClientConnectResult result) {
    if (int64_t(id) != m_connection_id) {
        warnlog(m_log, "[L:{}] Unexpected connection ID: {} (expected={})", id, id, m_connection_id);
        return;
    }
    if (result == CCR_PASS) {
        if (!m_accept_task.has_value()) {
            m_accept_task = event_loop::submit(m_client->event_loop(), [this] {
                m_accept_task.release();
                if (m_connection_id == -1) {
                    return;
                }
                m_connected = true;
                uint64_t flow = uint64_t(m_connection_id);
                raise(CLIENT_EVENT_CONNECTION_ACCEPTED, &flow);
                run_queues();
            });
        }
        return;
    }
    dbglog(m_log, "[L:{}] Failed to make connection: {}", id, connect_result_name(result));
    close_connection(id, false, true);
}

// The unnamed flag has no effect. With async set, the close waits for a loop task that repeated
// requests share; otherwise the handlers have run by the time this returns.
void VpnDnsResolverImpl::close_connection(uint64_t id, bool, bool async) {
    if (int64_t(id) != m_connection_id) {
        warnlog(m_log, "[L:{}] Unexpected connection ID: {} (expected={})", id, id, m_connection_id);
        return;
    }
    if (async) {
        if (!m_close_task.has_value()) {
            m_close_task = event_loop::submit(m_client->event_loop(), [this] {
                m_close_task.release();
                if (m_connection_id != -1) {
                    close_now();
                }
            });
        }
        return;
    }
    close_now();
}

// Copies the flow id and resolution ids, clears the state, raises the event and only then calls
// the handlers. Because the ids are copied first, resolutions started from the event or a handler
// do not end with the old ones. Addresses one type has already found are still delivered.
void VpnDnsResolverImpl::close_now() {
    dbglog(m_log, "Resolve connection has been closed");
    uint64_t flow = uint64_t(m_connection_id);
    std::vector<uint32_t> ids;
    ids.reserve(m_resolves.size());
    for (const auto &[id, entry] : m_resolves) {
        ids.push_back(id);
    }
    m_queues[VDRQ_BACKGROUND].clear();
    m_queues[VDRQ_FOREGROUND].clear();
    m_in_flight.clear();
    m_deadlines.clear();
    m_unsent_deadlines.clear();
    m_idle_task.reset();
    m_check_task.reset();
    m_accept_task.reset();
    m_close_task.reset();
    m_connection_id = -1;
    m_connected = false;
    raise(CLIENT_EVENT_CONNECTION_CLOSED, &flow);
    // Resolutions started from these handlers open the next flow.
    finish_each(ids, false);
}

} // namespace qv
