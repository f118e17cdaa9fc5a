// TLS over the TCP socket against real peers: `openssl s_server` (another TLS stack) and a
// BoringSSL server on a thread of the test, both with certificates of a test CA.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "net/session_storage.h"
#include "net/socket_manager.h"
#include "net/tcp_socket.h"
#include "net/tls.h"
#include "socket/socket_manager_internal.h"
#include "socket_test_utils.h"
#include "socket/tcp_info.h"
#include "tls_test_support.h"

using namespace qv;
using namespace qv::test;
using namespace tlstest;

namespace {

constexpr const char *UNVERIFIED_TEXT = "Server certificate was not checked";
constexpr const char *TRUNCATED_TEXT = "Connection closed without TLS close_notify";

/**
 * A verifier in the usual form: the handshake's own verification context checked against the
 * test CA, so the reason of a refusal stays in the context; then the name.
 */
struct CaVerifier {
    CaVerifier(X509 *ca, std::string name)
            : name(std::move(name)) {
        X509_up_ref(ca);
        sk_X509_push(roots.get(), ca);
    }
    bssl::UniquePtr<STACK_OF(X509)> roots{sk_X509_new_null()};
    std::string name;
    std::atomic<int> calls{0};

    static int callback(X509_STORE_CTX *ctx, void *arg) {
        auto *self = static_cast<CaVerifier *>(arg);
        ++self->calls;
        X509_STORE_CTX_trusted_stack(ctx, self->roots.get());
        if (X509_verify_cert(ctx) != 1) {
            return 0;
        }
        if (!tls_verify_cert_host_name(tls_get_cert(ctx), self->name.c_str())) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
            return 0;
        }
        return 1;
    }
};

SslPtr make_client_ssl(std::string_view sni, CaVerifier *verifier) {
    MakeSslParams p;
    p.alpn = TLS_ALPN_H2_HTTP1;
    p.sni = sni;
    if (verifier != nullptr) {
        p.verify_callback = &CaVerifier::callback;
        p.verify_argument = verifier;
    }
    MakeSslResult r = make_ssl(p);
    if (auto *err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return nullptr;
    }
    return std::move(std::get<SslPtr>(r));
}

void forget_sessions(std::string_view sni) {
    while (pop_session_from_cache(sni, false)) {
    }
}

SocketAddress loopback(uint16_t port) {
    return SocketAddress("127.0.0.1", port);
}

struct TlsEvents {
    int connected = 0;
    bool reading_at_connect = false;
    std::vector<std::pair<int, std::string>> errors;
    std::string received;
    std::vector<size_t> pieces;
    bool eof = false;
    uint64_t sent = 0;
    int flushed = 0;
};

/** A socket owner on the loop thread: records events, reads everything, writes what it is given
 * as fast as the send buffer allows. */
class TlsOwner {
public:
    explicit TlsOwner(LoopThread &lt, SocketManager *manager = nullptr, uint64_t read_high_watermark = 0)
            : m_lt(lt)
            , m_manager(manager)
            , m_hwm(read_high_watermark) {
    }
    ~TlsOwner() {
        destroy();
    }

    TcpSocketParameters params() {
        return {m_lt.loop(), {&TlsOwner::handler, this}, 0, m_manager, m_hwm, "tls-test"};
    }
    /** Creates the socket and starts connecting; the socket takes `ssl` on success. `then` runs
     * right after, before the loop has handled anything of the connection. */
    VpnError connect(uint16_t port, SslPtr &ssl, bool stop_on_first_response = false, bool anti_dpi = false,
            const std::function<void()> &then = {}) {
        VpnError result{};
        m_lt.run([&] {
            TcpSocketParameters p = params();
            socket = tcp_socket_create(&p);
            SocketAddress peer = loopback(port);
            TcpSocketConnectParameters cp{peer.c_sockaddr(), ssl.get(), anti_dpi, stop_on_first_response};
            result = tcp_socket_connect(socket, &cp);
            if (result.code == 0) {
                ssl.release();
                if (then) {
                    then();
                }
            }
        });
        return result;
    }
    /** Queued data leaves once the owner is connected. */
    void queue(std::string data) {
        m_lt.run([&] {
            m_outgoing += data;
        });
    }
    void send(std::string data) {
        m_lt.run([&] {
            m_outgoing += data;
            pump();
        });
    }
    void destroy() {
        m_lt.run([&] {
            tcp_socket_destroy(socket);
            socket = nullptr;
        });
    }
    template <typename P>
    bool wait(P &&pred) {
        return events.wait(std::forward<P>(pred));
    }
    bool wait_connected() {
        return wait([](const TlsEvents &e) {
            return e.connected > 0 || !e.errors.empty();
        });
    }
    bool wait_error() {
        return wait([](const TlsEvents &e) {
            return !e.errors.empty();
        });
    }
    bool wait_received(size_t n) {
        return wait([n](const TlsEvents &e) {
            return e.received.size() >= n || !e.errors.empty() || e.eof;
        });
    }

