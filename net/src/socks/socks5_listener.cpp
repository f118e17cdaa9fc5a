/*
 * Runs a SOCKS5 server on a libevent loop: it accepts clients, negotiates, and passes connect
 * requests and data to a handler, which answers through the public functions. One table holds both
 * TCP client connections and UDP flows, which have no socket of their own; a second holds the
 * relay socket of each UDP association under the id of its TCP control connection. A TCP request
 * goes from negotiation to the handler's answer, then to the reply, and counts as accepted once
 * that reply is flushed. The handler may close connections from inside an event, so code looks ids
 * up again instead of keeping pointers.
 */
#include "net/socks5_listener.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/event_loop.h"
#include "common/utils.h"
#include "socks5_logger.h"

namespace qv {

namespace {

#define log_conn(lvl_, c_, fmt_, ...)                                                                                  \
    lvl_(g_socks5_logger, "[id={}{}] " fmt_, (c_)->id, socks5_protocol_suffix((c_)->protocol), ##__VA_ARGS__)
#define log_id(lvl_, id_, fmt_, ...) lvl_(g_socks5_logger, "[id={}] " fmt_, id_, ##__VA_ARGS__)
// Logs a failure with the system error and closes `fd`.
#define FAIL_WITH_ERRNO(fmt_, err_)                                                                                    \
    do {                                                                                                               \
        int e_ = (err_);                                                                                               \
        errlog(g_socks5_logger, fmt_ ": {} ({})", strerror_text(e_), e_);                                              \
        evutil_closesocket(fd);                                                                                        \
    } while (0)

// Bounds what one readable event hands out, so that a busy client can't hold the loop;
// relay_tcp_data then arranges to be called again.
constexpr size_t MAX_CHUNKS_PER_READ = 64;
constexpr size_t UDP_BUFFER_SIZE = 65535;
// UDP flows have no send buffer of their own to measure, so they report these fixed figures: a
// buffer of 65535 bytes and a window of 8 MiB.
constexpr Socks5FlowCtrlInfo UDP_FLOW_CTRL_INFO = {65535, 8388608};
// Datagrams held for flows that wait for their connect answer, as on the TUN side.
constexpr size_t MAX_HELD_BYTES_PER_FLOW = 32768;
// 1048576 bytes, which is 32 flows filled to the cap of 32768 each.
constexpr size_t MAX_HELD_BYTES_PER_ASSOCIATION = 1 << 20;
// What a held datagram costs beyond its wire bytes: its queue entry and the allocator's share.
constexpr size_t HELD_DATAGRAM_COST = 48;

// Tables use the low 32 bits of an id, so 1 and 4294967297 share the key 1. Lookups must therefore
// compare the full id, and inserting a second id with a taken key fails.
uint32_t table_key(uint64_t id) {
    return uint32_t(id);
}

// One association can carry many flows: the same client talking to two destinations makes two of
// them, each with its own connection id.
struct FlowKey {
    SocketAddress client;
    SocketAddress destination;
    bool operator==(const FlowKey &other) const {
        return client == other.client && destination == other.destination;
    }
};

struct FlowKeyHash {
    size_t operator()(const FlowKey &key) const {
        return hash_pair(SocketAddressHash{}(key.client), SocketAddressHash{}(key.destination));
    }
};

// In these states no connect request has been raised, so the handler doesn't know the connection
// yet.
bool is_negotiating(int state) {
    return state == S5CONNS_IDLE || state == S5CONNS_WAITING_USERNAME_PASSWORD || state == S5CONNS_WAITING_REQUEST;
}

// A dual-stack socket reports an IPv4 peer in IPv4-mapped form, so both sides are unmapped before
// the comparison. Ports are checked separately by the caller.
bool same_ip(const SocketAddress &a, const SocketAddress &b) {
    return a.addr_unmapped() == b.addr_unmapped();
}

// Engine and id of a connection: what its socket's and relay's callbacks get.
struct CallbackArg {
    Socks5Listener *listener;
    uint64_t id;
};

} // namespace

// Either a client's TCP connection, with `socket` set, or one UDP flow, with `socket` null and
// protocol 17. The code tells the two apart by these members.
struct Socks5Connection {
    int state = S5CONNS_IDLE;
    uint64_t id = 0;
    // The socket keeps a pointer to this member, so the record must stay at its heap address.
    // Moving the unique_ptr that owns it is fine.
    CallbackArg callback_arg{};
    TcpSocketPtr socket;
    SocketAddress client;
    Socks5Destination destination;
    // Zero until a negotiation step names a protocol. is_association_connection relies on zero for
    // the control connection of a UDP association.
    int protocol = 0;
    std::string app_name;
    // A connect request was raised: the handler knows the id and gets a closed event at the end.
    bool requested = false;
    // The handler wants reads: TCP reads, or datagrams of a UDP flow. Kept apart from the
    // socket's own read state, which libevent turns off at the end of the stream.
    bool read_on = false;
    // Payload bytes sent to the client since the last data-sent report, for UDP flows.
    uint64_t udp_sent = 0;
    // Payloads that wait for the connect answer or for reading to be turned on. `held_bytes` is
    // larger than their sum, as it counts headers and a fixed cost too.
    std::deque<Uint8Vector> held;
    size_t held_bytes = 0;
    // For a UDP flow, the id of the control connection whose relay it uses.
    uint64_t association = 0;
    // A negotiation message split over several received pieces is gathered here, never more
    // than the message itself, so what follows it stays in the socket.
    Uint8Vector pending;
    // Full length of the message being gathered, as far as the bytes so far tell. It can grow when
    // a later byte reveals a longer field.
    size_t pending_need = 0;
};

// The relay of one UDP ASSOCIATE request. It lives as long as its TCP control connection: data,
// the end of the stream or an error there ends the relay and its flows.
struct Socks5Association {
    uint64_t tcp_id = 0;
    CallbackArg callback_arg{};
    evutil_socket_t fd = -1;
    event *read_event = nullptr;
    std::unordered_map<FlowKey, uint64_t, FlowKeyHash> flows;
    size_t held_bytes = 0; // over all its flows
    // The client's UDP port: the one its request named, else the source of its first datagram.
    // Every local process shares the loopback address, so the address alone tells nothing.
    uint16_t client_port = 0;
    // Shared by the reads of this relay. Payloads given to the handler straight from a read point
    // into it and hold good during the event alone.
    Uint8Vector buffer = Uint8Vector(UDP_BUFFER_SIZE);

    ~Socks5Association() {
        // The event refers to the descriptor, so it is freed before the descriptor is closed.
        if (read_event != nullptr) {
            event_free(read_event);
        }
        if (fd >= 0) {
            evutil_closesocket(fd);
        }
    }
};

struct Socks5Listener {
    Socks5ListenerConfig config;
    std::string credentials; // user name followed by password; `config` views into it
    Socks5ListenerHandler handler{};
    evconnlistener *evlistener = nullptr;
    std::unordered_map<uint32_t, std::unique_ptr<Socks5Connection>> connections;
    std::unordered_map<uint32_t, std::unique_ptr<Socks5Association>> associations;
    // Ids of flows whose held datagrams should be delivered by the next read-out task. An id may
    // be stale or listed twice; read_out skips what it can't find and what is already empty.
    std::vector<uint64_t> read_out_queue;
    event_loop::AutoTaskId read_out_task;

