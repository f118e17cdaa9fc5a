// Loopback throughput of the TCP socket with TLS next to the same socket without it, in the
// same run, and full TLS handshakes per second through the socket. The peer is BoringSSL on a
// thread of its own, writing or reading with blocking calls.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../net/test/tls_test_support.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "net/tcp_socket.h"
#include "../net/test/socket_test_utils.h"
#include "net/tls.h"

using namespace qv;

namespace {

// Compares moving 16 MiB chunks through a TcpSocket in the clear and under TLS, each way, and
// times TLS connection setups. A Server thread accepts on loopback and runs the benchmark's
// function on each connection: it feeds a chunk per request, counts what arrives, or just reads
// until the peer closes. The client is an Owner whose socket is created, used and destroyed on an
// event loop through loop.run. Progress objects carry counts and failures to the waiting benchmark
// thread. The function serving a connection has to be brought to its end before ~Server can join
// the thread.
constexpr size_t CHUNK = 16 << 20; // bytes per iteration

using Loop = qv::test::LoopThread;

/** A counter the benchmark thread waits on. */
struct Progress {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t value = 0;
    bool failed = false;

    void add(uint64_t n) {
        std::scoped_lock l(mutex);
        value += n;
        cond.notify_all();
    }
    // Failure is permanent: from now on wait_for returns false even for a total already reached,
    // so nobody keeps waiting for bytes that will not come.
    void fail() {
        std::scoped_lock l(mutex);
        failed = true;
        cond.notify_all();
    }
    bool wait_for(uint64_t total) {
        std::unique_lock l(mutex);
        cond.wait(l, [&] {
            return value >= total || failed;
        });
        return !failed;
    }
};

/** The server side: a test CA's certificate, no tickets (every handshake is a full one). */
struct ServerIdentity {
    tlstest::Pki pki;
    // Members are initialized in declaration order, so `pki` has to stay above this one.
    tlstest::Pki::Issued id = pki.issue("bench", tlstest::CertParams("bench.test", "DNS:bench.test"));
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};

    ServerIdentity() {
        SSL_CTX_use_certificate(ctx.get(), id.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    }
};

/**
 * Accepts connections on 127.0.0.1 one after another and runs `serve` on each, on its own
 * thread; with a context, `serve` gets a TLS object in accept state over the descriptor.
 */
class Server {
public:
    using Serve = std::function<void(SSL *ssl, int fd)>;

    // `ctx` is not owned and has to outlive the server. The socket is already listening when the
    // constructor returns, so a client may connect before the thread reaches accept.
    Server(SSL_CTX *ctx, Serve serve)
            : m_ctx(ctx)
            , m_serve(std::move(serve)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(m_listener, any.c_sockaddr(), any.c_socklen());
        listen(m_listener, 16);
        SockAddrStorage local = local_sockaddr_from_fd(m_listener);
        // Set before the thread starts and not changed afterwards, so addr() needs no lock.
        m_addr = SocketAddress(&local.sa);
        m_thread = std::thread([this] {
            for (;;) {
                int fd = accept(m_listener, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                bssl::UniquePtr<SSL> ssl;
                if (m_ctx != nullptr) {
                    ssl.reset(SSL_new(m_ctx));
                    // SSL_set_fd does not take over the descriptor, hence the explicit close
                    // below.
                    SSL_set_fd(ssl.get(), fd);
                    SSL_set_accept_state(ssl.get());
                }
                m_serve(ssl.get(), fd);
                close(fd);
            }
        });
    }
    ~Server() {
        // On Linux this makes the blocked accept return an error, which ends the thread's loop.
        // The descriptor is closed only after the join, so its number cannot be reused while the
        // thread may still call accept. A connection being served is not interrupted: `serve` has
        // to return by itself.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    const SocketAddress &addr() const {
        return m_addr;
    }

private:
    SSL_CTX *m_ctx;
    Serve m_serve;
    int m_listener = -1;
    SocketAddress m_addr;
    std::thread m_thread;
};

/** The socket's owner: counts what it reads, writes what it is asked to as room allows. */
struct Owner {
    TcpSocket *socket = nullptr;
    Progress connected;
    Progress received;
    std::vector<uint8_t> data = std::vector<uint8_t>(TCP_SOCKET_BUFFER_LIMIT, 'y');
    uint64_t to_write = 0;