    TcpSocket *socket = nullptr;
    Guarded<TlsEvents> events;
    /** Bytes drained at the first peek of all, to see the rest of that piece stay. */
    size_t first_drain = 0;

private:
    void pump() {
        while (m_up && m_offset < m_outgoing.size()) {
            size_t room = tcp_socket_available_to_write(socket);
            if (room == 0) {
                return;
            }
            size_t n = std::min(room, m_outgoing.size() - m_offset);
            VpnError e = tcp_socket_write(socket, reinterpret_cast<const uint8_t *>(m_outgoing.data() + m_offset), n);
            ASSERT_EQ(e.code, 0) << e.text;
            m_offset += n;
        }
    }

    void on_readable() {
        std::string got;
        std::vector<size_t> pieces;
        bool eof = false;
        for (;;) {
            TcpSocketPeekResult r = tcp_socket_peek(socket);
            if (r.status == TCP_SOCKET_PEEK_EOF) {
                eof = true;
                break;
            }
            if (r.status == TCP_SOCKET_PEEK_NOTHING) {
                break;
            }
            size_t take = r.length;
            if (first_drain != 0 && first_drain < r.length) {
                take = first_drain;
                first_drain = 0;
                std::string front(reinterpret_cast<const char *>(r.data), r.length);
                ASSERT_TRUE(tcp_socket_drain(socket, take));
                TcpSocketPeekResult rest = tcp_socket_peek(socket);
                ASSERT_EQ(rest.status, TCP_SOCKET_PEEK_DATA);
                ASSERT_EQ(rest.length, r.length - take);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(rest.data), rest.length), front.substr(take));
                got.append(front, 0, take);
                pieces.push_back(r.length);
                continue;
            }
            got.append(reinterpret_cast<const char *>(r.data), r.length);
            pieces.push_back(r.length);
            ASSERT_TRUE(tcp_socket_drain(socket, r.length));
        }
        events.update([&](TlsEvents &e) {
            e.received += got;
            e.pieces.insert(e.pieces.end(), pieces.begin(), pieces.end());
            e.eof = e.eof || eof;
        });
    }

    static void handler(void *arg, TcpSocketEvent what, void *data) {
        auto *self = static_cast<TlsOwner *>(arg);
        switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED: {
            self->m_up = true;
            bool reading = tcp_socket_is_read_enabled(self->socket);
            self->events.update([&](TlsEvents &e) {
                ++e.connected;
                e.reading_at_connect = reading;
            });
            if (self->read_on_connect) {
                tcp_socket_set_read_enabled(self->socket, true);
                self->pump();
            }
            break;
        }
        case TCP_SOCKET_EVENT_READABLE:
            self->on_readable();
            break;
        case TCP_SOCKET_EVENT_SENT: {
            uint64_t n = *static_cast<const uint64_t *>(data);
            self->events.update([n](TlsEvents &e) {
                e.sent += n;
            });
            self->pump();
            break;
        }
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            self->events.update([](TlsEvents &e) {
                ++e.flushed;
            });
            self->pump();
            break;
        case TCP_SOCKET_EVENT_ERROR: {
            const auto *error = static_cast<const VpnError *>(data);
            self->events.update([error](TlsEvents &e) {
                e.errors.emplace_back(error->code, error->text ? error->text : "");
            });
            break;
        }
        case TCP_SOCKET_EVENT_PROTECT:
            ADD_FAILURE() << "loopback peers are not protected";
            break;
        }
    }

public:
    bool read_on_connect = true;

private:
    LoopThread &m_lt;
    SocketManager *m_manager;
    uint64_t m_hwm;
    std::string m_outgoing;
    size_t m_offset = 0;
    bool m_up = false;
};

/** One TLS connection served by BoringSSL on a thread of the test; `body` runs after the
 * handshake (or does it itself when `manual_handshake`). */
class TlsPeer {
public:
    using Body = std::function<void(SSL *ssl, int fd)>;

    TlsPeer(const Pki::Issued &id, Body body, uint16_t max_version = TLS1_3_VERSION, bool manual_handshake = false)
            : m_listener("127.0.0.1") {
        m_ctx.reset(SSL_CTX_new(TLS_method()));
        SSL_CTX_use_certificate(m_ctx.get(), id.cert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), id.key.get());
        SSL_CTX_set_max_proto_version(m_ctx.get(), max_version);
        SSL_CTX_set_alpn_select_cb(
                m_ctx.get(),
                [](SSL *, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len, void *) {
                    static constexpr uint8_t H2[] = {2, 'h', '2'};
                    uint8_t *selected = nullptr;
                    int rc = SSL_select_next_proto(&selected, out_len, H2, sizeof(H2), in, in_len);
                    *out = selected;
                    return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
                },
                nullptr);
        m_thread = std::thread([this, body = std::move(body), manual_handshake] {
            pollfd pfd{m_listener.fd, POLLIN, 0};
            if (poll(&pfd, 1, int(std::chrono::milliseconds(WAIT_LIMIT).count())) <= 0) {
                return;
            }
            int fd = m_listener.accept_one();
            if (fd < 0) {
                return;
            }
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            bssl::UniquePtr<SSL> ssl{SSL_new(m_ctx.get())};
            SSL_set_accept_state(ssl.get());
            if (manual_handshake) {
                body(ssl.get(), fd);
            } else {
                SSL_set_fd(ssl.get(), fd);
                if (SSL_do_handshake(ssl.get()) == 1) {
                    handshake_done = true;
                    body(ssl.get(), fd);
                }
            }
            close(fd);
        });
    }
    ~TlsPeer() {
        shutdown(m_listener.fd, SHUT_RDWR);
        finish();
    }
    uint16_t port() const {
        return m_listener.addr.port();
    }
    /** Joins the serving thread. */
    void finish() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::atomic<bool> handshake_done{false};

