/*
 * Measures how quickly VPN endpoints answer a TLS or QUIC handshake and reports one result per
 * attempt to a handler. Work proceeds in rounds on the event loop: do_prepare closes the previous
 * round and sets up the next, do_connect starts the attempts one by one, and the socket callbacks
 * or the round timer move them to the done list, which leads back to do_prepare. An attempt that
 * keeps failing before its first counted round falls back from QUIC to TCP and then to a relay.
 * Finished attempts are reported one per loop task, followed by PING_FINISHED. All state hangs off
 * one Ping without a lock.
 */
#include "vpn/ping.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>

#include <event2/event.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "net/tls.h"

namespace qv {

namespace {

Logger g_ping_log("PING");
// Numbers only those pings whose caller gave no id. Relaxed ordering is enough because nothing but
// uniqueness matters.
std::atomic<uint64_t> g_next_id{0};

constexpr uint32_t DEFAULT_TIMEOUT_MS = 3333;
constexpr uint32_t DEFAULT_ROUNDS = 3;
constexpr uint32_t DEFAULT_QUIC_MAX_IDLE_TIMEOUT_MS = 33330;
constexpr uint32_t DEFAULT_QUIC_VERSION = 1;
constexpr uint32_t RELAY_RACE_DELAY_MS = 500;
constexpr uint32_t CONNECT_INTERVAL_MS = 1;
// Base and cap of the shortened round time-out that conn_process_result sets after the first
// answer of a round.
constexpr int64_t REDUCED_TIMEOUT_BASE_MS = 50;
constexpr int64_t REDUCED_TIMEOUT_MAX_MS = 400;
constexpr int32_t ERROR_LOCAL = -1;
// Set by on_round_timer; report_next_result turns it into PING_TIMEDOUT rather than
// PING_SOCKET_ERROR.
constexpr int32_t ERROR_TIMED_OUT = 110;

using Clock = std::chrono::steady_clock;

// event_free also makes a pending event non-pending, so resetting an EventPtr is enough to stop
// its timer.
struct EventDeleter {
    void operator()(event *e) const {
        event_free(e);
    }
};
using EventPtr = std::unique_ptr<event, EventDeleter>;

/** One connection attempt: an endpoint on one interface, directly or through a relay. */
struct PingConn {
    // Back pointer without ownership: the attempt lives in one of this ping's lists.
    Ping *ping = nullptr;
    AutoVpnEndpoint endpoint;
    /** Family 0: direct. */
    AutoVpnRelay relay;
    // Set anew for each round, once the connect call has succeeded.
    Clock::time_point start = Clock::time_point::min();
    /** The best value of all rounds; TCP values are halved. */
    int32_t best_ms = 0;
    // Never cleared, so an attempt that answered in one round is still reported as PING_OK when
    // later rounds fail.
    bool has_result = false;
    uint32_t if_index = 0;
    std::string if_name;
    /** 0 none, -1 local set-up failure, 110 round time-out, else the socket's or QUIC's code. */
    int32_t error = 0;
    // Rounds that end in a switch of protocol or relay are not counted here.
    uint32_t rounds_done = 0;
    bool is_quic = false;
    /** No fall-back from QUIC to TCP. */
    bool protocol_fixed = false;
    /** Switched from QUIC to TCP. */
    bool was_quic = false;
    /** Made for the ping's relay address. */
    bool via_relay_address = false;
    // At most one of quic and tcp is set after conn_prepare, matching is_quic. The TLS object
    // stays here only until the connect call takes it over.
    QuicConnectorPtr quic;
    TcpSocketPtr tcp;
    SslPtr ssl;

    bool has_relay() const {
        return relay->address.sa.sa_family != 0;
    }
    void close_handles() {
        quic.reset();
        tcp.reset();
        ssl.reset();
    }
};

using ConnList = std::list<std::unique_ptr<PingConn>>;

// The stages of one round. An attempt sits in exactly one list and is moved by splicing, so the
// raw PingConn pointer held by the socket callbacks keeps its meaning.
struct Batch {
    ConnList pending;
    ConnList in_progress;
    ConnList done;

    bool idle() const {
        return pending.empty() && in_progress.empty();
    }
};

enum BatchKind {
    BATCH_MAIN,
    BATCH_RELAY,
};

} // namespace

struct Ping {
    std::string id;
    VpnEventLoop *loop = nullptr;
    VpnNetworkManager *network_manager = nullptr;
    PingHandler handler = nullptr;
    void *arg = nullptr;

    Batch main;
    Batch relay;
    // Attempts that have used up their rounds, waiting for report_next_result in this order.
    ConnList finished;

