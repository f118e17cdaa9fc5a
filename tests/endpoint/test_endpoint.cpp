/*
 * Serves test clients over TLS and relays what they ask for: HTTP/2 CONNECT streams to TCP
 * targets, multiplexed UDP and ICMP streams, and a plain byte relay when the "raw" ALPN is chosen;
 * an HTTP/3 side shares the same loops. Client bytes go from the socket through the TLS library
 * into nghttp2, whose callbacks queue them for the target; target bytes come back through the
 * reader thread, or straight from UDP and raw sockets, then `tls_out`, `wire_out` and the socket.
 * A connection stays on one worker thread for life, so its state needs no lock; other threads
 * reach it by posting functions, and a mutex guards the settings and records shared with the
 * test's thread. The bounded queues pass a slow side's pace back to the other side.
 */
#include "test_endpoint.h"

#include "endpoint_util.h"
#include "target_relay.h"
#include "test_endpoint_h3.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <nghttp2/nghttp2.h>
#include <openssl/base64.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace qv::test {

namespace {

// A threshold for taking more, not a hard size: it is checked before an append, so a queue just
// under 1048576 bytes can still grow by one whole frame or one 65536-byte read.
constexpr size_t TLS_OUT_LIMIT = 1 << 20;
/** TLS records gathered for one send(2): not a system call per record. */
constexpr size_t WIRE_OUT_LIMIT = 256 << 10;
// Given to the reader as each stream's limit: it pauses at 1 MiB read but not yet framed to the
// client and goes on once less than 512 KiB is outstanding.
constexpr size_t FROM_TARGET_LIMIT = 1 << 20;
// Announced to the client as the initial stream window. Credit comes back only as the target takes
// the bytes, so this also bounds what a stream can have waiting for a slow target.
constexpr int32_t STREAM_WINDOW = 4 << 20;
// Four full stream windows (4 x 4 MiB). Streams whose targets stall use up this shared credit, and
// when it is gone uploads on the connection wait as a whole.
constexpr int32_t CONNECTION_WINDOW = 16 << 20;

} // namespace

using namespace endpoint_util;

// The state behind the public class: the listener's data, the workers with their connections, and
// the helpers both protocols use. Methods taking a connection or stream run on the thread of its
// worker.
struct TestEndpoint::Impl {
    struct Conn;
    struct Stream;
    struct Worker;

    using Kind = StreamKind;

    // One HTTP/2 request stream. nghttp2, the answer timer, the UDP flows and the reader's
    // callbacks hold plain pointers to it, so `free_stream_resources` must run before it is erased
    // from the connection's map.
    struct Stream : TargetRelay {
        Conn *conn;
        int32_t id;
        Kind kind = TCP;
        std::map<std::string, std::string> headers;
        std::string authority;
        // No more bytes come from the target; the stream ends towards the client once what is
        // queued has been framed.
        bool target_eof = false;
        // nghttp2 found the queue empty and stopped asking for this stream's data; it asks again
        // only after `resume`.
        bool deferred = false;
        // A final response was submitted. Until then there is no data provider to resume.
        bool responded = false;
        /** The target failed: the stream is reset instead of ended. */
        bool target_failed = false;
        // Keeps a stream from being reset twice when the byte limit and a target failure, or a
        // read and a write failure, both occur.
        bool reset_sent = false;
        /** Target bytes framed towards the client. */
        uint64_t sent_to_client = 0;
        /** A relayed target's bytes, as the reader handed them over. */
        SliceQueue from_reader;
        /** Frames of the multiplexed streams. */
        ByteQueue from_target;

        // Bytes ready for DATA frames. A stream uses just one of the two queues, chosen by its
        // kind, and `on_send_data` must choose the same way.
        size_t pending() const {
            return kind == TCP ? from_reader.size() : from_target.size();
        }
        // Client bytes of a UDP or ICMP stream, gathered over DATA frames, whose borders need not
        // match those of the frames inside.
        std::string udp_in;
        // Carries the stream as its argument, so it is freed along with the stream's other
        // resources.
        event *answer_timer = nullptr;
    };

    // One accepted TLS connection, owned by its worker's `conns`. It is allocated on the heap and
    // never moved, because the BIO, the events and nghttp2 keep its address.
    struct Conn {
        Impl *impl;
        Worker *worker;
        /** Accept order, from 1. */
        int index = 0;
        int fd = -1;
        SSL *ssl = nullptr;
        event *ev = nullptr;
        // What `ev` is registered for at present, so that it is assigned anew only when the need
        // for write events changes.
        bool want_write_event = false;
        bool handshake_done = false;
        bool raw = false;
        // Set once by `close_conn`. From then on the TLS object, events and sockets are gone and
        // only the struct remains, so code that goes on after a call which may close must check
        // this first.
        bool closing = false;
        // Null for a raw connection and before the handshake is done.
        nghttp2_session *ng = nullptr;
        /** Runs `pump_h2` once after the events of this turn: one write for all streams read. */
        event *pump_ev = nullptr;
        bool pump_scheduled = false;
        /** Plain text for SSL_write. */
        ByteQueue tls_out;
        /** TLS records for the socket. */
        ByteQueue wire_out;
        // Ordered by stream id. Client ids grow, so the last match in a walk is the newest stream,
        // which `inject_udp2` relies on.
        std::map<int32_t, std::unique_ptr<Stream>> streams;
        // raw relay
        int raw_fd = -1;
        event *raw_ev = nullptr;
        /** What `raw_ev` waits for. */
        short raw_events = 0;
        // Decrypted client bytes the target has not taken; above `TLS_OUT_LIMIT` the connection
        // stops being read.
        ByteQueue raw_to_target;
        /** The target has ended: the connection closes once `tls_out` is written. */
        bool raw_eof = false;
    };

    /** A loop thread serving connections; the first also listens (TCP and UDP). */
    struct Worker {
        event_base *base = nullptr;
        // Has no descriptor: it fires only when `post` activates it.
        event *post_ev = nullptr;
        std::thread thread;
        std::mutex mutex;
        std::vector<std::function<void()>> posted;
        // Touched on the worker's own thread, and by the destructor once that thread has been
        // joined.
        std::map<Conn *, std::unique_ptr<Conn>> conns;
        std::unique_ptr<ReadInbox> inbox;

        // Callable from any thread. The function is queued before the event is activated, so the
        // wake-up finds it; several posts before the loop turns are run together, in order.
        void post(std::function<void()> fn) {
            {
                std::scoped_lock l(mutex);
                posted.push_back(std::move(fn));
            }
            event_active(post_ev, EV_READ, 0);
        }

        static void on_post(evutil_socket_t, short, void *arg) {
            auto *self = static_cast<Worker *>(arg);
            std::vector<std::function<void()>> fns;
            {
                std::scoped_lock l(self->mutex);
                // Swapped out so that the functions run without the lock: one that posts again, as
                // `close_conn` does, would otherwise deadlock. What it posts runs on a later turn.
                fns.swap(self->posted);
            }
            for (auto &fn : fns) {
                fn();
            }
        }
    };

