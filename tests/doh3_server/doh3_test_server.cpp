/*
 * Runs an HTTP/3 server on one thread that owns the UDP socket and the table of connections. Each
 * datagram is matched to a session by peer address and fed to it; the session's callbacks mostly
 * just note requests, finished streams and deadlines. serve() then answers the finished streams,
 * waiting on the resolver for each, and flushes the session, whose output callback sends the
 * packets. Other threads see only the atomic counters, the lists under the mutex and values fixed
 * before the thread starts. Stopping goes through a pipe that wakes the poll loop, and descriptors
 * are closed after the thread has been joined.
 */
#include "doh3_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/ssl.h>

#include "common/socket_address.h"
#include "common/text_utils.h"
#include "http/http3.h"

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// HTTP/3 needs three unidirectional streams from the client: control, QPACK encoder and QPACK
// decoder. The connection window is 32 stream windows (32 * 262144 = 8388608), and 1350 bytes of
// payload plus IPv4 and UDP headers make 1378, below the usual 1500-byte Ethernet MTU.
constexpr http::Http3Settings SERVER_SETTINGS{
        .cc_algo = NGTCP2_CC_ALGO_CUBIC,
        .max_tx_udp_payload_size = 1350,
        .initial_max_stream_data_bidi_local = 262144,
        .initial_max_stream_data_bidi_remote = 262144,
        .initial_max_stream_data_uni = 262144,
        .initial_max_data = 8388608,
        .initial_max_streams_bidi = 1024,
        .initial_max_streams_uni = 3,
        .max_idle_timeout = 180000000,
};

// The raw socket address, zero bytes included, thus both IP and port. Two clients on one host stay
// apart, and a client that changes its port counts as a new peer.
std::string key_of(const SocketAddress &address) {
    return std::string(reinterpret_cast<const char *>(address.c_sockaddr()), address.c_socklen());
}

/** The query forwarded to the resolver over TCP (answers of any size); empty when none comes in time. */
Uint8Vector ask_backend(uint16_t port, const Uint8Vector &query) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SocketAddress backend("127.0.0.1", port);
    Uint8Vector framed(2 + query.size());
    // DNS over TCP puts a big-endian length first: a query of 300 bytes is preceded by 0x01 0x2c.
    framed[0] = uint8_t(query.size() >> 8);
    framed[1] = uint8_t(query.size());
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    // TCP may deliver a message in pieces, so this loops until n bytes are in. End of stream, an
    // error and a timeout all give false.
    auto read_exactly = [fd](uint8_t *to, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t r = recv(fd, to + done, n - done, 0);
            if (r <= 0) {
                return false;
            }
            done += size_t(r);
        }
        return true;
    };
    Uint8Vector reply;
    uint8_t length[2];
    if (connect(fd, backend.c_sockaddr(), backend.c_socklen()) == 0
            && send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size())
            && read_exactly(length, 2)) {
        reply.resize(size_t(length[0] << 8 | length[1]));
        // A reply cut short is discarded, so the caller sees either a whole message or an empty
        // one.
        if (!read_exactly(reply.data(), reply.size())) {
            reply.clear();
        }
    }
    close(fd);
    return reply;
}

} // namespace

// Kept at a fixed address behind the server's unique_ptr, because the TLS callback, the
// connections and the thread all hold pointers to it.
struct Doh3TestServer::Impl {
    // Its address is the callback argument of its session, so the table stores it through a
    // unique_ptr: rehashing moves the pointer, not the Conn.
    struct Conn {
        Impl *impl = nullptr;
        SocketAddress remote;
        std::unique_ptr<http::Http3Server> session;
        // When the session next wants handle_expiry(); empty while no timer is set.
        std::optional<Clock::time_point> deadline;
        // Requests whose headers have arrived but which have not been answered yet, by stream id.
        std::map<uint64_t, http::Request> requests;
        // Streams the client has finished sending on, waiting for serve().
        std::vector<uint64_t> finished;
        // Only a mark. The loop in run() erases the connection later, so a session is not
        // destroyed from within its own callback or while the table is being walked.
        bool closed = false;
    };