    ~Socks5Listener() {
        if (evlistener != nullptr) {
            // The listener was created with LEV_OPT_CLOSE_ON_FREE, so this closes the listening
            // socket too.
            evconnlistener_free(evlistener);
        }
    }

    // Runs the handler at once, inside the caller. A connection may be gone when it returns, so
    // look the id up again before touching a record.
    void raise(int event, void *data) {
        handler.func(handler.arg, event, data);
    }

    Socks5Connection *find(uint64_t id) {
        auto it = connections.find(table_key(id));
        return it != connections.end() && it->second->id == id ? it->second.get() : nullptr;
    }

    Socks5Association *find_association(uint64_t id) {
        auto it = associations.find(table_key(id));
        return it != associations.end() && it->second->tcp_id == id ? it->second.get() : nullptr;
    }

    // True for a TCP connection that controls a UDP relay. Its data and its end mean something
    // else than on a relayed connection, so callers ask this before looking at the state.
    bool is_association_connection(const Socks5Connection *conn) {
        return conn->protocol == 0 && conn->socket != nullptr && find_association(conn->id) != nullptr;
    }

    // The handler picks the ids and writes into `id`, which stays 0 if it writes nothing. This is
    // an event like the others, so records may be gone afterwards.
    uint64_t generate_id() {
        uint64_t id = 0;
        raise(SOCKS5L_EVENT_GENERATE_CONN_ID, &id);
        return id;
    }
};

namespace {

void destroy_connection(Socks5Listener *listener, uint64_t id);
void close_path(Socks5Listener *listener, uint64_t id, int error, const char *text);
void terminate_udp_association(Socks5Listener *listener, uint64_t id, int error, const char *text);

void raise_closed(Socks5Listener *listener, uint64_t id, int error, const char *text) {
    Socks5ConnectionClosedEvent event{id, error, text};
    listener->raise(SOCKS5L_EVENT_CONNECTION_CLOSED, &event);
}

uint16_t local_port(Socks5Connection *conn) {
    SockAddrStorage local = local_sockaddr_from_fd(tcp_socket_get_fd(conn->socket.get()));
    return SocketAddress(&local.sa).port();
}

// Records the wish along with the socket's state, since relay_tcp_data goes by `read_on` to decide
// whether it may hand data out.
void set_read(Socks5Connection *conn, bool on) {
    conn->read_on = on;
    tcp_socket_set_read_enabled(conn->socket.get(), on);
}

// Removes a connection without telling the handler; callers raise the closed event first where one
// is due. An unknown id is ignored, so a second call for the same id does no harm.
void destroy_connection(Socks5Listener *listener, uint64_t id) {
    auto it = listener->connections.find(table_key(id));
    if (it == listener->connections.end() || it->second->id != id) {
        return;
    }
    // The record leaves the table before it is destroyed, so a callback that came while the socket
    // closes would find no connection.
    std::unique_ptr<Socks5Connection> conn = std::move(it->second);
    listener->connections.erase(it);
    if (conn->protocol == 17) {
        // Gives the flow's held bytes back to the association's budget and frees its address pair
        // for a new flow. While the association itself is being torn down it is no longer in the
        // table, and this is skipped.
        if (Socks5Association *assoc = listener->find_association(conn->association)) {
            assoc->flows.erase(FlowKey{conn->client, conn->destination.address});
            assoc->held_bytes -= conn->held_bytes;
        }
    }
    log_conn(tracelog, conn, "Destroyed");
    conn.reset();
    dbglog(g_socks5_logger, "Remaining connections: {}", listener->connections.size());
}

// A connection ends on its own: the handler hears of it only if it knows the id.
void close_path(Socks5Listener *listener, uint64_t id, int error, const char *text) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        return;
    }
    // A control connection takes its relay and flows with it, so it must not be destroyed on its
    // own.
    if (listener->is_association_connection(conn)) {
        terminate_udp_association(listener, id, error, text);
        return;
    }
    if (!is_negotiating(conn->state) && conn->requested) {
        raise_closed(listener, id, error, text);
    }
    destroy_connection(listener, id);
}

// Ends a relay, its flows and its control connection. Flows get a closed event with the given
// error; the control connection gets none, because no connect request was raised for it.
void terminate_udp_association(Socks5Listener *listener, uint64_t id, int error, const char *text) {
    auto it = listener->associations.find(table_key(id));
    if (it == listener->associations.end() || it->second->tcp_id != id) {
        return;
    }
    // Taken out of the table first: a nested call for the same id then returns at once, and
    // destroy_connection doesn't find the association, so it leaves `flows` alone.
    std::unique_ptr<Socks5Association> assoc = std::move(it->second);
    listener->associations.erase(it);
    std::vector<uint64_t> flows;
    flows.reserve(assoc->flows.size());
    for (auto &[key, flow_id] : assoc->flows) {
        flows.push_back(flow_id);
    }
    for (uint64_t flow_id : flows) {
        // The handler may have closed this flow while hearing of an earlier one, and it must not
        // get a second closed event.
        if (listener->find(flow_id) != nullptr) {
            raise_closed(listener, flow_id, error, text);
            destroy_connection(listener, flow_id);
        }
    }
    assoc.reset();
    destroy_connection(listener, id);
    if (error != 0) {
        log_id(dbglog, id, "UDP association terminated with error: {} ({})", text != nullptr ? text : "", error);
    } else {
        log_id(dbglog, id, "UDP association terminated");
    }
}

// Queues a reply; on failure logs `what` and ends the connection.
bool send_reply(Socks5Listener *listener, Socks5Connection *conn, const Uint8Vector &reply, std::string_view what) {
    VpnError error = tcp_socket_write(conn->socket.get(), reply.data(), reply.size());
    if (error.code == 0) {
        return true;
    }
    errlog(g_socks5_logger, "[id={}{}] Failed to send {}: {} ({})", conn->id, socks5_protocol_suffix(conn->protocol),
            what, error.text != nullptr ? error.text : "", error.code);
    // `conn` is destroyed by this call, so a caller that gets false must not use it again.
    close_path(listener, conn->id, error.code, error.text);
    return false;
}

// Returns a bound, non-blocking UDP socket, or -1 with the descriptor already closed. The caller
// creates the event for it.
evutil_socket_t create_udp_event(Socks5Listener *listener) {
    const SocketAddress &listen_address = listener->config.listen_address;
    evutil_socket_t fd = socket(listen_address.family(), SOCK_DGRAM, 0);
    if (fd < 0) {
        int err = errno;
        errlog(g_socks5_logger, "Failed to create socket for UDP traffic: {} ({})", strerror_text(err), err);
        return -1;
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        FAIL_WITH_ERRNO("Failed to make socket for UDP traffic non-blocking", errno);
        return -1;
    }
    if (evutil_make_socket_closeonexec(fd) != 0) {
        int err = errno;
        warnlog(g_socks5_logger, "Failed to make socket for UDP traffic close-on-exec: {} ({})", strerror_text(err),
                err);
    }
    // No address reuse: an ephemeral bind of a reusing socket may be given a port another
    // reusing relay holds, and the later socket then takes the earlier association's datagrams.
    if (listen_address.is_ipv6()) {
        // Turning IPV6_V6ONLY off lets an IPv6 socket take IPv4 clients as well, in mapped form.
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            FAIL_WITH_ERRNO("Failed to make socket for UDP traffic dual-stack", errno);
            return -1;
        }
    }
    SocketAddress bind_address = listen_address;
    // The relay listens on the same address as the TCP listener, but port 0 lets the kernel choose
    // a free port for each association.
    bind_address.set_port(0);
    if (bind(fd, bind_address.c_sockaddr(), bind_address.c_socklen()) != 0) {
        FAIL_WITH_ERRNO("Failed to bind socket for UDP traffic", errno);
        return -1;
    }
    return fd;
}

