/*
 * Chooses for each DNS query of the tunnel's flows between the user's DNS proxy, a system DNS
 * proxy and the server it was sent to, and brings the answers back. Queries enter by send, are cut
 * from TCP streams by route_input and placed by on_dns_request; answers arrive by on_client_event
 * or listener_send and leave by on_dns_response, send_response and raise_read. TCP queries wait
 * when a proxy, their flow or the total of held answer bytes has no room. A raised event can close
 * a flow or relay, so pointers are looked up again after one.
 */
#include "vpn/dns/dns_handler_impl.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <utility>

#include "dns_message.h"
#include "net/dns_manager.h"
#include "net/network_manager.h"
#include "vpn/upstream_owner.h"
#include "vpn_dns_names.h"

#ifndef VELMORA_DNS_BUILTIN_SERVER_1
// The four stand together under the test of the first: a build that defines server 1 has to define
// the other three too.
#define VELMORA_DNS_BUILTIN_SERVER_1 "9.9.9.9"
#define VELMORA_DNS_BUILTIN_SERVER_2 "149.112.112.112"
#define VELMORA_DNS_BUILTIN_SERVER_3 "2620:fe::fe"
#define VELMORA_DNS_BUILTIN_SERVER_4 "2620:fe::9"
#endif

namespace qv {

namespace {

/** Exclusion suspects learnt from the resolver's own answers live at least this long. */
constexpr uint32_t RESOLVER_MIN_SUSPECT_TTL = 3600;

// Indexed by DnsProxySlot, like the two tables below, so the order of the entries must follow the
// slots.
constexpr const char *CLIENT_TAGS[3] = {"user-dns-proxy", "system-dns-proxy", "system-dns-proxy-ipv6"};
/** The slot's name at the start of a line, and within one. */
constexpr const char *SLOT_PREFIX[3] = {"", "System ", "System (IPv6) "};
constexpr const char *SLOT_INFIX[3] = {"", "system ", "system (IPv6) "};

// The destination is either a socket address or a name with a port; both carry the port.
uint16_t dst_port(const TunnelAddress &dst) {
    if (const auto *address = std::get_if<SocketAddress>(&dst)) {
        return address->port();
    }
    return std::get<NamePort>(dst).port;
}

/** The length of the framed message at `offset` of `buffer`, when the whole of it is there. */
std::optional<size_t> whole_frame(const Uint8Vector &buffer, size_t offset) {
    // The offset must not lie beyond the end of the buffer, or this unsigned difference would wrap
    // to a huge number.
    if (buffer.size() - offset < 2) {
        return std::nullopt;
    }
    // Big-endian: 01 2C means a message of 300 bytes.
    size_t length = (size_t(buffer[offset]) << 8) | buffer[offset + 1];
    if (buffer.size() - offset - 2 < length) {
        return std::nullopt;
    }
    return length;
}

// Puts the two-byte length in front. The message must not exceed 65535 bytes, the most the prefix
// can say.
void append_framed(Uint8Vector &buffer, Uint8View message) {
    buffer.push_back(uint8_t(message.size() >> 8));
    buffer.push_back(uint8_t(message.size()));
    buffer.insert(buffer.end(), message.begin(), message.end());
}

/** Calls `take` for every whole framed message at the front of `buffer` and removes them. */
template <typename F>
void cut_framed(Uint8Vector &buffer, F &&take) {
    size_t offset = 0;
    // The test is on the optional and not on the length, so a frame of length 0 is cut as well.
    // The views handed out point into the buffer, which the callee must leave unchanged.
    while (std::optional<size_t> length = whole_frame(buffer, offset)) {
        take(Uint8View(buffer.data() + offset + 2, *length));
        offset += 2 + *length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(offset));
}

// Tries the text as a bare address, then as an address with a port. Text that is neither, such as
// a host name, gives false and so counts with IPv4.
bool names_ipv6_address(std::string_view text) {
    SocketAddress alone(text, 0);
    if (alone.valid()) {
        return alone.is_ipv6();
    }
    SocketAddress with_port(text);
    return with_port.valid() && with_port.is_ipv6();
}

/** Moves the texts naming IPv6 addresses from `from` to the end of `to`, in their order. */
void move_ipv6_texts(std::vector<std::string> &from, std::vector<std::string> &to) {
    // The partition puts everything that is not IPv6 first, so the tail from ipv4_end on is what
    // moves. Being stable, it keeps the order of preference on both sides.
    auto ipv4_end = std::stable_partition(from.begin(), from.end(), [](const std::string &text) {
        return !names_ipv6_address(text);
    });
    to.insert(to.end(), std::make_move_iterator(ipv4_end), std::make_move_iterator(from.end()));
    from.erase(ipv4_end, from.end());
}

/** Names of the TUN devices this process holds open (the kernel names each in its fdinfo). */
std::vector<std::string> own_tun_devices() {
    // Looks through the process's descriptors for links to /dev/net/tun and reads the interface
    // name from the fdinfo of each. An unreadable directory gives an empty list.
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        std::string fd = entry->d_name;
        char target[32] = {};
        // readlink does not terminate its result, so the length it returns bounds the comparison.
        // A longer target is cut to 31 characters and cannot equal the 12 of the TUN path.
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
        if (n <= 0 || std::string_view(target, size_t(n)) != "/dev/net/tun") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);) {
            // A line of "iff:", a tab and "tun0" gives "tun0": the search for the name starts
            // after the four characters of the key.
            if (line.rfind("iff:", 0) == 0) {
                size_t start = line.find_first_not_of(" \t", 4);
                if (start != std::string::npos) {
                    names.push_back(line.substr(start));
                }
            }
        }
    }
    closedir(dir);
    return names;
}

/** The server's address when its text (or resolved host) is one; port 53 when it names none. */
std::optional<SocketAddress> system_server_address(const SystemDnsServer &server) {
    // An address resolved earlier wins over the text, which may be a host name.
    if (server.resolved_host.has_value()) {
        return server.resolved_host;
    }
    if (SocketAddress alone(server.address, 53); alone.valid()) {
        return alone;
    }
    if (SocketAddress with_port(server.address); with_port.valid()) {
        return with_port;
    }
    return std::nullopt;
}

/**
 * The device of `tun_devices` through which the kernel routes a socket like the proxy's
 * (bound to the outbound interface when one is set) towards `server`: the one that holds the
 * source address a connected UDP socket gets. Empty when none does.
 */
std::string tun_device_routing(const SocketAddress &server, const std::vector<std::string> &tun_devices) {
    // Connecting a UDP socket sends nothing; it only makes the kernel choose the route and the
    // source address.
    int fd = socket(server.c_sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    std::optional<SocketAddress> source;
    // Index 0 means that no outbound interface is set. When the bind reports an error no connect
    // is tried, and the source stays empty.
    int outbound = vpn_network_manager_get_outbound_interface();
    if ((outbound == 0 || !utils::bind_socket_to_if(fd, server.c_sockaddr()->sa_family, uint32_t(outbound)))
            && connect(fd, server.c_sockaddr(), server.c_socklen()) == 0) {
        source = utils::get_local_address(fd);
    }
    close(fd);
    ifaddrs *list = nullptr;
    // Without a source address getifaddrs is not called at all, so this return leaves nothing to
    // free.
    if (!source.has_value() || getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    for (ifaddrs *a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        // Interfaces without an address have a null ifa_addr. Hosts are compared as text without
        // the port, since the socket's local address carries one.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != server.c_sockaddr()->sa_family
                || SocketAddress(a->ifa_addr).host_str() != source->host_str()) {
            continue;
        }
        // The address alone is not enough: the interface that holds it must also be one of the
        // given TUN devices.
        if (std::find(tun_devices.begin(), tun_devices.end(), a->ifa_name) != tun_devices.end()) {
            found = a->ifa_name;
        }
    }
    freeifaddrs(list);
    return found;
}

} // namespace

// Sorts the servers by address family, since each family has a proxy slot of its own. Anything
// that does not name an IPv6 address, host names included, goes to the IPv4 set.
SystemDnsServerSets split_system_dns_servers(SystemDnsServers servers) {
    SystemDnsServerSets sets;
    for (SystemDnsServer &server : servers.main) {
        // Either source is enough: a resolved IPv6 host or a text that names an IPv6 address.
        bool ipv6 = server.resolved_host.has_value() ? server.resolved_host->is_ipv6() : false;
        ipv6 = ipv6 || names_ipv6_address(server.address);
        (ipv6 ? sets.ipv6 : sets.ipv4).main.push_back(std::move(server));
    }
    // Both lists start whole in the IPv4 set, and the IPv6 entries are then moved across.
    sets.ipv4.fallback = std::move(servers.fallback);
    sets.ipv4.additional = std::move(servers.additional);
    move_ipv6_texts(sets.ipv4.fallback, sets.ipv6.fallback);
    move_ipv6_texts(sets.ipv4.additional, sets.ipv6.additional);
    return sets;
}

// Used when the system names no main server. With the default addresses the split gives two
// servers of each family, so both system slots get a proxy.
SystemDnsServers builtin_system_dns_servers() {
    SystemDnsServers servers;
    for (const char *address : {VELMORA_DNS_BUILTIN_SERVER_1, VELMORA_DNS_BUILTIN_SERVER_2,
                 VELMORA_DNS_BUILTIN_SERVER_3, VELMORA_DNS_BUILTIN_SERVER_4}) {
        servers.main.push_back({address, std::nullopt});
    }
    return servers;
}

// ---------------------------------------------------------------------------------------
// Listener side: thin forwarding to the handler, which owns the relay connections

void DnsRelayListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    m_owner.listener_complete_connect_request(id, result);
}

// The graceful flag has no effect on a relay; only the choice between now and later is passed on.
void DnsRelayListener::close_connection(uint64_t id, bool, bool async) {
    m_owner.listener_close_connection(id, async);
}

int DnsRelayListener::send(uint64_t id, const uint8_t *data, size_t length) {
    return m_owner.listener_send(id, data, length);
}

void DnsRelayListener::turn_read(uint64_t id, bool on) {
    m_owner.listener_turn_read(id, on);
}

FlowControlInfo DnsRelayListener::flow_control_info(uint64_t id) {
    // A UDP or unknown connection has no limit of its own and gets the base class's answer.
    return m_owner.listener_flow_control_info(id).value_or(DnsHandlerClientListenerBase::flow_control_info(id));
}

// ---------------------------------------------------------------------------------------
// Life cycle

DnsHandlerImpl::DnsHandlerImpl(int32_t id, DnsHandlerParameters parameters)
        : DnsHandler(id)
        , m_parameters(std::move(parameters))
        , m_bindings{{this, DNS_PROXY_USER}, {this, DNS_PROXY_SYSTEM}, {this, DNS_PROXY_SYSTEM_IPV6}} {
}

// deinit comes first because stopping the clients can submit a new upstream task. The tasks
// capture this and must not outlive the object.
DnsHandlerImpl::~DnsHandlerImpl() {
    deinit();
    m_upstream_task.reset();
    m_listener_task.reset();
    m_stall_check.reset();
}

bool DnsHandlerImpl::initialize(UpstreamOwner *vpn, ListenerOwner *listener_owner, ServerHandler upstream_handler,
        ClientHandler listener_handler) {
    // The parent has to be set before the proxies start: their clients take the event loop and the
    // socket manager from it.
    init(vpn, upstream_handler);
    m_listener.init(listener_owner, listener_handler);
    if (m_parameters.cert_verify_func == nullptr) {
        errlog(m_log, "Cert verify handler is not set");
        return false;
    }
    // No user servers is not a failure: start_dns_proxy then returns true without a proxy. A real
    // failure takes down whatever had started.
    if (!start_dns_proxy() || !start_system_dns_proxy()) {
        deinit();
        return false;
    }
    // One subscription for the object's life, made only after both starts succeeded. deinit ends
    // it.
    if (vpn->network_manager() != nullptr && !m_dns_subscription.has_value()) {
        m_dns_subscription = dns_manager_subscribe(vpn->network_manager()->dns_manager,
                vpn->event_loop(), &DnsHandlerImpl::dns_changed, this);
    }
    return true;
}

// May run twice, after a failed initialize and again from the destructor; the second pass finds
// nothing left to stop.
void DnsHandlerImpl::deinit() {
    if (m_dns_subscription.has_value() && parent != nullptr && parent->network_manager() != nullptr) {
        dns_manager_unsubscribe(parent->network_manager()->dns_manager, *m_dns_subscription);
    }
    m_dns_subscription.reset();
    // All the clients go first, so that none is still talking to a proxy while the loop below
    // waits for the proxy threads.
    for (DnsProxySlot slot : {DNS_PROXY_USER, DNS_PROXY_SYSTEM, DNS_PROXY_SYSTEM_IPV6}) {
        stop_proxy_client(slot);
    }
    // Each stop waits for its proxy's thread.
    for (DnsProxySlot slot : {DNS_PROXY_USER, DNS_PROXY_SYSTEM, DNS_PROXY_SYSTEM_IPV6}) {
        stop_proxy(slot);
    }
}

// Refused parameters leave the old ones and the running proxy untouched. Only the user proxy
// restarts; the system proxies keep the verify handler they were started with until their own next
// restart.
bool DnsHandlerImpl::update_parameters(DnsHandlerParameters parameters) {
    if (parameters.cert_verify_func == nullptr) {
        errlog(m_log, "Cert verify handler is not set");
        return false;
    }
    dbglog(m_log, "Restarting DNS proxy with new parameters");
    m_parameters = std::move(parameters);
    return start_dns_proxy();
}

void DnsHandlerImpl::on_network_change() {
    restart_system_dns_proxy();
}

// Reads the system's server list afresh, so a change of network and a change of DNS settings both
// end here.
bool DnsHandlerImpl::restart_system_dns_proxy() {
    infolog(m_log, "Restarting system DNS proxy");
    return start_system_dns_proxy();
}

void DnsHandlerImpl::dns_changed(void *arg) {
    static_cast<DnsHandlerImpl *>(arg)->on_dns_change();
}

void DnsHandlerImpl::on_dns_change() {
    restart_system_dns_proxy();
}

// The client is dropped before the proxy it is connected to. The proxy's stop joins its thread, so
// this call can block.
void DnsHandlerImpl::stop_proxy(DnsProxySlot slot) {
    stop_proxy_client(slot);
    if (m_proxies[slot].accessor != nullptr) {
        m_proxies[slot].accessor->stop();
        m_proxies[slot].accessor.reset();
    }
}

// Expects an empty slot, which both callers ensure with stop_proxy. The certificate handler is set
// here for all slots, whatever the caller put into the parameters.
bool DnsHandlerImpl::start_proxy(DnsProxySlot slot, DnsProxyAccessor::Parameters parameters, const char *operation) {
    parameters.cert_verify_handler = {m_parameters.cert_verify_func, m_parameters.cert_verify_arg};
    ProxySlotState &state = m_proxies[slot];
    state.accessor = std::make_unique<DnsProxyAccessor>(std::move(parameters));
    // A proxy that failed to start stays in its slot, stopped, until the next restart.
    if (!state.accessor->start()) {
        QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: Failed to start {}DNS proxy", operation, SLOT_INFIX[slot]);
        return false;
    }
    // The system chooses the ports, so the addresses can be read only after the start.
    SocketAddress tcp = state.accessor->listen_address(true);
    SocketAddress udp = state.accessor->listen_address(false);
    QV_LOG_(m_log, LOG_LEVEL_INFO, "{}: {}DNS proxy listening on {}/TCP, {}/UDP", operation, SLOT_PREFIX[slot],
            tcp.str(), udp.str());
    return start_proxy_client(slot, tcp, udp, state.accessor->request_timeout());
}

// Replaces the user proxy. With no servers configured the slot stays empty, and on_dns_request
// sends such queries through the tunnel instead.
bool DnsHandlerImpl::start_dns_proxy() {
    stop_proxy(DNS_PROXY_USER);
    if (m_parameters.dns_upstreams.empty()) {
        infolog(m_log, "User DNS servers empty");
        return true;
    }
    const SocketAddress &listener = m_parameters.listener_address;
    // The upstream traffic goes to this SOCKS listener, which must be one concrete loopback
    // address; a wildcard address is refused as well.
    if (listener.is_any() || !listener.is_loopback()) {
        warnlog(m_log, "DNS proxy listener address is invalid: {}", listener.str());
        return false;
    }
    DnsProxyAccessor::Parameters parameters;
    for (const DnsUpstreamEntry &upstream : m_parameters.dns_upstreams) {
        parameters.upstreams.push_back({upstream.address, std::nullopt});
    }
    parameters.socks_listener_address = listener;
    // The DNS proxy listener requires the credentials of this run.
    parameters.socks_credentials = m_parameters.listener_credentials;
    return start_proxy(DNS_PROXY_USER, std::move(parameters), __func__);
}

// Replaces the system proxies, one for each address family that has a server.
bool DnsHandlerImpl::start_system_dns_proxy() {
    SystemDnsServers servers;
    if (parent != nullptr && parent->network_manager() != nullptr
            && parent->network_manager()->dns_manager != nullptr) {
        servers = dns_manager_get_system_servers(parent->network_manager()->dns_manager);
    }
    if (servers.main.empty()) {
        infolog(m_log, "System DNS servers empty");
        servers = builtin_system_dns_servers();
    }
    // Done after the choice of the built-in servers, so that list is filtered too. When nothing
    // remains, neither slot gets a proxy and the result is still true.
    leave_out_servers_through_own_tun(servers);
    SystemDnsServerSets sets = split_system_dns_servers(std::move(servers));
    for (auto [set, slot] : {std::pair{&sets.ipv4, DNS_PROXY_SYSTEM}, std::pair{&sets.ipv6, DNS_PROXY_SYSTEM_IPV6}}) {
        stop_proxy(slot);
        // The slot stays empty, and send_request then uses the proxy of the other family if there
        // is one.
        if (set->main.empty()) {
            continue;
        }
        DnsProxyAccessor::Parameters parameters;
        parameters.upstreams = std::move(set->main);
        parameters.fallbacks = std::move(set->fallback);
        parameters.bootstraps = std::move(set->additional);
        if (!start_proxy(slot, std::move(parameters), __func__)) {
            return false;
        }
    }
    return true;
}

void DnsHandlerImpl::leave_out_servers_through_own_tun(SystemDnsServers &servers) {
    // The proxy's queries to such a server would come back as DNS flows routed to it again.
    std::vector<std::string> tun_devices = own_tun_devices();
    if (tun_devices.empty()) {
        return;
    }
    // A server whose address is unknown, such as an unresolved host name, is kept. The test
    // reflects the routes of this moment; each restart repeats it.
    std::erase_if(servers.main, [&](const SystemDnsServer &server) {
        std::optional<SocketAddress> address = system_server_address(server);
        std::string device = address.has_value() ? tun_device_routing(*address, tun_devices) : std::string();
        if (!device.empty()) {
            QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: System DNS server {} is routed through the TUN device {}: left out",
                    "start_system_dns_proxy", server.address, device);
        }
        return !device.empty();
    });
}

