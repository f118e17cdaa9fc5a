/*
 * Serves HTTP/3 for the endpoint, with its QUIC connections spread over shards of one event loop
 * thread each. The listener socket takes a peer's first datagrams, picks a shard in turn and has
 * `adopt` build a session there, with a UDP socket connected to that peer. Session callbacks turn
 * requests into streams, whose body bytes go to a TCP target, UDP flows or ICMP answers, and what
 * comes back is submitted to the session. Submitting only queues: `flush` lets the session emit
 * datagrams through the sender. The route table is shared between the listener and the shards
 * under a mutex. A connection dies in two steps, `drop` and later the reaper, because a drop may
 * happen inside one of its session's callbacks.
 */
#include "test_endpoint_h3.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>

#include "endpoint_util.h"
#include "target_relay.h"
#include "http/http3.h"

namespace qv::test {

using namespace endpoint_util;
using http::Http3Server;

namespace {

/**
 * Body bytes handed to a session and not yet acknowledged, above which reading pauses: a
 * little above the client's 1 MiB stream window, so what is read leaves soon, while still in
 * the cache, instead of waiting behind a window's worth of other bytes.
 */
constexpr uint64_t IN_FLIGHT_LIMIT = 1280 << 10;
// 4 MiB for a stream against 64 MiB for the connection: 16 streams can fill their windows before
// the connection's limit holds them back.
constexpr uint64_t STREAM_WINDOW = 4 << 20;
constexpr uint64_t CONNECTION_WINDOW = 64 << 20;
// In microseconds, so 60 seconds.
constexpr uint64_t IDLE_TIMEOUT_US = 60000000;
constexpr int32_t H3_INTERNAL_ERROR = 0x102;
// The code of a stream closed without a fault; `on_stream_closed` treats it like 0.
constexpr int H3_NO_ERROR = 0x100;

// The protocol list is in wire form, a length byte before each name. The result must be checked,
// since without a match the function still sets an output. A client that does not offer "h3" gets
// a fatal alert, so its handshake fails.
int select_h3(SSL *, const uint8_t **out, uint8_t *outlen, const uint8_t *in, unsigned inlen, void *) {
    // Static because `out` may point into it after the return.
    static const uint8_t H3[] = {2, 'h', '3'};
    uint8_t *selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, H3, sizeof(H3), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The session keeps its QUIC connection to itself; an application close with a code of our
// choosing (100 included) needs it.
struct ConnAccess : http::Http3Session<Http3Server> {
    // Naming the member through the derived class satisfies the protected access check, yet the
    // expression has the type of a pointer to a member of the base, so it applies to any session.
    // No `ConnAccess` object is ever made, and the session keeps ownership.
    static ngtcp2_conn *get(http::Http3Session<Http3Server> &session) {
        return (session.*(&ConnAccess::m_conn)).get();
    }
};

// ngtcp2 counts time in nanoseconds and must not see it go backwards, hence the steady clock.
ngtcp2_tstamp now_ns() {
    return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

// Borrows the string's bytes: the string must outlive the view and stay unchanged meanwhile.
Uint8View view(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

} // namespace

struct H3Side::Impl {
    using Kind = StreamKind;
    struct Conn;
    struct Stream;

    // One request stream. Its connection owns it through `streams`, and raw pointers to it sit in
    // timers, target events and reader callbacks, so `free_stream` has to run before it is
    // destroyed.
    struct Stream : TargetRelay {
        Conn *conn = nullptr;
        uint64_t id = 0;
        Kind kind = TCP;
        std::string authority;
        event *answer_timer = nullptr;
        // No more target bytes are passed on: the target ended or the stream was reset. Chunks
        // still under way are only released.
        bool target_eof = false;
        // The final response head was submitted; an informational one does not count.
        bool responded = false;
        // Running total of target bytes offered to the session, compared with `reset_after_bytes`.
        uint64_t submitted = 0;
        // Running total of the lengths the session reported back through `on_data_sent`; it tells
        // the relay when reading may go on.
        uint64_t acked = 0;
        bool reset_sent = false;
        // Body bytes of UDP2 and ICMP streams gather here, as a frame may be split over several
        // body callbacks.
        std::string mux_in;
    };

    struct Shard;

    // One QUIC connection. Its address is the argument of the session's callbacks and of its
    // events, so it stays on the heap at one place while ownership moves from `conns` to
    // `graveyard`.
    struct Conn {
        Impl *impl = nullptr;
        Shard *shard = nullptr;
        std::unique_ptr<Http3Server> session;
        /** Accept order, from 1. */
        int index = 0;
        sockaddr_storage remote{};
        std::string key;
        /** A UDP socket of its own, connected to `remote` on the side's port. */
        int fd = -1;
        /** Its datagrams' way out, on a copy of `fd`. */
        std::shared_ptr<DatagramSender::Lane> lane;
        event *ev = nullptr;
        event *timer = nullptr;
        // Set once by `drop`. The object lives on until it is reaped, so code that may run after a
        // drop tests this first.
        bool dead = false;
        std::map<uint64_t, std::unique_ptr<Stream>> streams;
        /** The sender's buffer the session builds its next run in, during a flush. */
        DatagramSender::Buffer *out = nullptr;
    };

    /** The connections of one loop thread; everything in it runs on that thread. */
    struct Shard {
        Impl *impl = nullptr;
        H3Loop loop;
        std::map<std::string, std::unique_ptr<Conn>> conns;
        // Dropped connections waiting for `reaper`, which frees them once no callback of theirs is
        // on the stack.
        std::vector<std::unique_ptr<Conn>> graveyard;
        event *reaper = nullptr;
    };

    int fd = -1;
    event *ev = nullptr;
    // The bound IPv4 address and port. Connection sockets bind it again, and it is the local end
    // of every path given to a session.
    sockaddr_storage local{};
    bssl::UniquePtr<SSL_CTX> ctx;
    H3SideHooks hooks;
    // Indexed like the loops given to `start`; the first one also runs the listener.
    std::vector<std::unique_ptr<Shard>> shards;
    /** Where the next connection goes (listener thread). */
    size_t next_shard = 0;
    /** Remote address key to the shard of its connection: the listener socket may still
        hold a connection's datagrams from before its own socket was connected. */
    std::mutex routes_mutex;
    // An entry is made by the listener before the shard hears of the connection, and removed by
    // `drop` or by a failed `adopt`.
    std::map<std::string, Shard *> routes;
    std::atomic<int> accepted{0};
    /** Datagrams received, over all sockets. */
    std::atomic<uint64_t> received{0};

    // The result points into this object and `c` and copies nothing, so it is valid only while
    // both live.
    http::QuicNetworkPath path_of(Conn *c) {
        return {reinterpret_cast<const sockaddr *>(&local), sockaddr_len(reinterpret_cast<const sockaddr *>(&local)),
                reinterpret_cast<const sockaddr *>(&c->remote),
                sockaddr_len(reinterpret_cast<const sockaddr *>(&c->remote))};
    }

    // The port is part of the key, so two clients on one host are two connections.
    static std::string key_of(const sockaddr_storage &ss) {
        const auto *sa = reinterpret_cast<const sockaddr *>(&ss);
        return addr_bytes(sa) + std::to_string(port_of(sa));
    }

    // The counter moves only while the switch is on and is shared by all sockets. With 3, the old
    // counts 0, 1, 2 give remainders 0, 1, 2, so the third datagram is dropped, then the sixth;
    // with 1 every datagram is.
    bool drop_this_one() {
        int every = hooks.switches->h3_drop_every.load();
        return every > 0 && received.fetch_add(1) % uint64_t(every) == uint64_t(every) - 1;
    }

    // ---- datagrams -----------------------------------------------------------------------

    /** The listener socket: first datagrams of new connections, and stragglers of routed ones. */
    static void on_readable(evutil_socket_t fd, short, void *arg) {
        auto *self = static_cast<Impl *>(arg);
        uint8_t buf[65536];
        // Bounded so that a busy socket cannot starve the loop's other events; the persistent
        // event fires again for what is left.
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) {
                break;
            }
            if (self->drop_this_one()) {
                continue;
            }
            self->on_listener_datagram(from, Uint8View(buf, size_t(n)));
        }
    }

    /** Runs `fn` on the thread of `shard`: at once when that is this one (the listener's). */
    void on_shard(Shard *shard, std::function<void()> fn) {
        // Right only when called on the listener's thread, since the comparison stands for "this
        // thread". Elsewhere `fn` runs later, so it must own what it captures.
        if (shard == shards.front().get()) {
            fn();
        } else {
            shard->loop.post(std::move(fn));
        }
    }

    void on_listener_datagram(const sockaddr_storage &from, Uint8View data) {
        std::string key = key_of(from);
        Shard *shard = nullptr;
        {
            std::scoped_lock l(routes_mutex);
            if (auto it = routes.find(key); it != routes.end()) {
                shard = it->second;
            }
        }
        // The caller's buffer is overwritten by the next read, and the task may run later on
        // another thread, so the bytes are copied.
        auto bytes = std::make_shared<std::string>(reinterpret_cast<const char *>(data.data()), data.size());
        if (shard != nullptr) {
            // Looked up again on the shard's thread: the connection may have been dropped since
            // the route was read, and then the datagram is discarded.
            on_shard(shard, [this, shard, key, bytes] {
                if (auto it = shard->conns.find(key); it != shard->conns.end()) {
                    input(it->second.get(), view(*bytes));
                }
            });
            return;
        }
        // Only a packet that can open a QUIC connection gets further; other datagrams from unknown
        // peers are ignored without an answer.
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) {
            return;
        }
        // Made before the route, so a failure here leaves nothing to undo.
        int cfd = connected_socket(from);
        if (cfd < 0) {
            return;
        }
        // With three shards the connections go to 0, 1, 2, 0 and so on; datagrams refused above do
        // not use up a turn.
        shard = shards[next_shard++ % shards.size()].get();
        {
            std::scoped_lock l(routes_mutex);
            // Registered before the task is handed over: a second datagram from this peer, read
            // before the shard has run `adopt`, then follows to the same shard instead of starting
            // another connection.
            routes[key] = shard;
        }
        on_shard(shard, [this, shard, from, key, cfd, bytes] {
            adopt(shard, from, key, cfd, view(*bytes));
        });
    }