void udp_event_handler(evutil_socket_t fd, short what, void *arg);

// Sets up the relay of a UDP ASSOCIATE request and answers it.
void complete_udp_association(Socks5Listener *listener, Socks5Connection *conn) {
    // Copied because a failed reply destroys `conn`, and the id is still needed to name it.
    uint64_t id = conn->id;
    auto assoc = std::make_unique<Socks5Association>();
    assoc->tcp_id = id;
    assoc->callback_arg = {listener, id};
    // Zero means the client named no port; udp_event_handler then takes the source port of the
    // first datagram from the client's address.
    assoc->client_port = conn->destination.port;
    assoc->fd = create_udp_event(listener);
    if (assoc->fd >= 0) {
        event_base *base = vpn_event_loop_get_base(listener->config.loop);
        // The event points into the association, which lives on the heap, so moving the unique_ptr
        // into the table later keeps the pointer valid.
        assoc->read_event = event_new(base, assoc->fd, EV_READ | EV_PERSIST, udp_event_handler, &assoc->callback_arg);
        if (assoc->read_event == nullptr) {
            errlog(g_socks5_logger, "Failed to create event for UDP traffic");
            // The destructor frees the event, if there is one, and closes the relay socket. A null
            // `assoc` then selects the failure reply below.
            assoc.reset();
        } else if (event_add(assoc->read_event, nullptr) != 0) {
            errlog(g_socks5_logger, "Failed to add event for UDP traffic in event base");
            assoc.reset();
        }
    } else {
        assoc.reset();
    }

    Uint8Vector reply;
    uint16_t relay_port = 0;
    bool with_relay = assoc != nullptr;
    if (with_relay) {
        // Port 0 was asked for, so the port to report must be read back from the socket.
        SockAddrStorage bound = local_sockaddr_from_fd(assoc->fd);
        SocketAddress relay(&bound.sa);
        relay_port = relay.port();
        reply = socks5_make_reply(S5RC_SUCCEEDED, relay, relay_port);
        // Stored before the reply is written, so that a failed write can end the association by
        // its id.
        listener->associations[table_key(id)] = std::move(assoc);
    } else {
        // The failure reply carries a placeholder address of the family the client asked with. An
        // IPv4-mapped IPv6 address counts as IPv4 here.
        bool v6 = conn->destination.kind == Socks5Destination::ADDRESS && conn->destination.address.is_ipv6()
                && !conn->destination.address.is_ipv4_mapped();
        reply = socks5_make_reply(S5RC_GENERAL_FAILURE, SocketAddress(v6 ? "::1" : "127.0.0.1", 0), 0);
    }
    log_conn(dbglog, conn, "Sending reply");
    VpnError error = tcp_socket_write(conn->socket.get(), reply.data(), reply.size());
    if (error.code != 0) {
        errlog(g_socks5_logger, "[id={}{}] Failed to send socks reply: {} ({})", id,
                socks5_protocol_suffix(conn->protocol), error.text != nullptr ? error.text : "", error.code);
        if (with_relay) {
            terminate_udp_association(listener, id, error.code, error.text);
        } else {
            close_path(listener, id, error.code, error.text);
        }
        return;
    }
    if (with_relay) {
        // The control connection is silent while datagrams go through the relay, so an idle
        // timeout would end a working association.
        tcp_socket_set_timeout(conn->socket.get(), 0);
        set_read(conn, true);
        log_conn(dbglog, conn, "UDP association started on port {}...", relay_port);
        conn->state = S5CONNS_ESTABLISHED;
        log_conn(dbglog, conn, "Request processed, UDP relay set up");
    } else {
        // The connection stays open until the failure reply is flushed; on_write_flush then closes
        // it.
        conn->state = S5CONNS_FAILED;
    }
}

// One negotiation message, gathered from the socket if it arrived in pieces.
// Returns true when the caller should look at the socket again.
bool negotiate(Socks5Listener *listener, Socks5Connection *conn) {
    // Peeking leaves the bytes in the socket, so that just what belongs to this message is drained
    // and anything after it stays for the next step or for the relay.
    TcpSocket *socket = conn->socket.get();
    TcpSocketPeekResult peek = tcp_socket_peek(socket);
    if (peek.status == TCP_SOCKET_PEEK_NOTHING) {
        return false;
    }
    if (peek.status == TCP_SOCKET_PEEK_EOF) {
        close_path(listener, conn->id, 0, nullptr);
        return false;
    }
    auto drain = [&](size_t n) {
        if (n == 0 || tcp_socket_drain(socket, n)) {
            return true;
        }
        log_conn(dbglog, conn, "Couldn't drain data from socket buffer");
        close_path(listener, conn->id, 0, nullptr);
        return false;
    };

    Uint8View chunk(peek.data, peek.length);
    bool gathered = !conn->pending.empty();
    Uint8View message = chunk;
    if (gathered) {
        // Takes no more than the message lacks: with 10 bytes needed, 4 gathered and 20 in the
        // chunk, 6 are taken and 14 stay in the socket.
        size_t take = std::min(chunk.size(), conn->pending_need - conn->pending.size());
        conn->pending.insert(conn->pending.end(), chunk.begin(), chunk.begin() + take);
        if (!drain(take)) {
            return false;
        }
        message = Uint8View(conn->pending.data(), conn->pending.size());
    }

    Socks5Credentials credentials{listener->config.username, listener->config.password};
    int state = conn->state;
    // Judges the whole message gathered so far and does no I/O itself: the step says whether to
    // wait, reply, connect or set up a relay, and how many bytes it used.
    Socks5Step step = socks5_negotiate(state, credentials, message, local_port(conn), conn->id, conn->protocol);
    if (step.protocol != 0) {
        conn->protocol = step.protocol;
    }
    if (step.action == Socks5Step::WAIT) {
        // Stored again on each wait, because the full length may become known after the first few
        // bytes.
        conn->pending_need = step.need;
        if (!gathered) {
            // The first incomplete piece is moved out of the socket entirely, so that the next
            // peek shows what follows it. The true result makes on_readable look again.
            conn->pending.assign(chunk.begin(), chunk.end());
            return drain(chunk.size());
        }
        return true;
    }
    // Gathered bytes were drained as they came in; draining `step.consumed` as well would remove
    // bytes of the next message.
    if (gathered) {
        conn->pending.clear();
        conn->pending_need = 0;
    } else if (!drain(step.consumed)) {
        return false;
    }

    switch (step.action) {
    case Socks5Step::REPLY: {
        conn->state = step.next_state;
        // The text is chosen by the state before this step, as `conn->state` already holds the
        // next one.
        std::string_view what = state == S5CONNS_IDLE ? "socks authentication response"
                : state == S5CONNS_WAITING_USERNAME_PASSWORD  ? "socks username/password response"
                                                              : "socks response";
        return send_reply(listener, conn, step.reply, what);
    }
    case Socks5Step::CONNECT: {
        uint64_t id = conn->id;
        // State, destination and `requested` are set before the event, because the handler may
        // answer from inside it, and socks5_listener_complete_connect_request accepts an answer in
        // this state alone.
        conn->state = S5CONNS_WAITING_CONNECT_RESULT;
        conn->destination = std::move(step.destination);
        conn->app_name = std::move(step.app_name);
        conn->requested = true;
        Socks5ConnectRequestEvent event{id, 6, &conn->client, &conn->destination, conn->app_name};
        listener->raise(SOCKS5L_EVENT_CONNECT_REQUEST, &event);
        conn = listener->find(id);
        if (conn == nullptr) {
            return false;
        }
        // Anything the client sent after the request waits in the socket until the connection is accepted.
        if (conn->state == S5CONNS_WAITING_CONNECT_RESULT || conn->state == S5CONNS_WAITING_ACCEPT) {
            // A request that has already failed keeps reading on, so that on_readable can discard
            // further input and see the end of the stream.
            set_read(conn, false);
        }
        log_conn(dbglog, conn, "Request processed, waiting for connect result");
        return false;
    }
    case Socks5Step::UDP_ASSOCIATE:
        conn->destination = std::move(step.destination);
        complete_udp_association(listener, conn);
        // The connection may be gone after a failed reply. Returning true is still fine, since
        // on_readable looks the id up again.
        return true;
    case Socks5Step::WAIT:
        break;
    }
    return false;
}