private:
    Listener m_listener;
    bssl::UniquePtr<SSL_CTX> m_ctx;
    std::thread m_thread;
};

/** Reads application data until the end of the stream; returns it. */
std::string read_to_end(SSL *ssl) {
    std::string got;
    char buf[65536];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
        got.append(buf, size_t(n));
    }
    return got;
}

/**
 * Server side of a handshake whose every flight leaves in one segment: output gathers in a
 * memory BIO and is sent when the TLS object waits for input. Leaves `fd` non-blocking and the
 * BIO in place; `flush` sends what gathered since.
 */
struct OneFlightServer {
    SSL *ssl;
    int fd;
    BIO *out = BIO_new(BIO_s_mem());

    OneFlightServer(SSL *ssl, int fd)
            : ssl(ssl)
            , fd(fd) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        SSL_set_rfd(ssl, fd);
        SSL_set0_wbio(ssl, out);
    }
    bool flush() {
        const uint8_t *p = nullptr;
        size_t n = 0;
        BIO_mem_contents(out, &p, &n);
        bool ok = send_all(fd, p, n);
        BIO_reset(out);
        return ok;
    }
    bool wait_readable() {
        pollfd pfd{fd, POLLIN, 0};
        return poll(&pfd, 1, int(std::chrono::milliseconds(WAIT_LIMIT).count())) > 0;
    }
    bool handshake() {
        int rc;
        while ((rc = SSL_do_handshake(ssl)) != 1) {
            if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ || !flush() || !wait_readable()) {
                return false;
            }
        }
        return true;
    }
    /** Reads at least one byte of application data. */
    bool read_some() {
        char buf[256];
        while (SSL_read(ssl, buf, sizeof(buf)) <= 0) {
            if (SSL_get_error(ssl, -1) != SSL_ERROR_WANT_READ || !wait_readable()) {
                return false;
            }
        }
        return true;
    }
    /** FIN, then waits for the client's close so that nothing unread makes the close a reset. */
    void close_after_client() {
        shutdown(fd, SHUT_WR);
        char buf[256];
        while (wait_readable() && recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }
};

class TcpSocketTls : public ::testing::Test {
protected:
    Pki pki;
    Pki other{"Other CA"};
    Pki::Issued server_id = pki.issue("server", CertParams("vpn.socket.test", "DNS:vpn.socket.test"));
};

TEST_F(TcpSocketTls, HandshakeAlpnGroupSessionReuseAndDataWithOpensslServer) {
    struct Case {
        const char *what;
        std::vector<std::string> server_args;
        std::string sni;
    } cases[] = {
            {"TLS 1.3", {}, "tls13.socket.test"},
            {"TLS 1.2", {"-tls1_2"}, "tls12.socket.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto id = pki.issue(c.sni, CertParams(c.sni, "DNS:" + c.sni));
        OpensslServer server(id.cert_path, id.key_path, c.server_args);
        ASSERT_NE(server.port(), 0);
        forget_sessions(c.sni);
        LoopThread lt;
        CaVerifier verifier(pki.ca.get(), c.sni);

        for (bool second : {false, true}) {
            SCOPED_TRACE(second ? "second connection" : "first connection");
            TlsOwner owner(lt);
            SslPtr ssl = make_client_ssl(c.sni, &verifier);
            ASSERT_EQ(owner.connect(server.port(), ssl).code, 0);
            ASSERT_TRUE(owner.wait_connected());
            TlsEvents e = owner.events.get();
            ASSERT_TRUE(e.errors.empty()) << e.errors[0].second;
            EXPECT_FALSE(e.reading_at_connect);
            lt.run([&] {
                EXPECT_EQ(tcp_socket_get_selected_alpn(owner.socket), "h2");
                EXPECT_EQ(tls_group_name(tcp_socket_get_negotiated_group(owner.socket)), "X25519");
                SSL *ssl = tcp_socket_get_ssl(owner.socket);
                ASSERT_NE(ssl, nullptr);
                EXPECT_EQ(bool(SSL_session_reused(ssl)), second);
            });
            // The certificate is checked on the full handshake only.
            EXPECT_EQ(verifier.calls.load(), 1);

            owner.send("GET / HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(owner.wait([](const TlsEvents &e) {
                return e.eof || !e.errors.empty();
            }));
            e = owner.events.get();
            EXPECT_EQ(e.received.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << e.received.substr(0, 200);
            EXPECT_NE(e.received.find("</HTML>"), std::string::npos);
            EXPECT_TRUE(e.eof);
            EXPECT_TRUE(e.errors.empty()) << e.errors[0].second;
            EXPECT_EQ(e.sent, 18u);
        }
    }
}

