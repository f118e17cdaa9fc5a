/*
 * Exercises the QUIC connector against a real server, a mute socket, a closed port and a socket
 * that may not be used. Each test creates a harness, starts an attempt with it and, in most cases,
 * runs the event loop until the handler has recorded a report and asked the loop to exit. The
 * recorded events are then compared as a whole list, so a missing, doubled or unexpected report
 * fails the test. A successful attempt gives up its connection and socket, which a TestClient then
 * drives to the end of a download.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_loop.h"
#include "net/quic/quic_connector.h"
#include "net/socket_manager.h"
#include "quic_test_support.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

/** Runs the VPN loop on the test thread until the connector reports, or 20 s pass. */
class ConnectorHarness {
public:
    ConnectorHarness() {
        loop = vpn_event_loop_create();
        manager = socket_manager_create();
    }
    // The connector goes first because it was created with the loop and the socket manager, and
    // the loop goes last because both others were made to work with it. The connector may be null
    // here, when a test never created one or has already destroyed it.
    ~ConnectorHarness() {
        quic_connector_destroy(connector);
        socket_manager_destroy(manager);
        vpn_event_loop_destroy(loop);
    }

    QuicConnector *create(std::string tag = "test") {
        QuicConnectorParameters p{loop, {&ConnectorHarness::handler, this}, manager, std::move(tag)};
        connector = quic_connector_create(&p);
        return connector;
    }

    // The start time is taken before the call, so that `elapsed` also covers the work done inside
    // connect. The returned error tells only of failures found at once; later ones arrive through
    // the handler.
    VpnError connect(const sockaddr *peer, SSL *ssl, uint64_t timeout_ms, uint64_t idle_ms = 30000) {
        QuicConnectorConnectParameters p{peer, ssl, timeout_ms, idle_ms, 0};
        started = Clock::now();
        return quic_connector_connect(connector, &p);
    }

    /** Runs the loop until an event ends it. */
    void run() {
        // The delayed exit is queued before the loop starts and acts as a watchdog. If the
        // connector never reports, the run still ends and the test fails on its event list and
        // does not hang.
        vpn_event_loop_exit(loop, 20000);
        vpn_event_loop_run(loop);
    }

    // Records each event in order of arrival. The two final events also store the elapsed time and
    // end the loop, while a protect request is answered on the spot through its result field and
    // lets the loop go on.
    static void handler(void *arg, QuicConnectorEvent what, void *data) {
        auto *self = static_cast<ConnectorHarness *>(arg);
        self->events.push_back(what);
        switch (what) {
        case QUIC_CONNECTOR_EVENT_READY:
            self->elapsed = Clock::now() - self->started;
            vpn_event_loop_exit(self->loop, 0);
            break;
        case QUIC_CONNECTOR_EVENT_ERROR: {
            auto *e = static_cast<VpnError *>(data);
            self->error_code = e->code;
            // The text is copied into a string because the tests read it after the handler has
            // returned; a null text becomes an empty one.
            self->error_text = e->text != nullptr ? e->text : "";
            self->elapsed = Clock::now() - self->started;
            vpn_event_loop_exit(self->loop, 0);
            break;
        }
        case QUIC_CONNECTOR_EVENT_PROTECT:
            static_cast<SocketProtectEvent *>(data)->result = self->protect_result;
            break;
        }
    }

    VpnEventLoop *loop = nullptr;
    SocketManager *manager = nullptr;
    QuicConnector *connector = nullptr;
    std::vector<QuicConnectorEvent> events;
    int error_code = 0;
    std::string error_text;
    // Answer given to protect requests. Zero lets the socket be used, and a test sets -1 to have
    // it refused.
    int protect_result = 0;
    Clock::time_point started;
    Clock::duration elapsed{};
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/** A loopback UDP socket that takes datagrams and never answers. */
struct SilentPeer {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr = loopback(0);
    // Binding to port 0 lets the kernel pick a free port, and getsockname then writes that port
    // back into `addr`, where the tests take it from.
    SilentPeer() {
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~SilentPeer() {
        close(fd);
    }
    // The socket is non-blocking, so recv fails as soon as the queue is empty and ends the loop.
    // The buffer is larger than the 1350 bytes the test allows, so an oversized datagram of up to
    // 2048 bytes shows its real size.
    std::vector<size_t> drain() const {
        std::vector<size_t> sizes;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) >= 0) {
            sizes.push_back(size_t(n));
        }
        return sizes;
    }
};