// Hands buffered data to the handler chunk by chunk. The lookup is repeated in each round because
// the previous event may have closed the connection.
void relay_tcp_data(Socks5Listener *listener, uint64_t id) {
    for (size_t i = 0; i < MAX_CHUNKS_PER_READ; ++i) {
        Socks5Connection *conn = listener->find(id);
        if (conn == nullptr) {
            return;
        }
        TcpSocketPeekResult peek = tcp_socket_peek(conn->socket.get());
        if (peek.status == TCP_SOCKET_PEEK_NOTHING) {
            return;
        }
        if (peek.status == TCP_SOCKET_PEEK_EOF) {
            // Everything before the end of the stream has been taken.
            close_path(listener, id, 0, nullptr);
            return;
        }
        // Checked after the end of the stream, so a client that has gone away is noticed even
        // while reading is off.
        if (!conn->read_on) {
            return;
        }
        log_conn(tracelog, conn, "Got {} bytes", peek.length);
        Socks5ReadEvent event{id, peek.data, peek.length, 0};
        listener->raise(SOCKS5L_EVENT_READ, &event);
        conn = listener->find(id);
        if (conn == nullptr) {
            return;
        }
        // The result is the number of bytes the handler took. Negative ends the connection, and 0
        // leaves the data in the socket and stops.
        if (event.result < 0) {
            close_path(listener, id, 0, nullptr);
            return;
        }
        if (event.result == 0) {
            return;
        }
        // With 1000 bytes offered and 400 taken, 400 are drained and the next round offers the
        // rest. A result above the length is cut to it, so unseen data is not drained.
        if (!tcp_socket_drain(conn->socket.get(), std::min(size_t(event.result), peek.length))) {
            log_conn(dbglog, conn, "Couldn't drain data from socket buffer");
            close_path(listener, id, 0, nullptr);
            return;
        }
    }
    // More is buffered than one event hands out: come back from the loop rather than wait
    // for new data, which may never come.
    Socks5Connection *conn = listener->find(id);
    if (conn != nullptr && conn->read_on && tcp_socket_peek(conn->socket.get()).status != TCP_SOCKET_PEEK_NOTHING) {
        set_read(conn, false);
        set_read(conn, true);
    }
}

// Acts by connection state and loops while negotiation makes progress. The lookup at the top of
// each round also catches a connection that the last step ended.
void on_readable(Socks5Listener *listener, uint64_t id) {
    for (;;) {
        Socks5Connection *conn = listener->find(id);
        if (conn == nullptr) {
            return;
        }
        if (listener->is_association_connection(conn)) {
            TcpSocketPeekResult peek = tcp_socket_peek(conn->socket.get());
            if (peek.status == TCP_SOCKET_PEEK_DATA) {
                // Nothing may follow the request on a control connection, so data ends the
                // association just as the end of the stream does.
                terminate_udp_association(listener, id, -1, "Got some data on TCP socket of UDP association session");
            } else if (peek.status == TCP_SOCKET_PEEK_EOF) {
                terminate_udp_association(listener, id, -1, "EOF on TCP socket of UDP association session");
            }
            return;
        }
        switch (conn->state) {
        case S5CONNS_IDLE:
        case S5CONNS_WAITING_USERNAME_PASSWORD:
        case S5CONNS_WAITING_REQUEST:
            // Clients may send the greeting and what follows in one segment: keep going
            // while whole messages are buffered.
            if (!negotiate(listener, conn)) {
                return;
            }
            break;
        case S5CONNS_ESTABLISHED:
            relay_tcp_data(listener, id);
            return;
        // Input is thrown away while the failure reply goes out. The connection closes at the end
        // of the stream here or at the flush, whichever comes first.
        case S5CONNS_FAILED: {
            TcpSocketPeekResult peek = tcp_socket_peek(conn->socket.get());
            while (peek.status == TCP_SOCKET_PEEK_DATA) {
                if (!tcp_socket_drain(conn->socket.get(), peek.length)) {
                    break;
                }
                peek = tcp_socket_peek(conn->socket.get());
            }
            if (peek.status == TCP_SOCKET_PEEK_EOF) {
                close_path(listener, id, 0, nullptr);
            }
            return;
        }
        // The request still waits for its answer or for the reply to be flushed, and reading is
        // turned off meanwhile. If data or the end of the stream is seen all the same, the
        // connection is closed.
        default: {
            TcpSocketPeekResult peek = tcp_socket_peek(conn->socket.get());
            if (peek.status == TCP_SOCKET_PEEK_NOTHING) {
                return;
            }
            if (peek.status == TCP_SOCKET_PEEK_DATA) {
                log_conn(dbglog, conn, "Got data in wrong state: {}", socks5_conn_state_name(conn->state));
            }
            close_path(listener, id, 0, nullptr);
            return;
        }
        }
    }
}

