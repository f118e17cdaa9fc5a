/*
 * Builds a test environment in which a `Tunnel` and a `VpnClient` run on a private event loop
 * while the parts around them are replaced by recorders. Calls made by the tunnel end up in the
 * maps, vectors and counters of the scripted classes. Events go the other way when a test calls a
 * `raise_*` method or a `TunnelEnv` method, and lead into `tunnel.upstream_handler` or
 * `tunnel.listener_handler`. What the client reports to its owner comes back through `on_event`
 * into `raised`. A test constructs `TunnelEnv`, calls `init`, then drives connections with
 * `request`, `answer` and `accepted`, or with `establish` for the whole sequence.
 */
#pragma once

// A tunnel on a loop thread between a scripted listener and scripted upstreams (endpoint,
// bypass, fake), with a scripted resolver and DNS handler. Every scripted part records what
// the tunnel asked of it; the test raises the events. Touch the parts on the loop thread
// only (`env.run`).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <thread>

#include "common/event_loop.h"
#include "vpn/dns/dns_handler.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_client.h"

namespace qv::test {

using Bytes = std::vector<uint8_t>;

/** A VPN event loop on its own thread. */
class TunnelLoop {
public:
    TunnelLoop()
            : m_loop(vpn_event_loop_create())
            , m_thread([this] {
                vpn_event_loop_run(m_loop);
            }) {
    }
    ~TunnelLoop() {
        // The order matters: the stop makes `vpn_event_loop_run` return, the join waits until the
        // thread has left the loop, and only then can the loop be destroyed.
        vpn_event_loop_stop(m_loop);
        m_thread.join();
        vpn_event_loop_destroy(m_loop);
    }
    VpnEventLoop *loop() const {
        return m_loop;
    }
    /** Runs `fn` on the loop and waits for it. */
    void run(const std::function<void()> &fn) {
        // The callback takes a plain `void *`, so the function travels as a pointer to the
        // caller's object. That is sound only because the dispatch is synchronous and `fn`
        // outlives it. The const dropped here is put back in the lambda before the call.
        vpn_event_loop_dispatch_sync(
                m_loop,
                [](void *arg) {
                    (*static_cast<const std::function<void()> *>(arg))();
                },
                const_cast<std::function<void()> *>(&fn));
    }

private:
    // Must stay declared before `m_thread`: members are initialized in declaration order, and the
    // new thread reads `m_loop` at once.
    VpnEventLoop *m_loop;
    std::thread m_thread;
};

// Stands in for the client side of the tunnel. It keeps the handler from `init` but does not raise
// events through it; `TunnelEnv` calls the tunnel's listener handler directly instead.
class ScriptedListener : public ClientListener {
public:
    int init(ListenerOwner *parent, ClientHandler handler) override {
        m_parent = parent;
        m_handler = handler;
        return CLIR_OK;
    }
    void deinit() override {
    }
    void complete_connect_request(uint64_t id, ClientConnectResult result) override {
        // A later result for the same id replaces the earlier one, so the map shows the last
        // completion and not how many there were.
        completions[id] = result;
    }
    void close_connection(uint64_t id, bool graceful, bool async) override {
        closes[id] = graceful;
        // A synchronous close reports the closed event from inside this call, so the tunnel is
        // re-entered before its own `close_connection` call returns. An asynchronous close is only
        // recorded, and the test has to call `TunnelEnv::client_closed` itself.
        if (raise_closed_on_close && !async && on_close) {
            on_close(id);
        }
    }
    int send(uint64_t id, const uint8_t *data, size_t length) override {
        // Takes at most `send_room` bytes and reports how many. With `send_room` 3 and 5 bytes
        // offered, 3 are stored and 3 is returned; with 0 nothing is taken. The room does not
        // shrink as data arrives: it limits each call, not the total.
        size_t n = std::min(length, send_room);
        received[id].insert(received[id].end(), data, data + n);
        return int(n);
    }
    void consume(uint64_t id, size_t length) override {
        consumed[id] += length;
    }
    FlowControlInfo flow_control_info(uint64_t) override {
        return {send_room, send_room};
    }
    void turn_read(uint64_t id, bool on) override {
        reading[id] = on;
    }