bool DnsHandlerImpl::start_proxy_client(
        DnsProxySlot slot, const SocketAddress &tcp, const SocketAddress &udp, std::chrono::milliseconds proxy_timeout) {
    stop_proxy_client(slot);
    DnsClient::Parameters parameters;
    parameters.loop = parent->event_loop();
    parameters.socket_manager = parent->socket_manager();
    // The binding is a member of this object and tells the shared handler which slot an event
    // comes from.
    parameters.handler = {&DnsHandlerImpl::client_handler, &m_bindings[slot]};
    parameters.tcp_server = tcp;
    parameters.udp_server = udp;
    parameters.timeout = PROXY_CLIENT_TIMEOUT;
    parameters.proxy_timeout = proxy_timeout;
    parameters.tag = CLIENT_TAGS[slot];
    auto client = std::make_unique<DnsClient>(std::move(parameters));
    // A client that fails to start is dropped and the slot stays without one, which send_request
    // treats as no proxy.
    if (!client->init()) {
        errlog(m_log, "Failed to initialize DNS client");
        return false;
    }
    m_proxies[slot].client = std::move(client);
    return true;
}

// The client is destroyed without failure events for its open requests, so their counts are taken
// back from the flows here. Otherwise those flows would stay busy and keep their share of the
// answer total for good.
void DnsHandlerImpl::stop_proxy_client(DnsProxySlot slot) {
    std::unordered_map<uint16_t, Request> requests = std::move(m_proxies[slot].requests);
    m_proxies[slot].requests.clear();
    m_proxies[slot].client.reset();
    for (const auto &[wire_id, request] : requests) {
        // Flows may have closed meanwhile. UDP flows never count queries in flight and are passed
        // over.
        if (Connection *c = find(request.flow); c != nullptr && c->in_flight != 0) {
            --c->in_flight;
            // False once DNS_CLIENT_EVENT_UNANSWERABLE has given the room back; it must not be
            // returned twice.
            if (request.reserved && c->reserved != 0) {
                --c->reserved;
                settle(*c);
            }
            maybe_resume(*c);
        }
    }
    // An empty slot counts as having room, so the flows that waited for this proxy are routed
    // again instead of waiting for a client that is gone.
    room_for(slot);
}

// ---------------------------------------------------------------------------------------
// Upstream side

DnsHandlerImpl::Connection *DnsHandlerImpl::find(uint64_t id) {
    // Null for a flow that has closed. The pointer must not be kept across a call that can close
    // flows.
    auto it = m_connections.find(id);
    return it != m_connections.end() ? &it->second : nullptr;
}

DnsHandlerImpl::RelayConnection *DnsHandlerImpl::find_relay(uint64_t id) {
    auto it = m_relays.find(id);
    return it != m_relays.end() ? &it->second : nullptr;
}

// A copy, so that routing and log lines can go on using it after the flow itself has closed.
DnsHandlerImpl::RequestInfo DnsHandlerImpl::request_info(const Connection &c) const {
    return {c.id, c.protocol, c.addresses, c.app_name};
}

std::string DnsHandlerImpl::info_text(const RequestInfo &info) {
    return fmt::format("[R:{}] {} -> {} proto: {} app: {}", info.id, info.addresses.src.str(),
            tunnel_addr_to_str(info.addresses.dst), info.protocol, info.app_name);
}

bool DnsHandlerImpl::endpoint_session_open() const {
    if (parent == nullptr) {
        return false;
    }
    return parent->endpoint_connected();
}

// Nothing to open here: initialize has already started the proxies.
bool DnsHandlerImpl::open_session(std::optional<Millis>) {
    return true;
}

uint64_t DnsHandlerImpl::open_connection(
        const TunnelAddressPair *addresses, int protocol, std::string_view application_name) {
    // Only flows to port 53 are taken; any other gets NO_CONNECTION_ID.
    if (addresses == nullptr || dst_port(addresses->dst) != 53) {
        return NO_CONNECTION_ID;
    }
    uint64_t id = parent->new_upstream_connection_id();
    Connection c;
    c.id = id;
    c.protocol = protocol;
    c.addresses = *addresses;
    c.app_name = std::string(application_name);
    m_connections.insert_or_assign(id, std::move(c));
    // The opened event comes from the task, so the caller has the id before it hears of the
    // connection.
    m_opened_pending.push_back(id);
    submit_upstream_task();
    return id;
}

void DnsHandlerImpl::submit_upstream_task() {
    // One task at a time serves all the pending lists.
    if (m_upstream_task.has_value() || parent == nullptr) {
        return;
    }
    m_upstream_task = event_loop::submit(parent->event_loop(), [this] {
        // Given up before the work starts, so that work queued during the run can submit a task of
        // its own.
        m_upstream_task.release();
        run_upstream_task();
    });
}

// Works in a fixed order: held flows, wait queues, then the opened, sent and closed events. Each
// list is moved out first, so what an event adds waits for the next task.
void DnsHandlerImpl::run_upstream_task() {
    std::vector<uint64_t> resumed = std::move(m_resume_pending);
    m_resume_pending.clear();
    for (uint64_t id : resumed) {
        // The flow may have closed since it was queued. The marks are cleared before routing,
        // which may hold the flow again.
        if (Connection *c = find(id); c != nullptr && c->resume_queued) {
            c->resume_queued = false;
            c->held = false;
            route_input(id);
        }
    }
    // Bit n stands for queue n, so room in queue 2 is the value 4. The set is emptied first,
    // because the passes may ask for another round.
    uint32_t room = std::exchange(m_room_pending, 0);
    for (uint32_t queue : {uint32_t(DNS_PROXY_USER), uint32_t(DNS_PROXY_SYSTEM), uint32_t(DNS_PROXY_SYSTEM_IPV6), WAIT_TOTAL}) {
        if ((room & (1u << queue)) != 0) {
            resume_waiting(queue);
        }
    }
    // Taken after the routing above, so that bytes it has just finished with are reported in this
    // same run.
    std::vector<uint64_t> opened = std::move(m_opened_pending);
    std::vector<uint64_t> sent = std::move(m_data_sent_pending);
    std::vector<uint64_t> closed = std::move(m_closed_pending);
    m_opened_pending.clear();
    m_data_sent_pending.clear();
    m_closed_pending.clear();
    for (uint64_t id : opened) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
    }
    for (uint64_t id : sent) {
        Connection *c = find(id);
        if (c == nullptr) {
            continue;
        }
        // Cleared before the event, so that bytes that become due during it are queued anew.
        c->data_sent_queued = false;
        ServerDataSentEvent event{id, std::exchange(c->due, 0)};
        if (event.length != 0) {
            raise(SERVER_EVENT_DATA_SENT, &event);
        }
    }
    // By now these flows are gone from m_connections; only the event was left to raise.
    for (uint64_t id : closed) {
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
    }
}

// Tells the tunnel that bytes of the flow are dealt with, which lets the app send more. Amounts
// add up until the task runs: 40 and then 60 give one event of 100.
void DnsHandlerImpl::report_sent(uint64_t id, size_t bytes) {
    Connection *c = find(id);
    if (bytes == 0 || c == nullptr) {
        return;
    }
    c->due += bytes;
    if (!c->data_sent_queued) {
        c->data_sent_queued = true;
        m_data_sent_pending.push_back(id);
    }
    submit_upstream_task();
}

// Queues a held flow for another routing pass as soon as it is no longer busy. The pass runs from
// the task and not inside the caller, which may be in the middle of the flow's state.
void DnsHandlerImpl::maybe_resume(Connection &c) {
    if (!c.held || c.resume_queued || c.busy()) {
        return;
    }
    c.resume_queued = true;
    m_resume_pending.push_back(c.id);
    submit_upstream_task();
}

// Only marks the queue; resume_waiting does the work from the task. When nobody waits there is
// nothing to do.
void DnsHandlerImpl::room_for(uint32_t queue) {
    if (queue_of(queue).empty()) {
        return;
    }
    m_room_pending |= 1u << queue;
    submit_upstream_task();
}

bool DnsHandlerImpl::has_room(uint32_t queue) const {
    if (queue == WAIT_TOTAL) {
        // Room means that one more answer of the largest framed size still fits below the limit,
        // since the size of an answer is unknown when its query goes out.
        return m_held + MAX_FRAMED <= MAX_ANSWER_BYTES_HELD;
    }
    // A slot without a client counts as having room, so that its waiting flows move on to be
    // rerouted or dropped.
    const DnsClient *client = m_proxies[queue].client.get();
    return client == nullptr || !client->full();
}

// The total's queue has a single class. For a proxy, flows with answers are class 0, flows without
// any yet class 1, and flows whose queries the proxy has dropped class 2.
uint32_t DnsHandlerImpl::wait_class(const Connection &c, uint32_t queue) {
    if (queue == WAIT_TOTAL) {
        return 0;
    }
    return c.dropped != 0 ? 2 : c.answered ? 0 : 1;
}