    Options options;
    int fd = -1;
    // -1 means not opened, which lets the destructor clean up after a constructor that stopped
    // halfway.
    int stop_pipe[2] = {-1, -1};
    SocketAddress local;
    bssl::UniquePtr<SSL_CTX> ctx;
    // Used by the server thread alone, hence without a lock.
    std::unordered_map<std::string, std::unique_ptr<Conn>> conns;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    // Guards the two lists below, which the server thread appends to while tests read them.
    mutable std::mutex mutex;
    std::vector<std::string> authorizations;
    std::vector<std::optional<std::string>> server_names;
    std::thread thread;
    bool ok = false;

    static int select_h3(SSL *ssl, const uint8_t **out, uint8_t *outlen, const uint8_t *in, unsigned inlen, void *arg) {
        // Length-prefixed, as ALPN lists are. Static because the selected pointer may refer into
        // this array and is used after the callback returns.
        static const uint8_t H3[] = {2, 'h', '3'};
        auto *impl = static_cast<Impl *>(arg);
        // Recorded before any decision, so refused handshakes leave their server name too.
        impl->record_server_name(ssl);
        if (impl->options.reject_handshakes) {
            return SSL_TLSEXT_ERR_ALERT_FATAL; // refusing every handshake
        }
        uint8_t *selected = nullptr;
        // Without a common protocol the function still sets a fallback, so the result code has to
        // be checked and not the pointer.
        if (SSL_select_next_proto(&selected, outlen, H3, sizeof(H3), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    void record_server_name(const SSL *ssl) {
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::scoped_lock l(mutex);
        server_names.emplace_back(name != nullptr ? std::optional<std::string>(name) : std::nullopt);
    }

    http::QuicNetworkPath path_of(const Conn &conn) const {
        return {local.c_sockaddr(), local.c_socklen(), conn.remote.c_sockaddr(), conn.remote.c_socklen()};
    }

    static void on_request(void *arg, uint64_t stream_id, http::Request request) {
        static_cast<Conn *>(arg)->requests.emplace(stream_id, std::move(request));
    }
    // The body is not used, but its bytes must be reported as consumed for the flow control window
    // to open again.
    static void on_body(void *arg, uint64_t stream_id, Uint8View data) {
        (void) static_cast<Conn *>(arg)->session->consume_stream(stream_id, data.size());
    }
    static void on_read_finished(void *arg, uint64_t stream_id) {
        static_cast<Conn *>(arg)->finished.push_back(stream_id);
    }
    static void on_close(void *arg, uint64_t) {
        static_cast<Conn *>(arg)->closed = true;
    }
    static void on_output(void *arg, const http::QuicNetworkPath &, Uint8View data) {
        auto *conn = static_cast<Conn *>(arg);
        // The result is ignored: to QUIC an unsent datagram is a lost one, and its loss recovery
        // deals with it.
        sendto(conn->impl->fd, data.data(), data.size(), 0, conn->remote.c_sockaddr(), conn->remote.c_socklen());
    }
    static void on_expiry_update(void *arg, int64_t delay_ns) {
        // Turns the relative delay into a point in time. A negative delay counts as 0, which makes
        // the timer due at the next run_timers().
        static_cast<Conn *>(arg)->deadline = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(delay_ns, 0));
    }

    // Prepares the response in the session; it goes out with the flush in serve(). A stream
    // without a stored request, such as one already answered, is ignored.
    void answer(Conn &conn, uint64_t stream_id) {
        auto it = conn.requests.find(stream_id);
        if (it == conn.requests.end()) {
            return;
        }
        // Moved into a local because the views of the path taken below must stay valid after the
        // map entry is erased.
        http::Request request = std::move(it->second);
        conn.requests.erase(it);
        ++requests;
        // Noted before the path is checked, so requests that end in an error status are included.
        if (auto auth = request.headers().get_field("authorization")) {
            std::scoped_lock l(mutex);
            authorizations.emplace_back(*auth);
        }
        std::string_view target = request.path();
        std::string_view path = target.substr(0, target.find('?'));
        Uint8Vector reply;
        int status = 200;
        // For "/dns-query?dns=AAAB" both searches stop at index 10, and the value starts at 10 + 5
        // = 15 and runs to the end of the target. "dns" has to be the first parameter.
        size_t param = target.find("?dns=");
        if (path != options.path || param == std::string_view::npos) {
            status = 404;
        } else {
            std::optional<Uint8Vector> query = utils::decode_base64(target.substr(param + 5), true);
            // A DNS header takes 12 bytes, so anything shorter cannot be a query.
            if (!query.has_value() || query->size() < 12) {
                status = 400;
            } else if (reply = ask_backend(options.backend_port, *query); reply.empty()) {
                status = 502;
            }
        }
        http::Response response(int32_t(http::HTTP_3), status);
        response.headers().put_field("content-type", status == 200 ? "application/dns-message" : "text/plain");
        response.headers().put_field("content-length", std::to_string(reply.size()));
        (void) conn.session->submit_response(stream_id, response, reply.empty());
        // With an empty reply the headers have already ended the stream; otherwise the body
        // carries the end flag.
        if (!reply.empty()) {
            (void) conn.session->submit_body(stream_id, {reply.data(), reply.size()}, true);
        }
    }

    void serve(Conn &conn) {
        // Taken out first, so that a stream finishing while others are answered goes into a fresh
        // list and does not disturb this loop.
        std::vector<uint64_t> finished = std::move(conn.finished);
        conn.finished.clear();
        for (uint64_t stream_id : finished) {
            answer(conn, stream_id);
        }
        if (conn.session->flush()) {
            conn.closed = true;
        }
    }

    void on_datagram(const SocketAddress &from, Uint8View data) {
        std::string key = key_of(from);
        auto it = conns.find(key);
        // The pointer back to Impl and the peer address are filled in before accept(), since
        // on_output needs both as soon as the session has something to send.
        if (it == conns.end()) {
            auto conn = std::make_unique<Conn>();
            conn->impl = this;
            conn->remote = from;
            http::Http3ServerCallbacks callbacks{};
            callbacks.arg = conn.get();
            callbacks.on_request = &on_request;
            callbacks.on_body = &on_body;
            callbacks.on_stream_read_finished = &on_read_finished;
            callbacks.on_close = &on_close;
            callbacks.on_output = &on_output;
            callbacks.on_expiry_update = &on_expiry_update;
            UniquePtr<ssl_st, SSL_free> ssl{SSL_new(ctx.get())};
            SSL_set_accept_state(ssl.get());
            auto made = http::Http3Server::accept(SERVER_SETTINGS, callbacks, path_of(*conn), std::move(ssl), data);
            // Nothing has been stored yet, so the Conn just goes away, and the next datagram from
            // this peer is tried as a new connection.
            if (made.has_error()) {
                return;
            }
            conn->session = std::move(*made);
            ++connections;
            it = conns.emplace(key, std::move(conn)).first;
        }
        Conn &conn = *it->second;
        // The datagram that opened a connection comes through here as well, after accept() has
        // used it to create the session.
        auto result = conn.session->input(path_of(conn), data);
        // Gives the session a chance to send what it still has queued, such as a close, before the
        // connection is dropped.
        if (result.has_error()) {
            (void) conn.session->flush();
            conn.closed = true;
            return;
        }
        serve(conn);
    }

    void run_timers() {
        Clock::time_point now = Clock::now();
        for (auto &[key, conn] : conns) {
            if (conn->deadline.has_value() && *conn->deadline <= now) {
                // Cleared before handle_expiry(), which may set a new deadline through
                // on_expiry_update; clearing afterwards would lose it.
                conn->deadline.reset();
                if (conn->session->handle_expiry()) {
                    conn->closed = true;
                    continue;
                }
                serve(*conn);
            }
        }
    }

    int poll_timeout() const {
        std::optional<Clock::time_point> next;
        for (const auto &[key, conn] : conns) {
            if (conn->deadline.has_value() && (!next || *conn->deadline < *next)) {
                next = conn->deadline;
            }
        }
        if (!next.has_value()) {
            return 1000;
        }
        // Rounded up: 0.4 ms becomes 1, where rounding down would give 0 and make poll() spin
        // until the deadline. An overdue deadline gives 0, and no wait exceeds a second.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms, 0, 1000));
    }

    void run() {
        uint8_t buf[65536];
        while (true) {
            pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
            poll(fds, 2, poll_timeout());
            // Checked ahead of the socket, so pending traffic does not delay stopping.
            if (fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                // Takes at most 64 datagrams per wake-up, so a busy socket cannot hold off the
                // timers and the stop pipe. MSG_DONTWAIT ends the batch early when the queue is
                // empty, as the socket itself is blocking.
                for (int i = 0; i < 64; ++i) {
                    SockAddrStorage from{};
                    socklen_t len = sizeof(from);
                    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, &from.sa, &len);
                    if (n <= 0) {
                        break;
                    }
                    on_datagram(SocketAddress(&from.sa), {buf, size_t(n)});
                }
            }
            run_timers();
            std::erase_if(conns, [](const auto &entry) {
                return entry.second->closed;
            });
        }
        // Sessions are destroyed on the thread that used them, while the socket and the TLS
        // context still exist.
        conns.clear();
    }
};

// Any failed step returns early with ok still false and no thread started, so callers must check
// running() before using the port.
Doh3TestServer::Doh3TestServer(Options options)
        : m_impl(std::make_unique<Impl>()) {
    Impl &impl = *m_impl;
    impl.options = std::move(options);
    impl.ctx.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX *ctx = impl.ctx.get();
    // QUIC works only with TLS 1.3.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, impl.options.cert_file.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, impl.options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
    }
    SSL_CTX_set_alpn_select_cb(ctx, Impl::select_h3, &impl);
    if (ngtcp2_crypto_boringssl_configure_server_context(ctx) != 0) {
        return;
    }
    impl.fd = socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddress bind_to(impl.options.host, impl.options.port);
    if (bind(impl.fd, bind_to.c_sockaddr(), bind_to.c_socklen()) != 0) {
        return;
    }
    // Read back from the socket because port 0 lets the system choose; port() and path_of() need
    // the real address.
    SockAddrStorage local = local_sockaddr_from_fd(impl.fd);
    impl.local = SocketAddress(&local.sa);
    if (pipe2(impl.stop_pipe, O_CLOEXEC) != 0) {
        return;
    }
    // Everything the thread reads is set before it starts, so these fields need no lock.
    impl.ok = true;
    impl.thread = std::thread([&impl] {
        impl.run();
    });
}

Doh3TestServer::~Doh3TestServer() {
    // Not joinable when setup failed. Otherwise one byte wakes poll(), and the join must precede
    // the closing below, or the loop could use a descriptor number that has been reused.
    if (m_impl->thread.joinable()) {
        (void) !write(m_impl->stop_pipe[1], "x", 1);
        m_impl->thread.join();
    }
    for (int fd : {m_impl->fd, m_impl->stop_pipe[0], m_impl->stop_pipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool Doh3TestServer::running() const {
    return m_impl->ok;
}

uint16_t Doh3TestServer::port() const {
    return m_impl->local.port();
}

int Doh3TestServer::connections() const {
    return m_impl->connections;
}

int Doh3TestServer::requests() const {
    return m_impl->requests;
}

// Returns a copy made under the lock, so the caller's list stays as it is while the server goes on
// recording.
std::vector<std::string> Doh3TestServer::authorizations() const {
    std::scoped_lock l(m_impl->mutex);
    return m_impl->authorizations;
}

std::vector<std::optional<std::string>> Doh3TestServer::server_names() const {
    std::scoped_lock l(m_impl->mutex);
    return m_impl->server_names;
}

} // namespace qv::test