    // Has to run on the loop's thread, which is what protects `to_write`. It returns when the
    // socket has no room, and the SENT and WRITE_FLUSH events resume it.
    void pump() {
        while (to_write > 0) {
            size_t room = tcp_socket_available_to_write(socket);
            if (room == 0) {
                return;
            }
            size_t n = std::min<uint64_t>({room, to_write, data.size()});
            tcp_socket_write(socket, data.data(), n);
            to_write -= n;
        }
    }
    static void handler(void *arg, TcpSocketEvent what, void *) {
        auto *self = static_cast<Owner *>(arg);
        switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED:
            // Done before `connected` is announced, so reading is already enabled when connect()
            // returns true.
            tcp_socket_set_read_enabled(self->socket, true);
            self->connected.add(1);
            break;
        case TCP_SOCKET_EVENT_READABLE: {
            uint64_t n = 0;
            for (;;) {
                TcpSocketPeekResult r = tcp_socket_peek(self->socket);
                if (r.status != TCP_SOCKET_PEEK_DATA) {
                    break;
                }
                n += r.length;
                tcp_socket_drain(self->socket, r.length);
            }
            self->received.add(n);
            break;
        }
        case TCP_SOCKET_EVENT_SENT:
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            self->pump();
            break;
        case TCP_SOCKET_EVENT_ERROR:
            // An error can come in either phase, so both waits are released: the one in connect()
            // and the one for received bytes.
            self->connected.fail();
            self->received.fail();
            break;
        case TCP_SOCKET_EVENT_PROTECT:
            break;
        }
    }
};

/** Connects `owner` to `server`, with TLS when `tls`; false on failure. */
bool connect(Loop &loop, Owner &owner, const Server &server, bool tls) {
    bool ok = false;
    uint64_t before = 0;
    {
        // The count is taken before the attempt, so a CONNECTED event that comes ahead of the wait
        // is still seen: a new owner starts at 0 and waits for 1.
        std::scoped_lock l(owner.connected.mutex);
        before = owner.connected.value;
    }
    loop.run([&] {
        TcpSocketParameters params{loop.loop(), {&Owner::handler, &owner}, 0, nullptr, 0, "bench"};
        // From here on the owner has a socket even if the attempt fails, which is why callers run
        // destroy() after a false result too.
        owner.socket = tcp_socket_create(&params);
        SslPtr ssl;
        if (tls) {
            MakeSslParams p;
            p.alpn = TLS_ALPN_H2_HTTP1;
            p.sni = "bench.test";
            MakeSslResult r = make_ssl(p);
            if (auto *made = std::get_if<SslPtr>(&r)) {
                ssl = std::move(*made);
                tls_set_verification_skipped(ssl.get());
            } else {
                return;
            }
        }
        TcpSocketConnectParameters cp{server.addr().c_sockaddr(), ssl.get(), false, false};
        if (tcp_socket_connect(owner.socket, &cp).code == 0) {
            // On success the TLS object belongs to the socket; otherwise `ssl` still holds it and
            // frees it.
            ssl.release();
            ok = true;
        }
    });
    // Waits only if an attempt is under way, since without one no event would come.
    return ok && owner.connected.wait_for(before + 1);
}

// Has to be called before `owner` leaves scope, because the socket's handler points at it.
void destroy(Loop &loop, Owner &owner) {
    loop.run([&] {
        tcp_socket_destroy(owner.socket);
        owner.socket = nullptr;
    });
}

/**
 * After the handshake, the server's TLS object works on memory BIOs and the descriptor is
 * read and written in large pieces: a record per system call would make the peer, not the
 * socket under test, the bottleneck.
 */
struct BulkTls {
    SSL *ssl;
    int fd;
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    std::vector<char> buf = std::vector<char>(1 << 20);