// Gives each waiting flow a turn of one query for as long as there is room. A flow with more
// queries lines up again behind the others of its class.
void DnsHandlerImpl::resume_waiting(uint32_t queue) {
    // Each step hands on a query or takes a flow out of the queue.
    while (!queue_of(queue).empty() && has_room(queue)) {
        uint32_t cls = queue_of(queue).front_class();
        uint64_t id = queue_of(queue).classes[cls].front();
        queue_of(queue).classes[cls].pop_front();
        Connection *c = find(id);
        // Entries can be stale: the flow has closed, waits for something else, or was queued again
        // under another class.
        if (c == nullptr || c->waiting != queue || c->waiting_class != cls) {
            continue;
        }
        c->waiting.reset();
        // The turn lets send_request pass this flow although others are waiting in the same queue.
        c->turn = queue;
        size_t handed = route_input(id, queue);
        if ((c = find(id)) == nullptr) {
            continue;
        }
        c->turn.reset();
        // Routing has put the flow at the back of the queue without handing on anything.
        if (handed == 0 && c->waiting == queue) {
            // No room after all: the flow keeps its place at the head of its class.
            std::deque<uint64_t> &waiting = queue_of(queue).classes[c->waiting_class];
            // Searched from the back, where the entry was just added; std::next(it).base() is the
            // forward iterator to the same element.
            if (auto it = std::find(waiting.rbegin(), waiting.rend(), id); it != waiting.rend()) {
                waiting.erase(std::next(it).base());
            }
            c->waiting_class = cls;
            queue_of(queue).classes[cls].push_front(id);
            // Without room for the first flow there is none for those behind it, so the pass ends.
            return;
        }
    }
}

// Brings the flow's share of m_held up to date and must follow each change of reserved, tcp_out or
// offered. Two reserved answers, 100 bytes queued and 50 offered make 2 * MAX_FRAMED + 150.
void DnsHandlerImpl::settle(Connection &c, bool progress) {
    size_t held = c.reserved * MAX_FRAMED + c.tcp_out.size() + c.offered;
    bool less = held < c.accounted;
    // The old share is part of m_held, so taking it out first cannot go below zero.
    m_held = m_held - c.accounted + held;
    c.accounted = held;
    // The stall clock runs only while answer bytes wait for the app, and starts again whenever
    // some are taken.
    if (c.tcp_out.empty() && c.offered == 0) {
        c.stalled_since.reset();
    } else if (progress || !c.stalled_since.has_value()) {
        c.stalled_since = std::chrono::steady_clock::now();
    }
    // Only a smaller share can have made room for others.
    if (less && has_room(WAIT_TOTAL)) {
        room_for(WAIT_TOTAL);
    }
}

// For a flow about to be erased: its whole share leaves the total, which may let a waiting flow go
// on.
void DnsHandlerImpl::release(const Connection &c) {
    m_held -= c.accounted;
    if (c.accounted != 0 && has_room(WAIT_TOTAL)) {
        room_for(WAIT_TOTAL);
    }
}

void DnsHandlerImpl::schedule_stall_check() {
    // One check is pending at a time; it starts with the first flow that waits for the total.
    if (m_stall_check.has_value() || parent == nullptr) {
        return;
    }
    m_stall_check = event_loop::schedule(parent->event_loop(), [this] {
        m_stall_check.release();
        check_stalls();
    }, uint32_t(STALL_CHECK_INTERVAL.count()));
}

// Frees room in the answer total by closing flows that do not take their answers, and only while
// other flows wait for that room.
void DnsHandlerImpl::check_stalls() {
    if (m_total_waiting.empty()) {
        return;
    }
    if (!has_room(WAIT_TOTAL)) {
        auto now = std::chrono::steady_clock::now();
        // The flows that made the least progress go first, then those stalled longest.
        std::vector<std::tuple<uint64_t, std::chrono::steady_clock::time_point, uint64_t>> stalled;
        // Collected before any close, since closing erases from the map being walked.
        for (const auto &[id, c] : m_connections) {
            if (c.stalled_since.has_value() && now - *c.stalled_since >= ANSWER_STALL_LIMIT) {
                stalled.emplace_back(c.taken_total, *c.stalled_since, id);
            }
        }
        // Tuples compare from the left: a flow that took 0 bytes goes before one that took 500,
        // even if the latter has stalled longer.
        std::sort(stalled.begin(), stalled.end());
        for (const auto &[taken, since, id] : stalled) {
            // Closes no more flows than needed: it stops once one more answer fits.
            if (has_room(WAIT_TOTAL)) {
                break;
            }
            // Closing one flow raises events, in which another flow of the list may have closed.
            const Connection *c = find(id);
            if (c == nullptr) {
                continue;
            }
            // The macro reads its level twice.
            LogLevel level = m_stall_closes.failure(LOG_LEVEL_WARN);
            QV_LOG_(m_log, level,
                    "{}: [upstream] Closing connection R:{} (({}) {} -> {}): {} answer bytes not taken for {} ms "
                    "while DNS flows wait for room",
                    __func__, id, c->protocol, c->addresses.src.str(), tunnel_addr_to_str(c->addresses.dst),
                    c->tcp_out.size() + c->offered,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
            close_connection(id, false, false);
        }
        // A check that finds no stalled flow ends the run of closes and reports their number.
        if (stalled.empty()) {
            if (size_t n = m_stall_closes.end(); n > 1) {
                infolog(m_log, "[upstream] {} DNS flows closed for answers not taken", n);
            }
        }
    }
    // Repeats while flows still wait for the total; otherwise route_input starts the checks again
    // when needed.
    if (!m_total_waiting.empty()) {
        schedule_stall_check();
    }
}

void DnsHandlerImpl::close_connection(uint64_t id, bool, bool async) {
    // The tunnel has not heard of this connection as opened yet, so it goes without a closed
    // event.
    if (auto it = std::find(m_opened_pending.begin(), m_opened_pending.end(), id); it != m_opened_pending.end()) {
        m_opened_pending.erase(it);
        m_connections.erase(id);
        return;
    }
    Connection *c = find(id);
    if (c == nullptr) {
        warnlog(m_log, "[upstream] Connection R:{} does not exist", id);
        return;
    }
    // Leaves the wait queue by the class it was queued under, not by the one it would get now.
    if (c->waiting.has_value()) {
        queue_of(*c->waiting).erase(id, c->waiting_class);
    }
    // Must come before the erase, which destroys the share it reads.
    release(*c);
    m_connections.erase(id);
    // The relay that carried this flow's queries through the tunnel has no one left to answer and
    // closes at once.
    close_listener_connection_by_upstream_conn_id(id);
    if (!async) {
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
        return;
    }
    // A caller inside a call of the tunnel gets the event from the loop task instead of in the
    // middle of its own work.
    m_closed_pending.push_back(id);
    submit_upstream_task();
}

// Accepts everything for a known flow and returns the full length. The flow of data is limited by
// the data-sent events, which follow only when the bytes have been dealt with.
ssize_t DnsHandlerImpl::send(uint64_t id, const uint8_t *data, size_t length) {
    Connection *c = find(id);
    if (c == nullptr) {
        warnlog(m_log, "[upstream] Connection R:{} does not exist", id);
        return -1;
    }
    if (c->protocol == PROTO_UDP) {
        RequestInfo info = request_info(*c);
        // Counted before routing, because the answer may come while the query is being handed on.
        // send_response closes the flow when the count is back at 0.
        ++c->pending_requests;
        // Datagrams have no window to give back, so the credit is not read afterwards.
        Credit none;
        on_dns_request(info, Uint8View(data, length), none);
        return ssize_t(length);
    }
    c->tcp_in.insert(c->tcp_in.end(), data, data + length);
    // A call from inside a routing pass only adds bytes; the pass picks them up at its end.
    if (!c->routing) {
        route_input(id);
    }
    return ssize_t(length);
}

// Hands on the whole messages at the front of a TCP flow's input and keeps the rest. Returns how
// many went on; with one_turn at most one does, and the flow then queues for its next turn.
size_t DnsHandlerImpl::route_input(uint64_t id, std::optional<uint32_t> one_turn) {
    Connection *c = find(id);
    if (c == nullptr) {
        return 0;
    }
    RequestInfo info = request_info(*c);
    // Routing may close the flow: cut from a buffer of our own, keep what is left.
    Uint8Vector buffer = std::move(c->tcp_in);
    c->tcp_in.clear();
    std::deque<std::pair<uint64_t, size_t>> counted = std::move(c->counted);
    c->counted.clear();
    // in_offset is the stream position of the first buffered byte. Each entry of counted pairs the
    // position of a message with the bytes of it already reported.
    uint64_t base = c->in_offset;
    // A held or waiting flow routes nothing now, but its new bytes still pass through the
    // accounting below.
    bool route = !c->held && !c->waiting.has_value();
    c->routing = true;
    size_t due = 0;
    size_t offset = 0;
    size_t handed = 0;
    Credit stop;
    while (route) {
        std::optional<size_t> length = whole_frame(buffer, offset);
        if (!length.has_value()) {
            break;
        }
        if (one_turn.has_value() && handed != 0) {
            // Its next query waits for the flow's next turn.
            stop.hold = HOLD_QUEUE;
            stop.queue = *one_turn;
            break;
        }
        // A message of 42 framed bytes of which 10 were reported while it was incomplete has a
        // credit of 32, so no byte is reported twice.
        bool precounted = !counted.empty() && counted.front().first == base + offset;
        Credit credit{2 + *length - (precounted ? counted.front().second : 0)};
        on_dns_request(info, Uint8View(buffer.data() + offset + 2, *length), credit);
        // The flow closed during routing; the buffer here is all that is left of it and goes away.
        if (find(id) == nullptr) {
            return handed;
        }
        // The offset has not moved, so the held message stays at the front for the next pass.
        if (credit.hold != HOLD_NONE) {
            stop = credit;
            break;
        }
        ++handed;
        if (precounted) {
            counted.pop_front();
        }
        // Placed bytes belong to a relay now and are reported when the tunnel takes them. All
        // others are done with, dropped messages included.
        if (!credit.placed) {
            due += credit.bytes;
        }
        offset += 2 + *length;
    }
    c = find(id);
    c->routing = false;
    // Bytes that send added while the messages were being routed; they go behind what is left of
    // the buffer.
    bool appended = !c->tcp_in.empty();
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(offset));
    buffer.insert(buffer.end(), c->tcp_in.begin(), c->tcp_in.end());
    c->tcp_in = std::move(buffer);
    // Moves on by what was handed over, so positions in counted keep their meaning.
    c->in_offset = base + offset;
    // The bytes of an incomplete message count at once, so that a message larger than the
    // tunnel's window can still come whole; behind a whole message that waits nothing counts,
    // or a flow that completes each message by a byte more than was counted would buffer
    // without bound. What waits is then one window and the message begun before.
    size_t rest = 0;
    if (std::optional<size_t> length = whole_frame(c->tcp_in, 0)) {
        // With a whole message still waiting, everything in the buffer counts as rest and the tail
        // is 0.
        rest = c->tcp_in.size();
    }
    // Reports only what is new of the unfinished message: with 10 bytes counted earlier and 25
    // there now, 15 more are due and the entry becomes 25.
    if (size_t tail = c->tcp_in.size() - rest; tail != 0) {
        uint64_t at = c->in_offset + rest;
        if (!counted.empty() && counted.back().first == at) {
            due += tail - counted.back().second;
            counted.back().second = tail;
        } else {
            due += tail;
            counted.emplace_back(at, tail);
        }
    }
    c->counted = std::move(counted);
    // Joins the queue named by the hold. The class is stored with the flow, since its answers may
    // change it before its turn comes.
    if (stop.hold == HOLD_QUEUE && !c->waiting.has_value()) {
        c->waiting = stop.queue;
        c->waiting_class = wait_class(*c, stop.queue);
        queue_of(stop.queue).classes[c->waiting_class].push_back(id);
        // Only waits for the total need the stall check, because flows that do not take their
        // answers are what fills it.
        if (stop.queue == WAIT_TOTAL) {
            schedule_stall_check();
        }
        // It waits behind others while there is room: their pass is under way or queued.
        if (has_room(stop.queue)) {
            room_for(stop.queue);
        }
    } else if (stop.hold == HOLD_FLOW || (route && stop.hold == HOLD_NONE && appended && rest != 0)) {
        // Whole messages that came in while it routed go on from the upstream task as well.
        c->held = true;
        maybe_resume(*c);
    }
    report_sent(id, due);
    return handed;
}