    TestEndpoint *owner;
    std::string username;
    std::string password;
    // The complete header value, "Basic " and the encoded credentials, so a request is checked
    // with one string comparison.
    std::string expected_auth;
    std::string alpn;
    SSL_CTX *ctx = nullptr;
    int listen_fd = -1;
    event *listen_ev = nullptr;
    // Guards `requests`, `icmp_requests`, `allowed`, `raw_target` and `x_warning`, which the
    // test's thread and the workers share.
    mutable std::mutex mutex;
    std::vector<EndpointRequest> requests;
    std::vector<EndpointIcmpRequest> icmp_requests;
    // Network address bytes (4 or 16) with the prefix length in bits, added to the loopback
    // addresses that need no entry.
    std::vector<std::pair<std::string, int>> allowed;
    /** TLS connections accepted (listener thread only). */
    int accepted = 0;
    std::optional<sockaddr_storage> raw_target;
    std::vector<std::unique_ptr<Worker>> workers;
    /** Where the next accepted connection goes (listener thread only). */
    size_t next_worker = 0;
    std::unique_ptr<H3Side> h3;
    /** Reads every relayed target; freed last (its blocks are referenced until then). */
    std::unique_ptr<TargetReader> reader;
    /** Sends the HTTP/3 side's datagrams; freed after that side. */
    std::unique_ptr<DatagramSender> sender;

    // ---- loop plumbing -------------------------------------------------------------------

    /** Runs `fn` on the listener's thread (the first worker). */
    void post(std::function<void()> fn) {
        workers.front()->post(std::move(fn));
    }

    bool allowed_target(const sockaddr *sa) {
        std::string bytes = addr_bytes(sa);
        if (bytes.size() == 4 && uint8_t(bytes[0]) == 127) {
            return true;
        }
        if (bytes.size() == 16 && bytes == std::string(15, '\0') + "\x01") {
            return true;
        }
        std::scoped_lock l(mutex);
        for (const auto &[net, prefix] : allowed) {
            if (prefix_match(bytes, net, prefix)) {
                return true;
            }
        }
        return false;
    }

    // ---- accepting and TLS ---------------------------------------------------------------