    BulkTls(SSL *ssl, int fd)
            : ssl(ssl)
            , fd(fd) {
        // Replaces the descriptor's BIO from SSL_set_fd and gives both memory BIOs to the TLS
        // object, which frees them; this struct therefore has no destructor. From here on TLS
        // moves bytes only in memory, and write() and read() make the socket calls.
        SSL_set_bio(ssl, in, out);
    }
    bool write(const char *data, size_t n) {
        // A memory BIO grows as needed, so all of `data` is encrypted here before any of it is
        // sent.
        if (SSL_write(ssl, data, int(n)) != int(n)) {
            return false;
        }
        // Read out whole: BIO_reset would clear the BIO's full capacity every time.
        while (size_t len = BIO_pending(out)) {
            // Records add headers and tags: 1 MiB of plaintext makes 64 records of 16 KiB, which
            // together are larger than `buf` and take more than one pass.
            int n = BIO_read(out, buf.data(), int(std::min(len, buf.size())));
            for (int sent = 0; sent < n;) {
                ssize_t r = ::send(fd, buf.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (r <= 0) {
                    return false;
                }
                sent += int(r);
            }
        }
        return true;
    }
    /** Application bytes read, 0 at the end. */
    size_t read() {
        for (;;) {
            // `buf` holds plaintext here and ciphertext below. That works because callers use only
            // the count, and recv overwrites it only when SSL_read had nothing to give.
            int n = SSL_read(ssl, buf.data(), int(buf.size()));
            if (n > 0) {
                return size_t(n);
            }
            // WANT_READ means the memory BIO ran out before a record was complete, so more
            // ciphertext is fetched. Any other outcome, an error as well as a closed stream, is
            // reported as 0.
            if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
                return 0;
            }
            // Small pieces: a memory BIO moves what is left to its front at every read.
            ssize_t r = recv(fd, buf.data(), 32768, 0);
            if (r <= 0) {
                return 0;
            }
            BIO_write(in, buf.data(), int(r));
        }
    }
};

/** Per request, the server sends CHUNK bytes: through TLS or in the clear. */
class Feeder {
public:
    void request() {
        {
            std::scoped_lock l(m_mutex);
            ++m_requests;
        }
        m_cond.notify_all();
    }
    void stop() {
        {
            std::scoped_lock l(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
    }
    void serve(SSL *ssl, int fd) {
        std::vector<char> data(1 << 20, 'x');
        // Held through the handshake as well: a request() made meanwhile waits for the lock and is
        // counted once this thread sleeps on the condition.
        std::unique_lock l(m_mutex);
        if (ssl != nullptr && SSL_do_handshake(ssl) != 1) {
            return;
        }
        std::optional<BulkTls> tls;
        if (ssl != nullptr) {
            // Only after the handshake, which runs over the descriptor's own BIO.
            tls.emplace(ssl, fd);
        }
        for (;;) {
            m_cond.wait(l, [&] {
                return m_requests > 0 || m_stop;
            });
            if (m_stop) {
                return;
            }
            --m_requests;
            // The chunk goes out unlocked, so blocking sends do not hold up request() and stop().
            // The returns inside the loop need no unlock, as unique_lock releases only a mutex it
            // owns.
            l.unlock();
            for (size_t sent = 0; sent < CHUNK;) {
                // At most 1 MiB, so a chunk takes 16 pieces. In the clear, a piece not sent whole
                // by one blocking call ends the connection.
                size_t n = std::min(data.size(), CHUNK - sent);
                if (tls.has_value()) {
                    if (!tls->write(data.data(), n)) {
                        return;
                    }
                } else if (::send(fd, data.data(), n, MSG_NOSIGNAL) != ssize_t(n)) {
                    return;
                }
                sent += n;
            }
            l.lock();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_requests = 0;
    bool m_stop = false;
};

void receive(benchmark::State &state, bool tls) {
    Logger::set_log_level(LOG_LEVEL_WARN);
    // The order of declarations matters: `server` is destroyed, and its thread joined, before the
    // feeder and the identity which that thread uses.
    ServerIdentity identity;
    Feeder feeder;
    Server server(tls ? identity.ctx.get() : nullptr, [&](SSL *ssl, int fd) {
        feeder.serve(ssl, fd);
    });
    Loop loop;
    Owner owner;
    if (!connect(loop, owner, server, tls)) {
        state.SkipWithError("connect failed");
        feeder.stop();
        destroy(loop, owner);
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        feeder.request();
        total += CHUNK;
        if (!owner.received.wait_for(total)) {
            state.SkipWithError("socket error");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    // The serving thread may be asleep on the feeder's condition, which closing the connection
    // does not wake; without this ~Server would wait for it forever.
    feeder.stop();
    destroy(loop, owner);
}

void BM_PlainSocketReceive(benchmark::State &state) {
    receive(state, false);
}

void BM_TlsSocketReceive(benchmark::State &state) {
    receive(state, true);
}

/** The server reads and counts until the end of the stream. */
void send(benchmark::State &state, bool tls) {
    Logger::set_log_level(LOG_LEVEL_WARN);
    ServerIdentity identity;
    Progress taken;
    Server server(tls ? identity.ctx.get() : nullptr, [&](SSL *ssl, int fd) {
        if (ssl != nullptr && SSL_do_handshake(ssl) != 1) {
            // The client may already have seen CONNECTED and be waiting for its bytes to be
            // counted; this releases it.
            taken.fail();
            return;
        }
        std::optional<BulkTls> tls;
        if (ssl != nullptr) {
            tls.emplace(ssl, fd);
        }
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t r = tls.has_value() ? ssize_t(tls->read()) : recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) {
                return;
            }
            taken.add(uint64_t(r));
        }
    });
    Loop loop;
    Owner owner;
    if (!connect(loop, owner, server, tls)) {
        state.SkipWithError("connect failed");
        destroy(loop, owner);
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        // Only starts the chunk; the rest follows from the socket's events while this thread waits
        // for the server's count, so the time covers delivery and not just buffering.
        loop.run([&] {
            owner.to_write += CHUNK;
            owner.pump();
        });
        total += CHUNK;
        if (!taken.wait_for(total)) {
            state.SkipWithError("server failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    // Closing the client end is what ends the server's read loop and lets ~Server join its thread.
    destroy(loop, owner);
}

void BM_PlainSocketSend(benchmark::State &state) {
    send(state, false);
}

void BM_TlsSocketSend(benchmark::State &state) {
    send(state, true);
}

/** Connect, full handshake, CONNECTED, close: per iteration, through the socket. */
void BM_TlsSocketHandshake(benchmark::State &state) {
    Logger::set_log_level(LOG_LEVEL_WARN);
    ServerIdentity identity;
    Server server(identity.ctx.get(), [](SSL *ssl, int) {
        if (SSL_do_handshake(ssl) == 1) {
            char buf[64];
            // Blocks until the client closes. Connections are served one at a time, so the next
            // handshake is answered only after this loop has ended.
            while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
            }
        }
    });
    Loop loop;
    for (auto _ : state) {
        // New in each iteration, so the measured time includes filling its `data` buffer as well
        // as making the client's TLS object and connecting.
        Owner owner;
        if (!connect(loop, owner, server, true)) {
            state.SkipWithError("handshake failed");
            destroy(loop, owner);
            break;
        }
        destroy(loop, owner);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainSocketReceive)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TlsSocketReceive)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSocketSend)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TlsSocketSend)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TlsSocketHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