void on_write_flush(Socks5Listener *listener, Socks5Connection *conn) {
    uint64_t id = conn->id;
    if (listener->is_association_connection(conn)) {
        if (conn->state == S5CONNS_ESTABLISHED) {
            Socks5Association *assoc = listener->find_association(id);
            // Reports are gathered before the first event, because the handler may close flows and
            // so change the map being walked. Counters are reset at the same time, so bytes sent
            // from inside an event go into the next report.
            std::vector<std::pair<uint64_t, uint64_t>> reports;
            for (auto &[key, flow_id] : assoc->flows) {
                Socks5Connection *flow = listener->find(flow_id);
                if (flow != nullptr && flow->state == S5CONNS_ESTABLISHED && flow->udp_sent > 0) {
                    reports.emplace_back(flow_id, flow->udp_sent);
                    flow->udp_sent = 0;
                }
            }
            for (auto [flow_id, bytes] : reports) {
                Socks5DataSentEvent event{flow_id, bytes};
                listener->raise(SOCKS5L_EVENT_DATA_SENT, &event);
            }
        } else if (conn->state == S5CONNS_FAILED) {
            terminate_udp_association(listener, id, -1, "");
        }
        return;
    }
    if (conn->state == S5CONNS_WAITING_ACCEPT) {
        // The success reply has left the write buffer, so relayed data can't get ahead of it. The
        // state changes before the event so that the handler already finds an established
        // connection.
        conn->state = S5CONNS_ESTABLISHED;
        uint64_t event_id = id;
        listener->raise(SOCKS5L_EVENT_CONNECTION_ACCEPTED, &event_id);
    } else if (conn->state == S5CONNS_FAILED) {
        // The failure reply is out and the connection can go. The handler gets a closed event if
        // it knew of the request.
        close_path(listener, id, 0, nullptr);
    }
}

void sock_handler(void *arg, TcpSocketEvent what, void *data) {
    // Copied out of the argument first, because it lives inside the connection record, which the
    // calls below may destroy.
    auto [listener, id] = *static_cast<CallbackArg *>(arg);
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        return;
    }
    switch (what) {
    case TCP_SOCKET_EVENT_PROTECT:
        // The event data is passed on as it is, so the handler writes its verdict straight into
        // the socket's own structure.
        listener->raise(SOCKS5L_EVENT_PROTECT_SOCKET, data);
        break;
    case TCP_SOCKET_EVENT_READABLE:
        on_readable(listener, id);
        break;
    case TCP_SOCKET_EVENT_SENT: {
        uint64_t bytes = *static_cast<const uint64_t *>(data);
        tracelog(g_socks5_logger, "Sent {} bytes", bytes);
        // Bytes sent in other states, such as negotiation replies, aren't the handler's data and
        // go unreported.
        if (!listener->is_association_connection(conn) && conn->state == S5CONNS_ESTABLISHED) {
            Socks5DataSentEvent event{id, bytes};
            listener->raise(SOCKS5L_EVENT_DATA_SENT, &event);
        }
        break;
    }
    case TCP_SOCKET_EVENT_ERROR: {
        const auto *error = static_cast<const VpnError *>(data);
        if (listener->is_association_connection(conn)) {
            dbglog(g_socks5_logger, "Error on TCP socket of UDP association session");
            terminate_udp_association(listener, id, error->code, error->text);
        } else {
            close_path(listener, id, error->code, error->text);
        }
        break;
    }
    case TCP_SOCKET_EVENT_WRITE_FLUSH:
        tracelog(g_socks5_logger, "Write buffer flushed");
        on_write_flush(listener, conn);
        break;
    case TCP_SOCKET_EVENT_CONNECTED:
        break;
    }
}

// The header of a relayed datagram; false (after a log line) for one to drop.
bool process_udp_header(Uint8View datagram, Socks5UdpHeader &header) {
    header = socks5_parse_udp_header(datagram);
    switch (header.status) {
    case Socks5UdpHeader::OK:
        return true;
    case Socks5UdpHeader::TOO_SHORT:
        return false;
    case Socks5UdpHeader::BAD_RESERVED:
        dbglog(g_socks5_logger, "Got non-zero reserved bytes on UDP relaying connection");
        return false;
    case Socks5UdpHeader::FRAGMENTED:
        dbglog(g_socks5_logger, "UDP reassembling isn't supported");
        return false;
    case Socks5UdpHeader::UNSUPPORTED_TYPE:
        dbglog(g_socks5_logger, "Got unknown or unsupported address type: {}", header.atyp);
        return false;
    }
    return false;
}

// Queues a datagram's payload behind the flow's held ones, or drops it when the flow or its
// association holds too much already. The caps count whole datagrams, header included, and a
// fixed cost for each, so that they bound the memory held, datagrams without payload too.
void hold(Socks5Association *assoc, Socks5Connection *flow, Uint8View payload, size_t datagram_size) {
    // A 1200-byte payload with a 10-byte header costs 1258 bytes, so 26 of them (32708 bytes) fit
    // in a flow's 32768 and a 27th is dropped.
    datagram_size += HELD_DATAGRAM_COST;
    if (flow->held_bytes + datagram_size > MAX_HELD_BYTES_PER_FLOW
            || assoc->held_bytes + datagram_size > MAX_HELD_BYTES_PER_ASSOCIATION) {
        log_conn(dbglog, flow, "Connection is in {} state, dropping packet ({} bytes)",
                socks5_conn_state_name(flow->state), payload.size());
        return;
    }
    flow->held.emplace_back(payload.begin(), payload.end());
    // Both counters grow by the same amount, so that read_out and destroy_connection can subtract
    // the flow's total from the association's.
    flow->held_bytes += datagram_size;
    assoc->held_bytes += datagram_size;
}

// Finds or creates the flow for a client and destination pair, then holds or delivers the payload
// according to the flow's state. The caller has made sure that the association exists.
void handle_udp_read(Socks5Listener *listener, uint64_t tcp_id, Uint8View datagram, const SocketAddress &source) {
    Socks5UdpHeader header;
    if (!process_udp_header(datagram, header)) {
        return;
    }
    Socks5Association *assoc = listener->find_association(tcp_id);
    Uint8View payload = datagram.substr(header.length);
    FlowKey key{source, header.destination};
    uint64_t flow_id;
    Socks5Connection *flow = nullptr;
    if (auto it = assoc->flows.find(key); it != assoc->flows.end()) {
        flow_id = it->second;
        flow = listener->find(flow_id);
    }
    if (flow == nullptr) {
        flow_id = listener->generate_id();
        // Asking for an id runs the handler, which may have ended the association, so the pointer
        // from before can't be trusted.
        assoc = listener->find_association(tcp_id);
        if (assoc == nullptr) {
            return;
        }
        auto record = std::make_unique<Socks5Connection>();
        record->id = flow_id;
        record->protocol = 17;
        record->client = source;
        record->destination.kind = Socks5Destination::ADDRESS;
        record->destination.address = header.destination;
        record->destination.port = header.destination.port();
        record->association = tcp_id;
        // A flow must be in both tables or in neither: the address table leads to its id and the
        // connection table to its record.
        if (!assoc->flows.emplace(key, flow_id).second) {
            dbglog(g_socks5_logger, "Failed to put UDP connection in address table");
            return;
        }
        if (!listener->connections.emplace(table_key(flow_id), std::move(record)).second) {
            // The low 32 bits of the new id are taken by another connection, so the address entry
            // is undone and the datagram is dropped.
            assoc->flows.erase(key);
            dbglog(g_socks5_logger, "Failed to put UDP connection in table");
            return;
        }
        flow = listener->find(flow_id);
        log_conn(tracelog, flow, "New UDP connection");
    }
    switch (flow->state) {
    case S5CONNS_IDLE: {
        flow->state = S5CONNS_WAITING_CONNECT_RESULT;
        // The first datagram is queued before the request is raised. If the handler answers from
        // inside the event, the read-out task then finds it waiting.
        hold(assoc, flow, payload, datagram.size());
        flow->requested = true;
        Socks5ConnectRequestEvent event{flow_id, 17, &flow->client, &flow->destination, {}};
        listener->raise(SOCKS5L_EVENT_CONNECT_REQUEST, &event);
        break;
    }
    case S5CONNS_WAITING_CONNECT_RESULT:
        hold(assoc, flow, payload, datagram.size());
        break;
    case S5CONNS_ESTABLISHED:
        if (!flow->read_on) {
            // Only what came before the answer is held; while reading is off the queue must not grow.
            log_conn(dbglog, flow, "Connection isn't readable, dropping packet ({} bytes)", payload.size());
        } else if (!flow->held.empty()) {
            // Older datagrams still wait for the read-out task: keep the order.
            hold(assoc, flow, payload, datagram.size());
        } else {
            // A datagram is offered once and whole. Unlike on TCP, a result of 0 or a partial
            // count doesn't keep it for later; just a negative result matters.
            Socks5ReadEvent event{flow_id, payload.data(), payload.size(), 0};
            listener->raise(SOCKS5L_EVENT_READ, &event);
            // The handler may have closed the flow itself, and then no second closed event may
            // follow.
            if (event.result < 0 && listener->find(flow_id) != nullptr) {
                raise_closed(listener, flow_id, -1, "Read handler failed");
                destroy_connection(listener, flow_id);
            }
        }
        break;
    case S5CONNS_FAILED:
        log_conn(dbglog, flow, "Connection is in {} state, dropping packet ({} bytes)",
                socks5_conn_state_name(flow->state), payload.size());
        break;
    default:
        log_conn(dbglog, flow, "Got UDP packet in wrong state: {}", socks5_conn_state_name(flow->state));
        close_path(listener, flow_id, 0, nullptr);
        break;
    }
}