    size_t send_room = 1 << 20;
    // Set to false to hold back the closed event and examine the tunnel between its close request
    // and the close itself.
    bool raise_closed_on_close = true;
    std::function<void(uint64_t)> on_close;
    std::map<uint64_t, ClientConnectResult> completions;
    std::map<uint64_t, bool> closes;
    std::map<uint64_t, Bytes> received;
    std::map<uint64_t, size_t> consumed;
    std::map<uint64_t, bool> reading;
};

// One connection the tunnel opened, with the arguments it passed. The addresses and the
// application name are copied, so they remain readable after the call.
struct OpenRecord {
    uint64_t id;
    TunnelAddressPair addresses;
    int protocol;
    std::string app_name;
};

// Stands in for the endpoint, bypass or fake upstream. Requests from the tunnel are recorded
// without any event in return: opening or closing a connection finishes only when the test calls
// the matching `raise_*` method. `init` must have run first, because both new ids and raised
// events depend on the owner and handler it sets.
class ScriptedUpstream : public ServerUpstream {
public:
    explicit ScriptedUpstream(int32_t id, std::string name)
            : ServerUpstream(id)
            , name(std::move(name)) {
    }
    void deinit() override {
        ++deinits;
    }
    bool open_session(std::optional<Millis> = std::nullopt) override {
        // Reports success but raises no session event; for the endpoint,
        // `TunnelEnv::connect_endpoint` supplies it.
        ++session_opens;
        return true;
    }
    void close_session() override {
        ++session_closes;
    }
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol, std::string_view app) override {
        // A refused open leaves no trace in `opens` and uses up no id.
        if (refuse_open) {
            return NO_CONNECTION_ID;
        }
        // Ids come from the shared owner and not from a local counter, so that connections of
        // different upstreams draw on one source of numbers.
        uint64_t id = parent->new_upstream_connection_id();
        opens.push_back({id, *addresses, protocol, std::string(app)});
        return id;
    }
    void close_connection(uint64_t id, bool graceful, bool async) override {
        // Unlike the listener's map, this list keeps repeated closes of one id, in order, so a
        // test can detect a double close.
        closes.emplace_back(id, graceful);
        (void)async;
    }
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override {
        // The same partial-write rule as in the listener: `room` caps each call and is not used
        // up, and `available_to_send` reports that same number.
        size_t n = std::min(length, room);
        sent[id].insert(sent[id].end(), data, data + n);
        return ssize_t(n);
    }
    void consume(uint64_t id, size_t length) override {
        consumed[id] += length;
    }
    size_t available_to_send(uint64_t) override {
        return room;
    }
    void update_flow_control(uint64_t id, FlowControlInfo info) override {
        // Keeps only the latest send buffer size for the id; the rest of the flow control info is
        // dropped.
        flow[id] = info.send_buffer_size;
    }
    void do_health_check() override {
        ++health_checks;
    }
    void cancel_health_check() override {
        ++health_check_cancels;
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    void on_icmp_request(IcmpEchoRequestEvent &) override {
        ++icmp_requests;
    }

    void raise_opened(uint64_t id) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
    }
    void raise_closed(uint64_t id) {
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
    }
    void raise_error(uint64_t id, int code) {
        // The event lives on the stack and is passed by pointer, so it is valid only while the
        // handler runs.
        ServerErrorEvent e{id, {code, "scripted"}};
        raise(SERVER_EVENT_ERROR, &e);
    }
    int raise_read(uint64_t id, const Bytes &data) {
        ServerReadEvent e{id, data.data(), data.size(), 0};
        raise(SERVER_EVENT_READ, &e);
        // The handler writes its verdict into the event through the pointer; `result` starts at 0
        // and stays so if nobody sets it.
        return e.result;
    }
    // Tells whether the tunnel asked to close `id`, gracefully or not. It says nothing about
    // whether `raise_closed` was called.
    bool closed(uint64_t id) const {
        for (const auto &[i, g] : closes) {
            if (i == id) {
                return true;
            }
        }
        return false;
    }