TEST_F(TcpSocketTls, WrongCaFailsWithTheVerifiersReason) {
    OpensslServer server(server_id.cert_path, server_id.key_path);
    ASSERT_NE(server.port(), 0);
    forget_sessions("vpn.socket.test");
    LoopThread lt;
    struct Case {
        const char *what;
        X509 *ca;
        std::string name;
        std::string error;
    } cases[] = {
            {"other CA", other.ca.get(), "vpn.socket.test", "unable to get local issuer certificate"},
            {"other name", pki.ca.get(), "wrong.socket.test", "Hostname mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CaVerifier verifier(c.ca, c.name);
        TlsOwner owner(lt);
        SslPtr ssl = make_client_ssl("vpn.socket.test", &verifier);
        ASSERT_EQ(owner.connect(server.port(), ssl).code, 0);
        ASSERT_TRUE(owner.wait_error());
        TlsEvents e = owner.events.get();
        EXPECT_EQ(e.connected, 0);
        EXPECT_EQ(e.errors[0].first, SSL_ERROR_SSL);
        EXPECT_EQ(e.errors[0].second, c.error);
        EXPECT_EQ(verifier.calls.load(), 1);
    }
}

TEST_F(TcpSocketTls, SessionOfAnUncheckedHandshakeDoesNotSpareALaterCheck) {
    // TLS 1.2 makes the session during the handshake, before the socket refuses the peer.
    OpensslServer server(server_id.cert_path, server_id.key_path, {"-tls1_2"});
    ASSERT_NE(server.port(), 0);
    LoopThread lt;
    for (bool skipped : {false, true}) {
        SCOPED_TRACE(skipped ? "skipped" : "not configured");
        forget_sessions("vpn.socket.test");
        {
            TlsOwner owner(lt);
            SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
            if (skipped) {
                tls_set_verification_skipped(ssl.get());
            }
            ASSERT_EQ(owner.connect(server.port(), ssl).code, 0);
            ASSERT_TRUE(owner.wait([](const TlsEvents &e) {
                return e.connected != 0 || !e.errors.empty();
            }));
        }
        // A resumed session would carry the unchecked certificate past this verifier.
        CaVerifier verifier(other.ca.get(), "vpn.socket.test");
        TlsOwner owner(lt);
        SslPtr ssl = make_client_ssl("vpn.socket.test", &verifier);
        ASSERT_EQ(owner.connect(server.port(), ssl).code, 0);
        ASSERT_TRUE(owner.wait([](const TlsEvents &e) {
            return e.connected != 0 || !e.errors.empty();
        }));
        TlsEvents e = owner.events.get();
        EXPECT_EQ(e.connected, 0);
        ASSERT_EQ(e.errors.size(), 1u) << e.errors[1].first << " " << e.errors[1].second;
        EXPECT_EQ(e.errors[0].second, "unable to get local issuer certificate");
        EXPECT_EQ(verifier.calls.load(), 1);
    }
}

TEST_F(TcpSocketTls, NothingIsSentToAnUncheckedPeerUnlessTheCheckWasSkipped) {
    for (bool skipped : {false, true}) {
        SCOPED_TRACE(skipped ? "skipped" : "not configured");
        std::string got;
        TlsPeer peer(server_id, [&](SSL *ssl, int) {
            got = read_to_end(ssl);
        });
        LoopThread lt;
        TlsOwner owner(lt);
        SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
        if (skipped) {
            tls_set_verification_skipped(ssl.get());
        }
        ASSERT_EQ(owner.connect(peer.port(), ssl, false, false,
                          [&] {
                              // Mid-handshake: refused, so nothing can leave in the clear or
                              // ahead of the check.
                              uint8_t byte = 'x';
                              EXPECT_EQ(tcp_socket_write(owner.socket, &byte, 1).code, ENOTCONN);
                          })
                          .code,
                0);
        ASSERT_TRUE(owner.wait_connected());
        TlsEvents e = owner.events.get();
        if (skipped) {
            ASSERT_TRUE(e.errors.empty()) << e.errors[0].second;
            owner.send("hello");
            owner.destroy();
            peer.finish();
            EXPECT_EQ(got, "hello");
        } else {
            EXPECT_EQ(e.connected, 0);
            ASSERT_EQ(e.errors.size(), 1u);
            EXPECT_EQ(e.errors[0].second, UNVERIFIED_TEXT);
            owner.destroy();
            peer.finish();
            EXPECT_TRUE(peer.handshake_done);
            EXPECT_EQ(got, "");
        }
    }
}

TEST_F(TcpSocketTls, EchoesLargeDataByteExactBothWays) {
    constexpr size_t SIZE = 20 << 20;
    std::string data = pattern(SIZE, 7);
    std::atomic<size_t> echoed{0};
    TlsPeer peer(server_id, [&](SSL *ssl, int) {
        char buf[65536];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
            if (SSL_write(ssl, buf, n) != n) {
                return;
            }
            echoed += size_t(n);
        }
    });
    LoopThread lt;
    CaVerifier verifier(pki.ca.get(), "vpn.socket.test");
    // A small read limit: decryption stops and resumes as the owner drains.
    TlsOwner owner(lt, nullptr, 16384);
    SslPtr ssl = make_client_ssl("vpn.socket.test", &verifier);
    ASSERT_EQ(owner.connect(peer.port(), ssl).code, 0);
    ASSERT_TRUE(owner.wait_connected());
    owner.send(data);
    ASSERT_TRUE(owner.wait([&](const TlsEvents &e) {
        return e.received.size() >= SIZE || !e.errors.empty() || e.eof;
    }));
    TlsEvents e = owner.events.get();
    ASSERT_TRUE(e.errors.empty()) << e.errors[0].second;
    EXPECT_EQ(e.received.size(), SIZE);
    EXPECT_TRUE(e.received == data);
    // What the owner wrote is what it is told has left, counted in its own bytes.
    ASSERT_TRUE(owner.wait([&](const TlsEvents &e) {
        return e.sent >= SIZE;
    }));
    EXPECT_EQ(owner.events.get().sent, SIZE);
    EXPECT_GT(e.flushed, 0);
    owner.destroy();
    peer.finish();
    EXPECT_EQ(echoed.load(), SIZE);
}