    // One event for all rounds: armed with the full time-out at the start of a round and armed
    // again with a shorter one at the first answer.
    EventPtr round_timer;
    // Exists only when relays were given. It fires at most once, and is dropped early if an
    // attempt has switched to a relay before that.
    EventPtr relay_timer;

    uint32_t rounds = DEFAULT_ROUNDS;
    uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
    // Already 1 while the first round connects, because do_prepare raises it first. Used in log
    // lines only.
    uint32_t round = 0;
    /** In reverse order: the last one is the next to use. */
    std::vector<AutoVpnRelay> relays;
    /** Some direct attempt has answered; never cleared. */
    bool direct_success_seen = false;
    /** An answer arrived in the current round. */
    bool response_seen = false;

    VpnUpstreamProtocol mode = VPN_UP_HTTP2;
    bool anti_dpi = false;
    bool keep_connection = false;
    uint32_t quic_max_idle_timeout_ms = DEFAULT_QUIC_MAX_IDLE_TIMEOUT_MS;
    uint32_t quic_version = DEFAULT_QUIC_VERSION;

    // Last, so that they are cancelled first when the ping goes away.
    event_loop::AutoTaskId prepare_task;
    event_loop::AutoTaskId connect_task;
    event_loop::AutoTaskId relay_connect_task;
    event_loop::AutoTaskId report_task;