/** A QUIC TLS object without certificate checks (for peers that never answer). */
SSL *plain_quic_ssl() {
    MakeSslParams params;
    params.alpn = TLS_ALPN_H3;
    params.sni = "localhost";
    params.quic = true;
    MakeSslResult r = make_ssl(params);
    // A failed make_ssl makes std::get throw, which fails the test at this point. Otherwise the
    // smart pointer lets go and the caller gets the raw object.
    return std::get<SslPtr>(r).release();
}

TEST(QuicConnector, CreateNeedsLoopHandlerAndSocketManager) {
    ConnectorHarness h;
    QuicConnectorHandler handler{&ConnectorHarness::handler, &h};
    struct Case {
        VpnEventLoop *loop;
        QuicConnectorHandler handler;
        SocketManager *manager;
        bool ok;
    };
    // One complete set of parameters, then the same set with the loop, the handler function and
    // the socket manager missing in turn. Destroy is called for the refused cases as well, so it
    // has to accept null.
    for (const Case &c : {Case{h.loop, handler, h.manager, true}, Case{nullptr, handler, h.manager, false},
                 Case{h.loop, {nullptr, &h}, h.manager, false}, Case{h.loop, handler, nullptr, false}}) {
        QuicConnectorParameters p{c.loop, c.handler, c.manager, "tag"};
        QuicConnector *connector = quic_connector_create(&p);
        EXPECT_EQ(connector != nullptr, c.ok);
        if (connector != nullptr) {
            EXPECT_EQ(quic_connector_get_tag(connector), "tag");
        }
        quic_connector_destroy(connector);
    }
}

TEST(QuicConnector, FirstServerDatagramCompletesAndTheConnectionCanBeFinished) {
    TempDir dir;
    TestPki pki;
    ASSERT_TRUE(pki.make(dir.path()));
    std::string htdocs = dir.path() + "/htdocs";
    ASSERT_EQ(mkdir(htdocs.c_str(), 0755), 0);
    std::vector<uint8_t> content = make_content(20000, 7);
    ASSERT_TRUE(write_file(htdocs + "/page", content));
    GtlsServer server;
    ASSERT_TRUE(server.start(pki, htdocs, dir.path() + "/server.log"));

    X509_STORE *store = load_store(pki.ca_cert);
    Verifier verifier;
    verifier.store = store;
    ConnectorHarness h;
    ASSERT_NE(h.create(), nullptr);
    sockaddr_in peer = loopback(server.port());
    VpnError e = h.connect(reinterpret_cast<sockaddr *>(&peer), make_quic_ssl(&verifier), 5000);
    ASSERT_EQ(e.code, 0) << e.text;
    // There is no result to fetch until the loop has run and the first answer has come in.
    EXPECT_FALSE(quic_connector_get_result(h.connector).has_value());
    h.run();
    // Comparing the whole list also shows that no protect event was raised for this loopback peer.
    ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_READY});

    std::optional<QuicConnectorResult> r = quic_connector_get_result(h.connector);
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(r->fd, 0);
    ASSERT_NE(r->conn, nullptr);
    EXPECT_EQ(r->ssl, quic_conn_get_ssl(r->conn));
    EXPECT_GT(r->data_length, 0u);
    // Completed at the first answer: the handshake is still going on.
    EXPECT_FALSE(quic_conn_is_established(r->conn));
    // The first call handed the connection over, so a second one returns a null connection but
    // still names the same descriptor.
    std::optional<QuicConnectorResult> again = quic_connector_get_result(h.connector);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->conn, nullptr);
    EXPECT_EQ(again->fd, r->fd);

    // The new owner feeds the datagram first and finishes the handshake over the same socket.
    TestClient client;
    client.adopt(r->fd, r->conn);
    // The connector had already taken this datagram off the socket, so it would be lost to the
    // handshake if it were not fed in by hand. The return value shows that all of it was consumed.
    EXPECT_EQ(client.feed(r->data, r->data_length), ssize_t(r->data_length));
    ASSERT_TRUE(client.flush());
    ASSERT_TRUE(client.run_until([&] { return quic_conn_is_established(client.conn()); }, 10s));
    EXPECT_EQ(verifier.calls, 1);
    ASSERT_TRUE(client.start_h3());
    Download *d = client.get("/page");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(client.run_until([&] { return d->finished; }, 10s));
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->digest(), sha256(content));
    X509_STORE_free(store);
}