// Reads one datagram per event. The event is persistent and fires again while more are waiting, so
// other connections on the loop get their turn.
void udp_event_handler(evutil_socket_t fd, short what, void *arg) {
    auto [listener, id] = *static_cast<CallbackArg *>(arg);
    Socks5Connection *tcp = listener->find(id);
    Socks5Association *assoc = listener->find_association(id);
    if (tcp == nullptr || assoc == nullptr) {
        return;
    }
    if (what & EV_READ) {
        SocketAddress source;
        socklen_t source_length = sizeof(SockAddrStorage);
        ssize_t n = recvfrom(fd, assoc->buffer.data(), assoc->buffer.size(), 0, source.c_sockaddr(), &source_length);
        if (n < 0) {
            int err = errno;
            log_conn(dbglog, tcp, "recvfrom UDP assoc socket: ({}) {}", err, strerror_text(err));
            return;
        }
        // The address is checked before the port, so that a datagram from elsewhere can't claim
        // the association's port.
        if (!same_ip(source, tcp->client)) {
            log_conn(dbglog, tcp, "Dropping datagram from {}: not the association's client", source);
            return;
        }
        // If the request named port 0 and the first datagram comes from port 50000, the
        // association belongs to 50000 from then on, and one from 50001 is dropped.
        if (assoc->client_port == 0) {
            assoc->client_port = source.port();
            log_conn(dbglog, tcp, "UDP association bound to client port {}", assoc->client_port);
        } else if (source.port() != assoc->client_port) {
            log_conn(dbglog, tcp, "Dropping datagram from {}: not the association's client port {}", source,
                    assoc->client_port);
            return;
        }
        handle_udp_read(listener, id, Uint8View(assoc->buffer.data(), size_t(n)), source);
    } else if (what & EV_TIMEOUT) {
        terminate_udp_association(listener, id, ETIMEDOUT, "Timed out");
    } else {
        dbglog(g_socks5_logger, "Unknown event {}", what);
    }
}

void read_out(Socks5Listener *listener) {
    // The task is running, so its id is given up. A flow scheduled from inside the handler then
    // submits a new task instead of relying on this one.
    listener->read_out_task.release();
    // Worked on as a local copy, because the handler may add ids to the member while the loop
    // runs.
    std::vector<uint64_t> queue = std::move(listener->read_out_queue);
    listener->read_out_queue.clear();
    for (uint64_t id : queue) {
        Socks5Connection *flow = listener->find(id);
        if (flow == nullptr || flow->held.empty()) {
            continue;
        }
        if (!flow->read_on) {
            // Kept until reading is turned on.
            continue;
        }
        // The datagrams leave the flow before the first event, so they outlive a flow that the
        // handler closes. Their bytes go back to the association now, and the zeroed counter keeps
        // destroy_connection from subtracting them again.
        std::deque<Uint8Vector> held = std::move(flow->held);
        flow->held.clear();
        if (Socks5Association *assoc = listener->find_association(flow->association)) {
            assoc->held_bytes -= flow->held_bytes;
        }
        flow->held_bytes = 0;
        for (Uint8Vector &datagram : held) {
            Socks5ReadEvent event{id, datagram.data(), datagram.size(), 0};
            listener->raise(SOCKS5L_EVENT_READ, &event);
            // The flow was closed from inside the event, so the rest of its datagrams are dropped
            // and no closed event is raised here.
            if (listener->find(id) == nullptr) {
                break;
            }
            if (event.result < 0) {
                raise_closed(listener, id, -1, "Read handler failed");
                destroy_connection(listener, id);
                break;
            }
        }
    }
}

void schedule_read_out(Socks5Listener *listener, uint64_t id) {
    // One task serves the flows queued until it runs. Going through the loop keeps read events
    // from arriving inside the handler's own call to answer or to turn reading on.
    listener->read_out_queue.push_back(id);
    if (!listener->read_out_task.has_value()) {
        // The task holds a plain pointer to the listener, which is why stop and destroy reset it
        // before anything else is freed.
        listener->read_out_task = event_loop::submit(listener->config.loop, [listener] {
            read_out(listener);
        });
    }
}

// Sends the final reply, good or bad, to a TCP client. The caller has set the state already, and
// on_write_flush acts on it: waiting for accept becomes established, failed gets closed.
void complete_tcp_connection(Socks5Listener *listener, Socks5Connection *conn, uint8_t rep) {
    uint16_t port = local_port(conn);
    const Socks5Destination &dst = conn->destination;
    // The reply repeats the destination in the form the client used, as a host name or as an
    // address.
    Uint8Vector reply = dst.kind == Socks5Destination::HOST_NAME ? socks5_make_reply(rep, dst.host, port)
                                                                 : socks5_make_reply(rep, dst.address, port);
    log_conn(dbglog, conn, "Sending reply");
    VpnError error = tcp_socket_write(conn->socket.get(), reply.data(), reply.size());
    if (error.code != 0) {
        errlog(g_socks5_logger, "[id={}{}] Failed to send socks reply: {} ({})", conn->id,
                socks5_protocol_suffix(conn->protocol), error.text != nullptr ? error.text : "", error.code);
        uint64_t id = conn->id;
        // The handler knows this id from the connect request, so it must hear of the end. `conn`
        // can't be used after the destroy.
        raise_closed(listener, id, error.code, error.text);
        destroy_connection(listener, id);
    }
}