    /** A socket on the side's address connected to `remote`: the kernel hands it that peer's datagrams. */
    int connected_socket(const sockaddr_storage &remote) {
        int cfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (cfd < 0) {
            return -1;
        }
        int one = 1;
        int size = 8 << 20;
        // Needed before `bind`, as the listener and the other connections hold the same address
        // and port; the listener sets it too.
        setsockopt(cfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        // Coalesced reads where the kernel offers them; without, datagram by datagram.
        setsockopt(cfd, SOL_UDP, UDP_GRO, &one, sizeof(one));
        // The bind fixes the source port, because the client expects answers from the address it
        // wrote to; the connect then limits the socket to this peer.
        if (bind(cfd, reinterpret_cast<const sockaddr *>(&local), sizeof(sockaddr_in)) != 0
                || connect(cfd, reinterpret_cast<const sockaddr *>(&remote),
                           sockaddr_len(reinterpret_cast<const sockaddr *>(&remote)))
                        != 0) {
            close(cfd);
            return -1;
        }
        return cfd;
    }

    void forget_route(const std::string &key) {
        // Called from shard threads while the listener may be looking up a route, hence the lock.
        std::scoped_lock l(routes_mutex);
        routes.erase(key);
    }

    /** A new connection on `shard` (its thread), from its first datagram. */
    void adopt(Shard *shard, const sockaddr_storage &from, const std::string &key, int cfd, Uint8View data) {
        auto conn = std::make_unique<Conn>();
        conn->impl = this;
        conn->shard = shard;
        conn->remote = from;
        conn->key = key;
        conn->fd = cfd;
        conn->lane = hooks.sender->lane(cfd);
        UniquePtr<ssl_st, SSL_free> ssl{SSL_new(ctx.get())};
        SSL_set_accept_state(ssl.get());
        // Read once for each connection; zero or a negative switch still grants one stream.
        int streams = std::max(1, hooks.switches->h3_max_streams.load());
        http::Http3Settings settings{NGTCP2_CC_ALGO_CUBIC, 1350, STREAM_WINDOW, STREAM_WINDOW, STREAM_WINDOW,
                CONNECTION_WINDOW, uint64_t(streams), 16, IDLE_TIMEOUT_US};
        http::Http3ServerCallbacks cb{};
        // Stays valid when `conn` is moved into the map below: the pointer moves, the object does
        // not.
        cb.arg = conn.get();
        cb.on_request = &Impl::on_request;
        cb.on_body = &Impl::on_body;
        cb.on_stream_read_finished = &Impl::on_read_finished;
        cb.on_stream_closed = &Impl::on_stream_closed;
        cb.on_output = &Impl::on_output;
        cb.on_output_segments = &Impl::on_output_segments;
        // Settled when the connection is made. If the switch is turned off later,
        // `on_output_unsealed` seals and sends on the session's thread itself.
        if (hooks.switches->h3_send_thread.load(std::memory_order_relaxed)) {
            // The sender thread seals the 1-RTT packets: the session's thread only assembles them.
            cb.on_output_unsealed = &Impl::on_output_unsealed;
            cb.on_key_release = &Impl::on_key_release;
            cb.output_buffer = &Impl::output_buffer;
        }
        cb.on_data_sent = &Impl::on_data_sent;
        cb.on_expiry_update = &Impl::on_expiry_update;
        auto made = Http3Server::accept(settings, cb, path_of(conn.get()), std::move(ssl), data);
        // No event or stream exists yet, so undoing the socket and the route is enough and `drop`
        // is not used.
        if (made.has_error()) {
            close(cfd);
            forget_route(key);
            return;
        }
        conn->session = std::move(made.value());
        conn->timer = evtimer_new(shard->loop.base, &Impl::on_timer, conn.get());
        conn->ev = event_new(shard->loop.base, cfd, EV_READ | EV_PERSIST, &Impl::on_conn_readable, conn.get());
        event_add(conn->ev, nullptr);
        Conn *c = conn.get();
        // `fetch_add` gives the old count, so the first connection gets 1; atomic because shards
        // adopt at the same time.
        c->index = accepted.fetch_add(1) + 1;
        shard->conns[key] = std::move(conn);
        // Last, because handling the datagram may call back or end in `drop`, which needs the
        // timer, the event and the map entry in place.
        input(c, data);
    }

    /** The connection's own socket; a coalesced read is split at its segment size. */
    static void on_conn_readable(evutil_socket_t fd, short, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        Impl *self = c->impl;
        // Shared by all connections of the thread: each read is fed to the session before the next
        // one overwrites it.
        static thread_local uint8_t buf[65536];
        // At most 64 reads a turn, so one fast peer does not hold up the others, with a single
        // flush after them all.
        for (int i = 0; i < 64 && !c->dead; ++i) {
            iovec iov{buf, sizeof(buf)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))]{};
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(fd, &msg, 0);
            if (n <= 0) {
                break;
            }
            // Without a GRO message the read is one datagram. With one, a read of 3000 bytes at
            // segment size 1200 is fed as 1200, 1200 and 600.
            size_t segment = size_t(n);
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
                    if (size > 0) {
                        segment = size_t(size);
                    }
                }
            }
            for (size_t off = 0; off < size_t(n) && !c->dead; off += segment) {
                // Counted for each datagram, not for each read, so coalescing does not change the
                // loss rate.
                if (self->drop_this_one()) {
                    continue;
                }
                Uint8View d(buf + off, std::min(segment, size_t(n) - off));
                if (c->session->input(self->path_of(c), d).has_error()) {
                    // Sets `dead`, which ends both loops. `c` itself is still valid, as it only
                    // moved to the graveyard.
                    self->drop(c);
                }
            }
        }
        self->flush(c);
    }

    void input(Conn *c, Uint8View data) {
        if (c->dead) {
            return;
        }
        if (c->session->input(path_of(c), data).has_error()) {
            drop(c);
            return;
        }
        flush(c);
    }

    /** Datagrams leave in the order given, on the sender's thread unless switched off. */
    static void on_output(void *arg, const http::QuicNetworkPath &, Uint8View data) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        // The segment size equals the length, so this goes out as a single datagram.
        c->impl->output(c, data, data.size());
    }

    /** A run of equal datagrams for one segmented send. */
    static void on_output_segments(void *arg, const http::QuicNetworkPath &, Uint8View data, size_t segment) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        c->impl->output(c, data, segment);
    }

    /** A run whose 1-RTT packets are sealed where they are sent. */
    static void on_output_unsealed(void *arg, const http::QuicNetworkPath &, std::span<uint8_t> data, size_t segment,
            std::span<const http::QuicPendingSeal> seals) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        H3SideHooks &hooks = c->impl->hooks;
        // True when the session built the run in the buffer `output_buffer` lent it.
        if (c->out != nullptr && data.data() == c->out->data) {
            // Built in place: it goes as it is.
            DatagramSender::Buffer *built = std::exchange(c->out, nullptr);
            hooks.sender->send_built(c->lane, built, data.size(), segment, seals);
        } else if (hooks.switches->h3_send_thread.load(std::memory_order_relaxed)) {
            hooks.sender->send(c->lane, data.data(), data.size(), segment, seals);
        } else if (http::seal_quic_packets(data.data(), data.size(), seals)) {
            hooks.sender->send_now(c->lane, data.data(), data.size(), segment);
        }
    }

    // The session may fill a whole output buffer of its own size, so a smaller sender buffer would
    // be overrun.
    static_assert(DatagramSender::BUFFER_SIZE >= http::QUIC_OUTPUT_BUFFER_SIZE);

    /** Runs are built in the sender's buffers while it sends: no copy on the way out. */
    static uint8_t *output_buffer(void *arg) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead || !c->impl->hooks.switches->h3_send_thread.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        // The same buffer is offered until a run is built in it and sent; only then is another one
        // taken.
        if (c->out == nullptr) {
            c->out = c->impl->hooks.sender->take();
        }
        return c->out != nullptr ? c->out->data : nullptr;
    }

    /** Freed on the sender's thread after the outputs queued before, even once dropped. */
    static void on_key_release(void *arg, http::QuicKeyRelease key) {
        // There is no test of `dead` here: keys are also released when a dropped connection's
        // session is destroyed, and they must still reach the sender.
        static_cast<Conn *>(arg)->impl->hooks.sender->release_key(key);
    }

    void output(Conn *c, Uint8View data, size_t segment) {
        if (hooks.switches->h3_send_thread.load(std::memory_order_relaxed)) {
            hooks.sender->send(c->lane, data.data(), data.size(), segment);
        } else {
            hooks.sender->send_now(c->lane, data.data(), data.size(), segment);
        }
    }

    static void on_expiry_update(void *arg, int64_t delay_ns) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        // Whole seconds and the rest in microseconds: 1500000000 ns becomes 1 s and 500000 us.
        // Less than a microsecond is cut to 0 and fires on the next turn. Adding a pending timer
        // again replaces its time.
        timeval tv{time_t(delay_ns / 1000000000), suseconds_t((delay_ns % 1000000000) / 1000)};
        evtimer_add(c->timer, &tv);
    }

    static void on_timer(evutil_socket_t, short, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        // A true result means the connection is over, by idle timeout for example. Otherwise the
        // expiry may have made packets due, which the flush sends.
        if (c->session->handle_expiry()) {
            c->impl->drop(c);
            return;
        }
        c->impl->flush(c);
    }

    void flush(Conn *c) {
        if (c->dead) {
            return;
        }
        // The output callbacks run inside this call, and `out` may be set by them.
        bool failed = bool(c->session->flush());
        // A buffer that took no run goes back: only a flush holds one.
        hooks.sender->put_back(std::exchange(c->out, nullptr));
        // Tested after the buffer went back, so a failed flush does not keep it.
        if (failed) {
            drop(c);
        }
    }

    // Releases what the stream holds but leaves it in the connection's map; the callers erase it.
    // The timer goes first because its argument is the stream.
    void free_stream(Stream *s) {
        if (s->answer_timer != nullptr) {
            event_free(s->answer_timer);
            s->answer_timer = nullptr;
        }
        s->release();
    }

    /** Forgets a connection; its session is freed on a later turn (callers may be inside it). */
    void drop(Conn *c) {
        // Makes a second drop harmless, for example when an error surfaces in nested calls.
        if (c->dead) {
            return;
        }
        c->dead = true;
        // Timers and target events hold raw pointers to the streams, so they are undone before the
        // streams are destroyed.
        for (auto &[_, s] : c->streams) {
            free_stream(s.get());
        }
        c->streams.clear();
        evtimer_del(c->timer);
        // Before the socket is closed: libevent must not keep an event on a descriptor number that
        // may be reused.
        event_free(c->ev);
        c->ev = nullptr;
        // What was handed to the sender still leaves; its copy of the socket closes after.
        c->lane.reset();
        close(c->fd);
        c->fd = -1;
        forget_route(c->key);
        Shard *shard = c->shard;
        // Moves the connection only if the entry is really this one. Ownership goes to the
        // graveyard, so `c` stays valid for callers up the stack.
        if (auto it = shard->conns.find(c->key); it != shard->conns.end() && it->second.get() == c) {
            shard->graveyard.push_back(std::move(it->second));
            shard->conns.erase(it);
        }
        // A zero timeout fires on a later pass of the loop, after the present callback has
        // returned.
        timeval now{0, 0};
        evtimer_add(shard->reaper, &now);
    }

    static void on_reap(evutil_socket_t, short, void *arg) {
        auto *shard = static_cast<Shard *>(arg);
        std::vector<std::unique_ptr<Conn>> dead;
        // Swapped out first, so the list being walked cannot change while sessions are destroyed.
        dead.swap(shard->graveyard);
        for (auto &c : dead) {
            c->session.reset(); // its callbacks see `dead` and do nothing
            event_free(c->timer);
        }
    }

    /** Drops the connections of `shard` and frees its events (its thread). */
    void stop(Shard *shard) {
        // Collected first because `drop` erases from the map being walked.
        std::vector<Conn *> all;
        for (auto &[_, c] : shard->conns) {
            all.push_back(c.get());
        }
        for (Conn *c : all) {
            drop(c);
        }
        // Reaped directly, since the loop may not turn again. This must therefore not be called
        // from inside a session's callback.
        on_reap(-1, 0, shard);
        // With the reaper null and no connections left, a second `stop` does nothing, which the
        // destructor relies on.
        if (shard->reaper != nullptr) {
            event_free(shard->reaper);
            shard->reaper = nullptr;
        }
    }

    /** CONNECTION_CLOSE with application error `code`, then the connection is forgotten. */
    void close_with_app_error(Conn *c, uint64_t code) {
        // The packet is written on the connection itself, beside the session, with `code` and no
        // reason text.
        ngtcp2_conn *conn = ConnAccess::get(*c->session);
        ngtcp2_path_storage ps;
        http::QuicNetworkPath p = path_of(c);
        ngtcp2_path_storage_init(&ps, p.local, p.local_len, p.remote, p.remote_len, nullptr);
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
        uint8_t buf[1350];
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof(buf), &error, now_ns());
        if (n > 0) {
            // Must come before the drop: `on_output` ignores dead connections, and the lane is
            // given up there. If no packet could be written, the connection is dropped all the
            // same.
            on_output(c, p, Uint8View(buf, size_t(n)));
        }
        // Destroys all streams of the connection, so a caller must not touch its `Stream`
        // afterwards.
        drop(c);
    }

    // Null once the stream is closed; late callbacks for it are normal.
    static Stream *stream_of(Conn *c, uint64_t id) {
        auto it = c->streams.find(id);
        return it != c->streams.end() ? it->second.get() : nullptr;
    }

    // ---- requests ------------------------------------------------------------------------

    void respond(Stream *s, int status, const std::vector<std::pair<std::string, std::string>> &extra, bool eof) {
        // A stream gets one final head; later attempts are ignored.
        if (s->responded) {
            return;
        }
        s->responded = true;
        http::Response response(int32_t(http::HTTP_3), status);
        for (const auto &[n, v] : extra) {
            response.headers().put_field(n, v);
        }
        (void) s->conn->session->submit_response(s->id, response, eof);
    }

    static void on_request(void *arg, uint64_t stream_id, http::Request request) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        c->impl->handle_request(c, stream_id, request);
    }

    void handle_request(Conn *c, uint64_t stream_id, const http::Request &request) {
        auto stream = std::make_unique<Stream>();
        Stream *s = stream.get();
        s->conn = c;
        s->id = stream_id;
        s->authority = std::string(request.authority());
        // In the map before anything is carried out, so that a drop on the way finds the stream
        // and frees it.
        c->streams[stream_id] = std::move(stream);

        EndpointRequest record;
        record.stream_id = int32_t(stream_id);
        record.authority = s->authority;
        record.user_agent = std::string(request.headers().get_field("user-agent").value_or(""));
        record.proxy_authorization = std::string(request.headers().get_field("proxy-authorization").value_or(""));
        record.authorized = record.proxy_authorization == hooks.expected_auth;
        record.http3 = true;
        record.connection = c->index;
        hooks.record_request(record);

        // Last statement on purpose: carrying out the plan may close the connection and with it
        // free `s`.
        carry_out(*this, s, plan_request(*hooks.switches, record.authorized), c->shard->loop.base);
    }

    // Ends the whole connection with all its streams, unlike `reset_for`, which ends this one
    // only.
    void close_for(Stream *s, int64_t code) {
        close_with_app_error(s->conn, uint64_t(code));
    }

    static void on_answer_timer(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Stream *>(arg);
        // Kept before answering, because the answer may close the connection and free `s`. `c`
        // outlives that, and `flush` returns at once when it is dead.
        Conn *c = s->conn;
        c->impl->answer(s);
        c->impl->flush(c);
    }

    void answer(Stream *s) {
        answer_request(*this, s, *hooks.switches, [this](const sockaddr *sa) {
            return hooks.allowed_target(sa);
        }, s->conn->shard->loop.base);
    }

    void reset_for(Stream *s, int64_t code) {
        (void) s->conn->session->reset_stream(s->id, int32_t(code));
    }

    static void on_target_write(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Stream *>(arg);
        Impl *self = s->conn->impl;
        on_target_writable(*self, s, *self->hooks.switches);
    }

    std::pair<std::string, bool> refusal_headers() {
        return hooks.refusal_headers();
    }

    // Leaves `responded` unset and the stream open, so the final head can still follow.
    void send_informational(Stream *s, int status) {
        http::Response head(int32_t(http::HTTP_3), status);
        (void) s->conn->session->submit_response(s->id, head, false);
    }

    void start_target_reading(Stream *s) {
        // Chunks are delivered for each stream, while the end of a batch is reported for the
        // connection, so streams with chunks in one batch can share a flush.
        s->start_reading(hooks.reader, s->conn->shard->loop.inbox, &Impl::on_target_chunk, s,
                &Impl::on_target_batch_end, s->conn, IN_FLIGHT_LIMIT);
    }

    void flush_target(Stream *s) {
        // The client gets window back only for bytes the target took. If 100 KiB came in and 40
        // KiB were written, 40 KiB are credited and the rest waits in `to_target`, so a slow
        // target slows the client.
        if (size_t written = flush_tcp_target(s); written > 0) {
            (void) s->conn->session->consume_stream(s->id, written);
        }
        if (s->write_failed && hooks.switches->target_error_resets.load()) {
            reset(s);
        }
    }

    /** Target bytes from the reader, handed to the session by reference; or the target's end. */
    static void on_target_chunk(void *arg, TargetChunk &chunk) {
        auto *s = static_cast<Stream *>(arg);
        Impl *self = s->conn->impl;
        Conn *c = s->conn;
        if (c->dead || s->target_eof) {
            if (chunk.block != nullptr) {
                BlockPool::unref(chunk.block);
            }
            return;
        }
        if (chunk.end) {
            s->target_eof = true;
            // A failed target looks like a reset to the client, or, with the switch off, like a
            // normal end: an empty body that finishes the stream.
            if ((chunk.failed || s->reset_by_target) && self->hooks.switches->target_error_resets.load()) {
                self->reset(s);
            } else {
                (void) c->session->submit_body(s->id, {}, true);
            }
            return;
        }
        s->submitted += chunk.length;
        // On success the reference passes to the session, which gives it up through
        // `BlockPool::release`. A true result means it was not taken, so it is released here.
        if (c->session->submit_body_reference(s->id, Uint8View(chunk.data, chunk.length), &BlockPool::release,
                    chunk.block, false)) {
            BlockPool::unref(chunk.block);
        }
        // Checked after each whole chunk, so the limit can be overshot: with 100000 and chunks of
        // 65536 the reset comes at 131072. Zero resets on the first chunk, a negative value never.
        if (int64_t limit = self->hooks.switches->reset_after_bytes.load();
                limit >= 0 && s->submitted >= uint64_t(limit)) {
            self->reset(s);
        }
    }

    static void on_target_batch_end(void *group) {
        auto *c = static_cast<Conn *>(group);
        // One flush for the batch lets the session pack bytes of several chunks into full
        // datagrams.
        c->impl->flush(c);
    }

    /** Resets a relayed stream with H3_INTERNAL_ERROR; its target is read no more. */
    void reset(Stream *s) {
        if (s->reset_sent) {
            return;
        }
        s->reset_sent = true;
        // Set although the target may still be sending: chunks already queued by the reader are
        // then released instead of submitted.
        s->target_eof = true;
        s->stop_reading();
        (void) s->conn->session->reset_stream(s->id, H3_INTERNAL_ERROR);
    }

    static void on_data_sent(void *arg, uint64_t stream_id, uint64_t length) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        Stream *s = stream_of(c, stream_id);
        if (s == nullptr) {
            return;
        }
        s->acked += length;
        // Takes the running total, not the step: reports of 1000 and 500 bytes pass 1000, then
        // 1500.
        s->drained(s->acked);
    }

    static void on_body(void *arg, uint64_t stream_id, Uint8View data) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        Impl *self = c->impl;
        Stream *s = stream_of(c, stream_id);
        if (s == nullptr) {
            (void) c->session->consume_stream(stream_id, data.size());
            return;
        }
        switch (s->kind) {
        case TCP:
            // Counted on arrival, before the target has taken the bytes. Their window credit is
            // left to `flush_target`.
            self->hooks.upload_bytes->fetch_add(data.size());
            s->to_target.append(reinterpret_cast<const char *>(data.data()), data.size());
            self->flush_target(s);
            break;
        case UDP2:
            (void) c->session->consume_stream(stream_id, data.size());
            s->mux_in.append(reinterpret_cast<const char *>(data.data()), data.size());
            self->udp_frames(s);
            break;
        case ICMP:
            (void) c->session->consume_stream(stream_id, data.size());
            s->mux_in.append(reinterpret_cast<const char *>(data.data()), data.size());
            self->icmp_frames(s);
            break;
        default:
            (void) c->session->consume_stream(stream_id, data.size());
            break;
        }
    }

    static void on_read_finished(void *arg, uint64_t stream_id) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        if (Stream *s = stream_of(c, stream_id)) {
            // Set before the flush, so that it sees no more client bytes will follow those still
            // waiting.
            s->client_eof = true;
            c->impl->flush_target(s);
        }
    }

    static void on_stream_closed(void *arg, uint64_t stream_id, int error) {
        auto *c = static_cast<Conn *>(arg);
        if (c->dead) {
            return;
        }
        auto it = c->streams.find(stream_id);
        if (it != c->streams.end()) {
            // After a clean close the target still gets the bytes waiting for it; after a reset
            // they are given up with the stream.
            if (error == 0 || error == H3_NO_ERROR) {
                it->second->finish_writes();
            }
            c->impl->free_stream(it->second.get());
            c->streams.erase(it);
        }
    }

    // ---- multiplexed streams -------------------------------------------------------------

    void udp_frames(Stream *s) {
        take_udp_frames(s->mux_in, [this, s](const sockaddr_storage &src, const sockaddr_storage &dst,
                                           const std::string &payload) { udp_send(s, src, dst, payload); });
    }

    void udp_send(Stream *s, const sockaddr_storage &src, const sockaddr_storage &dst, const std::string &payload) {
        // Datagrams to other destinations are dropped silently; the stream goes on.
        if (hooks.allowed_target(reinterpret_cast<const sockaddr *>(&dst))) {
            s->udp_send(s->conn->shard->loop.base, src, dst, payload, &Impl::on_udp_read, s);
        }
    }

    static void on_udp_read(evutil_socket_t, short, void *arg) {
        auto *flow = static_cast<UdpFlow *>(arg);
        auto *s = static_cast<Stream *>(flow->stream);
        Conn *c = s->conn;
        // Replies are submitted one by one and flushed together below.
        read_udp_replies(*flow, [&](const std::string &frame) {
            (void) c->session->submit_body(s->id, view(frame), false);
        });
        c->impl->flush(c);
    }

    void icmp_frames(Stream *s) {
        // No flush is needed here: this runs inside the session's input, whose callers flush
        // afterwards.
        std::string replies = hooks.record_icmp(s->mux_in);
        if (!replies.empty()) {
            (void) s->conn->session->submit_body(s->id, view(replies), false);
        }
    }
};