void DnsHandlerImpl::update_flow_control(uint64_t id, FlowControlInfo info) {
    Connection *c = find(id);
    // Of use only to a TCP flow with answers left over, and only when the tunnel has room for
    // some.
    if (c == nullptr || c->protocol == PROTO_UDP || info.send_buffer_size == 0 || c->tcp_out.empty()) {
        return;
    }
    // Called from within raise_read's own event: the mark makes that loop offer again instead of
    // nesting a second offer.
    if (c->offering) {
        c->offer_again = true;
        return;
    }
    if (!raise_read(id) && find(id) != nullptr) {
        // Inside a call of the tunnel: the close comes from a loop task.
        close_connection(id, false, true);
    }
}

void DnsHandlerImpl::notify_vpn_resolver_connection(uint64_t server_id) {
    Connection *c = find(server_id);
    if (c == nullptr) {
        warnlog(m_log, "[upstream] Connection R:{} does not exist", server_id);
        return;
    }
    // Makes on_dns_response keep the addresses of this flow's answers as suspects for a longer
    // time.
    c->vpn_resolver = true;
}

bool DnsHandlerImpl::is_vpn_resolver_connection(uint64_t client_id) const {
    auto relay = m_relays.find(client_id);
    if (relay == m_relays.end()) {
        // The tunnel asks about every connection it has: most are not ours.
        dbglog(m_log, "[listener] Connection L:{} does not exist", client_id);
        return false;
    }
    // From the tunnel's connection id to the relay, and from the relay to the flow that was
    // marked.
    auto flow = m_connections.find(relay->second.upstream_id);
    return flow != m_connections.end() && flow->second.vpn_resolver;
}

// ---------------------------------------------------------------------------------------
// Routing

void DnsHandlerImpl::on_dns_request(const RequestInfo &info, Uint8View message, Credit &credit) {
    // Decides where one message goes. When it returns without a hold the message is finished with,
    // whether sent or dropped.
    dns_message::Parsed parsed = dns_message::parse(message);
    if (parsed.kind == dns_message::KIND_INVALID) {
        QV_LOG_(m_log, m_unparseable.failure(), "{}: {} dropping unparseable DNS request, error: {}", __func__,
                info_text(info), parsed.error);
        // No hold is set, so a TCP flow skips the message and its bytes are reported as done.
        return;
    }
    if (size_t n = m_unparseable.end(); n > 1) {
        infolog(m_log, "{} unparseable DNS requests dropped", n);
    }
    // A well-formed message that is not a plain query is passed on unchanged to the server it was
    // addressed to.
    if (parsed.kind != dns_message::KIND_QUERY) {
        send_request_as_listener(info, message, credit);
        return;
    }
    const std::string &qname = parsed.qname;
    const auto *dst = std::get_if<SocketAddress>(&info.addresses.dst);
    // A destination given by name is no IPv6 address and so uses the IPv4 system proxy first.
    bool ipv6 = dst != nullptr && dst->is_ipv6();
    bool tcp = info.protocol == PROTO_TCP;
    if (endpoint_session_open()) {
        bool match = parent->exclusions().match_domain(qname);
        uint32_t mode = parent->exclusions().get_mode();
        // In general mode the listed domains bypass the VPN; in selective mode all the others do.
        // A matching name therefore goes to the system proxy in the first mode and to the user's
        // DNS in the second.
        bool bypass = (mode == VPN_MODE_GENERAL && match) || (mode == VPN_MODE_SELECTIVE && !match);
        if (bypass) {
            dbglog(m_log, "{} qname: {} -> system DNS proxy", info_text(info), qname);
            send_request(true, ipv6, tcp, info.id, message, credit);
        } else if (m_proxies[DNS_PROXY_USER].client != nullptr) {
            dbglog(m_log, "{} qname: {} -> DNS proxy", info_text(info), qname);
            send_request(false, ipv6, tcp, info.id, message, credit);
        } else {
            dbglog(m_log, "{} qname: {} -> {}", info_text(info), qname, tunnel_addr_to_str(info.addresses.dst));
            // Without user servers the query goes through the tunnel to the server the app had
            // chosen.
            send_request_as_listener(info, message, credit);
        }
        return;
    }
    // With no endpoint and the kill switch on, only names of the app's own requests may leave, so
    // that the app can still resolve what it needs to connect.
    if (parent->kill_switch_enabled()) {
        if (vpn_network_manager_is_app_request_domain(qname.c_str())) {
            dbglog(m_log, "{} qname: {} -> system DNS proxy (not connected, app request)", info_text(info), qname);
            send_request(true, ipv6, tcp, info.id, message, credit);
        } else {
            // Dropped without an answer; the client runs into its own time-out.
            dbglog(m_log, "{} qname: {} dropped: not connected, kill switch enabled", info_text(info), qname);
        }
        return;
    }
    dbglog(m_log, "{} qname: {} -> system DNS proxy (not connected)", info_text(info), qname);
    send_request(true, ipv6, tcp, info.id, message, credit);
}