    std::string name;
    bool refuse_open = false;
    size_t room = 1 << 20;
    std::vector<OpenRecord> opens;
    std::vector<std::pair<uint64_t, bool>> closes;
    std::map<uint64_t, Bytes> sent;
    std::map<uint64_t, size_t> consumed;
    std::map<uint64_t, size_t> flow;
    int deinits = 0;
    int session_opens = 0;
    int session_closes = 0;
    int health_checks = 0;
    int health_check_cancels = 0;
    int icmp_requests = 0;
};

// Stands in for the DNS resolver. Queries are stored with their handlers and stay pending until
// the test calls `answer`; as a listener it accepts all data and keeps none.
class ScriptedResolver : public VpnDnsResolver {
public:
    int init(ListenerOwner *parent, ClientHandler handler) override {
        m_parent = parent;
        m_handler = handler;
        ++inits;
        // The attempt is counted even when it is made to fail.
        return fail_init ? CLIR_ERROR : CLIR_OK;
    }
    void deinit() override {
        ++deinits;
    }
    void complete_connect_request(uint64_t, ClientConnectResult) override {
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    int send(uint64_t, const uint8_t *, size_t length) override {
        return int(length);
    }
    void consume(uint64_t, size_t) override {
    }
    FlowControlInfo flow_control_info(uint64_t) override {
        return {65535, 65535};
    }
    void turn_read(uint64_t, bool) override {
    }
    std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, RecordTypeSet types,
            Handler handler, void *arg) override {
        if (refuse) {
            return std::nullopt;
        }
        // Ids start at 1 and grow by one with each accepted query, so a test can predict them: the
        // first query is 1, the second 2. A refused query takes no id.
        uint32_t id = next_id++;
        queries[id] = {queue, std::string(name), types, handler, arg};
        return id;
    }
    void cancel(uint32_t id) override {
        // Only noted: the query stays in `queries`, so a test can still answer it and see how the
        // tunnel treats a late result.
        cancelled.insert(id);
    }
    void cancel_all(uint32_t queues) override {
        cancel_alls.push_back(queues);
    }
    void stop() override {
        ++stops;
    }
    /** Hands the query's handler its answer. */
    void answer(uint32_t id, VpnDnsResolveResult result) {
        // Works on a copy, so the handler may start new queries or change the map while it runs.
        // An unknown id throws `std::out_of_range`. The entry is not removed, so the same query
        // can be answered again.
        Query q = queries.at(id);
        q.handler(q.arg, id, std::move(result));
    }

    struct Query {
        VpnDnsResolverQueue queue;
        std::string name;
        RecordTypeSet types;
        Handler handler;
        void *arg;
    };
    bool refuse = false;
    bool fail_init = false;
    uint32_t next_id = 1;
    std::map<uint32_t, Query> queries;
    std::set<uint32_t> cancelled;
    std::vector<uint32_t> cancel_alls;
    int inits = 0;
    int deinits = 0;
    int stops = 0;
};