TEST_F(TcpSocketTls, DeferredCloseDeliversEveryQueuedByte) {
    std::string data = pattern(4 << 20, 9);
    std::string got;
    TlsPeer peer(server_id, [&](SSL *ssl, int) {
        got = read_to_end(ssl);
    });
    LoopThread lt;
    SocketManager *manager = socket_manager_create();
    {
        TlsOwner owner(lt, manager);
        SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
        tls_set_verification_skipped(ssl.get());
        ASSERT_EQ(owner.connect(peer.port(), ssl).code, 0);
        ASSERT_TRUE(owner.wait_connected());
        lt.run([&] {
            // All at once, far beyond the send buffer's room, and closed at once.
            EXPECT_EQ(tcp_socket_write(owner.socket, reinterpret_cast<const uint8_t *>(data.data()), data.size()).code,
                    0);
            tcp_socket_destroy(owner.socket);
            owner.socket = nullptr;
            EXPECT_EQ(socket_manager_deferred_count(manager), 1u);
        });
    }
    peer.finish();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    lt.run([&] {
        socket_manager_destroy(manager);
    });
}

TEST_F(TcpSocketTls, StopOnFirstResponseThenHandOverCompletesTheHandshake) {
    static constexpr char RESPONSE[] = "HTTP/1.0 200 ok\r\n\r\n";
    for (bool one_flight : {false, true}) {
        // openssl s_server sends tickets after the handshake. The one-flight server sends its
        // whole first flight in one segment and no tickets: the stop holds all of it, and only
        // the hand-over itself can complete the handshake.
        SCOPED_TRACE(one_flight ? "one-flight server" : "openssl s_server");
        std::optional<OpensslServer> openssl;
        std::optional<TlsPeer> peer;
        uint16_t port;
        if (one_flight) {
            peer.emplace(
                    server_id,
                    [](SSL *ssl, int fd) {
                        SSL_set_options(ssl, SSL_OP_NO_TICKET);
                        OneFlightServer server(ssl, fd);
                        if (server.handshake() && server.read_some()) {
                            SSL_write(ssl, RESPONSE, sizeof(RESPONSE) - 1);
                            SSL_shutdown(ssl);
                            server.flush();
                            server.close_after_client();
                        }
                    },
                    TLS1_3_VERSION, true);
            port = peer->port();
        } else {
            openssl.emplace(server_id.cert_path, server_id.key_path);
            port = openssl->port();
        }
        ASSERT_NE(port, 0);
        forget_sessions("vpn.socket.test");
        LoopThread lt;
        SocketManager *manager = socket_manager_create();
        TlsOwner pinger(lt, manager);
        pinger.read_on_connect = false;
        SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
        SSL *raw = ssl.get();
        ASSERT_EQ(pinger.connect(port, ssl, true).code, 0);
        ASSERT_TRUE(pinger.wait_connected());
        ASSERT_TRUE(pinger.events.get().errors.empty());
        lt.run([&] {
            EXPECT_FALSE(tcp_socket_is_read_enabled(pinger.socket));
            EXPECT_EQ(tcp_socket_get_ssl(pinger.socket), raw);
            EXPECT_FALSE(SSL_is_init_finished(raw));
            EXPECT_TRUE(tcp_socket_get_selected_alpn(pinger.socket).empty());
        });

        CaVerifier verifier(pki.ca.get(), "vpn.socket.test");
        TlsOwner upstream(lt, manager);
        lt.run([&] {
            upstream.socket = pinger.socket;
            pinger.socket = nullptr;
            tls_set_verify_callback(tcp_socket_get_ssl(upstream.socket), &CaVerifier::callback, &verifier);
            TcpSocketParameters p = upstream.params();
            p.timeout = 10000;
            VpnError r = tcp_socket_reset_params(upstream.socket, &p);
            EXPECT_EQ(r.code, 0) << r.text;
        });
        ASSERT_TRUE(upstream.wait_connected());
        TlsEvents e = upstream.events.get();
        ASSERT_TRUE(e.errors.empty()) << e.errors[0].second;
        EXPECT_EQ(verifier.calls.load(), 1);
        lt.run([&] {
            EXPECT_EQ(tcp_socket_get_ssl(upstream.socket), raw); // the same TLS session went on
            EXPECT_EQ(tcp_socket_get_selected_alpn(upstream.socket), "h2");
            TcpSocketParameters p = upstream.params();
            VpnError r = tcp_socket_reset_params(upstream.socket, &p);
            EXPECT_STREQ(r.text, "Wrong socket state");
        });
        upstream.send("GET / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(upstream.wait([](const TlsEvents &e) {
            return e.eof || !e.errors.empty();
        }));
        e = upstream.events.get();
        EXPECT_EQ(e.received.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << e.received;
        // Nothing reached the first owner after the stop.
        EXPECT_EQ(pinger.events.get().connected, 1);
        EXPECT_TRUE(pinger.events.get().received.empty());
        upstream.destroy();
        lt.run([&] {
            socket_manager_destroy(manager);
        });
    }
}