// Sends one query to a proxy, or sets credit.hold: HOLD_QUEUE to wait in a queue, HOLD_FLOW to
// wait for the flow's own answers. A return without a hold means sent or dropped.
void DnsHandlerImpl::send_request(
        bool system, bool ipv6, bool tcp, uint64_t connection_id, Uint8View message, Credit &credit) {
    DnsProxySlot slot = DNS_PROXY_USER;
    if (system) {
        // The system proxy of the flow's address family, else the other one.
        DnsProxySlot own = ipv6 ? DNS_PROXY_SYSTEM_IPV6 : DNS_PROXY_SYSTEM;
        DnsProxySlot other = ipv6 ? DNS_PROXY_SYSTEM : DNS_PROXY_SYSTEM_IPV6;
        // The other family's proxy is used only if this one is missing and that one exists.
        slot = m_proxies[own].client == nullptr && m_proxies[other].client != nullptr ? other : own;
    }
    ProxySlotState &proxy = m_proxies[slot];
    // There is nothing to wait for, so the query is dropped and not held.
    if (proxy.client == nullptr) {
        dbglog(m_log, "No DNS client, system: {}, ipv6: {}", system, ipv6);
        return;
    }
    // A TCP flow's query waits in its input while the client is full, the flow has its most
    // queries or answers waiting, or the answer total has no room for its answer; behind the
    // flows that wait for the same.
    Connection *c = tcp ? find(connection_id) : nullptr;
    bool udp_over_tcp = !tcp && message.size() > DnsClient::MAX_UDP_SIZE;
    if (udp_over_tcp && (proxy.client->full() || !proxy.waiting.empty())) {
        // It would go over the client's TCP connection ahead of the TCP flows that wait for it.
        QV_LOG_(m_log, m_udp_over_tcp_drops.failure(),
                "{}: Dropping DNS request: UDP payload over {} bytes while TCP queries to {}DNS proxy have no room",
                __func__, DnsClient::MAX_UDP_SIZE, system ? "system " : "");
        return;
    }
    // A flow gets past a non-empty queue only on its own turn; otherwise a new query would
    // overtake those waiting.
    if (c != nullptr && (proxy.client->full() || (!proxy.waiting.empty() && c->turn != uint32_t(slot)))) {
        credit.hold = HOLD_QUEUE;
        credit.queue = slot;
        return;
    }
    // The flow's own answers have to make room, which no queue can speed up; maybe_resume brings
    // it back.
    if (c != nullptr && c->busy()) {
        credit.hold = HOLD_FLOW;
        return;
    }
    // Tested last, so a flow waits for the total only when the proxy and its own limits would let
    // the query through.
    if (c != nullptr && (!has_room(WAIT_TOTAL) || (!m_total_waiting.empty() && c->turn != WAIT_TOTAL))) {
        credit.hold = HOLD_QUEUE;
        credit.queue = WAIT_TOTAL;
        return;
    }
    // The client gives the query a wire id, under which the answer is matched to the flow in
    // on_client_event.
    DnsClient::SendResult result = proxy.client->send(message.data(), message.size(), tcp);
    if (!result.success) {
        QV_LOG_(m_log, proxy.send_failures.failure(), "{}: Dropping DNS request: failed to send to {}DNS proxy",
                __func__, system ? "system " : "");
        return;
    }
    if (size_t n = proxy.send_failures.end(); n > 1) {
        infolog(m_log, "{} DNS requests dropped: failed to send to {}DNS proxy", n, system ? "system " : "");
    }
    if (size_t n = udp_over_tcp ? m_udp_over_tcp_drops.end() : 0; n > 1) {
        infolog(m_log, "{} UDP DNS requests over {} bytes dropped: TCP queries had no room", n,
                DnsClient::MAX_UDP_SIZE);
    }
    // Each TCP query reserves room for a largest answer until the answer comes or the proxy gives
    // it up. UDP queries reserve nothing and do not count as in flight.
    if (proxy.requests.emplace(result.id, Request{connection_id, c != nullptr}).second && c != nullptr) {
        ++c->in_flight;
        ++c->reserved;
        settle(*c);
    }
}

void DnsHandlerImpl::client_handler(void *arg, DnsClientEvent what, void *data) {
    // The argument is one of m_bindings, which carries both the handler and the slot.
    auto *binding = static_cast<ProxyClientBinding *>(arg);
    binding->self->on_client_event(binding->slot, what, data);
}