    Batch &batch(BatchKind kind) {
        return kind == BATCH_MAIN ? main : relay;
    }
    event_loop::AutoTaskId &connect_task_of(BatchKind kind) {
        return kind == BATCH_MAIN ? connect_task : relay_connect_task;
    }
};

namespace {

std::string relay_text(const PingConn &conn) {
    return conn.has_relay() ? SocketAddress(&conn.relay->address.sa).str() : std::string{};
}

const char *name_text(const VpnEndpoint &endpoint) {
    return endpoint.name != nullptr ? endpoint.name : "(null)";
}

// "Round {}: tcp://name (address) through relay relay via interface: <event>"
#define conn_log(conn, fmtstr, ...)                                                                                   \
    QV_LOG_(g_ping_log, LOG_LEVEL_DEBUG, "{}: [{}] Round {}: {}{} ({}){}{} via {}: " fmtstr, __func__, (conn)->ping->id,     \
            (conn)->ping->round, (conn)->is_quic ? "udp://" : "tcp://", name_text(*(conn)->endpoint),                   \
            SocketAddress(&(conn)->endpoint->address.sa), (conn)->has_relay() ? " through relay " : "",                 \
            relay_text(*(conn)), (conn)->if_name, ##__VA_ARGS__)

void do_prepare(Ping *ping);
void do_connect(Ping *ping, BatchKind kind);
void report_next_result(Ping *ping);

// True for a null, empty or all-whitespace name. The cast is needed because isspace has undefined
// behaviour for negative char values.
bool name_is_blank(const char *name) {
    if (name == nullptr) {
        return true;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

// Adding an event that is already pending replaces its time-out, which is how a running round gets
// shortened. For example, 1500 ms becomes 1 s and 500000 us.
void arm_timer(const EventPtr &timer, int64_t ms) {
    if (timer != nullptr) {
        timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
        event_add(timer.get(), &tv);
    }
}

// The event stays allocated and can be armed again for the next round.
void cancel_timer(const EventPtr &timer) {
    if (timer != nullptr) {
        event_del(timer.get());
    }
}

// Several paths can ask for the end of the same round. The check folds them into one do_prepare
// run, since a second run would start another round on top of the first.
void submit_prepare(Ping *ping) {
    if (ping->prepare_task.has_value()) {
        return;
    }
    ping->prepare_task = event_loop::submit(ping->loop, [ping] {
        do_prepare(ping);
    });
}

void submit_report(Ping *ping) {
    ping->report_task = event_loop::submit(ping->loop, [ping] {
        report_next_result(ping);
    });
}

std::span<const uint8_t> bytes_of(const VpnBytes &bytes) {
    return bytes.data != nullptr ? std::span<const uint8_t>(bytes.data, bytes.size) : std::span<const uint8_t>{};
}

// Yields the iterator that splice needs; a false return tells the caller that the attempt is not
// in that stage.
bool find_conn(ConnList &list, const PingConn *conn, ConnList::iterator &out) {
    out = std::find_if(list.begin(), list.end(), [conn](const std::unique_ptr<PingConn> &c) {
        return c.get() == conn;
    });
    return out != list.end();
}

// Moves an attempt from in_progress to done and notes its time or error. An event for an attempt
// that is no longer in progress, such as one already answered, is ignored, so an attempt is
// recorded at most once per round.
void conn_process_result(PingConn *conn, std::optional<VpnError> error) {
    Ping *ping = conn->ping;
    ConnList::iterator it;
    BatchKind kind = BATCH_MAIN;
    if (!find_conn(ping->main.in_progress, conn, it)) {
        if (!find_conn(ping->relay.in_progress, conn, it)) {
            return;
        }
        kind = BATCH_RELAY;
    }
    Batch &batch = ping->batch(kind);

    if (!error.has_value()) {
        conn_log(conn, "Got response");
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - conn->start).count();
        // A TCP answer covers the TCP handshake and the ClientHello exchange.
        int64_t value = conn->is_quic ? elapsed : elapsed / 2;
        // The lowest round wins. Two TCP rounds of 80 ms and 60 ms give 40 and then 30, and 30 is
        // kept.
        conn->best_ms = conn->has_result ? std::min<int32_t>(conn->best_ms, int32_t(value)) : int32_t(value);
        conn->has_result = true;
        if (!ping->response_seen) {
            ping->response_seen = true;
            // Once one endpoint has answered, the others get a limit based on its speed: a value
            // of 60 gives 50 + 120 = 170 ms, and from 175 upwards the cap of 400 ms applies. It
            // counts from now and replaces whatever was left of the round.
            int64_t reduced = std::min(REDUCED_TIMEOUT_BASE_MS + 2 * value, REDUCED_TIMEOUT_MAX_MS);
            arm_timer(ping->round_timer, reduced);
            dbglog(g_ping_log, "[{}] Round {}: timeout reduced to {} ms", ping->id, ping->round, reduced);
        }
    } else {
        conn_log(conn, "Failed to get a response: ({}) {}", error->code, error->text != nullptr ? error->text : "");
        // A failed attempt gives up its handles at once. After a success they stay open, because
        // the last round's connection may be handed to the receiver of the result.
        conn->error = error->code;
        conn->tcp.reset();
        conn->quic.reset();
    }
    batch.done.splice(batch.done.end(), batch.in_progress, it);

    // Relay race attempts hold the round open too, so both batches must have run dry.
    if (ping->main.idle() && ping->relay.idle()) {
        dbglog(g_ping_log, "[{}] Round {}: complete", ping->id, ping->round);
        cancel_timer(ping->round_timer);
        submit_prepare(ping);
    }
}

// Called before the socket is used, to tie it to the attempt's interface. Index 0 means the
// default route and needs no binding; a failed bind is passed back through the event's result.
void conn_protect_socket(PingConn *conn, SocketProtectEvent *event) {
    if (conn->if_index == 0) {
        return;
    }
    if (setsockopt(event->fd, SOL_SOCKET, SO_BINDTODEVICE, conn->if_name.c_str(), socklen_t(conn->if_name.size()))
            != 0) {
        int err = errno;
        conn_log(conn, "Failed to bind socket to interface: ({}) {}", err, strerror_text(err));
        event->result = -1;
    }
}

// The argument is the attempt registered in conn_prepare. A connected or error event ends this
// attempt's part in the round, while a protect event leaves its stage alone.
void tcp_handler(void *arg, TcpSocketEvent what, void *data) {
    auto *conn = static_cast<PingConn *>(arg);
    switch (what) {
    case TCP_SOCKET_EVENT_CONNECTED:
        conn_process_result(conn, std::nullopt);
        break;
    case TCP_SOCKET_EVENT_ERROR:
        conn_process_result(conn, *static_cast<const VpnError *>(data));
        break;
    case TCP_SOCKET_EVENT_PROTECT:
        conn_protect_socket(conn, static_cast<SocketProtectEvent *>(data));
        break;
    default:
        break;
    }
}

void quic_handler(void *arg, QuicConnectorEvent what, void *data) {
    auto *conn = static_cast<PingConn *>(arg);
    switch (what) {
    case QUIC_CONNECTOR_EVENT_READY:
        conn_process_result(conn, std::nullopt);
        break;
    case QUIC_CONNECTOR_EVENT_ERROR:
        conn_process_result(conn, *static_cast<const VpnError *>(data));
        break;
    case QUIC_CONNECTOR_EVENT_PROTECT:
        conn_protect_socket(conn, static_cast<SocketProtectEvent *>(data));
        break;
    }
}

/** Fresh socket or connector and TLS object for the next round. @return false on a local failure (error -1). */
bool conn_prepare(PingConn *conn) {
    Ping *ping = conn->ping;
    // The error describes the latest round only. do_prepare reads 0 as a reason to count the round
    // instead of falling back, so a leftover code would cause a wrong switch.
    conn->error = 0;
    SocketManager *socket_manager = ping->network_manager->socket_manager;
    if (conn->is_quic) {
        // The attempt may have changed protocol since the last round, so the other protocol's
        // handle is dropped. The reset further down likewise replaces last round's connector.
        conn->tcp.reset();
        QuicConnectorParameters parameters{ping->loop, {quic_handler, conn}, socket_manager, {}};
        conn->quic.reset(quic_connector_create(&parameters));
        if (conn->quic == nullptr) {
            conn->error = ERROR_LOCAL;
            conn_log(conn, "Failed to create a QUIC connector");
            return false;
        }
    } else {
        conn->quic.reset();
        TcpSocketParameters parameters{ping->loop, {tcp_handler, conn}, ping->timeout_ms, socket_manager, 0, {}};
        conn->tcp.reset(tcp_socket_create(&parameters));
        if (conn->tcp == nullptr) {
            conn->error = ERROR_LOCAL;
            conn_log(conn, "Failed to create a TCP socket");
            return false;
        }
        // An abandoned attempt leaves no half-open connection behind on the server.
        tcp_socket_set_rst(conn->tcp.get(), true);
    }

    // The receiver of a handed-over connection attaches the certificate check.
    const VpnBytes &extra = conn->has_relay() ? conn->relay->first_bytes : conn->endpoint->first_bytes;
    // Through a relay, the ClientHello settings come from the relay's record, but the server name
    // below remains the endpoint's.
    const VpnBytes &random = conn->has_relay() ? conn->relay->client_random : conn->endpoint->client_random;
    const VpnBytes &mask = conn->has_relay() ? conn->relay->client_random_mask : conn->endpoint->client_random_mask;
    MakeSslParams params;
    params.alpn = conn->is_quic ? std::span<const uint8_t>(TLS_ALPN_H3) : std::span<const uint8_t>(TLS_ALPN_H2_HTTP1);
    params.sni = conn->endpoint->name;
    params.quic = conn->is_quic;
    params.extra = bytes_of(extra);
    params.client_random = bytes_of(random);
    params.client_random_mask = bytes_of(mask);
    MakeSslResult made = make_ssl(params);
    // make_ssl returns either an error text or the finished object.
    if (auto *text = std::get_if<std::string>(&made)) {
        conn->error = ERROR_LOCAL;
        conn_log(conn, "Failed to create an SSL object: {}", *text);
        return false;
    }
    conn->ssl = std::move(std::get<SslPtr>(made));
    return true;
}

// Starts the first pending attempt of the batch and schedules itself again 1 ms later while more
// are waiting, so that the connects are spread out rather than sent in one burst.
void do_connect(Ping *ping, BatchKind kind) {
    ping->connect_task_of(kind).release();
    Batch &batch = ping->batch(kind);
    if (batch.pending.empty()) {
        return;
    }
    auto it = batch.pending.begin();
    PingConn *conn = it->get();
    conn_log(conn, "Connecting");

    // A relayed attempt connects to the relay's address; the endpoint is then named only in the
    // TLS handshake.
    const sockaddr *target = conn->has_relay() ? &conn->relay->address.sa : &conn->endpoint->address.sa;
    VpnError result{0, nullptr};
    if (conn->is_quic) {
        // The TLS object is given away here whatever the outcome, unlike in the TCP branch, where
        // it is released only on success and otherwise freed by close_handles.
        QuicConnectorConnectParameters parameters{
                target, conn->ssl.release(), ping->timeout_ms, ping->quic_max_idle_timeout_ms, ping->quic_version};
        result = quic_connector_connect(conn->quic.get(), &parameters);
    } else {
        TcpSocketConnectParameters parameters{target, conn->ssl.get(), ping->anti_dpi, true};
        result = tcp_socket_connect(conn->tcp.get(), &parameters);
        if (result.code == 0) {
            conn->ssl.release(); // the socket's now
        }
    }

    if (result.code == 0) {
        // Taken after the call returns, so local set-up work does not add to the measured time.
        conn->start = Clock::now();
        batch.in_progress.splice(batch.in_progress.end(), batch.pending, it);
    } else {
        conn_log(conn, "Failed to start connection: ({}) {}", result.code, result.text != nullptr ? result.text : "");
        // An attempt that could not start skips in_progress. do_prepare then sees its error and
        // decides between a fall-back and a counted round.
        conn->error = result.code;
        conn->close_handles();
        batch.done.splice(batch.done.end(), batch.pending, it);
    }

    if (!batch.pending.empty()) {
        ping->connect_task_of(kind) = event_loop::schedule(
                ping->loop,
                [ping, kind] {
                    do_connect(ping, kind);
                },
                CONNECT_INTERVAL_MS);
    } else if (kind == BATCH_MAIN && batch.in_progress.empty()) {
        cancel_timer(ping->round_timer);
        submit_prepare(ping);
    }
}

/** Ends a round: folds in the relay race, counts rounds, applies the fall-backs, starts the next round. */
void do_prepare(Ping *ping) {
    // Emptied first, because submit_prepare does nothing while this slot is set and this function
    // may need to submit itself again.
    ping->prepare_task.release();
    // Names that moved to a relay in this pass. It allows one switch per name and pass, and shows
    // below whether the current relay was used up.
    std::set<std::string> switched_names;

    // A relay attempt of the race replaces a direct attempt that got no answer.
    for (std::unique_ptr<PingConn> &relayed : ping->relay.done) {
        // Race attempts without an answer are simply dropped with the list; the direct attempt
        // then goes through the normal fall-back rules.
        if (!relayed->has_result) {
            continue;
        }
        auto direct = std::find_if(ping->main.done.begin(), ping->main.done.end(), [&](const auto &c) {
            return vpn_endpoint_equals(c->endpoint.get(), relayed->endpoint.get());
        });
        // A direct attempt that has ever answered keeps its place, even if the relay was faster.
        if (direct != ping->main.done.end() && !(*direct)->has_result) {
            switched_names.insert(name_text(*relayed->endpoint));
            *direct = std::move(relayed);
        }
    }
    ping->relay.done.clear();

    if (!ping->direct_success_seen) {
        ping->direct_success_seen = std::any_of(ping->main.done.begin(), ping->main.done.end(), [](const auto &c) {
            return c->has_result && !c->has_relay();
        });
    }

    for (auto it = ping->main.done.begin(); it != ping->main.done.end();) {
        PingConn *conn = it->get();
        std::string name = name_text(*conn->endpoint);
        bool count = true;
        // Fall-backs are open only to attempts that failed before any counted round. One that was
        // cut off after another had answered has error 0 and is counted as well.
        if (conn->error == 0 || conn->rounds_done != 0) {
            count = true;
        } else if (conn->is_quic && !conn->protocol_fixed) {
            // The first fall-back is TCP to the same address. The round is not counted, so the
            // attempt still gets its full number of rounds on TCP.
            conn->is_quic = false;
            conn->was_quic = true;
            // The second fall-back is the next relay, unless a direct attempt has ever answered. A
            // second attempt with the same name counts its failure instead and, with rounds_done
            // above 0, no longer switches here.
            count = false;
        } else if (!conn->via_relay_address && !ping->direct_success_seen && !ping->relays.empty()
                && switched_names.count(name) == 0) {
            VpnRelay copy{};
            vpn_relay_clone(&copy, ping->relays.back().get());
            conn->relay = AutoVpnRelay(std::move(copy));
            switched_names.insert(name);
            if (!conn->protocol_fixed) {
                // Starts again with QUIC if the attempt began with it. The path is then QUIC
                // direct, TCP direct, QUIC through the relay, TCP through the relay, and on to the
                // next relay while any are left.
                conn->is_quic = conn->was_quic;
            }
            count = false;
        }
        // Taken before the splice, which moves the node into the finished list; stepping from it
        // afterwards would walk that list instead.
        auto next = std::next(it);
        // The counter rises only when count is true. With 3 rounds, the third counted one moves
        // the attempt to finished.
        if (count && ++conn->rounds_done >= ping->rounds) {
            ping->finished.splice(ping->finished.end(), ping->main.done, it);
        }
        it = next;
    }

    if (!switched_names.empty()) {
        // A race attempt that outlived its round may have been made from a relay gone since.
        if (!ping->relays.empty()) {
            // Every switch of this pass copied the last relay, so it is removed only now and a
            // later fall-back gets the next one.
            ping->relays.pop_back();
        }
        ping->relay_timer.reset();
    }

    // Whatever has rounds left, or has just switched, goes into the next round.
    ping->main.pending.splice(ping->main.pending.end(), ping->main.done);

    // One finished attempt with an answer through the ping's relay address ends the whole ping.
    // The attempts still pending are destroyed and get no result of their own.
    if (std::any_of(ping->finished.begin(), ping->finished.end(), [](const auto &c) {
            return c->via_relay_address && c->has_result;
        })) {
        dbglog(g_ping_log, "[{}] Have result from in-parallel through-relay ping", ping->id);
        ping->main.pending.clear();
    }

    if (ping->main.pending.empty()) {
        dbglog(g_ping_log, "[{}] Pinging done, reporting results", ping->id);
        ping->round_timer.reset();
        ping->relay_timer.reset();
        // Race attempts still running are not reported and must not end another round.
        ping->connect_task.reset();
        ping->relay_connect_task.reset();
        ping->relay.pending.clear();
        ping->relay.in_progress.clear();
        submit_report(ping);
        return;
    }

    ++ping->round;
    // Cleared per round, so that the first answer of the new round can shorten its timer again.
    ping->response_seen = false;
    arm_timer(ping->round_timer, ping->timeout_ms);
    for (auto it = ping->main.pending.begin(); it != ping->main.pending.end();) {
        auto next = std::next(it);
        // An attempt that fails locally goes to done with error -1 and is judged by the next
        // do_prepare like a network failure.
        if (!conn_prepare(it->get())) {
            (*it)->close_handles();
            ping->main.done.splice(ping->main.done.end(), ping->main.pending, it);
        }
        it = next;
    }
    if (!ping->main.pending.empty()) {
        ping->connect_task = event_loop::submit(ping->loop, [ping] {
            do_connect(ping, BATCH_MAIN);
        });
    } else {
        // Nothing could be prepared, so no event would end this round. Repeating cannot go on for
        // ever, because each pass uses up a fall-back or counts a round.
        cancel_timer(ping->round_timer);
        submit_prepare(ping);
    }
}

/** The round time-out: every attempt still running is cut off. */
void on_round_timer(evutil_socket_t, short, void *arg) {
    auto *ping = static_cast<Ping *>(arg);
    for (Batch *batch : {&ping->main, &ping->relay}) {
        // Attempts that had not even started are cut off together with the running ones.
        batch->in_progress.splice(batch->in_progress.end(), batch->pending);
        for (std::unique_ptr<PingConn> &conn : batch->in_progress) {
            conn->close_handles();
            // If nothing answered in this round, the error makes do_prepare try a fall-back. If
            // something did, the error stays 0, and the slow attempt merely loses a round and
            // keeps its protocol and route.
            if (!ping->response_seen) {
                conn->error = ERROR_TIMED_OUT;
            }
            conn_log(conn, "Timed out");
        }
        batch->done.splice(batch->done.end(), batch->in_progress);
    }
    ping->connect_task.reset();
    ping->relay_connect_task.reset();
    submit_prepare(ping);
}

/** 500 ms after the start: the direct attempts still waiting race the same attempt through the next relay. */
void on_relay_timer(evutil_socket_t, short, void *arg) {
    auto *ping = static_cast<Ping *>(arg);
    // The race is held once; freeing the event also rules out another shot.
    ping->relay_timer.reset();
    if (ping->relays.empty()) {
        return;
    }
    // Only attempts that were started and have not answered take part; pending ones do not.
    for (const std::unique_ptr<PingConn> &direct : ping->main.in_progress) {
        if (direct->has_relay()) {
            continue;
        }
        auto conn = std::make_unique<PingConn>();
        conn->ping = ping;
        VpnEndpoint endpoint{};
        vpn_endpoint_clone(&endpoint, direct->endpoint.get());
        conn->endpoint = AutoVpnEndpoint(std::move(endpoint));
        VpnRelay relay{};
        // The relay is copied but not removed from the list. do_prepare removes it if a race
        // attempt wins. via_relay_address stays false, so such a win does not end the whole ping.
        vpn_relay_clone(&relay, ping->relays.back().get());
        conn->relay = AutoVpnRelay(std::move(relay));
        conn->if_index = direct->if_index;
        conn->if_name = direct->if_name;
        conn->is_quic = direct->is_quic;
        conn->protocol_fixed = direct->protocol_fixed;
        conn->was_quic = direct->was_quic;
        // An attempt that cannot be prepared is destroyed at the end of the iteration, leaving its
        // direct counterpart as it was.
        if (conn_prepare(conn.get())) {
            ping->relay.pending.push_back(std::move(conn));
        }
    }
    if (!ping->relay.pending.empty()) {
        ping->relay_connect_task = event_loop::submit(ping->loop, [ping] {
            do_connect(ping, BATCH_RELAY);
        });
    }
}

/** Reports one finished attempt per run, then `PING_FINISHED`. */
void report_next_result(Ping *ping) {
    ping->report_task.release();
    if (ping->finished.empty()) {
        PingResult result;
        result.ping = ping;
        result.status = PING_FINISHED;
        ping->handler(ping->arg, &result); // may destroy the ping
        return;
    }
    // The local variable keeps the attempt alive during the handler call. The endpoint and relay
    // pointers in the result die with it, so a handler that needs them longer must copy them.
    std::unique_ptr<PingConn> conn = std::move(ping->finished.front());
    ping->finished.pop_front();

    PingResult result;
    result.ping = ping;
    result.endpoint = conn->endpoint.get();
    result.relay = conn->has_relay() ? conn->relay.get() : nullptr;
    result.is_quic = conn->is_quic;
    if (conn->has_result) {
        result.status = PING_OK;
        result.ms = ping_reported_ms(conn->best_ms);
        if (ping->keep_connection) {
            // The handle is null when the last round was cut off or failed. The result is then
            // still PING_OK from an earlier round, but carries no connection.
            if (conn->is_quic && conn->quic != nullptr) {
                result.connection = std::move(conn->quic);
            } else if (!conn->is_quic && conn->tcp != nullptr) {
                result.connection = std::move(conn->tcp);
            }
        }
    } else {
        // Error 0 without a result means the attempt was cut off after another endpoint had
        // answered, which is a time-out as well.
        result.status = (conn->error == 0 || conn->error == ERROR_TIMED_OUT) ? PING_TIMEDOUT : PING_SOCKET_ERROR;
        result.error = conn->error;
        result.ms = -1;
    }
    ping->handler(ping->arg, &result);
    // The ping is used after the handler returns, so a handler may destroy it only on
    // PING_FINISHED.
    submit_report(ping);
}

std::string interface_name(const std::string &ping_id, uint32_t index) {
    if (index == 0) {
        return "(default)";
    }
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) {
        int err = errno;
        QV_LOG_(g_ping_log, LOG_LEVEL_DEBUG, "{}: [{}] if_indextoname: ({}) {}", "add_endpoint", ping_id, err,
                strerror_text(err));
        return "(unknown)";
    }
    return name;
}

// Clones the endpoint and relay, so the caller's records need not outlive ping_start. A relay
// passed here is the ping's relay address, hence the flag.
void add_endpoint(Ping *ping, ConnList &list, const VpnEndpoint &endpoint, uint32_t if_index,
        const std::string &if_name, const VpnRelay *relay, bool is_quic, bool protocol_fixed) {
    auto conn = std::make_unique<PingConn>();
    conn->ping = ping;
    VpnEndpoint copy{};
    vpn_endpoint_clone(&copy, &endpoint);
    conn->endpoint = AutoVpnEndpoint(std::move(copy));
    if (relay != nullptr) {
        VpnRelay relay_copy{};
        vpn_relay_clone(&relay_copy, relay);
        conn->relay = AutoVpnRelay(std::move(relay_copy));
        conn->via_relay_address = true;
    }
    conn->if_index = if_index;
    conn->if_name = if_name;
    conn->is_quic = is_quic;
    conn->protocol_fixed = protocol_fixed;
    list.push_back(std::move(conn));
}

// The endpoint record has no protocol field of its own (the client would always leave it 0),
// so automatic mode takes TLS over TCP, like HTTP/2.
void add_endpoint_attempts(Ping *ping, ConnList &list, const VpnEndpoint &endpoint, uint32_t if_index,
        const std::string &if_name, const VpnRelay *relay) {
    // QUIC is tried first only in HTTP/3 mode, and with protocol_fixed false it may fall back to
    // TCP.
    add_endpoint(ping, list, endpoint, if_index, if_name, relay, ping->mode == VPN_UP_HTTP3, false);
}

} // namespace

std::string_view ping_status_name(PingStatus status) {
    switch (status) {
    case PING_OK:
        return "PING_OK";
    case PING_FINISHED:
        return "PING_FINISHED";
    case PING_SOCKET_ERROR:
        return "PING_SOCKET_ERROR";
    case PING_TIMEDOUT:
        return "PING_TIMEDOUT";
    }
    return "UNKNOWN";
}

// Bends the measured time: small values grow and large ones shrink. 0 gives 1, 10 gives 13, 100
// gives 91 and 1000 gives 639. The result is at least 1, and negative input counts as 0.
int32_t ping_reported_ms(int32_t best_ms) {
    return int32_t(std::trunc(std::pow(double(std::max(best_ms, 0)), 0.85) * 1.8)) + 1;
}

// Checks the settings, builds the attempts and submits the first task. On invalid input it returns
// null and the handler is never called; otherwise the caller owns the ping and frees it with
// ping_destroy.
Ping *ping_start(const PingInfo *info, PingHandler handler, void *arg) {
    std::string id = info != nullptr && info->id != nullptr
            ? std::string(info->id)
            : std::to_string(g_next_id.fetch_add(1, std::memory_order_relaxed));
    tracelog(g_ping_log, "[{}] ", id);
    if (info == nullptr || info->loop == nullptr) {
        warnlog(g_ping_log, "[{}] Invalid settings", id);
        return nullptr;
    }
    if (handler == nullptr) {
        warnlog(g_ping_log, "[{}] Invalid handler", id);
        return nullptr;
    }
    if (info->network_manager == nullptr || info->network_manager->socket_manager == nullptr) {
        errlog(g_ping_log, "[{}] Failed to get a network manager", id);
        return nullptr;
    }
    // A single blank name rejects the whole request, since the name is sent as the TLS server
    // name.
    for (uint32_t i = 0; i < info->endpoints_count; ++i) {
        if (name_is_blank(info->endpoints[i].name)) {
            warnlog(g_ping_log, "[{}] Endpoint {} has no name", id, SocketAddress(&info->endpoints[i].address.sa));
            return nullptr;
        }
    }

    auto ping = std::make_unique<Ping>();
    ping->id = std::move(id);
    ping->loop = info->loop;
    ping->network_manager = info->network_manager;
    ping->handler = handler;
    ping->arg = arg;
    ping->timeout_ms = info->timeout_ms != 0 ? info->timeout_ms : DEFAULT_TIMEOUT_MS;
    ping->rounds = info->rounds != 0 ? info->rounds : DEFAULT_ROUNDS;
    ping->mode = info->mode;
    ping->anti_dpi = info->anti_dpi;
    ping->keep_connection = info->keep_connection;
    ping->quic_max_idle_timeout_ms
            = info->quic_max_idle_timeout_ms != 0 ? info->quic_max_idle_timeout_ms : DEFAULT_QUIC_MAX_IDLE_TIMEOUT_MS;
    ping->quic_version = info->quic_version != 0 ? info->quic_version : DEFAULT_QUIC_VERSION;
    event_base *base = vpn_event_loop_get_base(info->loop);
    ping->round_timer.reset(event_new(base, -1, 0, on_round_timer, ping.get()));
    // Filled backwards so that back() is the caller's first relay: A, B is stored as B, A, and
    // pop_back then uses up A first.
    for (uint32_t i = info->relays_count; i > 0; --i) {
        VpnRelay copy{};
        vpn_relay_clone(&copy, &info->relays[i - 1]);
        ping->relays.emplace_back(std::move(copy));
    }

    std::vector<uint32_t> interfaces(info->interfaces, info->interfaces + info->interfaces_count);
    // Without a list of interfaces, index 0 stands for the default route.
    if (interfaces.empty()) {
        interfaces.push_back(0);
    }
    std::vector<std::string> if_names;
    for (uint32_t index : interfaces) {
        if_names.push_back(interface_name(ping->id, index));
    }
    bool with_relay_address = info->relay_address.address.sa.sa_family != 0;
    // Two endpoints on two interfaces make 4 attempts, or 8 with a relay address.
    for (uint32_t i = 0; i < info->endpoints_count; ++i) {
        for (size_t j = 0; j < interfaces.size(); ++j) {
            add_endpoint_attempts(ping.get(), ping->main.pending, info->endpoints[i], interfaces[j], if_names[j], nullptr);
            if (with_relay_address) {
                add_endpoint_attempts(ping.get(), ping->main.pending, info->endpoints[i], interfaces[j], if_names[j],
                        &info->relay_address);
            }
        }
    }

    Ping *raw = ping.release();
    // Without endpoints there is nothing to measure, and the handler gets PING_FINISHED alone.
    if (raw->main.pending.empty()) {
        submit_report(raw);
        return raw;
    }
    if (!raw->relays.empty()) {
        raw->relay_timer.reset(event_new(base, -1, 0, on_relay_timer, raw));
        arm_timer(raw->relay_timer, RELAY_RACE_DELAY_MS);
    }
    submit_prepare(raw);
    return raw;
}

// Accepts null. The tasks and timers hold the raw pointer, so they are cancelled before the ping
// is deleted. No result is reported for attempts still running.
void ping_destroy(Ping *ping) {
    if (ping == nullptr) {
        return;
    }
    tracelog(g_ping_log, "[{}] ", ping->id);
    ping->prepare_task.reset();
    ping->connect_task.reset();
    ping->relay_connect_task.reset();
    ping->report_task.reset();
    ping->round_timer.reset();
    ping->relay_timer.reset();
    delete ping;
}

// The text belongs to the ping and is valid only while the ping exists.
const char *ping_id_text(const Ping *ping) {
    return ping->id.c_str();
}

} // namespace qv