void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *peer, int, void *arg) {
    auto *listener = static_cast<Socks5Listener *>(arg);
    SocketAddress client(peer);
    dbglog(g_socks5_logger, "New connection from client {} fd {}", client, fd);
    auto conn = std::make_unique<Socks5Connection>();
    conn->id = listener->generate_id();
    conn->callback_arg = {listener, conn->id};
    conn->client = client;
    // The callback argument lies in the heap record, so it stays valid when the record moves into
    // the table.
    TcpSocketParameters parameters{listener->config.loop, {sock_handler, &conn->callback_arg},
            listener->config.timeout, listener->config.socket_manager, listener->config.read_threshold, {}};
    conn->socket.reset(tcp_socket_create(&parameters));
    if (conn->socket == nullptr) {
        log_conn(errlog, conn, "Failed to create socket");
        // No socket object has taken the descriptor over yet, so it must be closed here.
        evutil_closesocket(fd);
        return;
    }
    if (tcp_socket_acquire_fd(conn->socket.get(), fd).code != 0) {
        // The socket has closed the descriptor.
        return;
    }
    uint64_t id = conn->id;
    auto [it, inserted] = listener->connections.emplace(table_key(id), std::move(conn));
    // Another connection holds the same low 32 bits. The new record is freed on return, and its
    // socket with it; the handler gets no closed event, as it saw no request.
    if (!inserted) {
        errlog(g_socks5_logger, "[id={}] Failed to put connection in table", id);
        return;
    }
    // Negotiation starts with the first readable event, so reading goes on once the connection can
    // be found in the table.
    set_read(it->second.get(), true);
    log_id(tracelog, id, "New incoming connection");
}

void on_error(evconnlistener *, void *) {
    int err = EVUTIL_SOCKET_ERROR();
    errlog(g_socks5_logger, "Connection accept error: {}", evutil_socket_error_to_string(err));
}

// Drops every connection, telling the handler about those it knows.
void drop_all(Socks5Listener *listener) {
    // Ids are copied first because destroying a connection erases it from the map, and because the
    // handler may close others meanwhile.
    std::vector<uint64_t> ids;
    for (auto &[key, conn] : listener->connections) {
        ids.push_back(conn->id);
    }
    for (uint64_t id : ids) {
        Socks5Connection *conn = listener->find(id);
        if (conn == nullptr) {
            continue;
        }
        // Connections that were still negotiating vanish without an event, since the handler never
        // saw a request for them.
        if (conn->requested) {
            raise_closed(listener, id, 0, nullptr);
        }
        destroy_connection(listener, id);
    }
}

void terminate_all_associations(Socks5Listener *listener) {
    std::vector<uint64_t> ids;
    for (auto &[key, assoc] : listener->associations) {
        ids.push_back(assoc->tcp_id);
    }
    for (uint64_t id : ids) {
        terminate_udp_association(listener, id, 0, nullptr);
    }
}

} // namespace

// Copies the configuration and the handler, and returns null when the credentials don't suit the
// address. No socket is opened until start. The caller owns the result and ends it with
// socks5_listener_destroy.
Socks5Listener *socks5_listener_create(const Socks5ListenerConfig *config, const Socks5ListenerHandler *handler) {
    auto listener = std::make_unique<Socks5Listener>();
    listener->config = *config;
    listener->handler = *handler;
    listener->credentials.append(config->username).append(config->password);
    // The views must point into the listener's own string, not the caller's. For "user" and "pass"
    // the string is "userpass", and the views cover its first four and last four characters.
    listener->config.username = std::string_view(listener->credentials).substr(0, config->username.size());
    listener->config.password = std::string_view(listener->credentials).substr(config->username.size());
    if (!listener->config.listen_address.valid()) {
        listener->config.listen_address = SocketAddress("127.0.0.1", 0);
    }
    // True when just one of the two is empty.
    if (config->username.empty() != config->password.empty()) {
        errlog(g_socks5_logger, "Both or neither username and password must be set");
        return nullptr;
    }
    // Without credentials the server would be open to other machines, so that is accepted on
    // loopback alone.
    if (!listener->config.listen_address.is_loopback() && config->username.empty()) {
        errlog(g_socks5_logger, "Username must be set if listening on a non-loopback address");
        return nullptr;
    }
    return listener.release();
}

int socks5_listener_start(Socks5Listener *listener) {
    SocketAddress &address = listener->config.listen_address;
    // A stopped listener keeps its socket, so starting again just enables it and the port stays
    // the same.
    if (listener->evlistener != nullptr) {
        if (evconnlistener_enable(listener->evlistener) != 0) {
            errlog(g_socks5_logger, "Failed to start listener");
            return SOCKS5L_START_FAILURE;
        }
        infolog(g_socks5_logger, "Listening on {}", address);
        return SOCKS5L_START_OK;
    }
    evutil_socket_t fd = socket(address.family(), SOCK_STREAM, 0);
    if (fd < 0) {
        int err = errno;
        errlog(g_socks5_logger, "Failed to create socket: {} ({})", strerror_text(err), err);
        return SOCKS5L_START_FAILURE;
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        FAIL_WITH_ERRNO("Failed to make socket non-blocking", errno);
        return SOCKS5L_START_FAILURE;
    }
    if (evutil_make_socket_closeonexec(fd) != 0) {
        int err = errno;
        warnlog(g_socks5_logger, "Failed to make socket close-on-exec: {} ({})", strerror_text(err), err);
    }
    // Lets the port be bound again soon after a restart, while old connections still linger in
    // TIME_WAIT.
    if (evutil_make_listen_socket_reuseable(fd) != 0) {
        FAIL_WITH_ERRNO("Failed to make reusable", errno);
        return SOCKS5L_START_FAILURE;
    }
    if (address.is_ipv6()) {
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            FAIL_WITH_ERRNO("Failed to make socket dual-stack", errno);
            return SOCKS5L_START_FAILURE;
        }
    }
    if (bind(fd, address.c_sockaddr(), address.c_socklen()) != 0) {
        // Saved in a variable because closing the descriptor may change errno, and the value still
        // decides which result is returned.
        int err = errno;
        FAIL_WITH_ERRNO("Failed to bind socket", err);
        return err == EADDRINUSE ? SOCKS5L_START_ADDR_IN_USE : SOCKS5L_START_FAILURE;
    }
    event_base *base = vpn_event_loop_get_base(listener->config.loop);
    // From here on the evconnlistener owns the descriptor and closes it when freed. A backlog of
    // -1 leaves the queue length to libevent, which also calls listen.
    listener->evlistener = evconnlistener_new(
            base, on_accept, listener, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, -1, fd);
    if (listener->evlistener == nullptr) {
        errlog(g_socks5_logger, "Failed to create evlistener");
        evutil_closesocket(fd);
        return SOCKS5L_START_FAILURE;
    }
    evconnlistener_set_error_cb(listener->evlistener, on_error);
    // With port 0 the kernel chose one. It is written back so that socks5_listener_listen_address
    // reports the real port.
    if (address.port() == 0) {
        SockAddrStorage bound = local_sockaddr_from_fd(fd);
        address.set_port(SocketAddress(&bound.sa).port());
    }
    infolog(g_socks5_logger, "Listening on {}", address);
    return SOCKS5L_START_OK;
}