void DnsHandlerImpl::on_client_event(DnsProxySlot slot, DnsClientEvent what, void *data) {
    switch (what) {
    case DNS_CLIENT_EVENT_RESPONSE: {
        auto *response = static_cast<DnsClientResponse *>(data);
        auto &requests = m_proxies[slot].requests;
        auto it = requests.find(response->id);
        std::optional<uint64_t> connection_id;
        bool reserved = false;
        // The values are copied out before the erase. An id not listed leaves connection_id empty,
        // and the answer goes nowhere.
        if (it != requests.end()) {
            connection_id = it->second.flow;
            reserved = it->second.reserved;
            requests.erase(it);
        }
        Connection *c = connection_id.has_value() ? find(*connection_id) : nullptr;
        if (c != nullptr && c->in_flight != 0) {
            --c->in_flight;
        }
        // A real answer halves the count of dropped queries, 5 to 2 to 1 to 0, so a flow whose
        // queries are answered again leaves the last class by steps.
        if (c != nullptr && response->length != 0) {
            c->answered = true;
            c->dropped /= 2;
        }
        bool drop = false;
        // The reservation is given back first; send_response then accounts for the real size of
        // the answer. An answer without a reservation has to fit into what is left.
        if (c != nullptr && reserved && c->reserved != 0) {
            --c->reserved;
            settle(*c);
        } else if (c != nullptr && c->protocol == PROTO_TCP && response->length != 0
                && m_held + response->length + 2 > MAX_ANSWER_BYTES_HELD) {
            // Came after the proxy's time-out, when its room was given to others.
            dbglog(m_log, "[upstream] Dropping late DNS answer for connection R:{}: no room", *connection_id);
            drop = true;
        }
        LogEpisode &failures = m_proxies[slot].request_failures;
        if (response->length == 0) {
            QV_LOG_(m_log, failures.failure(), "{}: {}DNS proxy request id={} failed", "client_handler",
                    SLOT_PREFIX[slot], response->id);
        } else {
            if (size_t n = failures.end(); n > 1) {
                QV_LOG_(m_log, LOG_LEVEL_INFO, "{}: {} {}DNS proxy requests failed", "client_handler", n,
                        SLOT_INFIX[slot]);
            }
            if (connection_id.has_value() && !drop) {
                on_dns_response(*connection_id, Uint8View(response->data, response->length));
            }
        }
        // Looked up again, because delivering the answer may have closed the flow.
        if (connection_id.has_value() && (c = find(*connection_id)) != nullptr) {
            // One query fewer is in flight, which may be what the held flow was waiting for.
            maybe_resume(*c);
        }
        break;
    }
    case DNS_CLIENT_EVENT_PROTECT_SOCKET:
        if (parent != nullptr) {
            parent->protect_socket(static_cast<SocketProtectEvent *>(data));
        }
        break;
    case DNS_CLIENT_EVENT_ROOM:
        room_for(slot);
        break;
    case DNS_CLIENT_EVENT_UNANSWERABLE: {
        // The proxy has dropped it: its room in the total goes to others; the query stays open.
        auto &requests = m_proxies[slot].requests;
        // The event's data is the wire id itself, not a response.
        auto it = requests.find(*static_cast<const uint16_t *>(data));
        if (it == requests.end()) {
            break;
        }
        Connection *c = find(it->second.flow);
        if (c != nullptr) {
            // Counted for wait_class: it moves the flow behind others when it next queues for a
            // proxy.
            ++c->dropped;
        }
        if (!it->second.reserved) {
            break;
        }
        // Marks the room as returned, so that a late answer or the client's stop does not return
        // it again.
        it->second.reserved = false;
        if (c != nullptr && c->reserved != 0) {
            --c->reserved;
            settle(*c);
        }
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------
// Answers

void DnsHandlerImpl::on_dns_response(uint64_t connection_id, Uint8View answer, AnswerCredit credit) {
    // Looks into answers for excluded names: their addresses are noted as suspects and ECH data is
    // taken out. Anything else passes unchanged.
    dns_message::Parsed parsed = dns_message::parse(answer);
    if (parsed.kind != dns_message::KIND_ANSWER) {
        send_response(connection_id, answer, credit);
        return;
    }
    // One matching name among those of the answer is enough.
    auto matched = std::find_if(parsed.names.begin(), parsed.names.end(), [this](const std::string &name) {
        return parent->exclusions().match_domain(name);
    });
    if (matched == parsed.names.end()) {
        send_response(connection_id, answer, credit);
        return;
    }
    Connection *c = find(connection_id);
    bool resolver = c != nullptr && c->vpn_resolver;
    for (const dns_message::Address &address : parsed.addresses) {
        // For the resolver's own lookups a TTL of 300 becomes 3600 while 7200 stays; for other
        // flows the answer's TTL is used as it is.
        uint32_t ttl = resolver ? std::max(address.ttl, RESOLVER_MIN_SUSPECT_TTL) : address.ttl;
        parent->exclusions().add_exclusion_suspect(
                SocketAddress(Uint8View(address.bytes.data(), address.bytes.size()), 0), ttl);
    }
    // No value means that there was nothing to take out, and the original bytes go on.
    if (std::optional<Uint8Vector> changed = dns_message::strip_ech(parsed)) {
        send_response(connection_id, Uint8View(changed->data(), changed->size()), credit);
        return;
    }
    send_response(connection_id, answer, credit);
}

// Delivers an answer to its flow: a datagram at once, a TCP answer framed and through the flow's
// buffer. The credit names the relay to tell when the app has taken it.
void DnsHandlerImpl::send_response(uint64_t connection_id, Uint8View answer, AnswerCredit credit) {
    Connection *c = find(connection_id);
    if (c == nullptr) {
        dbglog(m_log, "[upstream] Connection R:{} does not exist", connection_id);
        // The flow is gone, but the relay that brought the answer must still get its bytes back,
        // or its window would stay smaller.
        relay_answers_due(credit.relay, credit.bytes);
        return;
    }
    if (c->protocol == PROTO_UDP) {
        ServerReadEvent event{connection_id, answer.data(), answer.size(), 0};
        raise(SERVER_EVENT_READ, &event);
        c = find(connection_id);
        // A datagram the tunnel does not take is lost; it is not offered again.
        if (event.result < 1) {
            if (c != nullptr) {
                infolog(m_log, "[upstream] Failed to send UDP {} ({}) <- {}: handler returned {}",
                        c->addresses.src.str(), c->app_name, tunnel_addr_to_str(c->addresses.dst), event.result);
            } else {
                infolog(m_log, "[upstream] Failed to send UDP: handler returned {}, connection R:{} is gone",
                        event.result, connection_id);
            }
            return;
        }
        // A UDP flow lives until each of its queries is answered: after two queries the second
        // answer closes it.
        if (c != nullptr && --c->pending_requests == 0) {
            dbglog(m_log, "[upstream] [R:{}] All DNS requests answered for connection {} -> {} proto: {} app: {}",
                    connection_id, c->addresses.src.str(), tunnel_addr_to_str(c->addresses.dst), c->protocol,
                    c->app_name);
            close_connection(connection_id, false, false);
        }
        return;
    }
    append_framed(c->tcp_out, answer);
    // Remembers where the answer ends in the stream, two bytes of prefix included, and whose
    // credit it carries.
    c->answers.push_back({answer.size() + 2, credit.relay, credit.bytes});
    settle(*c);
    // An offer is under way further up the stack; it sees the mark and goes on with this answer.
    if (c->offering) {
        c->offer_again = true;
        return;
    }
    if (!raise_read(connection_id) && find(connection_id) != nullptr) {
        close_connection(connection_id, false, false);
    }
}

// Offers the buffered answers of a TCP flow to the tunnel and keeps what is not taken. False means
// that the caller has to close the flow.
bool DnsHandlerImpl::raise_read(uint64_t connection_id) {
    for (;;) {
        Connection *c = find(connection_id);
        if (c == nullptr || c->tcp_out.empty()) {
            return true;
        }
        // Offered from a buffer of our own: answers appended meanwhile go behind it.
        Uint8Vector out = std::move(c->tcp_out);
        c->tcp_out.clear();
        c->offering = true;
        c->offer_again = false;
        // The bytes are out of tcp_out during the event, so they are counted here to keep the held
        // total and the relay's window right.
        c->offered = out.size();
        ServerReadEvent event{connection_id, out.data(), out.size(), 0};
        raise(SERVER_EVENT_READ, &event);
        c = find(connection_id);
        if (c == nullptr) {
            return true;
        }
        c->offering = false;
        c->offered = 0;
        if (event.result < 0) {
            infolog(m_log, "[upstream] Failed to send TCP data as upstream: handler returned {}", event.result);
            return false;
        }
        size_t taken = std::min(out.size(), size_t(event.result));
        // The part not taken goes back to the front: with 200 of 500 bytes taken, 300 stay ahead
        // of the answers that arrived during the event.
        c->tcp_out.insert(c->tcp_out.begin(), out.begin() + ptrdiff_t(taken), out.end());
        c->taken_total += taken;
        answers_handed(*c, taken);
        settle(*c, taken != 0);
        // Answers in flight beyond MAX_BUFFERED come from queries handed on below it.
        if (c->tcp_out.size() > MAX_ANSWERS_BUFFERED) {
            warnlog(m_log, "[upstream] Receive buffer for connection R:{} (({}) {} -> {}) is getting too long",
                    connection_id, c->protocol, c->addresses.src.str(), tunnel_addr_to_str(c->addresses.dst));
            return false;
        }
        maybe_resume(*c);
        // Offers again only if the last offer made progress; a tunnel that takes nothing would
        // otherwise keep this loop spinning.
        if (!c->offer_again || taken == 0) {
            return true;
        }
    }
}

// Spreads the taken bytes over the answers in order. With answers of 100 and 60 bytes and 130
// taken, the first is complete and its relay is told, and the second has 30 left.
void DnsHandlerImpl::answers_handed(Connection &c, size_t taken) {
    if (taken == 0) {
        return;
    }
    while (taken != 0 && !c.answers.empty()) {
        AnswerFrame &answer = c.answers.front();
        size_t n = std::min(taken, answer.left);
        answer.left -= n;
        taken -= n;
        if (answer.left != 0) {
            break;
        }
        relay_answers_due(answer.relay, answer.credit);
        c.answers.pop_front();
    }
    // A relay that ran out of room learns that it has some again.
    if (auto mapped = m_upstream_to_listener.find(c.id); mapped != m_upstream_to_listener.end()) {
        if (RelayConnection *relay = find_relay(mapped->second); relay != nullptr && relay->starved) {
            // Zero bytes only queue the relay, so that run_listener_task checks its room again.
            relay_answers_due(relay->id, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Relay connections

void DnsHandlerImpl::send_request_as_listener(const RequestInfo &info, Uint8View message, Credit &credit) {
    // A flow has at most one current relay connection: its first message creates it and later ones
    // reuse it.
    auto mapped = m_upstream_to_listener.find(info.id);
    RelayConnection *relay = mapped != m_upstream_to_listener.end() ? find_relay(mapped->second) : nullptr;
    if (relay != nullptr) {
        uint64_t relay_id = relay->id;
        if (relay->protocol == PROTO_UDP && relay->read_enabled) {
            ClientReadEvent event{relay_id, message.data(), message.size(), 0};
            m_listener.raise(CLIENT_EVENT_READ, &event);
            if (event.result < 1) {
                QV_LOG_(m_log, m_relay_udp_failures.failure(),
                        "{}: [upstream] Failed to send UDP {} ({}) -> {}: handler returned {}", __func__,
                        info.addresses.src.str(), info.app_name, tunnel_addr_to_str(info.addresses.dst), event.result);
            } else if (size_t n = m_relay_udp_failures.end(); n > 1) {
                infolog(m_log, "[upstream] {} UDP queries could not be sent through the tunnel", n);
            }
        } else if (relay->protocol == PROTO_UDP) {
            // Read is off, so the datagram waits; beyond the limit it is dropped.
            if (relay->pending_datagrams.size() < MAX_PENDING_DATAGRAMS) {
                relay->pending_datagrams.emplace_back(message.begin(), message.end());
            } else {
                QV_LOG_(m_log, m_relay_udp_failures.failure(), "{}: [upstream] Failed to send UDP {} ({}) -> {}: read disabled",
                        __func__, info.addresses.src.str(), info.app_name, tunnel_addr_to_str(info.addresses.dst));
            }
        } else if (relay->closing) {
            // The credit stays unplaced, so route_input reports the bytes itself.
            dbglog(m_log, "[L:{}] Dropping DNS request: connection is closing", relay_id);
        } else {
            append_framed(relay->tcp_out, message);
            // Splits the frame into bytes reported earlier and bytes still to report: 42 framed
            // bytes with a credit of 32 give a skip of 10.
            relay->frames.push_back({message.size() + 2 - credit.bytes, credit.bytes});
            credit.placed = true;
            if (!listener_raise_read(relay_id) && (relay = find_relay(relay_id)) != nullptr) {
                // Later messages of the flow are dropped from now on. The outstanding credit is
                // returned before the close, which is put off because the flow is still being
                // routed.
                relay->closing = true;
                relay->tcp_out = Uint8Vector();
                relay_dropped(*relay);
                listener_close_connection(relay_id, true);
            }
        }
        dbglog(m_log, "[L:{}] {}", relay_id, info_text(info));
        return;
    }
    uint64_t relay_id = parent->new_listener_connection_id();
    RelayConnection created;
    created.id = relay_id;
    created.upstream_id = info.id;
    created.protocol = info.protocol;
    // Queued before the request is raised, so that an answer given at once finds it.
    if (info.protocol == PROTO_UDP) {
        created.pending_datagrams.emplace_back(message.begin(), message.end());
    } else {
        append_framed(created.tcp_out, message);
        created.frames.push_back({message.size() + 2 - credit.bytes, credit.bytes});
        credit.placed = true;
    }
    m_relays.insert_or_assign(relay_id, std::move(created));
    m_upstream_to_listener[info.id] = relay_id;
    SocketAddress source = info.addresses.src;
    TunnelAddress destination = info.addresses.dst;
    ClientConnectRequestEvent event{relay_id, info.protocol, &source, &destination, {}};
    m_listener.raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
    dbglog(m_log, "[L:{}] {}", relay_id, info_text(info));
}

// Having no relay is normal: the flow's queries may all have gone to a proxy.
void DnsHandlerImpl::close_listener_connection_by_upstream_conn_id(uint64_t id) {
    auto mapped = m_upstream_to_listener.find(id);
    if (mapped == m_upstream_to_listener.end()) {
        dbglog(m_log, "[listener] Connection for upstream connection R:{} does not exist", id);
        return;
    }
    listener_close_connection(mapped->second, false);
}

void DnsHandlerImpl::listener_complete_connect_request(uint64_t id, ClientConnectResult result) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        warnlog(m_log, "[listener] Connection L:{} does not exist", id);
        return;
    }
    // Any result but CCR_PASS closes the relay, and the messages queued in it are dropped.
    if (result != CCR_PASS) {
        dbglog(m_log, "[listener] Connection L:{} rejected: {}", id, connect_result_name(result));
        listener_close_connection(id, false);
        return;
    }
    relay->read_enabled = true;
    uint64_t accepted = id;
    // The accepted event has to come before the first data, which listener_raise_read offers next.
    m_listener.raise(CLIENT_EVENT_CONNECTION_ACCEPTED, &accepted);
    if (!listener_raise_read(id) && find_relay(id) != nullptr) {
        listener_close_connection(id, false);
    }
}

void DnsHandlerImpl::listener_close_connection(uint64_t id, bool async) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        warnlog(m_log, "[listener] Connection L:{} does not exist", id);
        return;
    }
    // The relay stays in place until the task closes it, so an id may be queued twice; the task
    // checks for that.
    if (async) {
        m_relay_closed_pending.push_back(id);
        submit_listener_task();
        return;
    }
    // Removed only if the flow still points to this relay. The flow itself stays open, and its
    // next message for the tunnel creates a new relay.
    if (auto mapped = m_upstream_to_listener.find(relay->upstream_id);
            mapped != m_upstream_to_listener.end() && mapped->second == id) {
        m_upstream_to_listener.erase(mapped);
    }
    // Has to come before the erase: the credit of messages never taken goes back to the flow.
    relay_dropped(*relay);
    m_relays.erase(id);
    m_listener.raise(CLIENT_EVENT_CONNECTION_CLOSED, &id);
}

// Takes answers that came through the tunnel and returns how many bytes it accepted. A datagram is
// one answer and is taken whole.
int DnsHandlerImpl::listener_send(uint64_t id, const uint8_t *data, size_t length) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        warnlog(m_log, "[listener] Connection L:{} does not exist", id);
        return -1;
    }
    uint64_t upstream_id = relay->upstream_id;
    if (relay->protocol == PROTO_UDP) {
        on_dns_response(upstream_id, Uint8View(data, length));
        return int(length);
    }
    // At most the room its flow has: the endpoint's window holds the rest. Each answer's bytes
    // are reported once the app has taken the answer.
    size_t take = std::min(length, listener_flow_control_info(id)->send_buffer_size);
    relay->tcp_in.insert(relay->tcp_in.end(), data, data + take);
    // Cut from a local buffer, since delivering an answer may close the relay.
    Uint8Vector buffer = std::move(relay->tcp_in);
    relay->tcp_in.clear();
    cut_framed(buffer, [&](Uint8View message) {
        on_dns_response(upstream_id, message, {id, message.size() + 2});
    });
    // If the relay is still there, the unfinished end of the stream goes back into it for the next
    // call.
    if ((relay = find_relay(id)) != nullptr) {
        relay->tcp_in.insert(relay->tcp_in.begin(), buffer.begin(), buffer.end());
        // Marks that the tunnel was held back, so that an event follows when room returns.
        if (take < length || listener_flow_control_info(id)->send_buffer_size == 0) {
            relay->starved = true;
        }
    }
    return int(take);
}

// The room is MAX_BUFFERED less the relay's unfinished input and the answers its flow has not
// taken. UDP and unknown relays have no value.
std::optional<FlowControlInfo> DnsHandlerImpl::listener_flow_control_info(uint64_t id) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr || relay->protocol == PROTO_UDP) {
        return std::nullopt;
    }
    size_t used = relay->tcp_in.size();
    if (const Connection *c = find(relay->upstream_id)) {
        used += c->tcp_out.size() + c->offered;
    }
    size_t room = used < MAX_BUFFERED ? MAX_BUFFERED - used : 0;
    // Told it has none, the tunnel waits for CLIENT_EVENT_DATA_SENT: other answers of the flow
    // can take the room too, with no answer of the relay's own offered.
    if (room == 0) {
        relay->starved = true;
    }
    return FlowControlInfo{room, room};
}