// The client-facing half of `ScriptedDnsHandler`. It claims to have sent everything and records
// nothing.
class ScriptedDnsListener : public DnsHandlerClientListenerBase {
public:
    void complete_connect_request(uint64_t, ClientConnectResult) override {
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    int send(uint64_t, const uint8_t *, size_t length) override {
        return int(length);
    }
    void turn_read(uint64_t, bool) override {
    }
};

// Stands in for the DNS handler, which faces the tunnel twice: as an upstream through its own
// methods and as a listener through `listener_side`. Only opened connections, parameters, network
// changes and resolver connection ids are kept.
class ScriptedDnsHandler : public DnsHandler {
public:
    ScriptedDnsHandler(int32_t id, DnsHandlerParameters parameters)
            : DnsHandler(id)
            , parameters(std::move(parameters)) {
    }
    bool initialize(UpstreamOwner *upstream_owner, ListenerOwner *listener_owner, ServerHandler upstream_handler,
            ClientHandler listener_handler) override {
        // Each half gets its own owner and handler: the upstream half must have its owner before
        // `open_connection` can ask for an id.
        init(upstream_owner, upstream_handler);
        listener.init(listener_owner, listener_handler);
        return true;
    }
    bool update_parameters(DnsHandlerParameters p) override {
        parameters = std::move(p);
        return true;
    }
    void on_network_change() override {
        ++network_changes;
    }
    void notify_vpn_resolver_connection(uint64_t server_id) override {
        resolver_server_ids.insert(server_id);
    }
    bool is_vpn_resolver_connection(uint64_t client_id) const override {
        // Answers from a set that only the test fills. It is separate from `resolver_server_ids`,
        // which holds the server ids the tunnel announced.
        return resolver_client_ids.count(client_id) != 0;
    }
    ClientListener *listener_side() override {
        // Points at a member, so it is valid only as long as this handler exists.
        return &listener;
    }
    void deinit() override {
    }
    bool open_session(std::optional<Millis>) override {
        return true;
    }
    void close_session() override {
    }
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol, std::string_view app) override {
        uint64_t id = parent->new_upstream_connection_id();
        opens.push_back({id, *addresses, protocol, std::string(app)});
        return id;
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    ssize_t send(uint64_t, const uint8_t *, size_t length) override {
        return ssize_t(length);
    }
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t) override {
        return 65535;
    }
    void update_flow_control(uint64_t, FlowControlInfo) override {
    }
    void do_health_check() override {
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    void on_icmp_request(IcmpEchoRequestEvent &) override {
    }

    ScriptedDnsListener listener;
    DnsHandlerParameters parameters;
    std::vector<OpenRecord> opens;
    std::set<uint64_t> resolver_server_ids;
    std::set<uint64_t> resolver_client_ids;
    int network_changes = 0;
};

/** What the tunnel raised to the VPN client's owner. */
struct RaisedEvents {
    std::vector<uint64_t> connect_requests;
    std::vector<uint64_t> closed;
    std::vector<ConnectionStatistics> stats;
    std::vector<std::pair<VpnFinalConnectAction, std::string>> infos;
};

/**
 * The VPN client with scripted companions and upstreams, and the tunnel; `fake_factory`
 * replaces the scripted fake upstream.
 */
class TunnelEnv {
public:
    explicit TunnelEnv(std::function<std::shared_ptr<ServerUpstream>(int32_t)> fake_factory = {}) {
        // Everything is built on the loop thread, where the tunnel and client will be used. `run`
        // waits, so the captured references, `fake_factory` among them, are still alive.
        run([&] {
            network_manager.socket_manager = socket_manager_create();
            client = std::make_unique<VpnClient>(
                    VpnClientParameters{loop.loop(), &network_manager, {&TunnelEnv::on_event, this}});
            // The factories store what they create, so `resolver`, `fake` and `dns` are null until
            // the factory is called, and a second call makes the member point at the newer object.
            client->tunnel_companions.vpn_dns_resolver = [this] {
                resolver = std::make_shared<ScriptedResolver>();
                return resolver;
            };
            // With a factory from the test, the `fake` member is never set, and the test must keep
            // its own pointer.
            client->tunnel_companions.fake_upstream = fake_factory ? fake_factory : [this](int32_t id) {
                fake = std::make_shared<ScriptedUpstream>(id, "fake");
                return std::shared_ptr<ServerUpstream>(fake);
            };
            client->tunnel_companions.dns_handler = [this](int32_t id, DnsHandlerParameters p) {
                dns = std::make_shared<ScriptedDnsHandler>(id, std::move(p));
                return dns;
            };
            endpoint = std::make_shared<ScriptedUpstream>(100, "endpoint");
            bypass = std::make_shared<ScriptedUpstream>(101, "bypass");
            // Each upstream gets its own callback because the event carries no sender, while the
            // tunnel's handler needs to be told which upstream raised it.
            endpoint->init(client.get(), {&TunnelEnv::on_endpoint_event, this});
            bypass->init(client.get(), {&TunnelEnv::on_bypass_event, this});
            client->endpoint_upstream = endpoint;
            client->bypass_upstream = bypass;
            listener = std::make_shared<ScriptedListener>();
            // Closes the circle for synchronous closes: the listener's closed event goes straight
            // back into the tunnel.
            listener->on_close = [this](uint64_t id) {
                client_closed(id);
            };
            client->listener = listener;
            client->connected = true;
            tunnel.domain_lookup_cache = domain_lookup_cache();
        });
    }
    ~TunnelEnv() {
        run([&] {
            // The tunnel was given a raw pointer to the client, so it is shut down while the
            // client still exists. The socket manager goes last because the client was built with
            // a pointer to `network_manager`.
            tunnel.deinit();
            client->listener.reset();
            listener.reset();
            client.reset();
            socket_manager_destroy(network_manager.socket_manager);
        });
    }