/** Server side of the hand-over tests: each flight leaves in one segment; every piece of
 * application data is answered and recorded in `got`. */
void serve_flights(SSL *ssl, int fd, std::string &got) {
    static constexpr char RESPONSE[] = "HTTP/1.0 200 ok\r\n\r\n";
    OneFlightServer server(ssl, fd);
    if (!server.handshake()) {
        return;
    }
    server.flush(); // the session tickets
    char buf[256];
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, size_t(n));
            SSL_write(ssl, RESPONSE, sizeof(RESPONSE) - 1);
            server.flush();
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !server.wait_readable()) {
            return;
        }
    }
}

TEST_F(TcpSocketTls, HandOverNeverCompletesAnUncheckedHandshake) {
    // The first owner's TLS object checks nothing; the new owner attaches the check. Against a
    // server of another CA, neither a hand-over that steps the held bytes before the check is
    // attached nor a first owner that turns reading on after the stop may bring the
    // connection up, let anything out or leave a session behind.
    auto wrong = other.issue("wrong", CertParams("handover.socket.test", "DNS:handover.socket.test"));
    enum Order { RESET_THEN_ATTACH, READ_ON_THEN_HAND_OVER };
    struct Case {
        const char *what;
        Order order;
        bool openssl;
    } cases[] = {
            // TLS 1.3: the whole first flight is held, so the step of the hand-over ends the
            // handshake.
            {"reset, then attach; one-flight server", RESET_THEN_ATTACH, false},
            {"reset, then attach; openssl s_server", RESET_THEN_ATTACH, true},
            // TLS 1.2: the held flight carries the certificate, and the handshake can end only
            // with the server's answer to the client's next flight.
            {"first owner reads, then hand-over; one-flight server", READ_ON_THEN_HAND_OVER, false},
            {"first owner reads, then hand-over; openssl s_server", READ_ON_THEN_HAND_OVER, true},
    };
    const std::string sni = "handover.socket.test";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        forget_sessions(sni);
        std::string got;
        std::optional<OpensslServer> openssl;
        std::optional<TlsPeer> peer;
        uint16_t port;
        if (c.openssl) {
            std::vector<std::string> args;
            if (c.order == READ_ON_THEN_HAND_OVER) {
                args.push_back("-tls1_2");
            }
            openssl.emplace(wrong.cert_path, wrong.key_path, args);
            port = openssl->port();
        } else {
            peer.emplace(
                    wrong,
                    [&](SSL *ssl, int fd) {
                        serve_flights(ssl, fd, got);
                    },
                    c.order == RESET_THEN_ATTACH ? TLS1_3_VERSION : TLS1_2_VERSION, true);
            port = peer->port();
        }
        ASSERT_NE(port, 0);
        LoopThread lt;
        SocketManager *manager = socket_manager_create();
        TlsOwner pinger(lt, manager);
        pinger.read_on_connect = c.order == READ_ON_THEN_HAND_OVER;
        SslPtr ssl = make_client_ssl(sni, nullptr);
        ASSERT_EQ(pinger.connect(port, ssl, true).code, 0);
        ASSERT_TRUE(pinger.wait_connected());
        lt.run([&] {
            // Turning reading on did nothing: the held handshake waits for its new owner.
            EXPECT_FALSE(tcp_socket_is_read_enabled(pinger.socket));
        });

        CaVerifier verifier(pki.ca.get(), sni);
        TlsOwner upstream(lt, manager);
        upstream.queue("GET / HTTP/1.0\r\n\r\n");
        VpnError reset{};
        lt.run([&] {
            upstream.socket = pinger.socket;
            pinger.socket = nullptr;
            SSL *held = tcp_socket_get_ssl(upstream.socket);
            TcpSocketParameters p = upstream.params();
            if (c.order == RESET_THEN_ATTACH) {
                reset = tcp_socket_reset_params(upstream.socket, &p);
                tls_set_verify_callback(held, &CaVerifier::callback, &verifier);
            } else {
                tls_set_verify_callback(held, &CaVerifier::callback, &verifier);
                reset = tcp_socket_reset_params(upstream.socket, &p);
            }
        });
        if (reset.code == 0) {
            ASSERT_TRUE(upstream.wait_connected());
            // A connection that came up would have its answer, and the tickets before it, now.
            upstream.wait([](const TlsEvents &e) {
                return !e.received.empty() || e.eof || !e.errors.empty();
            });
        }
        TlsEvents e = upstream.events.get();
        EXPECT_EQ(e.connected, 0);
        EXPECT_TRUE(reset.code != 0 || !e.errors.empty());
        EXPECT_TRUE(e.received.empty());
        if (c.order == READ_ON_THEN_HAND_OVER) {
            // The certificate reached the check only under the new owner.
            EXPECT_EQ(verifier.calls.load(), 1);
        }
        upstream.destroy();
        if (peer) {
            peer->finish();
            EXPECT_EQ(got, "");
        }
        EXPECT_FALSE(pop_session_from_cache(sni, false));
        // Nothing reached the first owner after the stop.
        EXPECT_EQ(pinger.events.get().connected, 1);
        EXPECT_TRUE(pinger.events.get().errors.empty());
        lt.run([&] {
            socket_manager_destroy(manager);
        });
    }
}