TEST(QuicConnector, SilentPeerTimesOutAfterResendingTheFlight) {
    SilentPeer peer;
    ConnectorHarness h;
    ASSERT_NE(h.create(), nullptr);
    constexpr uint64_t TIMEOUT_MS = 2500; // beyond the first probe time-out of the transport
    ASSERT_EQ(h.connect(reinterpret_cast<sockaddr *>(&peer.addr), plain_quic_ssl(), TIMEOUT_MS).code, 0);
    h.run();
    ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_ERROR});
    EXPECT_EQ(h.error_code, 110);
    // Two time-outs can end the wait and either may fire first, so both texts are accepted.
    EXPECT_TRUE(h.error_text == "Timed out waiting for server response" || h.error_text == "UDP socket timed out")
            << h.error_text;
    // The 50 ms of slack absorb timer rounding; an earlier report would mean that the deadline was
    // not honoured.
    EXPECT_GE(h.elapsed, std::chrono::milliseconds(TIMEOUT_MS) - 50ms);
    std::vector<size_t> sizes = peer.drain();
    // Two or more datagrams prove that the first flight was sent again. QUIC has clients pad
    // datagrams with Initial packets to at least 1200 bytes, and 1350 is the configured upper
    // limit.
    EXPECT_GE(sizes.size(), 2u);
    for (size_t s : sizes) {
        EXPECT_GE(s, 1200u);
        EXPECT_LE(s, 1350u);
    }
    EXPECT_FALSE(quic_connector_get_result(h.connector).has_value());
}

TEST(QuicConnector, RefusedPortFailsWithTheReceiveError) {
    uint16_t port;
    {
        SilentPeer closed_soon;
        port = ntohs(closed_soon.addr.sin_port);
    }
    ConnectorHarness h;
    ASSERT_NE(h.create(), nullptr);
    sockaddr_in peer = loopback(port);
    ASSERT_EQ(h.connect(reinterpret_cast<sockaddr *>(&peer), plain_quic_ssl(), 5000).code, 0);
    h.run();
    ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_ERROR});
    EXPECT_EQ(h.error_code, ECONNREFUSED);
    EXPECT_EQ(h.error_text, std::string(strerror(ECONNREFUSED)));
}