    void run(const std::function<void()> &fn) {
        loop.run(fn);
    }
    /** Lets the tasks posted so far run. */
    void turn() {
        loop.run([] {});
    }

    // Sets the filter first, so the tunnel starts with the given mode and exclusions. Like the
    // other drivers below, it calls the tunnel directly and does not switch to the loop thread by
    // itself.
    bool init(uint32_t mode, std::string_view exclusions) {
        client->domain_filter.update_exclusions(mode, exclusions);
        return tunnel.init(client.get());
    }
    void connect_endpoint() {
        tunnel.upstream_handler(endpoint, SERVER_EVENT_SESSION_OPENED, nullptr);
    }

    /** Raises a connect request from `from` (the main listener by default). */
    void request(uint64_t id, const TunnelAddress &dst, int protocol = 6,
            std::shared_ptr<ClientListener> from = nullptr, SocketAddress src = SocketAddress("10.0.0.2", 40000)) {
        // The event points at `src` and `dst`, which may be gone once this call returns; they are
        // meant to be read during the handler call.
        ClientConnectRequestEvent e{id, protocol, &src, &dst, "app"};
        tunnel.listener_handler(from != nullptr ? from : listener, CLIENT_EVENT_CONNECT_REQUEST, &e);
    }
    /** The application's answer, as the VPN client passes it on. */
    /** @return whether the tunnel took the answer (false for an unknown or completed request) */
    bool answer(uint64_t id, std::optional<VpnConnectAction> action, int32_t uid = 0) {
        // The answer takes two steps: the tunnel first settles the final action, then completes
        // the request with that result and not with the raw `action`.
        std::optional<VpnConnectAction> a = tunnel.finalize_connect_action({id, action, "", uid});
        return tunnel.complete_connect_request(id, a);
    }
    void accepted(uint64_t id) {
        tunnel.listener_handler(listener, CLIENT_EVENT_CONNECTION_ACCEPTED, &id);
    }
    void client_closed(uint64_t id) {
        tunnel.listener_handler(listener, CLIENT_EVENT_CONNECTION_CLOSED, &id);
    }
    int client_read(uint64_t id, const Bytes &data) {
        ClientReadEvent e{id, data.data(), data.size(), 0};
        tunnel.listener_handler(listener, CLIENT_EVENT_READ, &e);
        // Returns whatever the tunnel left in the event's `result`, which is 0 if it was not
        // touched.
        return e.result;
    }
    void client_sent(uint64_t id, uint64_t bytes) {
        ClientDataSentEvent e{id, bytes};
        tunnel.listener_handler(listener, CLIENT_EVENT_DATA_SENT, &e);
    }
    /** Request, default answer, open on whatever upstream took it, accept. @return its server id */
    uint64_t establish(uint64_t id, const TunnelAddress &dst, ScriptedUpstream &via, int protocol = 6) {
        request(id, dst, protocol);
        answer(id, VPN_CA_DEFAULT);
        // Relies on the tunnel having opened this connection on `via` before `answer` returned. If
        // the request was blocked, refused or sent to another upstream, the last record is not
        // this one, or there is none at all; raise the events step by step in such tests.
        uint64_t r = via.opens.back().id;
        via.raise_opened(r);
        accepted(id);
        return r;
    }