// Adds bytes whose answers the app has taken and queues one event for them. A call with 0 bytes
// only makes the task look at the room again.
void DnsHandlerImpl::relay_answers_due(uint64_t id, size_t bytes) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        return;
    }
    relay->answers_due += bytes;
    if (!relay->data_sent_queued) {
        relay->data_sent_queued = true;
        m_relay_data_sent_pending.push_back(id);
        submit_listener_task();
    }
}

void DnsHandlerImpl::listener_turn_read(uint64_t id, bool on) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        warnlog(m_log, "[listener] Connection L:{} does not exist", id);
        return;
    }
    // Turning read on has to start the offers again, and does so from the task rather than inside
    // the tunnel's call.
    bool queued = relay->protocol == PROTO_UDP ? !relay->pending_datagrams.empty() : !relay->tcp_out.empty();
    if (!relay->read_enabled && on && queued) {
        m_relay_read_pending.push_back(id);
        submit_listener_task();
    }
    relay->read_enabled = on;
}

// Offers what the relay has queued to the tunnel. False means that the caller has to close the
// relay; a relay already gone gives true.
bool DnsHandlerImpl::listener_raise_read(uint64_t id) {
    RelayConnection *relay = find_relay(id);
    if (relay == nullptr) {
        return true;
    }
    if (!relay->read_enabled) {
        // Held until read is on, within the same bound.
        if (relay->tcp_out.size() > MAX_BUFFERED) {
            warnlog(m_log, "[listener] Send buffer for connection L:{} is getting too long", id);
            return false;
        }
        return true;
    }
    if (relay->protocol == PROTO_UDP) {
        // Moved out, because an event may lead to new datagrams being queued or to the relay's
        // close.
        std::vector<Uint8Vector> queued = std::move(relay->pending_datagrams);
        relay->pending_datagrams.clear();
        for (size_t i = 0; i < queued.size(); ++i) {
            ClientReadEvent event{id, queued[i].data(), queued[i].size(), 0};
            m_listener.raise(CLIENT_EVENT_READ, &event);
            // The first datagram not taken ends the pass, and the ones behind it are dropped with
            // it.
            if (event.result < 1) {
                infolog(m_log, "[listener] Failed to send pending UDP messages: handler returned {}", event.result);
                break;
            }
            if ((relay = find_relay(id)) == nullptr) {
                break;
            }
            if (!relay->read_enabled) {
                // Read went off inside the event: the rest waits for it, ahead of newer ones.
                relay->pending_datagrams.insert(relay->pending_datagrams.begin(),
                        std::make_move_iterator(queued.begin() + ptrdiff_t(i + 1)),
                        std::make_move_iterator(queued.end()));
                // The cut falls on the end of the list, so the newest datagrams go.
                if (relay->pending_datagrams.size() > MAX_PENDING_DATAGRAMS) {
                    relay->pending_datagrams.resize(MAX_PENDING_DATAGRAMS);
                }
                break;
            }
        }
        return true;
    }
    if (relay->tcp_out.empty()) {
        return true;
    }
    Uint8Vector out = std::move(relay->tcp_out);
    relay->tcp_out.clear();
    ClientReadEvent event{id, out.data(), out.size(), 0};
    m_listener.raise(CLIENT_EVENT_READ, &event);
    if (event.result < 0) {
        infolog(m_log, "[listener] Failed to send TCP data as client: handler returned {}", event.result);
        return false;
    }
    if ((relay = find_relay(id)) == nullptr) {
        return true;
    }
    size_t taken = std::min(out.size(), size_t(event.result));
    // What was not taken goes back ahead of messages queued during the event, as the stream's
    // order demands.
    relay->tcp_out.insert(relay->tcp_out.begin(), out.begin() + ptrdiff_t(taken), out.end());
    relay_taken(*relay, taken);
    if (relay->tcp_out.size() > MAX_BUFFERED) {
        warnlog(m_log, "[listener] Send buffer for connection L:{} is getting too long", id);
        return false;
    }
    return true;
}

// Turns bytes the tunnel took into bytes to report to the flow. Of a frame with skip 10 and credit
// 32, 25 taken bytes use up the skip, report 15 and leave a credit of 17.
void DnsHandlerImpl::relay_taken(RelayConnection &relay, size_t taken) {
    size_t due = 0;
    while (taken != 0 && !relay.frames.empty()) {
        RelayFrame &frame = relay.frames.front();
        size_t skipped = std::min(taken, frame.skip);
        frame.skip -= skipped;
        taken -= skipped;
        size_t credited = std::min(taken, frame.credit);
        frame.credit -= credited;
        taken -= credited;
        due += credited;
        if (frame.skip == 0 && frame.credit == 0) {
            relay.frames.pop_front();
        }
    }
    report_sent(relay.upstream_id, due);
}

// Reports the credit of messages that will never be sent, so that the app's window does not stay
// reduced by them.
void DnsHandlerImpl::relay_dropped(RelayConnection &relay) {
    size_t due = 0;
    for (const RelayFrame &frame : relay.frames) {
        due += frame.credit;
    }
    relay.frames.clear();
    report_sent(relay.upstream_id, due);
}

void DnsHandlerImpl::submit_listener_task() {
    // One task serves all three relay lists, as on the upstream side.
    if (m_listener_task.has_value()) {
        return;
    }
    m_listener_task = event_loop::submit(parent->event_loop(), [this] {
        m_listener_task.release();
        run_listener_task();
    });
}

// Raises the sent events, then does the closes, then the reads turned on again. The lists are
// moved out first, so that work added meanwhile goes to a new task.
void DnsHandlerImpl::run_listener_task() {
    std::vector<uint64_t> sent = std::move(m_relay_data_sent_pending);
    std::vector<uint64_t> closed = std::move(m_relay_closed_pending);
    std::vector<uint64_t> reads = std::move(m_relay_read_pending);
    m_relay_data_sent_pending.clear();
    m_relay_closed_pending.clear();
    m_relay_read_pending.clear();
    for (uint64_t id : sent) {
        RelayConnection *relay = find_relay(id);
        if (relay == nullptr) {
            continue;
        }
        relay->data_sent_queued = false;
        // Only TCP relays get into this list, so the info has a value. The call itself marks the
        // relay as starved when there is no room.
        bool room = listener_flow_control_info(id)->send_buffer_size != 0;
        // With nothing to report, the event still turns the tunnel's read on again.
        if (relay->answers_due == 0 && !(relay->starved && room)) {
            continue;
        }
        // Stays set until there is room, so the relay gets its event later.
        relay->starved = relay->starved && !room;
        ClientDataSentEvent event{id, std::exchange(relay->answers_due, 0)};
        m_listener.raise(CLIENT_EVENT_DATA_SENT, &event);
    }
    for (uint64_t id : closed) {
        // A relay queued twice, or closed in an event above, is already gone.
        if (find_relay(id) != nullptr) {
            listener_close_connection(id, false);
        }
    }
    for (uint64_t id : reads) {
        // The second lookup is needed because the offer itself may have closed the relay.
        if (find_relay(id) != nullptr && !listener_raise_read(id) && find_relay(id) != nullptr) {
            listener_close_connection(id, false);
        }
    }
}

} // namespace qv
