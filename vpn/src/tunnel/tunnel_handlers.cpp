// The tunnel's listener and upstream handlers, the domain lookup and the move of a connection
// between upstreams.

#include <cerrno>

#include "common/quic_initial.h"
#include "common/utils.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_client.h"

// Relays events between the client-side listeners and the server-side upstreams, using a
// connection record that is found by client id on one side and by server id on the other. A
// connect request creates the record and gets a routing action. Client bytes are then sniffed for
// a domain, which may move the record to another upstream, and go on to the server, with `pending`
// keeping what can't be sent yet. The sides throttle each other through `turn_read` and
// `update_flow_control`. Calls into a listener or upstream may end a connection, so handlers save
// the ids and look the record up again afterwards.
#define TLOG(lvl, fn, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [{}] " fmtstr, fn, m_id, ##__VA_ARGS__)
// `c` must point to a live record, because both ids are read from it. Where the lookup has failed,
// the handlers log through TLOG with the bare id instead.
#define CLOG(lvl, fn, c, fmtstr, ...)                                                                                  \
    QV_LOG_(m_log, lvl, "{}: [{}] [L:{}-R:{}] " fmtstr, fn, m_id, int64_t((c)->client_id), int64_t((c)->server_id),  \
            ##__VA_ARGS__)
#define DBG ::qv::LOG_LEVEL_DEBUG
#define TRC ::qv::LOG_LEVEL_TRACE
#define WRN ::qv::LOG_LEVEL_WARN
#define ERR ::qv::LOG_LEVEL_ERROR

namespace qv {

namespace {

constexpr const char *LH = "listener_handler";
constexpr const char *UH = "upstream_handler";

// Monotonic time, so a change of the wall clock can't distort an interval measured from it. The
// seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2'000'000'005.
int64_t handlers_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Listener side

void Tunnel::listener_handler(const std::shared_ptr<ClientListener> &listener, ClientEvent what, void *data) {
    // The real type behind `data` depends on `what`, so each cast has to match what the listener
    // raises for that event. Read and ICMP events are passed as mutable references because their
    // handlers write a `result` back into them.
    switch (what) {
    case CLIENT_EVENT_CONNECT_REQUEST:
        on_connect_request(listener, *static_cast<ClientConnectRequestEvent *>(data));
        break;
    case CLIENT_EVENT_CONNECTION_ACCEPTED:
        on_client_accepted(listener, *static_cast<uint64_t *>(data));
        break;
    case CLIENT_EVENT_CONNECTION_CLOSED:
        on_client_closed(*static_cast<uint64_t *>(data));
        break;
    case CLIENT_EVENT_READ:
        on_client_read(*static_cast<ClientReadEvent *>(data));
        break;
    case CLIENT_EVENT_DATA_SENT:
        on_client_data_sent(*static_cast<ClientDataSentEvent *>(data));
        break;
    case CLIENT_EVENT_OUTPUT:
        m_vpn->raise(VCE_CLIENT_OUTPUT, data);
        break;
    case CLIENT_EVENT_ICMP_ECHO_REQUEST:
        on_client_icmp_request(*static_cast<IcmpEchoRequestEvent *>(data));
        break;
    default:
        break;
    }
}

// Puts the record into the tables first and then settles its route; the first matching case wins.
// The resolver's own connections, DNS proxy traffic and loopback destinations are completed right
// here, and whatever is left is announced with VCE_CONNECT_REQUEST.
void Tunnel::on_connect_request(const std::shared_ptr<ClientListener> &listener, const ClientConnectRequestEvent &event) {
    TunnelAddress dst = *event.destination;
    if (const NamePort *name = std::get_if<NamePort>(&dst)) {
        // A host name that is really an IP literal is turned into a socket address, so the
        // loopback test and the SOCKADDR form of the event below apply to it too. `name` points
        // into `dst` and must not be used once `dst` is assigned.
        if (SocketAddress literal(name->name, name->port); literal.valid()) {
            dst = literal;
        }
    }
    SocketAddress src = event.source != nullptr ? *event.source : SocketAddress{};
    std::unique_ptr<VpnConnection> record;
    try {
        record = VpnConnection::make(event.id, {src, std::move(dst)}, event.protocol);
    } catch (const std::invalid_argument &) {
        // No record exists yet at this point, so the listener is answered directly instead of
        // through the tunnel's own complete_connect_request.
        listener->complete_connect_request(event.id, CCR_REJECT);
        return;
    }
    record->listener = listener;
    record->app_name = std::string(event.app_name);
    // The connection may change upstream until its first bytes are passed on to a server;
    // on_client_read clears the flag at that point.
    record->set(CONNF_MAY_SWITCH);
    if (profiling_enabled()) {
        record->request_time = handlers_monotonic_ns();
    }
    // The table takes ownership and `c` is just a borrowed pointer. This has to come before the
    // completions below, which hand over nothing but the client id.
    VpnConnection *c = add_connection(std::move(record));
    CLOG(DBG, LH, c, "New client connection request: {}->{} (proto: {})", c->addresses.src.str(),
            tunnel_addr_to_str(c->addresses.dst), c->proto);

    ClientListener *raised_by = listener.get();
    // The resolver's connections are completed without a fixed action, unlike the forced redirect
    // and bypass below.
    if (m_resolver != nullptr && raised_by == static_cast<ClientListener *>(m_resolver.get())) {
        complete_connect_request(event.id, std::nullopt);
        return;
    }
    // The null tests matter: without them a null listener would compare equal to a DNS proxy that
    // isn't set, and the request would be redirected.
    if ((raised_by != nullptr && raised_by == m_vpn->dns_proxy_listener.get())
            || (raised_by != nullptr && raised_by == dns_listener())) {
        complete_connect_request(event.id, VPN_CA_FORCE_REDIRECT);
        return;
    }
    // Null when the destination is a host name, in which case the loopback test is skipped and the
    // HOSTNAME form is filled in below. A loopback address means this very device, so a remote
    // endpoint could not reach the intended service.
    const SocketAddress *dst_address = c->dst_address();
    if (!c->has(CONNF_DNS) && dst_address != nullptr && dst_address->is_loopback()) {
        CLOG(DBG, LH, c, "Routing loopback connection directly");
        complete_connect_request(event.id, VPN_CA_FORCE_BYPASS);
        return;
    }
    VpnTunnelAddress destination{};
    if (dst_address != nullptr) {
        destination.kind = VpnTunnelAddress::SOCKADDR;
        destination.address = dst_address->c_sockaddr();
    } else {
        destination.kind = VpnTunnelAddress::HOSTNAME;
        destination.name = c->dst_name()->name.data();
        // The length travels with the pointer, so the receiver needn't depend on a terminating
        // zero.
        destination.name_length = c->dst_name()->name.size();
        destination.port = c->dst_name()->port;
    }
    // A local copy keeps the string alive for the whole of the raise, whatever happens to the
    // record meanwhile. It and `destination` end with this method, so a receiver that needs them
    // later has to copy them.
    std::string app_name = c->app_name;
    VpnConnectRequestEvent request{c->client_id, int(c->proto),
            c->addresses.src.valid() ? c->addresses.src.c_sockaddr() : nullptr, &destination, app_name.c_str()};
    m_vpn->raise(VCE_CONNECT_REQUEST, &request);
}

// Last step of opening: on_server_opened has put the record into CONNS_WAITING_ACCEPT and passed
// the request, and now the client side is ready. Any other state means that the order was broken,
// and the client side is closed.
void Tunnel::on_client_accepted(const std::shared_ptr<ClientListener> &listener, uint64_t id) {
    VpnConnection *c = find_by_client(id);
    if (c == nullptr) {
        TLOG(DBG, LH, "Got accepted event for inexistent or already closed connection: {}", int64_t(id));
        return;
    }
    if (c->state != CONNS_WAITING_ACCEPT) {
        CLOG(DBG, LH, c, "Connection has invalid state: {} (event={}), will be closed", connection_state_name(c->state),
                "CLIENT_EVENT_CONNECTION_ACCEPTED");
        close_client_side_connection(c, -1, true);
        return;
    }
    // Set before reads are turned on, because on_client_read refuses data in any state that isn't
    // connected and a read may arrive from within turn_read.
    c->state = CONNS_CONNECTED;
    std::shared_ptr<ServerUpstream> upstream = c->upstream.lock();
    if (listener != nullptr) {
        listener->turn_read(id, true);
    }
    c = find_by_client(id);
    if (c == nullptr || upstream == nullptr || listener == nullptr) {
        return;
    }
    // Gives the server side its first credit, taken from the room the listener has for this
    // client.
    upstream->update_flow_control(c->server_id, listener->flow_control_info(id));
    c = find_by_client(id);
    // Just the main listener's traffic through the VPN endpoint is counted, so bypassed
    // connections stay out of the statistics. The flag later gates add_upload and add_download.
    if (c != nullptr && listener == m_vpn->listener && upstream == m_vpn->endpoint_upstream) {
        c->set(CONNF_STATS_TRACKED);
        if (m_stats != nullptr) {
            m_stats->add(id);
        }
    }
}

// Takes the connection down from the client's end in two steps when the server side is still open:
// the client id is dropped here, and the upstream's closing event then makes on_server_closed
// destroy the record.
void Tunnel::on_client_closed(uint64_t id) {
    VpnConnection *c = find_by_client(id);
    if (c == nullptr) {
        return;
    }
    CLOG(DBG, LH, c, "Connection closed");
    // Either the record is already closing or its server side has left the table, as happens when
    // the server closed first. No further server event will finish the job, so the record is
    // destroyed now.
    if (c->has(CONNF_CLOSING) || find_by_server(c->server_id) != c) {
        destroy_connection(id, c->server_id);
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = c->upstream.lock();
    if (upstream == nullptr) {
        destroy_connection(id, c->server_id);
        return;
    }
    uint64_t server_id = c->server_id;
    if (c->state == CONNS_CONNECTED) {
        // Zero credit, since nobody is left to receive what the server still sends.
        upstream->update_flow_control(server_id, {0, 0});
    }
    // The flow control call may have changed the tables. The id is erased only if it still belongs
    // to the same record; the old pointer is compared here, not followed.
    if (VpnConnection *again = find_by_client(id); again == c) {
        m_client_table.erase(id);
    }
    upstream->close_connection(server_id, true, true);
}

// Starts a move in the middle of a read and turns its outcome into the read's result: the full
// length for a datagram the tunnel has kept, 0 for a stream whose bytes stay with the listener, -1
// for a failure. A failed move also closes the client side with ECONNRESET.
void Tunnel::migrate_on_read(VpnConnection *c, const std::shared_ptr<ServerUpstream> &next,
        const std::shared_ptr<ClientListener> &listener, ClientReadEvent &event) {
    ssize_t r = initiate_connection_migration(c, next, event.data, event.length);
    // The attempt may have removed the record, so both branches below test the fresh pointer
    // before they use it.
    c = find_by_client(event.id);
    if (r < 0) {
        event.result = -1;
        if (listener != nullptr) {
            listener->turn_read(event.id, false);
        }
        if (c != nullptr) {
            close_client_side_connection(c, ECONNRESET, true);
        }
        return;
    }
    event.result = int(r);
    if (c != nullptr) {
        c->set(CONNF_ON_FAKE_UPSTREAM, false);
    }
}

// Takes client bytes through four stages: a record that is moving, a lookup still pending, a
// record parked on the fake upstream, and finally the plain send. `event.result` tells the
// listener how much was taken: -1 is a failure, 0 means nothing was taken, and a positive number
// is the count of bytes consumed.
void Tunnel::on_client_read(ClientReadEvent &event) {
    VpnConnection *c = find_by_client(event.id);
    if (c == nullptr) {
        TLOG(DBG, LH, "Got data from client for inexistent or already closed connection: {}", int64_t(event.id));
        event.result = -1;
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = c->upstream.lock();
    if (upstream == nullptr) {
        CLOG(DBG, LH, c, "Upstream was deleted");
        event.result = -1;
        return;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    do_health_check(upstream, false);
    // Captures `c` by reference, so it logs whichever record the variable points to when it is
    // called.
    auto refuse_in_state = [&] {
        CLOG(ERR, LH, c, "Connection has invalid state: {} (event={})", connection_state_name(c->state),
                "CLIENT_EVENT_READ");
        event.result = -1;
    };

    // A record that moves is past its lookup: another move would orphan the first replacement.
    if (c->state == CONNS_CONNECTED_MIGRATING) {
        if (c->proto == PROTO_UDP) {
            hold_moving_datagram(c, event);
        } else {
            // A stream has its reads turned off when its move begins, so a read arriving in this
            // state is treated as an error.
            refuse_in_state();
        }
        return;
    }

    if (c->has(CONNF_LOOKUP_PENDING)) {
        // Results not listed below, such as ALUA_PASS, let the bytes through and leave the lookup
        // pending, so the next read is sniffed as well.
        int alua = pass_through_lookuper(c, SNIFF_OUTGOING, event.data, event.length);
        CLOG(DBG, LH, c, "alua={}", alua_name(alua));
        switch (alua) {
        case ALUA_DONE:
            c->set(CONNF_LOOKUP_PENDING, false);
            // The domain may be empty here, because a lookup that gave up also ends with
            // ALUA_DONE.
            raise_connection_info(c, c->domain);
            break;
        case ALUA_DROP:
            CLOG(TRC, LH, c, "Dropping packet without closing connection, length: {}", event.length);
            // Reporting the full length makes the listener treat the packet as taken, so the flow
            // stays open although nothing was forwarded.
            event.result = int(event.length);
            return;
        case ALUA_SHUTDOWN: {
            c->action = exclusion_action();
            // Cleared before the move because the replacement record copies this flag; if it
            // stayed set, the new side would be sniffed again.
            c->set(CONNF_LOOKUP_PENDING, false);
            raise_connection_info(c, c->domain);
            // Without the flag, earlier bytes have already reached the current server. Another
            // server could not pick up a handshake from the middle, so the connection is closed
            // instead of moved.
            if (c->has(CONNF_MAY_SWITCH)) {
                std::shared_ptr<ServerUpstream> next = select_upstream(*c->action, c);
                CLOG(DBG, LH, c, "Client: Connection had been routed {}, migrating to {}", route_words(upstream.get()),
                        move_words(next.get()));
                migrate_on_read(c, next, listener, event);
            } else {
                CLOG(DBG, LH, c, "Can't switch upstream in the middle of handshake");
                // Saved first, because turning reads off may drop the record that holds it.
                uint64_t server_id = c->server_id;
                if (listener != nullptr) {
                    listener->turn_read(event.id, false);
                }
                upstream->update_flow_control(server_id, {0, 0});
                upstream->close_connection(server_id, false, true);
            }
            return;
        }
        case ALUA_WANT_MORE:
            // The count is tested before it grows. If the limit were 3, reads 1 to 3 would be held
            // and the 4th would break out and be routed with whatever is known by then.
            if (size_t(c->lookup_attempts++) < MAX_HELD_READS) {
                CLOG(TRC, LH, c, "Adding pending packet, length: {}", event.length);
                // The whole read is reported as taken on the next line, so from here on this copy
                // is the tunnel's own duty to deliver.
                c->pending.emplace_back(event.data, event.data + event.length);
                event.result = int(event.length);
                return;
            }
            CLOG(TRC, LH, c, "Exceeded the number of domain lookup attempts");
            break;
        default:
            break;
        }
    }

    // Reached when the sniffing lets the read go on without an exclusion match. The fake upstream
    // was a stop for the duration of the lookup, so the connection now moves to the default route,
    // along with the reads held so far.
    if (c->has(CONNF_ON_FAKE_UPSTREAM)) {
        // The held bytes may be plaintext with cookies: their size and kind only.
        CLOG(DBG, LH, c,
                "Couldn't find domain name for suspect-to-be-exclusion connection, routing it as usual ({} bytes, "
                "first record type {})",
                event.length, event.length > 0 ? int(event.data[0]) : -1);
        c->set(CONNF_EXCLUSION_SUSPECT, false);
        c->set(CONNF_ON_FAKE_UPSTREAM, false);
        migrate_on_read(c, select_upstream(VPN_CA_DEFAULT, c), listener, event);
        return;
    }

    // From here on bytes go to the current server, so a domain found later can no longer move this
    // connection.
    c->set(CONNF_MAY_SWITCH, false);
    c->set(CONNF_ON_FAKE_UPSTREAM, false);
    if (c->state == CONNS_CONNECTED) {
        // Held reads are older than this one and have to leave first, or the server would get the
        // bytes out of order. If some still can't be sent, the result 0 leaves the current read
        // with the listener.
        if (!c->pending.empty()) {
            if (!send_buffered_data(event.id)) {
                event.result = -1;
                return;
            }
            c = find_by_client(event.id);
            if (c == nullptr) {
                event.result = -1;
                return;
            }
            if (!c->pending.empty()) {
                event.result = 0;
                return;
            }
        }
        CLOG(TRC, LH, c, "Sending {} bytes", event.length);
        uint64_t server_id = c->server_id;
        ssize_t n = upstream->send(server_id, event.data, event.length);
        event.result = int(n);
        c = find_by_client(event.id);
        // An empty datagram is a success: `n` is 0 and so is the length. With -1 the cast gives a
        // huge number that can't equal the length, so a failure does enter this branch, as does a
        // 0 for a read that had bytes.
        if (n < 1 && size_t(n) != event.length) {
            if (n == 0 && listener != nullptr) {
                // The upstream is full. Reads stay off until on_server_data_sent reports progress
                // and finds room again.
                listener->turn_read(event.id, false);
            } else if (n < 0 && c != nullptr) {
                CLOG(DBG, LH, c, "Failed to send data from client");
            }
            return;
        }
        if (c == nullptr) {
            return;
        }
        c->upload += uint64_t(n);
        if (c->has(CONNF_STATS_TRACKED) && m_stats != nullptr) {
            m_stats->add_upload(event.id, uint64_t(n));
        }
        // Even after a successful send the buffer may now be full, and stopping the client here
        // spares a read that could not be passed on.
        size_t room = upstream->available_to_send(server_id);
        if ((c = find_by_client(event.id)) != nullptr) {
            CLOG(TRC, LH, c, "Can send to server side: {} bytes", room);
        }
        if (listener != nullptr) {
            listener->turn_read(event.id, room != 0);
        }
        return;
    }
    refuse_in_state();
}

// Used while a UDP record waits for its new side to open; on_server_opened then swaps the held
// datagrams into the replacement. With a limit of 3, four fit: three from the lookup and the one
// that began the move. The test therefore starts dropping at a size of 4.
void Tunnel::hold_moving_datagram(VpnConnection *c, ClientReadEvent &event) {
    // The datagram that started the move and as many reads as a lookup may hold: a flow that
    // keeps sending while its new side opens loses the rest, as a lossy path would.
    if (c->pending.size() > MAX_HELD_READS) {
        CLOG(DBG, LH, c, "Dropping datagram while moving to another upstream, length: {} ({} held)", event.length,
                c->pending.size());
        // The dropped datagram counts as taken, so the listener carries on with the flow.
        event.result = int(event.length);
        return;
    }
    c->pending.emplace_back(event.data, event.data + event.length);
}

// Passes the client's progress on to the server side: the upstream learns how many bytes were
// consumed and gets fresh credit. This is what resumes a server that on_server_read had paused
// with zero credit.
void Tunnel::on_client_data_sent(const ClientDataSentEvent &event) {
    VpnConnection *c = find_by_client(event.id);
    if (c == nullptr) {
        TLOG(DBG, LH, "Got client sent data event for inexistent or already closed connection: {}", int64_t(event.id));
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = c->upstream.lock();
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (upstream == nullptr || c->server_id == NO_CONNECTION_ID) {
        return;
    }
    uint64_t server_id = c->server_id;
    upstream->consume(server_id, event.bytes);
    // With the listener gone there is no room to report, so the credit is zero and the server side
    // pauses.
    FlowControlInfo credit = listener != nullptr ? listener->flow_control_info(event.id) : FlowControlInfo{0, 0};
    upstream->update_flow_control(server_id, credit);
    do_health_check(upstream, false);
    // An event with zero bytes still refreshes the credit above but isn't worth a log line.
    if (event.bytes != 0 && (c = find_by_client(event.id)) != nullptr) {
        CLOG(TRC, LH, c, "{} bytes sent to client (can send to client side: {} bytes)", event.bytes,
                credit.send_buffer_size);
    }
}

// Forwards an echo request to the upstream its peer address calls for. Echo requests have no
// connection record; m_icmp tracks them instead. The result is set to -1 when the tunnel isn't
// connected or the request can't be registered.
void Tunnel::on_client_icmp_request(IcmpEchoRequestEvent &event) {
    if (!m_vpn->is_connected()) {
        TLOG(DBG, LH, "Cannot send ICMP requests at the moment");
        event.result = -1;
        return;
    }
    // Registered before it is sent, so that on_server_echo_reply finds the request even when the
    // answer is quick.
    if (m_icmp.register_request(event.request) != 0) {
        event.result = -1;
        return;
    }
    DomainFilterMatchResult match = m_vpn->domain_filter.match_tag({event.request.peer, {}});
    // A peer that matches the filter takes the exclusion route, the same one a sniffed domain on
    // the list would lead to.
    VpnConnectAction action = match.status == DFMS_MATCHED ? exclusion_action() : VPN_CA_DEFAULT;
    if (std::shared_ptr<ServerUpstream> upstream = select_upstream(action)) {
        upstream->on_icmp_request(event);
        do_health_check(upstream, false);
    }
}

// ---------------------------------------------------------------------------------------
// Upstream side

void Tunnel::upstream_handler(const std::shared_ptr<ServerUpstream> &upstream, ServerEvent what, void *data) {
    // As on the listener side, the event kind fixes the type behind `data`. Opened and closed
    // events carry a bare server id.
    switch (what) {
    case SERVER_EVENT_SESSION_OPENED:
        // Other upstreams open sessions too, but just the VPN endpoint's session marks the tunnel
        // as connected.
        if (upstream != nullptr && upstream == m_vpn->endpoint_upstream) {
            m_endpoint_connected = true;
        }
        break;
    case SERVER_EVENT_SESSION_CLOSED:
        close_upstream_connections(upstream.get());
        break;
    case SERVER_EVENT_CONNECTION_OPENED:
        on_server_opened(upstream, *static_cast<uint64_t *>(data));
        break;
    case SERVER_EVENT_CONNECTION_CLOSED:
        on_server_closed(*static_cast<uint64_t *>(data));
        break;
    case SERVER_EVENT_READ:
        on_server_read(upstream, *static_cast<ServerReadEvent *>(data));
        break;
    case SERVER_EVENT_DATA_SENT:
        on_server_data_sent(upstream, *static_cast<ServerDataSentEvent *>(data));
        break;
    // A question rather than a notice: the answer is written into the event. If the record or its
    // listener is gone, `length` keeps the value the upstream put there.
    case SERVER_EVENT_GET_AVAILABLE_TO_SEND: {
        auto *event = static_cast<ServerAvailableToSendEvent *>(data);
        if (VpnConnection *c = find_by_server(event->id)) {
            if (std::shared_ptr<ClientListener> listener = c->listener.lock()) {
                event->length = listener->flow_control_info(c->client_id).send_buffer_size;
            }
        }
        break;
    }
    case SERVER_EVENT_ERROR:
        on_server_error(upstream, *static_cast<ServerErrorEvent *>(data));
        break;
    case SERVER_EVENT_ECHO_REPLY:
        on_server_echo_reply(*static_cast<IcmpEchoReply *>(data));
        break;
    default:
        break;
    }
}

// Finishes either a first connect or a move, depending on the record's state. Whenever the new
// server connection has no rightful owner, be it no record, another upstream, no listener or a
// wrong state, it is closed here so that it isn't left open with no one to use it.
void Tunnel::on_server_opened(const std::shared_ptr<ServerUpstream> &upstream, uint64_t id) {
    VpnConnection *c = find_by_server(id);
    if (c == nullptr) {
        TLOG(WRN, UH, "Got server connect result for inexistent or already closed connection: {}", int64_t(id));
        upstream->close_connection(id, false, true);
        return;
    }
    if (c->upstream.lock() != upstream) {
        CLOG(WRN, UH, c, "Upstream mismatch");
        upstream->close_connection(id, false, true);
        return;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, UH, c, "Listener was deleted");
        upstream->close_connection(id, false, true);
        return;
    }
    switch (c->state) {
    case CONNS_WAITING_RESPONSE:
        CLOG(DBG, UH, c, "Successfully made tunnel ({})", upstream_words(upstream.get()));
        raise_connection_info(c, c->domain);
        // Set before the listener is told, because it may accept within that call and
        // on_client_accepted insists on this state.
        c->state = CONNS_WAITING_ACCEPT;
        listener->complete_connect_request(c->client_id, CCR_PASS);
        return;
    case CONNS_WAITING_RESPONSE_MIGRATING: {
        // The move hands the client id from the old record to the replacement. Say the old one has
        // client 7 and server 20, and the new one no client, server 31 and `migrating_from` 7.
        // Afterwards the old one has no client and server 20, the new one client 7 and server 31.
        VpnConnection *old = find_by_client(c->migrating_from);
        // The client left while the new side was opening, so there is nothing to hand over.
        if (old == nullptr) {
            CLOG(DBG, UH, c, "Migrating connection closed while had being connecting to another upstream");
            upstream->close_connection(id, false, true);
            return;
        }
        uint64_t client_id = old->client_id;
        // The old record has to give up the id before its server side is closed below. Otherwise
        // on_server_closed would take the client for its own and close it in the middle of the
        // switch.
        old->client_id = NO_CONNECTION_ID;
        c->client_id = client_id;
        c->state = CONNS_CONNECTED;
        c->migrating_from = NO_CONNECTION_ID;
        // Called once the id is in place, so that lookups by client id now lead to the
        // replacement.
        register_connection(c);
        // Datagrams were collected on the old record during the move. A stream's held reads were
        // already handed over when the move began.
        if (c->proto == PROTO_UDP) {
            std::swap(c->pending, old->pending);
        }
        // The statistics entry is the client id's: it goes with it.
        c->set(CONNF_STATS_TRACKED, old->has(CONNF_STATS_TRACKED));
        old->set(CONNF_STATS_TRACKED, false);
        std::shared_ptr<ServerUpstream> old_upstream = old->upstream.lock();
        uint64_t old_server_id = old->server_id;
        CLOG(DBG, UH, c, "Upstream has been switched successfully");
        // The old side's closing event destroys the old record, which has no client id now.
        if (old_upstream != nullptr) {
            old_upstream->close_connection(old_server_id, false, false);
        }
        c = find_by_client(client_id);
        if (c == nullptr) {
            return;
        }
        // With nothing held, reads and credit are restored at once. Otherwise send_buffered_data
        // does both after the flush, so new client data can't overtake the held bytes.
        if (c->pending.empty()) {
            listener->turn_read(client_id, true);
            upstream->update_flow_control(id, listener->flow_control_info(client_id));
        } else {
            schedule_send_buffered_data(c);
        }
        return;
    }
    case CONNS_REJECTED:
        CLOG(DBG, UH, c, "Connection was rejected while waiting for upstream response, state={}, event={}",
                connection_state_name(c->state), "SERVER_EVENT_CONNECTION_OPENED");
        upstream->close_connection(id, false, true);
        return;
    default:
        CLOG(ERR, UH, c, "Connection has invalid state: {} (event={})", connection_state_name(c->state),
                "SERVER_EVENT_CONNECTION_OPENED");
        upstream->close_connection(id, false, true);
        return;
    }
}

// The server side is gone. What follows depends on who is left: a failed move goes to fail_switch,
// a live client is closed first and its record destroyed later, and a record without a client is
// destroyed at once.
void Tunnel::on_server_closed(uint64_t id) {
    VpnConnection *c = find_by_server(id);
    if (c == nullptr) {
        TLOG(DBG, UH, "Got close event for nonexistent or already closed connection: R:{}", int64_t(id));
        destroy_connection(NO_CONNECTION_ID, id);
        return;
    }
    CLOG(DBG, UH, c, "Connection closed");
    if (c->state == CONNS_WAITING_RESPONSE_MIGRATING) {
        CLOG(DBG, UH, c, "Failed to switch upstream: connection closed");
        fail_switch(c);
        return;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (c->client_id != NO_CONNECTION_ID && find_by_client(c->client_id) == c && listener != nullptr) {
        // Taking the server id out of the table is what lets on_client_closed see later that this
        // side has finished and destroy the record.
        m_server_table.erase(id);
        uint64_t client_id = c->client_id;
        // Nothing can be sent any more, so the client is stopped before it is closed.
        listener->turn_read(client_id, false);
        if ((c = find_by_client(client_id)) != nullptr) {
            close_client_side_connection(c, 0, false);
        }
        return;
    }
    // No client owns this record: either the client closed first, or this is the old half of a
    // completed move.
    destroy(c);
}

// Passes server bytes to the client and reports back what the listener's send returned. While a
// lookup is pending, the answer is sniffed too, since the name may show up in incoming data.
void Tunnel::on_server_read(const std::shared_ptr<ServerUpstream> &upstream, ServerReadEvent &event) {
    VpnConnection *c = find_by_server(event.id);
    if (c == nullptr) {
        TLOG(DBG, UH, "Got data from server for inexistent or already closed connection: {}", int64_t(event.id));
        event.result = -1;
        return;
    }
    if (c->upstream.lock() != upstream) {
        CLOG(WRN, UH, c, "Upstream mismatch");
        event.result = -1;
        return;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, UH, c, "Listener was deleted");
        event.result = -1;
        return;
    }
    CLOG(TRC, UH, c, "Received {} bytes from server", event.length);
    if (c->has(CONNF_LOOKUP_PENDING)) {
        int alua = pass_through_lookuper(c, SNIFF_INCOMING, event.data, event.length);
        CLOG(DBG, UH, c, "alua={}", alua_name(alua));
        // The server has already replied, so the connection can't be moved quietly any more; the
        // client side is closed instead.
        if (alua == ALUA_SHUTDOWN) {
            CLOG(DBG, UH, c, "Server: Connection had been routed {}, closing it to re-route",
                    route_words(upstream.get()));
            close_client_side_connection(c, 0, false);
            return;
        }
        if (alua == ALUA_DONE) {
            c->set(CONNF_LOOKUP_PENDING, false);
        }
    }
    uint64_t client_id = c->client_id;
    int n = listener->send(client_id, event.data, event.length);
    event.result = n;
    // The send may have closed the connection, so the record is looked up again; `client_id` was
    // saved beforehand for the same reason.
    c = find_by_server(event.id);
    if (n > 0) {
        if (c != nullptr) {
            c->download += uint64_t(n);
            if (c->has(CONNF_STATS_TRACKED) && m_stats != nullptr) {
                m_stats->add_download(client_id, uint64_t(n));
            }
        }
        FlowControlInfo credit = listener->flow_control_info(client_id);
        if ((c = find_by_server(event.id)) != nullptr) {
            CLOG(TRC, UH, c, "Can send to client side: {} bytes", credit.send_buffer_size);
        }
        upstream->update_flow_control(event.id, credit);
    } else if (n < 0) {
        if (c != nullptr) {
            CLOG(DBG, UH, c, "Failed to send data from server");
        }
    } else {
        // The client took nothing. Zero credit pauses the server until on_client_data_sent grants
        // new room.
        upstream->update_flow_control(event.id, {0, 0});
    }
}

// The server side has made progress, so the client may be read again if there is room, and held
// bytes get another try.
void Tunnel::on_server_data_sent(const std::shared_ptr<ServerUpstream> &upstream, const ServerDataSentEvent &event) {
    VpnConnection *c = find_by_server(event.id);
    if (c == nullptr) {
        return;
    }
    if (c->upstream.lock() != upstream) {
        CLOG(WRN, UH, c, "Upstream mismatch");
        upstream->close_connection(event.id, false, true);
        return;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, UH, c, "Listener was deleted");
        upstream->close_connection(event.id, false, true);
        return;
    }
    // In other states reads are to stay off; turning them on during a move would undo the pause
    // set by initiate_connection_migration.
    if (c->state != CONNS_CONNECTED) {
        return;
    }
    uint64_t client_id = c->client_id;
    listener->consume(client_id, event.length);
    size_t room = upstream->available_to_send(event.id);
    listener->turn_read(client_id, room != 0);
    if ((c = find_by_server(event.id)) == nullptr) {
        return;
    }
    if (event.length != 0) {
        CLOG(TRC, UH, c, "{} bytes sent to server (can send to server side: {} bytes)", event.length, room);
    }
    // An earlier flush stopped when the upstream was full. This event is the sign to go on with
    // the rest.
    if (!c->pending.empty()) {
        schedule_send_buffered_data(c);
    }
}

// An error without a connection id concerns the upstream as a whole, so its connections are closed
// together. Otherwise it runs much like on_server_closed, except that the error code is passed on
// to the client side.
void Tunnel::on_server_error(const std::shared_ptr<ServerUpstream> &upstream, const ServerErrorEvent &event) {
    if (event.id == NO_CONNECTION_ID) {
        close_upstream_connections(upstream.get());
        return;
    }
    VpnConnection *c = find_by_server(event.id);
    if (c == nullptr) {
        destroy_connection(NO_CONNECTION_ID, event.id);
        return;
    }
    int code = event.error.code;
    const char *message = event.error.text != nullptr ? event.error.text : "";
    switch (c->state) {
    case CONNS_WAITING_RESPONSE:
        CLOG(DBG, UH, c, "Failed to make tunnel: {} ({})", code, message);
        break;
    case CONNS_WAITING_RESPONSE_MIGRATING: {
        CLOG(DBG, UH, c, "Failed to switch upstream: {} ({})", code, message);
        fail_switch(c);
        return;
    }
    default:
        CLOG(DBG, UH, c, "Server closed connection in state: {}, with error: {} ({})", connection_state_name(c->state),
                code, message);
        break;
    }
    if (c->client_id != NO_CONNECTION_ID && find_by_client(c->client_id) == c) {
        // Removed first, for the same reason as in on_server_closed: the client's closing event
        // then destroys the record.
        m_server_table.erase(event.id);
        close_client_side_connection(c, code, false);
        return;
    }
    destroy(c);
}

// Forwards a reply only if it is accepted for a request registered earlier by
// on_client_icmp_request; others end here.
void Tunnel::on_server_echo_reply(IcmpEchoReply &reply) {
    if (m_icmp.register_reply(reply) == 0 && m_vpn->listener != nullptr) {
        m_vpn->listener->process_icmp_reply(reply);
    }
}

// ---------------------------------------------------------------------------------------
// Domain lookup and migration

namespace {

// Version 1, version 2 and the IETF drafts.
bool is_quic_version(uint32_t version) {
    // The mask drops the low byte, which carries the draft number: 0xff00001d becomes 0xff000000
    // and counts as a draft, whereas a random value from a DNS packet will hardly fit.
    return version == 0x00000001 || version == 0x6b3343cf || (version & 0xffffff00) == 0xff000000;
}

} // namespace

// Feeds one read to the sniffer and turns the outcome into what the caller should do with the
// bytes. Streams are sniffed as they are, QUIC Initial packets after decryption, and other UDP is
// judged by a cached lookup for the same address pair. The early returns leave the record's domain
// and status untouched.
int Tunnel::pass_through_lookuper(VpnConnection *c, int direction, const uint8_t *data, size_t length) {
    ParserResult found;
    if (c->proto == PROTO_UDP) {
        std::optional<QuicPacketHeader> header = parse_quic_header(data, length);
        // Any UDP payload whose first byte has the long-header bit (a DNS query with an id
        // from 0x80.. for one) decodes as some long header; only a real QUIC version makes it
        // a 0-RTT packet worth dropping.
        if (header.has_value() && header->type == QuicPacketType::ZERO_RTT && is_quic_version(header->version)) {
            return ALUA_DROP;
        }
        if (header.has_value() && header->type == QuicPacketType::INITIAL) {
            // Initial packets are protected with keys derived from a connection id in their own
            // header, so an observer can read the TLS handshake inside. If decryption fails, the
            // lookup ends without a name.
            std::optional<std::vector<uint8_t>> payload = quic_decrypt_initial(length, data, *header);
            if (!payload.has_value()) {
                return ALUA_DONE;
            }
            found = sniff(c->lookuper, direction, int(c->proto), payload->data(), payload->size());
        } else {
            if (domain_lookup_cache == nullptr) {
                return ALUA_DONE;
            }
            std::optional<DomainLookuperResult> cached;
            {
                // The hit points into the shared cache and could change once the lock is released,
                // so it is copied while the lock is held.
                std::scoped_lock lock(domain_lookup_cache->mtx);
                if (DomainLookuperResult *hit = domain_lookup_cache->val.get(c->addresses)) {
                    cached = *hit;
                }
            }
            if (!cached.has_value()) {
                return ALUA_DONE;
            }
            CLOG(DBG, "lookup_udp", c, "Found cached result for pass_through_lookuper");
            found = {cached->status, cached->domain};
        }
    } else {
        found = sniff(c->lookuper, direction, int(c->proto), data, length);
    }
    c->lookup_status = int32_t(found.status);
    c->domain = found.name;
    switch (found.status) {
    case PARSER_RESULT_NONE:
        CLOG(DBG, "pass_through_lookuper", c, "Gave up to find domain name");
        sniff_state_reset(c->lookuper);
        return ALUA_DONE;
    case PARSER_RESULT_FOUND: {
        CLOG(DBG, "pass_through_lookuper", c, "Found domain in {} data: {}",
                direction == SNIFF_INCOMING ? "incoming" : "outgoing", found.name);
        bool excluded = m_vpn->domain_filter.match_domain(found.name);
        // Links this destination address to the name whether it is excluded or not, so the filter
        // can later judge by the address alone.
        m_vpn->domain_filter.add_resolved_tag(make_sock_addr_tag(*c), found.name);
        sniff_state_reset(c->lookuper);
        return excluded ? ALUA_SHUTDOWN : ALUA_DONE;
    }
    case PARSER_RESULT_MORE_DATA:
        // The sniffer wants to see more, yet these bytes may travel on. An incomplete result, by
        // contrast, asks the caller to hold them, since the name may be split across reads.
        return ALUA_PASS;
    case PARSER_RESULT_INCOMPLETE:
        return ALUA_WANT_MORE;
    default:
        return ALUA_DONE;
    }
}

// Opens a second server connection next to the old one and leaves both records in place until
// on_server_opened or a failure decides. Returns the number of bytes taken, or -1 if the move
// couldn't start.
ssize_t Tunnel::initiate_connection_migration(VpnConnection *c, const std::shared_ptr<ServerUpstream> &upstream,
        const uint8_t *data, size_t length) {
    static constexpr const char *FN = "initiate_connection_migration";
    if (upstream == nullptr) {
        CLOG(DBG, FN, c, "Can't start migration due to upstream isn't selected");
        return -1;
    }
    std::string_view words = upstream == m_vpn->endpoint_upstream ? "VPN endpoint"
            : upstream == m_vpn->bypass_upstream                  ? "direct"
            : upstream == m_fake_upstream                         ? "fake"
                                                                  : "unknown";
    CLOG(DBG, FN, c, "Migrating to {} upstream", words);
    uint64_t client_id = c->client_id;
    uint64_t server_id = upstream->open_connection(&c->addresses, int(c->proto), {});
    // Opening may have dropped the record, so `c` is fetched again before its fields are copied.
    if ((c = find_by_client(client_id)) == nullptr) {
        return -1;
    }
    if (server_id == NO_CONNECTION_ID) {
        CLOG(DBG, FN, c, "Couldn't open connection on new upstream");
        return -1;
    }
    // The replacement has no client id yet, because the old record still owns it; `migrating_from`
    // is what leads back to that record.
    std::unique_ptr<VpnConnection> replacement = VpnConnection::make(NO_CONNECTION_ID, c->addresses, int(c->proto));
    replacement->server_id = server_id;
    replacement->listener = c->listener;
    replacement->upstream = upstream;
    replacement->state = CONNS_WAITING_RESPONSE_MIGRATING;
    replacement->set(CONNF_LOOKUP_PENDING, c->has(CONNF_LOOKUP_PENDING));
    replacement->migrating_from = client_id;
    replacement->app_name = c->app_name;
    replacement->lookup_status = c->lookup_status;
    replacement->domain = c->domain;
    replacement->uid = c->uid;
    replacement->action = c->action;
    VpnConnection *r = add_connection(std::move(replacement));
    c->migration_server_id = server_id;

    ssize_t result;
    // Take held reads of 100 and 200 bytes and a third of 50 that starts the move. For UDP all
    // three wait on the old record and the result is 50. For a stream, the 100 and 200 go to the
    // replacement and the result is 0, so the listener keeps the 50 and offers them again once
    // reads resume.
    if (c->proto == PROTO_UDP) {
        c->pending.emplace_back(data, data + length);
        result = ssize_t(length);
    } else {
        std::swap(r->pending, c->pending);
        c->pending.clear();
        std::shared_ptr<ClientListener> listener = c->listener.lock();
        if (listener == nullptr) {
            CLOG(DBG, FN, c, "Listener was deleted");
            return -1;
        }
        listener->turn_read(client_id, false);
        result = 0;
        if ((c = find_by_client(client_id)) == nullptr) {
            return -1;
        }
    }
    // Changed after the steps that can fail. From now on on_client_read holds datagrams for this
    // record instead of sniffing or sending them.
    c->state = CONNS_CONNECTED_MIGRATING;
    if (std::shared_ptr<ServerUpstream> old = c->upstream.lock()) {
        // Stops the old server from sending while the client is being moved away from it.
        old->update_flow_control(c->server_id, {0, 0});
    }
    do_health_check(upstream, false);
    if ((c = find_by_client(client_id)) != nullptr) {
        CLOG(TRC, FN, c, "Connecting...");
    }
    return result;
}

// Runs the flush from the event loop rather than inside the current handler. The task keeps the
// client id, not the pointer, because the record may be gone by the time it runs.
void Tunnel::schedule_send_buffered_data(VpnConnection *c) {
    uint64_t client_id = c->client_id;
    c->send_task = event_loop::submit(m_vpn->parameters.ev_loop, [this, client_id] {
        send_buffered_data(client_id);
    });
}

// Sends held reads in order until none are left or the upstream stops taking them, then sets reads
// and credit to match. True doesn't mean that everything went out, so on_client_read checks
// `pending` again. False means a missing record or side, or a failed send.
bool Tunnel::send_buffered_data(uint64_t client_id) {
    static constexpr const char *FN = "send_buffered_data";
    VpnConnection *c = find_by_client(client_id);
    if (c == nullptr) {
        TLOG(DBG, FN, "Connection not found: [L:{}]", int64_t(client_id));
        return false;
    }
    c->send_task.release();
    std::shared_ptr<ServerUpstream> upstream = c->upstream.lock();
    if (upstream == nullptr) {
        CLOG(DBG, FN, c, "Upstream was deleted");
        return false;
    }
    std::shared_ptr<ClientListener> listener = c->listener.lock();
    if (listener == nullptr) {
        CLOG(DBG, FN, c, "Listener was deleted");
        return false;
    }
    uint64_t server_id = c->server_id;
    bool zero = false;
    while (!c->pending.empty()) {
        std::vector<uint8_t> &packet = c->pending.front();
        CLOG(TRC, FN, c, "Sending {} bytes from buffered packets", packet.size());
        ssize_t n = upstream->send(server_id, packet.data(), packet.size());
        if ((c = find_by_client(client_id)) == nullptr) {
            return false;
        }
        if (n < 0) {
            CLOG(DBG, FN, c, "Failed to send data: error={}", n);
            return false;
        }
        // Fetched anew from the record just looked up, since the reference taken before the send
        // may no longer be valid.
        std::vector<uint8_t> &front = c->pending.front();
        // An empty datagram passes here with 0 equal to 0 and is removed, so it can't block the
        // queue.
        if (size_t(n) == front.size()) {
            c->upload += uint64_t(n);
            if (c->has(CONNF_STATS_TRACKED) && m_stats != nullptr) {
                m_stats->add_upload(client_id, uint64_t(n));
            }
            c->pending.pop_front();
            continue;
        }
        if (n > 0) {
            CLOG(DBG, FN, c, "Sent partially: {} bytes out of {}", n, front.size());
            c->upload += uint64_t(n);
            // Keeps the unsent tail at the front: of 1000 bytes with 400 sent, 600 remain. The
            // loop then stops, because a later packet must not overtake them.
            front.erase(front.begin(), front.begin() + n);
        } else {
            CLOG(DBG, FN, c, "Sent partially: 0 bytes out of {}, turning off client reads", front.size());
            zero = true;
        }
        break;
    }
    size_t room = upstream->available_to_send(server_id);
    if ((c = find_by_client(client_id)) != nullptr) {
        CLOG(TRC, FN, c, "Can send to server side: {} bytes, upstream sent zero bytes: {}", room, zero);
    }
    // A send that took nothing keeps reads off even if the upstream reports room, otherwise new
    // data would pile up behind the held bytes.
    listener->turn_read(client_id, room != 0 && !zero);
    upstream->update_flow_control(server_id, listener->flow_control_info(client_id));
    return true;
}

} // namespace qv