    // Declared first so that it is built before and destroyed after the other members; the
    // constructor and destructor bodies both need a running loop.
    TunnelLoop loop;
    VpnNetworkManager network_manager{};
    std::unique_ptr<VpnClient> client;
    Tunnel tunnel;
    std::shared_ptr<ScriptedUpstream> endpoint;
    std::shared_ptr<ScriptedUpstream> bypass;
    std::shared_ptr<ScriptedUpstream> fake;
    std::shared_ptr<ScriptedResolver> resolver;
    std::shared_ptr<ScriptedDnsHandler> dns;
    std::shared_ptr<ScriptedListener> listener;
    RaisedEvents raised;

private:
    // Copies the needed parts of each event, so the records do not depend on the event data after
    // the callback. Other event types are ignored.
    static void on_event(void *arg, VpnClientEventType what, void *data) {
        auto *self = static_cast<TunnelEnv *>(arg);
        switch (what) {
        case VCE_CONNECT_REQUEST:
            self->raised.connect_requests.push_back(static_cast<VpnConnectRequestEvent *>(data)->id);
            break;
        case VCE_TUNNEL_CONNECTION_CLOSED:
            self->raised.closed.push_back(static_cast<VpnTunnelConnectionCloseEvent *>(data)->id);
            break;
        case VCE_TUNNEL_CONNECTION_STATS:
            self->raised.stats.push_back(*static_cast<ConnectionStatistics *>(data));
            break;
        case VCE_CONNECTION_INFO: {
            auto *e = static_cast<VpnConnectionInfoEvent *>(data);
            // A missing domain is stored as an empty string, because a `std::string` must not be
            // built from a null pointer.
            self->raised.infos.emplace_back(e->action, e->domain != nullptr ? e->domain : "");
            break;
        }
        default:
            break;
        }
    }
    static void on_endpoint_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<TunnelEnv *>(arg);
        self->tunnel.upstream_handler(self->endpoint, what, data);
    }
    static void on_bypass_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<TunnelEnv *>(arg);
        self->tunnel.upstream_handler(self->bypass, what, data);
    }
};

// Appends the low 16 bits of `v` in network byte order: 300 becomes 1, 44. Higher bits are lost,
// so lengths must stay below 65536.
inline void put16(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

/** A TLS record holding a ClientHello whose server-name extension carries `name`. */
inline Bytes client_hello_record(std::string_view name) {
    Bytes body{0x03, 0x03};
    // Grows the two version bytes to 34, which adds the 32-byte random field filled with a fixed
    // value, so the output is the same on each run.
    body.resize(34, 0xaa);
    // An empty session id, one cipher suite in a 2-byte list, and one compression method.
    body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
    Bytes ext;
    put16(ext, 0);
    // The outer length covers the list length (2), the name type (1), the name length (2) and the
    // name; the inner one leaves out its own 2 bytes. For "a.com" the values are 10, 8 and, below,
    // 5.
    put16(ext, name.size() + 5);
    put16(ext, name.size() + 3);
    ext.push_back(0);
    put16(ext, name.size());
    ext.insert(ext.end(), name.begin(), name.end());
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    // The handshake length has three bytes. The first is fixed at 0 and `put16` writes the other
    // two, so the order of these pushes matters. For "a.com" the body is 57 bytes, the handshake
    // message 61 and the whole record 66.
    Bytes hs{1, 0};
    put16(hs, body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    Bytes rec{22, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

} // namespace qv::test