TEST(QuicConnector, ExpiredDeadlineFailsFromATaskThatDestroyCancels) {
    for (bool destroy_first : {false, true}) {
        SCOPED_TRACE(destroy_first);
        SilentPeer peer;
        ConnectorHarness h;
        ASSERT_NE(h.create(), nullptr);
        // A time-out of zero has expired by the time connect looks at it, yet the call itself
        // still returns success.
        ASSERT_EQ(h.connect(reinterpret_cast<sockaddr *>(&peer.addr), plain_quic_ssl(), 0).code, 0);
        // Failures found inside connect are reported from the loop, never during the call.
        EXPECT_TRUE(h.events.empty());
        if (destroy_first) {
            quic_connector_destroy(h.connector);
            // Cleared so that the harness destructor does not destroy the connector a second time.
            h.connector = nullptr;
        }
        // This task runs after the completion task, so an uncancelled one would have reported.
        vpn_event_loop_submit(h.loop, VpnEventLoopTask{h.loop, [](void *loop, int64_t) {
                                                           vpn_event_loop_exit(static_cast<VpnEventLoop *>(loop), 0);
                                                       },
                                              nullptr});
        h.run();
        if (destroy_first) {
            EXPECT_TRUE(h.events.empty());
        } else {
            ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_ERROR});
            EXPECT_EQ(h.error_code, 110);
            EXPECT_EQ(h.error_text, "Timed out waiting for server response");
        }
    }
}

TEST(QuicConnector, FailureWhileTheLoopShutsDownIsReportedAtOnce) {
    SilentPeer peer;
    ConnectorHarness h;
    ASSERT_NE(h.create(), nullptr);
    // A connect from a finalizer run by the loop's stop: the loop takes no completion task then.
    struct Context {
        ConnectorHarness *h;
        sockaddr_in *peer;
        // Starts at a value that the tests see from no connect call, so a finalizer that never ran
        // cannot be mistaken for a success.
        int code = -2;
    } context{&h, &peer.addr};
    vpn_event_loop_submit(h.loop, VpnEventLoopTask{&context, [](void *, int64_t) {},
                                          [](void *arg) {
                                              auto *ctx = static_cast<Context *>(arg);
                                              ctx->code = ctx->h->connect(reinterpret_cast<sockaddr *>(ctx->peer),
                                                                        plain_quic_ssl(), 0)
                                                                  .code;
                                          }});
    // The loop is never run in this test. Stopping it drops the queued task through its finalizer,
    // which calls connect, so the report must have arrived by the time this call returns.
    vpn_event_loop_stop(h.loop);
    EXPECT_EQ(context.code, 0);
    ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_ERROR});
    EXPECT_EQ(h.error_code, 110);
    EXPECT_EQ(h.error_text, "Timed out waiting for server response");
}

TEST(QuicConnector, ConnectAgainReplacesThePendingReportOfTheFirstAttempt) {
    SilentPeer peer;
    ConnectorHarness h;
    ASSERT_NE(h.create(), nullptr);
    // Both attempts fail inside connect; the first one's report must not stand for the second.
    ASSERT_EQ(h.connect(reinterpret_cast<sockaddr *>(&peer.addr), plain_quic_ssl(), 0).code, 0);
    ASSERT_EQ(h.connect(reinterpret_cast<sockaddr *>(&peer.addr), plain_quic_ssl(), 0).code, 0);
    // Ends the loop after the tasks queued before it. If both attempts had left a completion task,
    // two events would be recorded and the comparison below would fail.
    vpn_event_loop_submit(h.loop, VpnEventLoopTask{h.loop, [](void *loop, int64_t) {
                                                       vpn_event_loop_exit(static_cast<VpnEventLoop *>(loop), 0);
                                                   },
                                          nullptr});
    h.run();
    ASSERT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_ERROR});
    EXPECT_EQ(h.error_code, 110);
    EXPECT_EQ(h.error_text, "Timed out waiting for server response");
    EXPECT_FALSE(quic_connector_get_result(h.connector).has_value());
}

TEST(QuicConnector, RefusedProtectionFailsTheSocketStep) {
    ConnectorHarness h;
    h.protect_result = -1;
    ASSERT_NE(h.create(), nullptr);
    // A documentation address: the socket is refused before it is ever connected.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(443);
    inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr);
    // This failure is returned by the call itself, so the loop is not run, and the event list
    // holds the protect request but no error event.
    VpnError e = h.connect(reinterpret_cast<sockaddr *>(&peer), plain_quic_ssl(), 1000);
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(e.text, "Failed to create a UDP socket");
    EXPECT_EQ(h.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_PROTECT});
}

} // namespace