const SocketAddress &socks5_listener_listen_address(const Socks5Listener *listener) {
    return listener->config.listen_address;
}

// Stops accepting and ends what is open, but keeps the listening socket for a later start.
// Associations go first, since they take their flows and control connections with them; drop_all
// then handles the rest.
void socks5_listener_stop(Socks5Listener *listener) {
    if (listener->evlistener != nullptr) {
        evconnlistener_disable(listener->evlistener);
    }
    listener->read_out_task.reset();
    listener->read_out_queue.clear();
    terminate_all_associations(listener);
    drop_all(listener);
}

// Works without a stop before it and accepts null. The handler may still get closed events during
// this call, so it must stay usable until it returns.
void socks5_listener_destroy(Socks5Listener *listener) {
    if (listener == nullptr) {
        return;
    }
    listener->read_out_task.reset();
    if (!listener->associations.empty()) {
        warnlog(g_socks5_logger, "Some UDP relays are left open: {}", listener->associations.size());
        terminate_all_associations(listener);
    }
    if (!listener->connections.empty()) {
        warnlog(g_socks5_logger, "Some connection are left open: {}", listener->connections.size());
        drop_all(listener);
    }
    delete listener;
}

// Takes the handler's answer to a connect request. One answer counts: it moves the connection out
// of the waiting state, and later ones are ignored.
void socks5_listener_complete_connect_request(Socks5Listener *listener, uint64_t id, int result) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        log_id(dbglog, id, "Connection was already closed or didn't exist");
        return;
    }
    if (conn->state == S5CONNS_FAILED) {
        return;
    }
    if (conn->state != S5CONNS_WAITING_CONNECT_RESULT) {
        // A second answer would put another reply into the relayed stream.
        log_conn(dbglog, conn, "Got connect result in wrong state: {}", socks5_conn_state_name(conn->state));
        return;
    }
    bool udp = conn->protocol == 17;
    if (result != S5LCR_SUCCESS) {
        conn->state = S5CONNS_FAILED;
        log_conn(dbglog, conn, "Connection failed");
        // SOCKS5 has no reply for a single UDP flow, so a refused one just ends, and its held
        // datagrams are dropped with it.
        if (udp) {
            raise_closed(listener, id, 0, nullptr);
            destroy_connection(listener, id);
            return;
        }
        uint8_t rep = result == S5LCR_REFUSED ? S5RC_CONNECTION_REFUSED
                : result == S5LCR_DROPPED     ? S5RC_TTL_EXPIRED
                : result == S5LCR_UNREACHABLE ? S5RC_HOST_UNREACHABLE
                                              : S5RC_GENERAL_FAILURE;
        // The connection stays until the reply is flushed, and the closed event comes then.
        complete_tcp_connection(listener, conn, rep);
        return;
    }
    conn->state = S5CONNS_WAITING_ACCEPT;
    log_conn(dbglog, conn, "Connection succeeded");
    if (udp) {
        // There is no reply to flush, so the flow is established at once.
        conn->state = S5CONNS_ESTABLISHED;
        uint64_t event_id = id;
        listener->raise(SOCKS5L_EVENT_CONNECTION_ACCEPTED, &event_id);
        // The handler may have closed the flow from inside the event. If it hasn't turned reading
        // on when the task runs, the datagrams stay held and socks5_listener_turn_read schedules
        // another pass.
        if (listener->find(id) != nullptr) {
            schedule_read_out(listener, id);
        }
        return;
    }
    complete_tcp_connection(listener, conn, S5RC_SUCCEEDED);
}

// Returns 0 on success. On TCP the socket takes the bytes; on a UDP flow the call sends one
// datagram from the association's relay socket.
int socks5_listener_send_data(Socks5Listener *listener, uint64_t id, const uint8_t *data, size_t length) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        log_id(dbglog, id, "Connection was already closed or didn't exist");
        return -1;
    }
    if (conn->socket != nullptr) {
        return tcp_socket_write(conn->socket.get(), data, length).code;
    }
    Socks5Association *assoc = listener->find_association(conn->association);
    if (assoc == nullptr) {
        return -1;
    }
    // The header names the remote end the datagram came from, which is how the client tells the
    // flows on one relay apart.
    Uint8Vector header = socks5_make_udp_header(conn->destination.address);
    // The client address came from this socket's own recvfrom, so its family fits. The
    // payload goes out from the caller's memory, after the header.
    const SocketAddress &to = conn->client;
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t *>(data), length}};
    msghdr message{};
    message.msg_name = const_cast<sockaddr *>(to.c_sockaddr());
    message.msg_namelen = to.c_socklen();
    message.msg_iov = parts;
    // An empty payload still makes a valid datagram, made of the header alone.
    message.msg_iovlen = length > 0 ? 2 : 1;
    ssize_t sent = sendmsg(assoc->fd, &message, 0);
    // A full socket buffer loses the datagram but still returns 0, and its length is counted as
    // sent like the others.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        int err = errno;
        log_conn(dbglog, conn, "Failed to sendto: {} ({})", strerror_text(err), err);
        return -1;
    }
    conn->udp_sent += length;
    return 0;
}

void socks5_listener_turn_read(Socks5Listener *listener, uint64_t id, bool on) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        log_id(dbglog, id, "Connection was already closed or didn't exist");
        return;
    }
    if (conn->socket != nullptr) {
        set_read(conn, on);
        return;
    }
    bool was_on = conn->read_on;
    conn->read_on = on;
    // Just the change from off to on schedules a pass, and just for an established flow. Before
    // the answer, socks5_listener_complete_connect_request does the scheduling.
    if (on && !was_on && conn->state == S5CONNS_ESTABLISHED && !conn->held.empty()) {
        schedule_read_out(listener, id);
    }
}

// An unknown id yields zeros, which tells the caller that nothing can be sent.
Socks5FlowCtrlInfo socks5_listener_flow_ctrl_info(Socks5Listener *listener, uint64_t id) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        log_id(dbglog, id, "Connection was already closed or didn't exist");
        return {0, 0};
    }
    if (conn->socket == nullptr) {
        return UDP_FLOW_CTRL_INFO;
    }
    TcpFlowCtrlInfo info = tcp_socket_flow_control_info(conn->socket.get());
    return {info.send_buffer_size, info.send_window_size};
}

// Closes a connection at the handler's wish and still raises the closed event, from inside this
// call. On a control connection the whole association ends.
void socks5_listener_close_connection(Socks5Listener *listener, uint64_t id, bool graceful) {
    Socks5Connection *conn = listener->find(id);
    if (conn == nullptr) {
        log_id(dbglog, id, "Connection was already closed or didn't exist");
        return;
    }
    if (listener->is_association_connection(conn)) {
        terminate_udp_association(listener, id, 0, nullptr);
        return;
    }
    if (conn->socket != nullptr && !graceful) {
        // Set before the destroy, because the way a socket closes is settled when its descriptor
        // goes. A UDP flow has no socket, so `graceful` makes no difference there.
        tcp_socket_set_rst(conn->socket.get(), true);
    }
    raise_closed(listener, id, 0, nullptr);
    destroy_connection(listener, id);
}

} // namespace qv