TEST_F(TcpSocketTls, HandOverRefusedWhileConnectingAndMovesTheDeadline) {
    // A raw peer that takes the ClientHello and never answers: the handshake stays under way.
    Listener listener("127.0.0.1");
    Guarded<bool> hello;
    Guarded<bool> done;
    std::thread raw([&] {
        int fd = listener.accept_one();
        char buf[4096];
        if (recv(fd, buf, sizeof(buf), 0) > 0) {
            hello.update([](bool &v) {
                v = true;
            });
        }
        done.wait([](bool v) {
            return v;
        });
        close(fd);
    });
    LoopThread lt;
    SocketManager *first = socket_manager_create();
    SocketManager *second = socket_manager_create();
    TlsOwner pinger(lt, first);
    SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
    VpnError early{};
    lt.run([&] {
        TcpSocketParameters p = pinger.params();
        p.timeout = 60000;
        pinger.socket = tcp_socket_create(&p);
        SocketAddress peer = loopback(listener.addr.port());
        TcpSocketConnectParameters cp{peer.c_sockaddr(), ssl.get(), false, false};
        ASSERT_EQ(tcp_socket_connect(pinger.socket, &cp).code, 0);
        ssl.release();
        // Still connecting: there is no handshake to hand over yet.
        early = tcp_socket_reset_params(pinger.socket, &p);
    });
    EXPECT_EQ(early.code, -1);
    EXPECT_STREQ(early.text, "Wrong socket state");
    ASSERT_TRUE(hello.wait([](bool v) {
        return v;
    }));

    TlsOwner upstream(lt, second);
    lt.run([&] {
        upstream.socket = pinger.socket;
        pinger.socket = nullptr;
        EXPECT_EQ(socket_manager_tick_period_ms(first), 15000u);
        TcpSocketParameters p = upstream.params();
        p.timeout = 200;
        VpnError r = tcp_socket_reset_params(upstream.socket, &p);
        EXPECT_EQ(r.code, 0) << r.text;
        // The deadline went with the socket: the first manager can no longer call it.
        EXPECT_FALSE(socket_manager_tick_period_ms(first).has_value());
        EXPECT_EQ(socket_manager_tick_period_ms(second), 50u);
        socket_manager_destroy(first);
    });
    ASSERT_TRUE(upstream.wait_error());
    TlsEvents e = upstream.events.get();
    EXPECT_EQ(e.errors[0].first, ETIMEDOUT);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(pinger.events.get().errors.size(), 0u);
    upstream.destroy();
    lt.run([&] {
        EXPECT_FALSE(socket_manager_tick_period_ms(second).has_value());
        socket_manager_destroy(second);
    });
    done.update([](bool &v) {
        v = true;
    });
    raw.join();
}

TEST_F(TcpSocketTls, PeerCloseWithAndWithoutCloseNotify) {
    // One full record, then four small ones, in one segment, and nothing more until the client
    // has had it all. The client reads 1000 bytes at a time: the read that completes the big
    // record also holds the small ones, and decryption stops at the big one (over the limit)
    // with them undecrypted: only a resume as the owner drains brings them out.
    std::string data = pattern(16384 + 400, 5);
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
        TlsPeer peer(
                server_id,
                [&](SSL *ssl, int fd) {
                    SSL_set_options(ssl, SSL_OP_NO_TICKET); // no other bytes before the data
                    OneFlightServer server(ssl, fd);
                    if (!server.handshake()) {
                        return;
                    }
                    SSL_write(ssl, data.data(), 16384);
                    for (size_t i = 16384; i < data.size(); i += 100) {
                        SSL_write(ssl, data.data() + i, 100);
                    }
                    server.flush();
                    if (!server.read_some()) {
                        return;
                    }
                    if (notify) {
                        SSL_shutdown(ssl);
                        server.flush();
                    }
                    server.close_after_client();
                },
                TLS1_3_VERSION, true);
        LoopThread lt;
        TlsOwner owner(lt, nullptr, 1000);
        SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
        tls_set_verification_skipped(ssl.get());
        ASSERT_EQ(owner.connect(peer.port(), ssl).code, 0);
        ASSERT_TRUE(owner.wait_received(data.size()));
        owner.send("ack");
        ASSERT_TRUE(owner.wait([](const TlsEvents &e) {
            return e.eof || !e.errors.empty();
        }));
        TlsEvents e = owner.events.get();
        // Everything before the close is delivered either way.
        EXPECT_TRUE(e.received == data) << e.received.size();
        if (notify) {
            EXPECT_TRUE(e.eof);
            EXPECT_TRUE(e.errors.empty());
            lt.run([&] {
                EXPECT_EQ(tcp_socket_peek(owner.socket).status, TCP_SOCKET_PEEK_EOF);
            });
        } else {
            // The data may have been cut short: not a clean end.
            EXPECT_FALSE(e.eof);
            ASSERT_EQ(e.errors.size(), 1u);
            EXPECT_EQ(e.errors[0].second, TRUNCATED_TEXT);
        }
        owner.destroy();
    }
}