    static void on_accept(evutil_socket_t fd, short, void *arg) {
        // Takes one connection per event. The listening event is persistent and level-triggered,
        // so further waiting connections bring it back.
        auto *self = static_cast<Impl *>(arg);
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            return;
        }
        // A negative limit means none. With a limit of 2 the third connection is closed right
        // after accepting, and so are later ones, as closed connections are not subtracted from
        // `accepted`.
        if (int limit = self->owner->switches.accept_limit.load(); limit >= 0 && self->accepted >= limit) {
            close(cfd);
            return;
        }
        int index = ++self->accepted;
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Round robin: with three workers, connections 1, 2, 3 and 4 go to workers 0, 1, 2 and 0.
        Worker *w = self->workers[self->next_worker++ % self->workers.size()].get();
        // The listener runs on the first worker, so its own connections need no detour through the
        // queue; the others must be set up on the thread that will use them.
        if (w == self->workers.front().get()) {
            self->adopt(w, cfd, index);
        } else {
            w->post([self, w, cfd, index] {
                self->adopt(w, cfd, index);
            });
        }
    }

    /** Serves an accepted socket on `w` (its thread). */
    void adopt(Worker *w, int cfd, int index) {
        auto conn = std::make_unique<Conn>();
        conn->impl = this;
        conn->index = index;
        conn->worker = w;
        conn->fd = cfd;
        conn->ssl = SSL_new(ctx);
        BIO *bio = BIO_new(conn_bio_method());
        // The BIO callbacks find the connection through this pointer. Moving the `unique_ptr` into
        // the map below does not change the address.
        BIO_set_data(bio, conn.get());
        BIO_set_init(bio, 1);
        // The same BIO serves both directions and its one reference passes to the TLS object, so
        // `SSL_free` also frees it.
        SSL_set_bio(conn->ssl, bio, bio);
        SSL_set_accept_state(conn->ssl);
        // Partial writes let `flush_tls` consume what was taken and keep the rest. The moving
        // buffer mode is needed because `tls_out` may relocate its bytes between a write and its
        // retry.
        SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        conn->ev = event_new(w->base, cfd, EV_READ | EV_PERSIST, &Impl::on_conn_event, conn.get());
        // Never added to the loop: it runs only when activated by hand.
        conn->pump_ev = event_new(w->base, -1, 0, &Impl::on_pump, conn.get());
        event_add(conn->ev, nullptr);
        owner->m_open_connections.fetch_add(1);
        Conn *c = conn.get();
        w->conns[c] = std::move(conn);
        // Starts the handshake now; with nothing to read yet it just reports that it wants input.
        step(c);
    }

    // Reads go to the socket; writes gather in `wire_out`, which `flush_wire` sends.
    static int bio_write(BIO *bio, const char *data, int length) {
        auto *c = static_cast<Conn *>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // Full: the TLS library sees a retryable write, which `SSL_get_error` reports as
        // WANT_WRITE, and `flush_tls` then empties the queue. A record that finds room is taken
        // whole, so the queue can pass the limit by one record.
        if (c->wire_out.size() >= WIRE_OUT_LIMIT) {
            BIO_set_retry_write(bio);
            return -1;
        }
        c->wire_out.append(data, size_t(length));
        return length;
    }

    static int bio_read(BIO *bio, char *out, int length) {
        auto *c = static_cast<Conn *>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // A 0 from `recv` is returned without the retry flag, so the TLS library takes it as the
        // end of the connection and not as a reason to wait.
        ssize_t n = recv(c->fd, out, size_t(length), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            BIO_set_retry_read(bio);
        }
        return int(n);
    }

    static long bio_ctrl(BIO *, int cmd, long, void *) {
        // A flush must report success, or the handshake that asks for it would fail. Nothing is
        // sent here: the records wait in `wire_out` for `flush_wire`.
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static const BIO_METHOD *conn_bio_method() {
        // Made once and shared by the workers; the language makes the first call's initialisation
        // of a static thread-safe.
        static const BIO_METHOD *method = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "endpoint connection");
            BIO_meth_set_write(m, &Impl::bio_write);
            BIO_meth_set_read(m, &Impl::bio_read);
            BIO_meth_set_ctrl(m, &Impl::bio_ctrl);
            return m;
        }();
        return method;
    }

    /** Sends gathered TLS records as far as the kernel takes them; false on a broken connection. */
    bool flush_wire(Conn *c) {
        return !send_queue(c->fd, c->wire_out).failed;
    }

    /** Whether made output has not reached the kernel yet. */
    static bool output_pending(const Conn *c) {
        return !c->tls_out.empty() || !c->wire_out.empty();
    }

    static int select_alpn(SSL *, const uint8_t **out, uint8_t *outlen, const uint8_t *in, unsigned inlen, void *arg) {
        auto *self = static_cast<Impl *>(arg);
        // The endpoint's order decides: its own protocol is looked for in the whole client list
        // before "raw" is. The list holds length-prefixed names: for 2,"h2",3,"raw" the scan reads
        // length 2 at index 0, compares "h2", and moves on to index 3.
        for (const std::string &want : {self->alpn, std::string("raw")}) {
            for (unsigned i = 0; i < inlen;) {
                uint8_t len = in[i];
                // A length that runs past the list ends the scan before the name is touched.
                if (i + 1 + len > inlen) {
                    break;
                }
                if (std::string_view(reinterpret_cast<const char *>(in + i + 1), len) == want) {
                    *out = in + i + 1;
                    *outlen = len;
                    return SSL_TLSEXT_ERR_OK;
                }
                i += 1 + len;
            }
        }
        // A client whose list has neither name gets a fatal alert and no handshake.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    void close_conn(Conn *c) {
        if (c->closing) {
            return;
        }
        c->closing = true;
        // Streams go before the session and the worker's events: releasing them stops the reader,
        // cancels chunks already in the inbox, and frees the events that point at them.
        for (auto &[_, s] : c->streams) {
            free_stream_resources(s.get());
        }
        c->streams.clear();
        if (c->ng != nullptr) {
            nghttp2_session_del(c->ng);
        }
        if (c->raw_ev != nullptr) {
            event_free(c->raw_ev);
        }
        if (c->raw_fd >= 0) {
            close(c->raw_fd);
        }
        event_free(c->pump_ev);
        event_free(c->ev);
        SSL_free(c->ssl);
        close(c->fd);
        owner->m_open_connections.fetch_sub(1);
        // Freed on the next turn: callers up the stack may still hold it.
        Conn *dead = c;
        Worker *w = c->worker;
        // Erasing only on a later turn also lets loops over `conns`, such as the one in
        // `inject_udp2`, pump a connection that closes without losing their place.
        w->post([w, dead] {
            w->conns.erase(dead);
        });
    }

    void schedule_pump(Conn *c) {
        // Further calls before the event runs change nothing, so a burst of activity costs one
        // pump.
        if (!c->pump_scheduled) {
            c->pump_scheduled = true;
            event_active(c->pump_ev, EV_READ, 0);
        }
    }

    static void on_pump(evutil_socket_t, short, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        // Cleared before pumping, so that a request made while it pumps schedules another run and
        // is not lost.
        c->pump_scheduled = false;
        c->impl->pump_h2(c);
    }

    static void on_conn_event(evutil_socket_t, short what, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        if (c->closing) {
            return;
        }
        c->impl->step(c);
        (void) what;
    }

    void update_conn_event(Conn *c) {
        // Room in `tls_out` also decides whether a raw target is read, so both events are brought
        // up to date together.
        if (c->raw) {
            update_raw_event(c);
        }
        // Write events are asked for only while output waits. A socket with room is always
        // writable, and a standing interest would wake the loop on each turn.
        bool want = output_pending(c);
        if (want == c->want_write_event) {
            return;
        }
        c->want_write_event = want;
        // libevent forbids reassigning an event that is still added, so it is removed, assigned
        // with the new interest and added again.
        event_del(c->ev);
        event_assign(c->ev, c->worker->base, c->fd, short(EV_READ | EV_PERSIST | (want ? EV_WRITE : 0)), &Impl::on_conn_event, c);
        event_add(c->ev, nullptr);
    }

    /** Drives handshake, reads and writes of a connection. */
    void step(Conn *c) {
        if (!c->handshake_done) {
            int rc = SSL_do_handshake(c->ssl);
            if (rc != 1) {
                int err = SSL_get_error(c->ssl, rc);
                // A handshake that wants more has often just made records, so they are sent before
                // waiting. Any other TLS error, or a socket that cannot be written, closes the
                // connection.
                if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !flush_wire(c)) {
                    close_conn(c);
                    return;
                }
                update_conn_event(c);
                return;
            }
            c->handshake_done = true;
            owner->m_handshakes.fetch_add(1);
            const uint8_t *proto = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(c->ssl, &proto, &len);
            std::string selected(reinterpret_cast<const char *>(proto), len);
            // "raw" connects to its target at once and closes the connection when that fails. "h2"
            // creates the session. With neither, `ng` stays null and the first bytes read close
            // the connection.
            if (selected == "raw") {
                if (!start_raw(c)) {
                    close_conn(c);
                    return;
                }
            } else if (selected == "h2") {
                start_h2(c);
            }
        }
        // Sends the last handshake records and whatever an earlier turn left behind; on a write
        // event this is the step that gets the output moving.
        if (!flush_tls(c)) {
            close_conn(c);
            return;
        }
        // Once a raw target has ended, client bytes are no longer read; each further event only
        // helps to finish the output.
        if (c->raw_eof) {
            finish_raw(c);
            return;
        }
        uint8_t buf[65536];
        // At most 16 reads per call, so one busy client cannot hold the thread from the worker's
        // other connections.
        for (int i = 0; i < 16 && !c->closing; ++i) {
            // The target is slow: leaving the bytes with the TLS library and the kernel makes TCP
            // slow the client. `on_raw_event` calls `step` again when the target takes more.
            if (c->raw && c->raw_to_target.size() > TLS_OUT_LIMIT) {
                break;
            }
            // A relayed stream is read straight into its queue.
            char *into = c->raw ? c->raw_to_target.tail(sizeof(buf)) : reinterpret_cast<char *>(buf);
            int n = SSL_read(c->ssl, into, sizeof(buf));
            if (n <= 0) {
                int err = SSL_get_error(c->ssl, n);
                // The client's close_notify counts here too: it is neither of the WANT results, so
                // the connection closes.
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    close_conn(c);
                    return;
                }
                break;
            }
            if (c->raw) {
                // `tail` reserved space for a full buffer; only the bytes read become part of the
                // queue.
                c->raw_to_target.commit(size_t(n));
                raw_flush(c);
            } else if (c->ng != nullptr) {
                // Runs the session callbacks from within this call: requests start, uploads are
                // written to targets and answers are queued. Nothing is sent until `pump_h2`
                // below.
                ssize_t r = nghttp2_session_mem_recv(c->ng, buf, size_t(n));
                if (r < 0) {
                    close_conn(c);
                    return;
                }
            } else {
                close_conn(c); // neither h2 nor raw: say nothing, just close
                return;
            }
        }
        if (c->closing) {
            return;
        }
        if (!c->raw) {
            pump_h2(c);
        }
    }

    /** Writes what waits; false on a broken connection. */
    bool flush_tls(Conn *c) {
        // Alternates between encrypting and sending. With 1 MiB waiting, `SSL_write` fills
        // `wire_out` to about 256 KiB and is refused, the records are sent, and if the kernel took
        // them all the next round encrypts more. It stops when everything is written or the kernel
        // is full.
        for (;;) {
            while (!c->tls_out.empty()) {
                // A retry after WANT_WRITE passes the same bytes, perhaps moved, and maybe more.
                int n = SSL_write(c->ssl, c->tls_out.front(), int(std::min<size_t>(c->tls_out.front_size(), 1 << 18)));
                if (n <= 0) {
                    int err = SSL_get_error(c->ssl, n);
                    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                        // Leaves only the inner loop: the usual cause is a full `wire_out`, which
                        // the flush below may empty.
                        break;
                    }
                    return false;
                }
                c->tls_out.consume(size_t(n));
            }
            if (!flush_wire(c)) {
                return false;
            }
            // Done, or the kernel takes no more for now.
            if (c->tls_out.empty() || !c->wire_out.empty()) {
                break;
            }
        }
        // What remains unsent now decides the write interest, so a partly sent output is sure of
        // an event to continue it.
        update_conn_event(c);
        return true;
    }

    // ---- HTTP/2 --------------------------------------------------------------------------

    void start_h2(Conn *c) {
        nghttp2_session_callbacks *cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Impl::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Impl::on_stream_close);
        nghttp2_session_callbacks_set_send_callback(cb, &Impl::on_send);
        nghttp2_session_callbacks_set_send_data_callback(cb, &Impl::on_send_data);
        nghttp2_option *opt = nullptr;
        nghttp2_option_new(&opt);
        // nghttp2 would otherwise return window credit as data arrives. With this set, credit
        // returns only through `nghttp2_session_consume`, which `flush_target` calls for the bytes
        // a TCP target has taken.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_session_server_new2(&c->ng, cb, c, opt);
        nghttp2_option_del(opt);
        // The session keeps its own copy of the callbacks and options, so both objects can go now.
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(STREAM_WINDOW)}};
        nghttp2_submit_settings(c->ng, NGHTTP2_FLAG_NONE, iv, 2);
        // The settings frame covers streams only; the connection's window (stream 0) starts at
        // 65535 bytes and has to be raised separately.
        nghttp2_session_set_local_window_size(c->ng, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    }

    /** Moves nghttp2's output into the TLS stream while there is room. */
    void pump_h2(Conn *c) {
        if (c->ng == nullptr || c->closing) {
            return;
        }
        // Until nghttp2 has nothing more or the kernel takes no more: a drained output has no
        // write event to come back with.
        for (;;) {
            // Calls `on_send` and `on_send_data` until nghttp2 has nothing to send or one of them
            // reports a full `tls_out`; the latter is not an error here.
            if (nghttp2_session_send(c->ng) != 0) {
                close_conn(c);
                return;
            }
            if (!flush_tls(c)) {
                close_conn(c);
                return;
            }
            if (!c->tls_out.empty() || !nghttp2_session_want_write(c->ng)) {
                break;
            }
        }
        // The session is over in both directions, for example after a GOAWAY with no stream left.
        // Closing waits until its last frames have reached the kernel.
        if (!nghttp2_session_want_read(c->ng) && !nghttp2_session_want_write(c->ng) && !output_pending(c)) {
            close_conn(c);
        }
    }

    static ssize_t on_send(nghttp2_session *, const uint8_t *data, size_t length, int, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        // nghttp2 keeps the refused bytes and offers them again at the next pump. The check comes
        // before the append, so what is accepted is accepted whole.
        if (c->tls_out.size() >= TLS_OUT_LIMIT) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        c->tls_out.append(reinterpret_cast<const char *>(data), length);
        return ssize_t(length);
    }

    /** A DATA frame whose payload `read_from_target` left in the stream's queue. */
    static int on_send_data(nghttp2_session *, nghttp2_frame *frame, const uint8_t *framehd, size_t length,
            nghttp2_data_source *source, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        auto *s = static_cast<Stream *>(source->ptr);
        // Nothing has been taken from the queue at this point, so nghttp2 can repeat the call for
        // the same frame later.
        if (c->tls_out.size() >= TLS_OUT_LIMIT) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        // `padlen` counts the pad length byte itself. With 100 data bytes and a `padlen` of 5 the
        // frame is 9 header bytes, one byte holding 4, the data and 4 zeros: 114 bytes, equal to 9
        // + 100 + 5.
        size_t pad = frame->data.padlen;
        char *out = c->tls_out.tail(9 + length + pad);
        memcpy(out, framehd, 9);
        size_t at = 9;
        if (pad > 0) {
            out[at++] = char(pad - 1);
        }
        if (s->kind == TCP) {
            s->from_reader.copy_front(out + at, length);
        } else {
            s->from_target.copy_front(out + at, length);
        }
        at += length;
        if (pad > 1) {
            memset(out + at, 0, pad - 1);
            at += pad - 1;
        }
        c->tls_out.commit(at);
        if (s->kind == TCP) {
            // Consuming gives back the references of blocks used up, so it has to follow the copy.
            s->from_reader.consume(length);
        } else {
            s->from_target.consume(length);
        }
        s->sent_to_client += length;
        // A negative limit switches this off; 0 resets the stream at its first DATA frame. The
        // frame just written still goes out ahead of the reset.
        if (int64_t limit = c->impl->owner->switches.reset_after_bytes.load();
                limit >= 0 && s->kind == TCP && !s->reset_sent && s->sent_to_client >= uint64_t(limit)) {
            s->reset_sent = true;
            nghttp2_submit_rst_stream(c->ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        }
        // Tells the reader how much has been framed in total, which lets a paused target be read
        // again. It does nothing for a stream without a reader.
        s->drained(s->sent_to_client);
        return 0;
    }

    static Stream *stream_of(Conn *c, int32_t id) {
        auto it = c->streams.find(id);
        // Null when the stream has closed already or the id is 0, the connection itself; callers
        // have to expect it.
        return it != c->streams.end() ? it->second.get() : nullptr;
    }

    static int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        // Only a header block that opens a request makes a stream. Trailers from the client come
        // under another category and must not replace the stream that exists.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto s = std::make_unique<Stream>();
            s->conn = c;
            s->id = frame->hd.stream_id;
            c->streams[s->id] = std::move(s);
        }
        return 0;
    }

    static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
            const uint8_t *value, size_t valuelen, uint8_t, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        if (Stream *s = stream_of(c, frame->hd.stream_id)) {
            // A repeated name keeps its last value.
            s->headers[std::string(reinterpret_cast<const char *>(name), namelen)] =
                    std::string(reinterpret_cast<const char *>(value), valuelen);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        Stream *s = stream_of(c, frame->hd.stream_id);
        if (s == nullptr) {
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // The header block is complete here, so the handling of a request never sees half its
            // headers.
            c->impl->on_request(s);
        }
        // Looked up again because handling the request may have removed the stream. END_STREAM can
        // come with the headers or with any DATA frame; flushing here ends the target's input if
        // nothing is waiting.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && (s = stream_of(c, frame->hd.stream_id)) != nullptr) {
            s->client_eof = true;
            c->impl->flush_target(s);
        }
        return 0;
    }

    void on_request(Stream *s) {
        Conn *c = s->conn;
        EndpointRequest request;
        request.stream_id = s->id;
        // `operator[]` yields an empty string for a header that was not sent, so a missing
        // authorization simply fails to match.
        request.authority = s->headers[":authority"];
        request.user_agent = s->headers["user-agent"];
        request.proxy_authorization = s->headers["proxy-authorization"];
        request.authorized = request.proxy_authorization == expected_auth;
        request.connection = c->index;
        s->authority = request.authority;
        {
            std::scoped_lock l(mutex);
            requests.push_back(request);
        }
        RequestPlan plan = plan_request(owner->switches, request.authorized);
        bool answers = plan.step == RequestPlan::DELAY || plan.step == RequestPlan::ANSWER;
        if (answers && owner->switches.ping_before_answer.load()) {
            nghttp2_submit_ping(c->ng, NGHTTP2_FLAG_NONE, nullptr);
        }
        carry_out(*this, s, plan, c->worker->base);
    }

    void close_for(Stream *s, int64_t code) {
        // Last stream id 0 tells the client that none of its streams were processed, this one
        // included. The frame is only queued and leaves with the next pump.
        nghttp2_submit_goaway(s->conn->ng, NGHTTP2_FLAG_NONE, 0, uint32_t(code), nullptr, 0);
    }

    static void on_answer_timer(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Stream *>(arg);
        Conn *c = s->conn;
        c->impl->answer(s);
        // A timer runs outside the connection's own events, so nothing else would send the answer
        // just queued.
        c->impl->pump_h2(c);
    }

    void answer(Stream *s) {
        answer_request(*this, s, owner->switches, [this](const sockaddr *sa) {
            return allowed_target(sa);
        }, s->conn->worker->base);
    }

    void reset_for(Stream *s, int64_t code) {
        nghttp2_submit_rst_stream(s->conn->ng, NGHTTP2_FLAG_NONE, s->id, uint32_t(code));
    }

    /** Offers what the target sent; the bytes stay queued until `on_send_data` writes them. */
    static ssize_t read_from_target(nghttp2_session *, int32_t, uint8_t *, size_t length, uint32_t *flags,
            nghttp2_data_source *source, void *) {
        auto *s = static_cast<Stream *>(source->ptr);
        size_t avail = s->pending();
        // With an empty queue the stream either ends or is deferred. Returning 0 without one of
        // these would leave nghttp2 nothing to act on.
        if (avail == 0) {
            if (s->target_eof) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                s->conn->impl->maybe_trailers(s, flags);
                return 0;
            }
            s->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        // Announces a length only: NO_COPY makes nghttp2 call `on_send_data` for the payload. With
        // 20000 bytes queued, the target ended and a 16384 limit, the first frame takes 16384
        // without EOF and the next takes the last 3616 with it, so no empty frame is needed.
        size_t n = std::min(avail, length);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (n == avail && s->target_eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s->conn->impl->maybe_trailers(s, flags);
        }
        return ssize_t(n);
    }

    /** With the trailers switch, the stream ends with a trailer block after its last DATA. */
    void maybe_trailers(Stream *s, uint32_t *flags) {
        // Called just where EOF is set. NO_END_STREAM keeps END_STREAM off that DATA frame, since
        // the trailer block must be the one to end the stream.
        if (!owner->switches.trailers.load() || s->kind != TCP) {
            return;
        }
        static const std::string name = "x-relay-end";
        static const std::string value = "done";
        nghttp2_nv nv{(uint8_t *) name.data(), (uint8_t *) value.data(), name.size(), value.size(),
                NGHTTP2_NV_FLAG_NONE};
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_trailer(s->conn->ng, s->id, &nv, 1);
    }

    void respond(Stream *s, int status, std::vector<std::pair<std::string, std::string>> extra, bool end) {
        // The header entries point into this string and into `extra`, so both must live until the
        // submit call, which copies them.
        std::string status_text = std::to_string(status);
        std::vector<nghttp2_nv> nva;
        auto nv = [](const std::string &n, const std::string &v) {
            return nghttp2_nv{(uint8_t *) n.data(), (uint8_t *) v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        static const std::string status_name = ":status";
        nva.push_back(nv(status_name, status_text));
        for (auto &[n, v] : extra) {
            nva.push_back(nv(n, v));
        }
        s->responded = true;
        // Without a data provider the header block itself ends the stream.
        if (end) {
            nghttp2_submit_response(s->conn->ng, s->id, nva.data(), nva.size(), nullptr);
            return;
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = s;
        provider.read_callback = &Impl::read_from_target;
        nghttp2_submit_response(s->conn->ng, s->id, nva.data(), nva.size(), &provider);
    }

    void resume(Stream *s) {
        // Harmless to call at any time: unless nghttp2 has deferred the stream, it will ask for
        // the new bytes by itself.
        if (s->deferred && s->responded) {
            s->deferred = false;
            nghttp2_session_resume_data(s->conn->ng, s->id);
        }
    }

    static void on_target_write(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Stream *>(arg);
        Impl *self = s->conn->impl;
        on_target_writable(*self, s, self->owner->switches);
    }

    void flush(Conn *c) {
        pump_h2(c);
    }

    std::pair<std::string, bool> refusal_headers() {
        std::scoped_lock l(mutex);
        return std::make_pair(x_warning, x_tarsel_error.load());
    }

    void send_informational(Stream *s, int status) {
        std::string text = std::to_string(status);
        static const std::string status_name = ":status";
        nghttp2_nv nv{(uint8_t *) status_name.data(), (uint8_t *) text.data(), status_name.size(), text.size(),
                NGHTTP2_NV_FLAG_NONE};
        // An interim response: no END_STREAM and `responded` untouched, so the final answer can
        // still follow.
        nghttp2_submit_headers(s->conn->ng, NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr);
    }

    void start_target_reading(Stream *s) {
        // The connection is passed as the batch group, so chunks for several of its streams in one
        // batch end in a single pump.
        s->start_reading(reader.get(), s->conn->worker->inbox.get(), &Impl::on_target_chunk, s,
                &Impl::on_target_batch_end, s->conn, FROM_TARGET_LIMIT);
    }

    void flush_target(Stream *s) {
        // Only bytes the target took are credited. If 100000 arrive and 60000 are written, the
        // client gets 60000 back now and the other 40000 as later write events move them; a
        // stalled target thus stops its client.
        if (size_t written = flush_tcp_target(s); written > 0) {
            nghttp2_session_consume(s->conn->ng, s->id, written);
        }
        if (s->write_failed) {
            target_failed(s);
        }
    }

    /**
     * With `target_error_resets`, a failed target resets its stream. The reset goes before the
     * stream's DATA, and what it leaves unsent goes with the stream (a frame the session has
     * begun still takes its bytes from the queue).
     */
    void target_failed(Stream *s) {
        if (!owner->switches.target_error_resets.load() || s->reset_sent) {
            return;
        }
        s->reset_sent = true;
        s->target_eof = true;
        s->stop_reading();
        nghttp2_submit_rst_stream(s->conn->ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }

    /** Target bytes from the reader, queued by reference for DATA frames; or the target's end. */
    static void on_target_chunk(void *arg, TargetChunk &chunk) {
        auto *s = static_cast<Stream *>(arg);
        Impl *self = s->conn->impl;
        if (chunk.end) {
            s->target_eof = true;
            if (chunk.failed || s->reset_by_target) {
                self->target_failed(s);
            }
        } else {
            // The chunk's block reference passes to the queue, which gives it back when the bytes
            // are consumed or the stream is destroyed.
            s->from_reader.push(chunk.block, chunk.data, chunk.length);
        }
        // Needed at the end as well: a deferred stream must be asked once more for it to report
        // EOF.
        self->resume(s);
    }

    static void on_target_batch_end(void *group) {
        auto *c = static_cast<Conn *>(group);
        c->impl->pump_h2(c);
    }

    static int on_data_chunk(nghttp2_session *ng, uint8_t, int32_t id, const uint8_t *data, size_t len, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        Stream *s = stream_of(c, id);
        if (s == nullptr) {
            // Bytes for a stream already gone still used connection window. Without this credit
            // the shared window would shrink for good and in time stop the other streams.
            nghttp2_session_consume(ng, id, len);
            return 0;
        }
        switch (s->kind) {
        // The only kind not credited here: `flush_target` does it once the target has the bytes.
        // UDP and ICMP data is credited on arrival, as it does not wait for a slow target.
        case TCP:
            c->impl->owner->m_upload_bytes.fetch_add(len);
            s->to_target.append(reinterpret_cast<const char *>(data), len);
            c->impl->flush_target(s);
            break;
        case UDP2:
            nghttp2_session_consume(ng, id, len);
            s->udp_in.append(reinterpret_cast<const char *>(data), len);
            c->impl->udp_frames(s);
            break;
        case ICMP:
            nghttp2_session_consume(ng, id, len);
            s->udp_in.append(reinterpret_cast<const char *>(data), len);
            c->impl->icmp_frames(s);
            break;
        default:
            nghttp2_session_consume(ng, id, len);
            break;
        }
        return 0;
    }

    void queue_out(Stream *s, const std::string &bytes) {
        s->from_target.append(bytes);
        resume(s);
    }

    void udp_frames(Stream *s) {
        take_udp_frames(s->udp_in, [this, s](const sockaddr_storage &src, const sockaddr_storage &dst,
                                           const std::string &payload) { udp_send(s, src, dst, payload); });
    }

    void udp_send(Stream *s, const sockaddr_storage &src, const sockaddr_storage &dst, const std::string &payload) {
        // Datagrams to a target that is not allowed are dropped without telling the client, and no
        // flow is made for them.
        if (allowed_target(reinterpret_cast<const sockaddr *>(&dst))) {
            s->udp_send(s->conn->worker->base, src, dst, payload, &Impl::on_udp_read, s);
        }
    }

    static void on_udp_read(evutil_socket_t, short, void *arg) {
        auto *flow = static_cast<UdpFlow *>(arg);
        auto *s = static_cast<Stream *>(flow->stream);
        read_udp_replies(*flow, [s](const std::string &frame) {
            s->conn->impl->queue_out(s, frame);
        });
        // One pump after all waiting replies are queued, so they can share frames and writes.
        s->conn->impl->pump_h2(s->conn);
    }

    void icmp_frames(Stream *s) {
        std::string replies;
        {
            // The lock covers the shared request list only; the replies are queued after it is
            // released.
            std::scoped_lock l(mutex);
            replies = take_icmp_replies(s->udp_in, icmp_requests);
        }
        if (!replies.empty()) {
            queue_out(s, replies);
        }
    }

    void free_stream_resources(Stream *s) {
        if (s->answer_timer != nullptr) {
            event_free(s->answer_timer);
            s->answer_timer = nullptr;
        }
        s->release();
    }

    static int on_stream_close(nghttp2_session *, int32_t id, uint32_t error_code, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        auto it = c->streams.find(id);
        if (it != c->streams.end()) {
            // Bytes still waiting are pushed to the target only after a clean end; a reset stream
            // drops them. `finish_writes` can block this worker while a slow target takes them.
            if (error_code == NGHTTP2_NO_ERROR) {
                it->second->finish_writes();
            }
            // Must precede the erase: the events freed here hold a pointer to the stream.
            c->impl->free_stream_resources(it->second.get());
            c->streams.erase(it);
        }
        return 0;
    }

    // ---- raw TLS relay ---------------------------------------------------------------------

    bool start_raw(Conn *c) {
        std::optional<sockaddr_storage> target;
        {
            // Copied under the lock, so the connect below does not hold it and a later change
            // affects only new connections.
            std::scoped_lock l(mutex);
            target = raw_target;
        }
        if (!target.has_value()) {
            return false;
        }
        const auto *sa = reinterpret_cast<const sockaddr *>(&*target);
        c->raw = true;
        c->raw_fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket still blocks here, so the relay is connected before its event is made and
        // needs no connecting state. On failure `close_conn` closes `raw_fd`.
        if (connect(c->raw_fd, sa, sockaddr_len(sa)) != 0) {
            return false;
        }
        int one = 1;
        setsockopt(c->raw_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        set_nonblocking(c->raw_fd);
        c->raw_ev = event_new(c->worker->base, c->raw_fd, EV_READ | EV_PERSIST, &Impl::on_raw_event, c);
        c->raw_events = EV_READ;
        event_add(c->raw_ev, nullptr);
        return true;
    }

    void raw_flush(Conn *c) {
        send_queue(c->raw_fd, c->raw_to_target);
        // Asks for write events while bytes remain, and drops them once the queue is empty.
        update_raw_event(c);
    }

    /** Reads the target while `tls_out` has room (no wake-up per turn when it is full). */
    void update_raw_event(Conn *c) {
        if (c->raw_ev == nullptr || c->closing) {
            return;
        }
        // Each side's queue controls one direction. With `tls_out` at its limit and
        // `raw_to_target` empty the result is 0 and the event is taken out altogether; `flush_tls`
        // comes back here through `update_conn_event` when there is room again.
        short want = short((!c->raw_eof && c->tls_out.size() < TLS_OUT_LIMIT ? EV_READ : 0)
                | (c->raw_to_target.empty() ? 0 : EV_WRITE));
        if (want == c->raw_events) {
            return;
        }
        c->raw_events = want;
        event_del(c->raw_ev);
        if (want != 0) {
            event_assign(c->raw_ev, c->worker->base, c->raw_fd, short(want | EV_PERSIST), &Impl::on_raw_event, c);
            event_add(c->raw_ev, nullptr);
        }
    }

    /** After the target's end: close_notify and close once everything relayed is written. */
    void finish_raw(Conn *c) {
        // May run several times: first when the target ends, then from `step` on each write event,
        // until a call finds both output queues empty.
        if (!flush_tls(c)) {
            close_conn(c);
            return;
        }
        if (!output_pending(c)) {
            // The close_notify goes as far as the kernel takes it now.
            SSL_shutdown(c->ssl);
            flush_wire(c);
            close_conn(c);
        }
    }

    static void on_raw_event(evutil_socket_t fd, short what, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        Impl *self = c->impl;
        if ((what & EV_WRITE) != 0) {
            self->raw_flush(c);
            // `step` stops reading the client when `raw_to_target` is too full. Bytes the TLS
            // library already holds raise no socket event, so reading has to be taken up again
            // from here.
            self->step(c);
            if (c->closing) {
                return;
            }
        }
        if ((what & EV_READ) != 0) {
            constexpr size_t CHUNK = 65536;
            // At most 8 reads of 64 KiB, 512 KiB per event. Room is checked before each, so
            // `tls_out` passes its limit by less than one read.
            for (int i = 0; i < 8 && c->tls_out.size() < TLS_OUT_LIMIT; ++i) {
                ssize_t n = recv(fd, c->tls_out.tail(CHUNK), CHUNK, 0);
                if (n > 0) {
                    c->tls_out.commit(size_t(n));
                    continue;
                }
                if (n == 0) {
                    // What is still in tls_out goes out first (the write event finishes it).
                    c->raw_eof = true;
                    // Also turns off read events now that `raw_eof` is set: an ended socket stays
                    // readable and would wake the loop on each turn.
                    self->raw_flush(c);
                    self->finish_raw(c);
                    return;
                }
                break;
            }
            if (!self->flush_tls(c)) {
                self->close_conn(c);
            }
        }
    }

    std::string x_warning;
    std::atomic<bool> x_tarsel_error{false};
};

// Builds everything on the caller's thread and starts the worker threads last, so `workers` and
// `h3` are complete before any loop function can look at them.
TestEndpoint::TestEndpoint(
        X509 *cert, EVP_PKEY *key, std::string username, std::string password, std::string alpn, int threads,
        uint32_t listen_address)
        : m_impl(std::make_unique<Impl>()) {
    Impl &impl = *m_impl;
    impl.owner = this;
    impl.username = std::move(username);
    impl.password = std::move(password);
    impl.alpn = std::move(alpn);
    std::string plain = impl.username + ":" + impl.password;
    // Base64 makes 4 characters of each 3 bytes or part of them, and the encoder adds a
    // terminating zero. "user:pass" has 9 bytes and needs 12 + 1; a tenth byte would make it 16 +
    // 1. The resize below drops the zero.
    std::string encoded(((plain.size() + 2) / 3) * 4 + 1, '\0');
    size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(encoded.data()),
            reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
    encoded.resize(n);
    impl.expected_auth = "Basic " + encoded;

    // TLS writes go through write(2): a client that went away must not kill the process.
    signal(SIGPIPE, SIG_IGN);
    impl.ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_use_certificate(impl.ctx, cert);
    SSL_CTX_use_PrivateKey(impl.ctx, key);
    SSL_CTX_set_alpn_select_cb(impl.ctx, &Impl::select_alpn, &impl);

    // Must come before the first event base, which the reader makes in its constructor: only bases
    // created afterwards get the locks and wake-ups that activating events from other threads
    // needs.
    evthread_use_pthreads();
    impl.reader = std::make_unique<TargetReader>();
    impl.sender = std::make_unique<DatagramSender>();
    // Zero or a negative count still gives one worker, which the listener needs.
    for (int i = 0; i < std::max(threads, 1); ++i) {
        auto w = std::make_unique<Impl::Worker>();
        // Timers to the microsecond (timerfd), not rounded up to whole milliseconds: a QUIC
        // sender's pacing waits far less than one between its bursts.
        event_config *config = event_config_new();
        event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
        w->base = event_base_new_with_config(config);
        event_config_free(config);
        w->post_ev = event_new(w->base, -1, EV_PERSIST, &Impl::Worker::on_post, w.get());
        event_add(w->post_ev, nullptr);
        w->inbox = std::make_unique<ReadInbox>(w->base);
        impl.workers.push_back(std::move(w));
    }
    event_base *base = impl.workers.front()->base;
    impl.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(listen_address);
    // The wildcard address is good for listening but not for connecting, so `address` reports
    // loopback in its place.
    m_listen_address = listen_address == INADDR_ANY ? INADDR_LOOPBACK : listen_address;
    // On failure no thread is started and `h3` stays null; the destructor handles this half-built
    // state by skipping threads that cannot be joined.
    if (bind(impl.listen_fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(impl.listen_fd, 64) != 0) {
        return;
    }
    socklen_t len = sizeof(sin);
    // The bind asked for port 0, so the kernel chose one; this reads it back for `address` and for
    // the HTTP/3 side.
    getsockname(impl.listen_fd, reinterpret_cast<sockaddr *>(&sin), &len);
    impl.listen_ev = event_new(base, impl.listen_fd, EV_READ | EV_PERSIST, &Impl::on_accept, &impl);
    event_add(impl.listen_ev, nullptr);
    m_port = ntohs(sin.sin_port);
    H3SideHooks hooks;
    hooks.switches = &switches;
    hooks.expected_auth = impl.expected_auth;
    // The hooks refer to `impl` and so must not outlive it: the destructor drops `h3` while the
    // rest still exists.
    hooks.allowed_target = [&impl](const sockaddr *sa) {
        return impl.allowed_target(sa);
    };
    hooks.reader = impl.reader.get();
    hooks.sender = impl.sender.get();
    hooks.upload_bytes = &m_upload_bytes;
    // Called from whichever worker has the request, hence the lock.
    hooks.record_request = [&impl](const EndpointRequest &request) {
        std::scoped_lock l(impl.mutex);
        impl.requests.push_back(request);
    };
    hooks.record_icmp = [&impl](std::string &in) {
        std::scoped_lock l(impl.mutex);
        return take_icmp_replies(in, impl.icmp_requests);
    };
    hooks.refusal_headers = [&impl] {
        return impl.refusal_headers();
    };
    // Kept in the order of `workers`, so index i means the same loop in `stop`, `close_all` and
    // `inject_udp2`.
    std::vector<H3Loop> loops;
    for (auto &w : impl.workers) {
        Impl::Worker *worker = w.get();
        loops.push_back({worker->base,
                [worker](std::function<void()> fn) {
                    worker->post(std::move(fn));
                },
                worker->inbox.get()});
    }
    impl.h3 = H3Side::start(std::move(loops), m_port, cert, key, std::move(hooks), listen_address);
    for (size_t i = 0; i < impl.workers.size(); ++i) {
        Impl::Worker &w = *impl.workers[i];
        w.thread = std::thread([base = w.base] {
            // A worker may have no event but its post one: it waits for connections.
            event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
        });
        pthread_setname_np(w.thread.native_handle(), ("endpoint" + std::to_string(i)).c_str());
    }
}

// Stops the loops one by one, then takes down what they shared in order of dependence: reader
// thread, connections and inboxes, HTTP/3, its sender, events and bases, and last the block pool.
TestEndpoint::~TestEndpoint() {
    Impl &impl = *m_impl;
    // The listener's thread first: after it no connection is handed to another worker.
    for (auto &w : impl.workers) {
        if (!w->thread.joinable()) {
            continue;
        }
        Impl::Worker *worker = w.get();
        size_t index = size_t(&w - impl.workers.data());
        w->post([&impl, worker, index] {
            // Connections and the HTTP/3 part are closed on the worker's own thread, where their
            // state belongs. The pointers are collected first, so closing does not depend on the
            // map staying unchanged.
            std::vector<Impl::Conn *> all;
            for (auto &[c, _] : worker->conns) {
                all.push_back(c);
            }
            for (Impl::Conn *c : all) {
                impl.close_conn(c);
            }
            if (impl.h3 != nullptr) {
                impl.h3->stop(index);
            }
            event_base_loopexit(worker->base, nullptr);
        });
        w->thread.join();
    }
    // The loops have stopped: what is still read or on its way is dropped.
    impl.reader->shutdown();
    // The erases posted by `close_conn` may not have run before the loop ended, so leftovers go
    // here. The inboxes drop their waiting blocks into the reader's pool, which must still exist,
    // and free their events before the bases go.
    for (auto &w : impl.workers) {
        w->conns.clear();
        w->inbox.reset();
    }
    impl.h3.reset();
    impl.sender.reset();
    if (impl.listen_ev != nullptr) {
        event_free(impl.listen_ev);
    }
    if (impl.listen_fd >= 0) {
        close(impl.listen_fd);
    }
    for (auto &w : impl.workers) {
        event_free(w->post_ev);
        event_base_free(w->base);
    }
    SSL_CTX_free(impl.ctx);
    // Last, because its pool owns the blocks that the connections, inboxes and HTTP/3 side gave
    // back above.
    impl.reader.reset();
}

sockaddr_storage TestEndpoint::address() const {
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(m_listen_address);
    sin->sin_port = htons(m_port);
    return ss;
}

void TestEndpoint::allow_network(const sockaddr *network, int prefix_length) {
    std::scoped_lock l(m_impl->mutex);
    m_impl->allowed.emplace_back(addr_bytes(network), prefix_length);
}

// Applies to raw connections whose handshake finishes later; those already relaying keep their
// target.
void TestEndpoint::set_raw_target(const sockaddr *target) {
    sockaddr_storage ss{};
    memcpy(&ss, target, sockaddr_len(target));
    std::scoped_lock l(m_impl->mutex);
    m_impl->raw_target = ss;
}

// The two values are stored one after the other, so a request refused in between can carry the new
// warning with the old flag. Set them before the requests they are meant for.
void TestEndpoint::set_refusal_headers(std::string x_warning, bool x_tarsel_error) {
    {
        std::scoped_lock l(m_impl->mutex);
        m_impl->x_warning = std::move(x_warning);
    }
    m_impl->x_tarsel_error = x_tarsel_error;
}

// Queues the bytes as they are, without framing them, on the newest UDP stream of each connection,
// so a test can send malformed or split frames. It returns before they are sent.
void TestEndpoint::inject_udp2(std::string bytes) {
    Impl *impl = m_impl.get();
    for (size_t i = 0; i < impl->workers.size(); ++i) {
        Impl::Worker *worker = impl->workers[i].get();
        worker->post([impl, worker, i, bytes] {
            for (auto &[c, conn] : worker->conns) {
                // A closed connection waiting for its erase has no streams, so nothing is found
                // and its freed session is not touched.
                Impl::Stream *newest = nullptr;
                for (auto &[id, s] : conn->streams) {
                    if (s->kind == UDP2) {
                        newest = s.get();
                    }
                }
                if (newest != nullptr) {
                    impl->queue_out(newest, bytes);
                    impl->pump_h2(conn.get());
                }
            }
            if (impl->h3 != nullptr) {
                impl->h3->inject_udp2(i, bytes);
            }
        });
    }
}

// The order is fixed: one entry per worker, then reader and sender. A worker that cannot be
// measured adds 0 to keep the others in place, while a helper that cannot be measured is left out.
std::vector<double> TestEndpoint::thread_cpu_seconds() const {
    std::vector<double> out;
    for (const auto &w : m_impl->workers) {
        clockid_t clock{};
        timespec ts{};
        // A thread runs until the destructor: its handle is valid here.
        if (w->thread.joinable() && pthread_getcpuclockid(w->thread.native_handle(), &clock) == 0
                && clock_gettime(clock, &ts) == 0) {
            out.push_back(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
        } else {
            out.push_back(0);
        }
    }
    for (std::thread *t : {&m_impl->reader->thread(), &m_impl->sender->thread()}) {
        clockid_t clock{};
        timespec ts{};
        if (t->joinable() && pthread_getcpuclockid(t->native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0) {
            out.push_back(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
        }
    }
    return out;
}

void TestEndpoint::pin_threads(const std::vector<int> &cpus, const std::vector<int> &helper_cpus) {
    auto set_of = [](const std::vector<int> &list) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : list) {
            CPU_SET(cpu, &set);
        }
        return set;
    };
    cpu_set_t loops = set_of(cpus);
    // Helpers fall back to the workers' CPUs. With `cpus` {2, 3} and no helper list all threads
    // share 2 and 3; with `cpus` empty and helpers {4} only reader and sender are pinned.
    cpu_set_t helpers = set_of(helper_cpus.empty() ? cpus : helper_cpus);
    for (const auto &w : m_impl->workers) {
        if (w->thread.joinable() && !cpus.empty()) {
            pthread_setaffinity_np(w->thread.native_handle(), sizeof(loops), &loops);
        }
    }
    for (std::thread *t : {&m_impl->reader->thread(), &m_impl->sender->thread()}) {
        if (t->joinable() && !(cpus.empty() && helper_cpus.empty())) {
            pthread_setaffinity_np(t->native_handle(), sizeof(helpers), &helpers);
        }
    }
}

bool TestEndpoint::h3_ok() const {
    return m_impl->h3 != nullptr;
}

int TestEndpoint::h3_accepted() const {
    return m_impl->h3 != nullptr ? m_impl->h3->accepted() : 0;
}

// Returns once each worker has run its `close_all`. The loops must be running, and a call from a
// worker's thread would wait for itself forever.
void TestEndpoint::h3_drop_all() {
    Impl *impl = m_impl.get();
    std::vector<std::promise<void>> done(impl->workers.size());
    for (size_t i = 0; i < impl->workers.size(); ++i) {
        // `done` is captured by reference, which holds because the waits below keep this frame
        // alive until the last promise is set.
        impl->workers[i]->post([impl, i, &done] {
            if (impl->h3 != nullptr) {
                impl->h3->close_all(i);
            }
            done[i].set_value();
        });
    }
    for (auto &d : done) {
        d.get_future().wait();
    }
}

// Returns a copy made under the lock, so the caller can walk it while workers record more.
std::vector<EndpointRequest> TestEndpoint::requests() const {
    std::scoped_lock l(m_impl->mutex);
    return m_impl->requests;
}

std::vector<EndpointIcmpRequest> TestEndpoint::icmp_requests() const {
    std::scoped_lock l(m_impl->mutex);
    return m_impl->icmp_requests;
}

} // namespace qv::test