// Returns null without loops, when the TLS context cannot be set up for QUIC, or when the port
// cannot be bound.
std::unique_ptr<H3Side> H3Side::start(std::vector<H3Loop> loops, uint16_t port, X509 *cert, EVP_PKEY *key,
        H3SideHooks hooks, uint32_t address) {
    if (loops.empty()) {
        return nullptr;
    }
    std::unique_ptr<H3Side> side(new H3Side());
    side->m_impl = std::make_unique<Impl>();
    Impl &impl = *side->m_impl;
    impl.hooks = std::move(hooks);
    impl.ctx.reset(SSL_CTX_new(TLS_method()));
    // QUIC works with TLS 1.3 only, so both bounds are set to it.
    SSL_CTX_set_min_proto_version(impl.ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(impl.ctx.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(impl.ctx.get(), cert);
    SSL_CTX_use_PrivateKey(impl.ctx.get(), key);
    SSL_CTX_set_alpn_select_cb(impl.ctx.get(), &select_h3, nullptr);
    if (ngtcp2_crypto_boringssl_configure_server_context(impl.ctx.get()) != 0) {
        return nullptr;
    }
    impl.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto *sin = reinterpret_cast<sockaddr_in *>(&impl.local);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(address);
    sin->sin_port = htons(port);
    int one = 1;
    int size = 8 << 20;
    // Each connection's own socket binds the same address.
    setsockopt(impl.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    setsockopt(impl.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(impl.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (bind(impl.fd, reinterpret_cast<sockaddr *>(&impl.local), sizeof(sockaddr_in)) != 0) {
        close(impl.fd);
        // Keeps the destructor, which runs on this return, from closing the descriptor a second
        // time.
        impl.fd = -1;
        return nullptr;
    }
    for (H3Loop &loop : loops) {
        auto shard = std::make_unique<Impl::Shard>();
        shard->impl = &impl;
        shard->loop = std::move(loop);
        shard->reaper = evtimer_new(shard->loop.base, &Impl::on_reap, shard.get());
        impl.shards.push_back(std::move(shard));
    }
    // On the first loop, as `on_shard` assumes, and only once the shards exist, since the first
    // datagram already picks one.
    impl.ev = event_new(impl.shards.front()->loop.base, impl.fd, EV_READ | EV_PERSIST, &Impl::on_readable, &impl);
    event_add(impl.ev, nullptr);
    return side;
}

H3Side::~H3Side() {
    if (m_impl == nullptr) {
        return;
    }
    // Runs on the destroying thread, so the loops must have stopped turning by now, with their
    // event bases still alive. Shards stopped earlier are left as they are.
    for (size_t i = 0; i < m_impl->shards.size(); ++i) {
        stop(i);
    }
    if (m_impl->fd >= 0) {
        close(m_impl->fd);
    }
}

void H3Side::stop(size_t loop) {
    // The listener belongs to loop 0 and goes before its connections, so no new one starts while
    // they are dropped.
    if (loop == 0 && m_impl->ev != nullptr) {
        event_free(m_impl->ev);
        m_impl->ev = nullptr;
    }
    if (loop < m_impl->shards.size()) {
        m_impl->stop(m_impl->shards[loop].get());
    }
}

void H3Side::close_all(size_t loop) {
    if (loop >= m_impl->shards.size()) {
        return;
    }
    // Copied because `drop` erases from the map. Peers are sent no close, and the loop can accept
    // new connections afterwards.
    std::vector<Impl::Conn *> all;
    for (auto &[_, c] : m_impl->shards[loop]->conns) {
        all.push_back(c.get());
    }
    for (Impl::Conn *c : all) {
        m_impl->drop(c);
    }
}

void H3Side::inject_udp2(size_t loop, const std::string &bytes) {
    if (loop >= m_impl->shards.size()) {
        return;
    }
    for (auto &[_, c] : m_impl->shards[loop]->conns) {
        Impl::Stream *newest = nullptr;
        // The map is ordered by stream id and ids grow as streams are opened, so the last match is
        // the newest: of 0, 4 and 8 it is 8. This is done for each connection of the shard.
        for (auto &[id, s] : c->streams) {
            if (s->kind == UDP2) {
                newest = s.get();
            }
        }
        if (newest != nullptr) {
            (void) c->session->submit_body(newest->id, view(bytes), false);
            m_impl->flush(c.get());
        }
    }
}

int H3Side::accepted() const {
    // Counts connections whose session was made; refused first datagrams are not included.
    return m_impl->accepted.load();
}

} // namespace qv::test