TEST_F(TcpSocketTls, DataThatCameWithTheHandshakeEndIsServedFirst) {
    // TLS 1.2: the server's last flight and its first data leave in one segment, so the client
    // decrypts data while it completes the handshake.
    std::string first = pattern(1500, 11) + pattern(1500, 12);
    std::string later = pattern(50000, 13);
    TlsPeer peer(
            server_id,
            [&](SSL *ssl, int fd) {
                OneFlightServer server(ssl, fd);
                if (!server.handshake()) {
                    return;
                }
                SSL_write(ssl, first.data(), 1500);
                SSL_write(ssl, first.data() + 1500, 1500);
                server.flush();
                // Sent once the client has asked, so it cannot join the first segment.
                if (server.read_some()) {
                    SSL_write(ssl, later.data(), int(later.size()));
                    SSL_shutdown(ssl);
                    server.flush();
                    server.close_after_client();
                }
            },
            TLS1_2_VERSION, true);
    LoopThread lt;
    TlsOwner owner(lt);
    owner.first_drain = 100;
    SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
    tls_set_verification_skipped(ssl.get());
    ASSERT_EQ(owner.connect(peer.port(), ssl).code, 0);
    ASSERT_TRUE(owner.wait_received(first.size()));
    TlsEvents e = owner.events.get();
    ASSERT_TRUE(e.errors.empty()) << e.errors[0].second;
    EXPECT_EQ(e.received, first);
    // Served from the chunks decrypted with the handshake: 1500, and its rest after the drain.
    ASSERT_GE(e.pieces.size(), 3u);
    EXPECT_EQ(e.pieces[0], 1500u);
    EXPECT_EQ(e.pieces[1], 1400u);
    EXPECT_EQ(e.pieces[2], 1500u);
    owner.send("more");
    ASSERT_TRUE(owner.wait([](const TlsEvents &e) {
        return e.eof || !e.errors.empty();
    }));
    e = owner.events.get();
    EXPECT_TRUE(e.errors.empty());
    EXPECT_TRUE(e.received == first + later);
}

TEST_F(TcpSocketTls, HandshakeFailuresAndAntiDpiFirstSegment) {
    struct Case {
        const char *what;
        std::string reply; // sent by the raw peer after the ClientHello; then it closes
        bool anti_dpi;
        std::string error;
    } cases[] = {
            {"closed after the hello", "", false, "Unexpected EOF during TLS handshake"},
            {"closed after the hello, anti-DPI", "", true, "Unexpected EOF during TLS handshake"},
            {"not TLS", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "WRONG_VERSION_NUMBER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener("127.0.0.1");
        std::vector<uint8_t> hello;
        std::thread raw([&] {
            int fd = listener.accept_one();
            uint8_t buf[4096];
            while (hello.size() < 5 || hello.size() < 5 + size_t((hello[3] << 8) | hello[4])) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                hello.insert(hello.end(), buf, buf + n);
            }
            send_all(fd, c.reply.data(), c.reply.size());
            shutdown(fd, SHUT_WR);
            while (recv(fd, buf, sizeof(buf), 0) > 0) {
            }
            close(fd);
        });
        LoopThread lt;
        TlsOwner owner(lt);
        SslPtr ssl = make_client_ssl("vpn.socket.test", nullptr);
        ASSERT_EQ(owner.connect(listener.addr.port(), ssl, false, c.anti_dpi).code, 0);
        ASSERT_TRUE(owner.wait_error());
        TlsEvents e = owner.events.get();
        EXPECT_EQ(e.connected, 0);
        EXPECT_NE(e.errors[0].second.find(c.error), std::string::npos) << e.errors[0].second;
        if (c.reply.empty()) {
            lt.run([&] {
                // The hello went out whole and alone; with anti-DPI its first byte in a
                // segment of its own.
                TcpInfoFields info{};
                ASSERT_EQ(read_tcp_info(tcp_socket_get_fd(owner.socket), &info), 0);
                EXPECT_EQ(info.data_segs_out, c.anti_dpi ? 2u : 1u);
            });
        }
        owner.destroy();
        raw.join();
        EXPECT_TRUE(parse_client_hello(hello).has_value());
    }
}

} // namespace
