#include "vpn/vpn_client.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../net/test/socks5_test_client.h"
#include "connector_test_support.h"
#include "tunnel_test_support.h"
#include "upstreams/http3_upstream.h"
#include "upstreams/upstream_multiplexer.h"
#include "vpn/socks_listener.h"
#include "vpn/tunnel.h"
#include "vpn/vpn.h"

using namespace qv;
using namespace qv::test;

namespace {

/** A resolver that, like the real one, fails its queued queries when it is stopped. */
class StoppingResolver : public ScriptedResolver {
public:
    // The map is emptied before the handlers run, so a handler that starts or cancels a query does
    // not disturb the iteration. The error text takes the place of an address list as the result.
    void stop() override {
        ScriptedResolver::stop();
        std::map<uint32_t, Query> pending = std::exchange(queries, {});
        for (auto &[id, q] : pending) {
            q.handler(q.arg, id, std::string("stopped"));
        }
    }
};

// A listener whose init() returns a result chosen by the test, after the base class has done its
// own part.
class InitListener : public ScriptedListener {
public:
    explicit InitListener(int result)
            : result(result) {
    }
    int init(ListenerOwner *parent, ClientHandler handler) override {
        ScriptedListener::init(parent, handler);
        return result;
    }
    int result;
};

// One event as the owner sees it, with the error text copied into a string so that it outlives the
// callback. The constructor is implicit, which lets the tests write expected lists as plain
// braces, for example {{VCE_CONNECTED}} or {{VCE_ERROR, 5, "Authorization required"}}.
struct RaisedEvent {
    RaisedEvent(VpnClientEventType what, int code = 0, std::string text = {})
            : what(what)
            , code(code)
            , text(std::move(text)) {
    }

    VpnClientEventType what;
    int code;
    std::string text;

    bool operator==(const RaisedEvent &o) const {
        return what == o.what && code == o.code && text == o.text;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the events of a failed
// comparison.
void PrintTo(const RaisedEvent &e, std::ostream *os) {
    *os << "{" << int(e.what) << ", " << e.code << ", \"" << e.text << "\"}";
}

// Owns a loop and one client and gives the tests access to the parts the client creates. The
// client and its companions are touched on the loop thread, through run(), which returns after the
// function has finished; results can therefore be passed out through captured references.
class VpnClientTest : public ::testing::Test {
public:
    VpnClientTest() {
        run([this] {
            network_manager.socket_manager = socket_manager_create();
            client = std::make_unique<VpnClient>(
                    VpnClientParameters{loop.loop(), &network_manager, {&VpnClientTest::on_event, this}});
            // Each companion factory also stores what it makes in the fixture, so resolver and dns
            // refer to the latest object the client asked for.
            client->tunnel_companions.vpn_dns_resolver = [this] {
                resolver = std::make_shared<StoppingResolver>();
                return resolver;
            };
            client->tunnel_companions.fake_upstream = [](int32_t id) {
                return std::make_shared<ScriptedUpstream>(id, "fake");
            };
            client->tunnel_companions.dns_handler = [this](int32_t id, DnsHandlerParameters p) {
                dns = std::make_shared<ScriptedDnsHandler>(id, std::move(p));
                return dns;
            };
            // The probe is shared between the upstream and the fixture, so its counters can still
            // be read when the upstream is gone. The value of open_ok is copied here, which is why
            // a test has to set it before it connects.
            client->endpoint_upstream_factory = [this](const UpstreamProtocolSettings &) {
                probes.push_back(std::make_shared<UpstreamProbe>());
                probes.back()->open_ok = open_ok;
                return std::make_unique<ProbedUpstream>(probes.back());
            };
        });
    }
    ~VpnClientTest() override {
        run([this] {
            // Ends whatever session the test left open before the client is taken down. The socket
            // manager goes last because the client was given a pointer to its owner.
            client->finalize_disconnect();
            client->deinit();
            client.reset();
            socket_manager_destroy(network_manager.socket_manager);
        });
    }

    void run(const std::function<void()> &fn) {
        loop.run(fn);
    }
    // Lets deferred tasks run by sending empty tasks through the loop one after the other. One
    // round is not enough where a deferred task posts another, hence three by default.
    void turn(int n = 3) {
        for (int i = 0; i < n; ++i) {
            loop.run([] {});
        }
    }

    // Runs the client's init() with the given buffer settings. A zero threshold asks for the
    // client's default.
    VpnError init(const char *buffer_dir = nullptr, int32_t memory_threshold = 0, int32_t file_threshold = 0) {
        VpnSettings settings{};
        settings.buffer_dir = buffer_dir;
        settings.buffer_memory_threshold = memory_threshold;
        settings.buffer_file_threshold = file_threshold;
        VpnError e{};
        run([&] {
            e = client->init(&settings);
        });
        return e;
    }
    // Starts a session and returns the immediate result. The session is not open yet: a test has
    // to call opened() on the upstream and turn the loop.
    VpnError connect() {
        VpnError e{};
        run([&] {
            EndpointUpstreamSettings settings;
            settings.username = "user";
            e = client->connect(std::move(settings), Millis(10000));
        });
        return e;
    }
    // The upstream of the latest connect attempt. Valid only after a connect has made one, and to
    // be used on the loop thread.
    ProbedUpstream &upstream() {
        return *probes.back()->live;
    }
    /** Connect and open the endpoint session. */
    void connected() {
        ASSERT_EQ(connect().code, 0);
        run([&] {
            upstream().opened();
        });
        turn();
        run([&] {
            ASSERT_EQ(client->state(), VpnClient::S_CONNECTED);
            ASSERT_EQ(events, (std::vector<RaisedEvent>{{VCE_CONNECTED}}));
            // Drops the connected event, so that a test compares only what it causes itself.
            events.clear();
        });
    }
    int state() {
        int s = 0;
        run([&] {
            s = client->state();
        });
        return s;
    }
    // Takes the events recorded so far and leaves the list empty, so a second call shows just what
    // came in between.
    std::vector<RaisedEvent> raised() {
        std::vector<RaisedEvent> out;
        run([&] {
            out = std::exchange(events, {});
        });
        return out;
    }

    // Runs on the loop thread. A socket protection request is answered through its event data and
    // not recorded; errors, connects, disconnects and an unavailable DNS upstream are recorded;
    // the rest is dropped.
    static void on_event(void *arg, VpnClientEventType what, void *data) {
        auto *self = static_cast<VpnClientTest *>(arg);
        switch (what) {
        case VCE_PROTECT_SOCKET:
            static_cast<SocketProtectEvent *>(data)->result = self->protect_result;
            return;
        case VCE_ERROR: {
            auto *e = static_cast<VpnError *>(data);
            self->events.push_back({what, e->code, e->text != nullptr ? e->text : ""});
            return;
        }
        case VCE_CONNECTED:
        case VCE_DISCONNECTED:
        case VCE_DNS_UPSTREAM_UNAVAILABLE:
            self->events.push_back({what});
            return;
        default:
            return;
        }
    }

    TunnelLoop loop;
    VpnNetworkManager network_manager{};
    std::unique_ptr<VpnClient> client;
    std::shared_ptr<StoppingResolver> resolver;
    std::shared_ptr<ScriptedDnsHandler> dns;
    // One probe for each endpoint upstream made, the latest at the back. The size thus also tells
    // how many times the client asked for an upstream.
    std::vector<std::shared_ptr<UpstreamProbe>> probes;
    bool open_ok = true;
    // Answer to socket protection requests: zero lets the socket be used, -1 makes the protection
    // fail.
    int protect_result = 0;
    std::vector<RaisedEvent> events;
};

TEST_F(VpnClientTest, ConnectWhileConnectingIsRefused) {
    ASSERT_EQ(init().code, 0);
    ASSERT_EQ(connect().code, 0);
    EXPECT_EQ(state(), VpnClient::S_CONNECTING);
    VpnError again = connect();
    EXPECT_EQ(again.code, 1);
    EXPECT_STREQ(again.text, "Invalid state");
    // The refused call made no second upstream, so the attempt already under way keeps its own.
    EXPECT_EQ(probes.size(), 1u);
    run([&] {
        EXPECT_TRUE(client->bypass_session_open);
        EXPECT_EQ(client->endpoint_settings.username, "user");
        EXPECT_EQ(probes[0]->timeouts[0], Millis(10000));
        // A health-check failure while connecting is ignored.
        upstream().health_check_error(1, "no answer");
        EXPECT_EQ(client->state(), VpnClient::S_CONNECTING);
        upstream().opened();
    });
    turn();
    EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_CONNECTED}}));
    run([&] {
        EXPECT_TRUE(client->is_connected());
        EXPECT_EQ(client->get_endpoint_connection_stats().rtt_us, 1234u);
    });
}

TEST_F(VpnClientTest, EndpointUpstreamByProtocol) {
    ASSERT_EQ(init().code, 0);
    run([&] {
        // Without the factory the client makes its real upstreams: protocol 0 gives the
        // multiplexer, 1 the HTTP/3 upstream, and 2 nothing.
        client->endpoint_upstream_factory = nullptr;
        std::unique_ptr<ServerUpstream> h2 = client->make_endpoint_upstream({0, 3});
        EXPECT_NE(dynamic_cast<UpstreamMultiplexer *>(h2.get()), nullptr);
        std::unique_ptr<ServerUpstream> h3 = client->make_endpoint_upstream({1, 0});
        EXPECT_NE(dynamic_cast<Http3Upstream *>(h3.get()), nullptr);
        EXPECT_EQ(client->make_endpoint_upstream({2, 0}), nullptr);
        // No upstream for the protocol: connect fails before anything starts.
        EndpointUpstreamSettings settings;
        // The factory is still unset, so 7 has no upstream, and the error comes back from
        // connect() with the client still disconnected.
        settings.protocol.protocol = 7;
        VpnError e = client->connect(std::move(settings));
        EXPECT_EQ(e.code, 1);
        EXPECT_STREQ(e.text, "Failed to initialize upstream");
        EXPECT_EQ(client->state(), VpnClient::S_DISCONNECTED);
    });
}

TEST_F(VpnClientTest, ConnectorThatCannotStartReportsNoEvent) {
    ASSERT_EQ(init().code, 0);
    // Set before the connect, since the factory copies it into the probe when the upstream is
    // made.
    open_ok = false;
    VpnError e = connect();
    EXPECT_EQ(e.code, 1);
    EXPECT_STREQ(e.text, "Failed to open session with endpoint");
    EXPECT_EQ(state(), VpnClient::S_DISCONNECTED);
    turn();
    // The owner has the failure as the return value already; an event as well would report it
    // twice.
    EXPECT_TRUE(raised().empty());
    run([&] {
        EXPECT_EQ(client->connector, nullptr);
        // An error left here could come up in a later session.
        EXPECT_FALSE(client->pending_error.has_value());
    });
}

// How a session ends, from connected, and what the owner hears.
TEST_F(VpnClientTest, SessionEnds) {
    // One way for a session to end. The events in at_once are raised within the task that runs the
    // script, those in after_turn by tasks the client deferred.
    struct Case {
        const char *name;
        std::function<void(VpnClientTest &)> script;
        std::vector<RaisedEvent> at_once;
        std::vector<RaisedEvent> after_turn;
        int final_state;
    };
    const Case cases[] = {
            {"session error: reported after the deferred disconnect",
                    [](VpnClientTest &t) { t.upstream().error(5, "Authorization required"); }, {},
                    {{VCE_ERROR, 5, "Authorization required"}}, VpnClient::S_DISCONNECTED},
            {"session error, then a close before the deferred task",
                    [](VpnClientTest &t) {
                        t.upstream().error(5, "Authorization required");
                        t.upstream().closed();
                    },
                    {{VCE_ERROR, 5, "Authorization required"}}, {}, VpnClient::S_DISCONNECTED},
            {"health-check error",
                    [](VpnClientTest &t) { t.upstream().health_check_error(9, "Health check timed out"); }, {},
                    {{VCE_ERROR, 9, "Health check timed out"}}, VpnClient::S_DISCONNECTED},
            {"session closed", [](VpnClientTest &t) { t.upstream().closed(); }, {{VCE_DISCONNECTED}}, {},
                    VpnClient::S_DISCONNECTED},
            {"error of one connection", [](VpnClientTest &t) { t.upstream().error(104, "reset", 7); }, {}, {},
                    VpnClient::S_CONNECTED},
            {"owner's disconnect", [](VpnClientTest &t) { t.client->disconnect(); }, {}, {},
                    VpnClient::S_DISCONNECTED},
            {"session error, then the owner's disconnect before the deferred task",
                    [](VpnClientTest &t) {
                        t.upstream().error(5, "Authorization required");
                        t.client->disconnect();
                    },
                    {}, {}, VpnClient::S_DISCONNECTED},
    };
    ASSERT_EQ(init().code, 0);
    // The cases share one client, so each of them also has to leave it able to connect again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connected();
        run([&] {
            // The script and the comparison share one loop task, so no deferred task can run
            // between them.
            c.script(*this);
            EXPECT_EQ(events, c.at_once);
            events.clear();
        });
        turn();
        EXPECT_EQ(raised(), c.after_turn);
        EXPECT_EQ(state(), c.final_state);
        // An error that names one connection leaves the session up, so it is ended here before the
        // next case.
        if (c.final_state == VpnClient::S_CONNECTED) {
            run([&] {
                client->disconnect();
            });
        }
        run([&] {
            // The client closes the upstream once unless the upstream has reported its own close.
            // "Session closed" has an immediate event and ends disconnected, giving 0; "session
            // error" has none, giving 1; "error of one connection" gives 1 through the disconnect
            // above.
            EXPECT_EQ(probes.back()->closes, c.final_state == VpnClient::S_CONNECTED || c.at_once.empty() ? 1 : 0);
            // An error waiting for its deferred report must be used up or dropped by now. In the
            // last case the owner's disconnect drops it, and the owner hears nothing.
            EXPECT_FALSE(client->pending_error.has_value());
        });
        EXPECT_TRUE(raised().empty());
    }
    // Whatever ended the last one, a new session starts clean.
    connected();
}

// The connector has handed the open session over and its finaliser is still on its way when
// the session ends: it ends as a connected session does, and is never reported connected.
TEST_F(VpnClientTest, SessionThatEndsBeforeItIsTakenOver) {
    // As in SessionEnds, with the expected number of closes written out: 1 where the client has to
    // close the upstream, 0 where the upstream has already reported its close.
    struct Case {
        const char *name;
        std::function<void(ProbedUpstream &)> script;
        std::vector<RaisedEvent> at_once;
        std::vector<RaisedEvent> after_turn;
        int closes;
    };
    const Case cases[] = {
            {"session error", [](ProbedUpstream &u) { u.error(5, "Authorization required"); }, {},
                    {{VCE_ERROR, 5, "Authorization required"}}, 1},
            {"health-check error", [](ProbedUpstream &u) { u.health_check_error(9, "Health check timed out"); },
                    {}, {{VCE_ERROR, 9, "Health check timed out"}}, 1},
            {"session closed", [](ProbedUpstream &u) { u.closed(); }, {{VCE_DISCONNECTED}}, {}, 0},
            {"session error, then a close",
                    [](ProbedUpstream &u) {
                        u.error(5, "Authorization required");
                        u.closed();
                    },
                    {{VCE_ERROR, 5, "Authorization required"}}, {}, 0},
    };
    ASSERT_EQ(init().code, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(connect().code, 0);
        run([&] {
            ProbedUpstream &u = upstream();
            // Opening the session and running the script in one task keeps the finaliser from
            // coming between them.
            u.opened();
            ASSERT_NE(client->connector, nullptr) << "the finaliser has not run yet";
            c.script(u);
            EXPECT_EQ(events, c.at_once);
            events.clear();
        });
        turn();
        // No VCE_CONNECTED may appear here, although the session had been opened: the late
        // finaliser must find that the session is over.
        EXPECT_EQ(raised(), c.after_turn);
        EXPECT_EQ(state(), VpnClient::S_DISCONNECTED);
        run([&] {
            // The tunnel must not take the endpoint for connected, or it would go on using a
            // session that has ended.
            EXPECT_FALSE(client->tunnel->endpoint_connected());
            EXPECT_EQ(client->connector, nullptr);
            EXPECT_EQ(probes.back()->closes, c.closes);
            EXPECT_FALSE(client->pending_error.has_value());
        });
    }
    // A new session starts clean.
    connected();
    run([&] {
        EXPECT_TRUE(client->tunnel->endpoint_connected());
    });
}

TEST_F(VpnClientTest, DisconnectedStateEvents) {
    ASSERT_EQ(init().code, 0);
    connected();
    run([&] {
        // The reference stays usable after the close, because the client holds the ended upstream
        // until the next session.
        ProbedUpstream &u = upstream();
        u.closed();
        EXPECT_EQ(events, (std::vector<RaisedEvent>{{VCE_DISCONNECTED}}));
        events.clear();
        // The owner's disconnect in the disconnected state does nothing; a late close is
        // reported again.
        client->disconnect();
        EXPECT_EQ(u.probe->closes, 0);
        u.closed();
        EXPECT_EQ(events, (std::vector<RaisedEvent>{{VCE_DISCONNECTED}}));
    });
}

TEST_F(VpnClientTest, ResultsAfterDisconnectAreDropped) {
    ASSERT_EQ(init().code, 0);
    ASSERT_EQ(connect().code, 0);
    run([&] {
        // The connector's result is on its way as a task when the owner disconnects.
        upstream().opened();
        client->disconnect();
        // The connector goes at once, while its result is still queued; that task must then do
        // nothing.
        EXPECT_EQ(client->connector, nullptr);
    });
    turn();
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(state(), VpnClient::S_DISCONNECTED);

    // The session fails while connecting: the connector's error ends it.
    ASSERT_EQ(connect().code, 0);
    run([&] {
        upstream().error(5, "Authorization required");
    });
    // The failure passes through the connector before it reaches the client, so the loop gets five
    // rounds instead of three.
    turn(5);
    EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_ERROR, 5, "Authorization required"}}));
    EXPECT_EQ(state(), VpnClient::S_DISCONNECTED);
}

TEST_F(VpnClientTest, InitKeepsBufferSettings) {
    // The first case shows the trailing slash being removed and both zero thresholds becoming
    // 4194304 bytes, or 4 MiB. The second shows that a path without a slash and thresholds of 1000
    // and 2000 are kept as given.
    struct Case {
        const char *dir;
        int32_t memory;
        int32_t file;
        std::string expected_dir;
        int64_t expected_memory;
        int64_t expected_file;
    };
    const Case cases[] = {
            {"/tmp/velmora-buffers/", 0, 0, "/tmp/velmora-buffers", 4194304, 4194304},
            {"/tmp/velmora-buffers", 1000, 2000, "/tmp/velmora-buffers", 1000, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        ASSERT_EQ(init(c.dir, c.memory, c.file).code, 0);
        run([&] {
            EXPECT_EQ(client->buffer_dir, c.expected_dir);
            EXPECT_EQ(client->buffer_memory_threshold, c.expected_memory);
            EXPECT_EQ(client->buffer_file_threshold, c.expected_file);
            // The tunnel has to use the cache that domain_lookup_cache() returns, not one of its
            // own.
            EXPECT_EQ(client->tunnel->domain_lookup_cache, domain_lookup_cache());
            // Undoes this round's init() so that the next case can call it again. After the last
            // case the fixture's destructor calls deinit() once more.
            client->deinit();
        });
    }
}

TEST_F(VpnClientTest, ListenerAddressInUseEndsTheSession) {
    ASSERT_EQ(init().code, 0);
    connected();
    struct Case {
        int init_result;
        int code;
        const char *text;
    };
    const Case cases[] = {
            {CLIR_ADDR_IN_USE, 3, "Failed to initialize client listener: address in use"},
            {CLIR_ERROR, 1, "Failed to initialize client listener"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The first case uses the session opened above; its failure ends that session, so the
        // second case needs a new one.
        if (state() != VpnClient::S_CONNECTED) {
            connected();
        }
        VpnListenerConfig config;
        VpnError e{};
        run([&] {
            e = client->listen(std::make_unique<InitListener>(c.init_result), &config);
            // The failure is returned at once, but the session is only on its way down. The same
            // code and text reach the owner as an event after the deferred step, checked below.
            EXPECT_EQ(client->state(), VpnClient::S_DISCONNECTING);
        });
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.text, c.text);
        turn();
        EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_ERROR, c.code, c.text}}));
    }
}

// Follows a listen() on an open session: the default time-out is filled in, the DNS proxy listener
// starts with fresh credentials, and the health check sends its query. Real sockets then check who
// gets past the proxy's greeting, and a second session checks that the credentials change.
TEST_F(VpnClientTest, ListenWhileConnectedStartsTheDnsProxyListenerAndHealthCheck) {
    ASSERT_EQ(init().code, 0);
    connected();
    VpnListenerConfig config{0, {"tls://dns.example"}};
    VpnError e{};
    SocksCredentials first;
    run([&] {
        e = client->listen(std::make_unique<ScriptedListener>(), &config);
        // The configuration gave zero, which is replaced by 7 x 24 x 3600 x 1000 ms, one week.
        EXPECT_EQ(client->listener_config.timeout_ms, 604800000u);
        auto *proxy = dynamic_cast<SocksListener *>(client->dns_proxy_listener.get());
        ASSERT_NE(proxy, nullptr);
        ASSERT_EQ(resolver->queries.size(), 1u);
        const ScriptedResolver::Query &q = resolver->queries.begin()->second;
        // A well-known name that has IPv4 addresses only, which is why the check asks for the A
        // record alone. The types are a bit mask with one bit for each record type.
        EXPECT_EQ(q.name, "ipv4only.arpa");
        EXPECT_EQ(q.types, 1u << RT_A);
        EXPECT_EQ(q.queue, VDRQ_FOREGROUND);
        // The DNS library reaches the proxy listener with credentials made for it.
        EXPECT_EQ(dns->parameters.listener_address, proxy->listen_address());
        EXPECT_TRUE(dns->parameters.listener_address.is_loopback());
        EXPECT_EQ(dns->parameters.listener_credentials.username.size(), 32u);
        EXPECT_EQ(dns->parameters.listener_credentials.password.size(), 32u);
        EXPECT_NE(dns->parameters.listener_credentials.username, dns->parameters.listener_credentials.password);
        // Kept to compare with the credentials of the next session.
        first = dns->parameters.listener_credentials;
        // The address of the main SOCKS listener is not replaced by the DNS proxy listener's.
        EXPECT_FALSE(client->socks_listener_address.valid());
        // A successful check changes nothing.
        resolver->answer(resolver->queries.begin()->first, std::vector<SocketAddress>{SocketAddress("192.0.0.170", 0)});
        EXPECT_FALSE(client->dns_health_check_id.has_value());
    });
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(raised().empty());

    // Only the DNS library, with the credentials, gets past the proxy listener's greeting.
    SocketAddress proxy_address;
    SocksCredentials credentials;
    // The values are copied out on the loop thread, and the sockets below are used outside it.
    // Blocking reads inside run() would stop the very loop that has to answer them.
    run([&] {
        proxy_address = dns->parameters.listener_address;
        credentials = dns->parameters.listener_credentials;
    });
    // Builds the SOCKS user name and password message: version 1, then each string preceded by its
    // length in one byte.
    auto auth = [&](const std::string &user, const std::string &password) {
        return bytes({1, int(user.size())}) + user + bytes({int(password.size())}) + password;
    };
    {
        Fd anonymous = tcp_connect(proxy_address);
        // SOCKS version 5 offering one method, 0, which means no authentication. The answer 0xff
        // says that no offered method is accepted.
        send_all(anonymous.get(), bytes({5, 1, 0}));
        EXPECT_EQ(recv_exact(anonymous.get(), 2), bytes({5, 0xff}));
    }
    {
        Fd wrong = tcp_connect(proxy_address);
        // Method 2 is user name and password. The greeting and the login go out together, so two
        // answers follow: {5, 2} picks the method, and the second byte of the next one is the
        // login status, where anything but zero is a refusal.
        send_all(wrong.get(), bytes({5, 1, 2}) + auth(credentials.username, "guess"));
        EXPECT_EQ(recv_exact(wrong.get(), 2), bytes({5, 2}));
        Uint8Vector status = recv_exact(wrong.get(), 2);
        ASSERT_EQ(status.size(), 2u);
        EXPECT_NE(status[1], 0);
    }
    {
        Fd library = tcp_connect(proxy_address);
        send_all(library.get(), bytes({5, 1, 2}) + auth(credentials.username, credentials.password));
        EXPECT_EQ(recv_exact(library.get(), 2), bytes({5, 2}));
        // Login version 1 with status 0: the credentials are accepted.
        EXPECT_EQ(recv_exact(library.get(), 2), bytes({1, 0}));
    }

    // A new session makes a new DNS proxy listener with new credentials.
    run([&] {
        client->disconnect();
        EXPECT_EQ(client->dns_proxy_listener, nullptr);
    });
    // There is no second listen(): the client kept the listener configuration and makes the proxy
    // listener by itself when the session opens.
    connected();
    run([&] {
        ASSERT_NE(client->dns_proxy_listener, nullptr);
        EXPECT_NE(dns->parameters.listener_credentials.username, first.username);
        EXPECT_EQ(resolver->queries.size(), 1u);
    });
}

// When a failed DNS health check is reported, and when it is only logged.
TEST_F(VpnClientTest, DnsHealthCheckFailures) {
    // A script that makes the pending check fail, and the events expected within the same task.
    struct Case {
        const char *name;
        std::function<void(VpnClientTest &)> script;
        std::vector<RaisedEvent> expected;
    };
    const Case cases[] = {
            {"failure while connected",
                    [](VpnClientTest &t) {
                        t.resolver->answer(t.resolver->queries.begin()->first, std::string("timed out"));
                    },
                    {{VCE_DNS_UPSTREAM_UNAVAILABLE}}},
            {"failure during the owner's disconnect", [](VpnClientTest &t) { t.client->disconnect(); }, {}},
            {"the session closes while the check is pending", [](VpnClientTest &t) { t.upstream().closed(); },
                    {{VCE_DNS_UPSTREAM_UNAVAILABLE}, {VCE_DISCONNECTED}}},
    };
    ASSERT_EQ(init().code, 0);
    VpnListenerConfig config{0, {"tls://dns.example"}};
    // Listening once before the first session is enough. Each connect below then starts its own
    // health check.
    run([&] {
        EXPECT_EQ(client->listen(std::make_unique<ScriptedListener>(), &config).code, 0);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connected();
        run([&] {
            ASSERT_EQ(resolver->queries.size(), 1u);
            c.script(*this);
            // In all three cases the query fails, in the last two because the resolver is stopped
            // and fails what it holds. The owner's disconnect keeps that quiet, while a close by
            // the upstream reports the DNS failure first and the disconnect after it.
            EXPECT_EQ(events, c.expected);
            events.clear();
        });
        run([&] {
            // Ends the session of the first case; in the other two the session is already over and
            // this does nothing.
            client->disconnect();
        });
        turn();
        EXPECT_TRUE(raised().empty());
    }
}

TEST_F(VpnClientTest, HealthCheckThatCannotStart) {
    ASSERT_EQ(init().code, 0);
    VpnListenerConfig config{0, {"tls://dns.example"}};
    // Listening first: the check starts with the session and is reported as unavailable.
    run([&] {
        EXPECT_EQ(client->listen(std::make_unique<ScriptedListener>(), &config).code, 0);
        // The proxy listener needs a session, so listening alone does not make one.
        EXPECT_EQ(client->dns_proxy_listener, nullptr);
        resolver->refuse = true;
    });
    ASSERT_EQ(connect().code, 0);
    run([&] {
        upstream().opened();
    });
    turn();
    // The order matters: the session is reported connected before the check that starts with it is
    // found to have failed.
    EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_CONNECTED}, {VCE_DNS_UPSTREAM_UNAVAILABLE}}));
    EXPECT_EQ(state(), VpnClient::S_CONNECTED);

    // Listening while connected: listen succeeds, the machine ends the session.
    run([&] {
        // Removes the proxy listener made when the session opened, so that the next listen()
        // starts without one. The resolver still refuses queries.
        client->dns_proxy_listener->deinit();
        client->dns_proxy_listener.reset();
        VpnError e = client->listen(std::make_unique<ScriptedListener>(), &config);
        EXPECT_EQ(e.code, 0);
        // The code is zero although a text is set, so a caller has to judge the result by the code
        // and not by the text.
        EXPECT_STREQ(e.text, "Failed to start DNS upstream health check");
        EXPECT_EQ(client->state(), VpnClient::S_DISCONNECTING);
    });
    turn();
    // This failure ends the session and is heard as a plain disconnect, not as an unavailable DNS
    // upstream.
    EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_DISCONNECTED}}));
}

TEST_F(VpnClientTest, PassThroughOperations) {
    ASSERT_EQ(init().code, 0);

    // Packets without a listener are released, each once.
    int released[3] = {0, 0, 0};
    run([&] {
        VpnPacket packets[3];
        for (int i = 0; i < 3; ++i) {
            // Each packet brings its own counter as the release argument. The data is null because
            // only the release calls matter here.
            packets[i] = {nullptr, 0, [](void *arg, uint8_t *) { ++*static_cast<int *>(arg); }, &released[i]};
        }
        client->process_client_packets(packets, 3);
    });
    EXPECT_EQ(released[0] + released[1] + released[2], 3);
    EXPECT_EQ(released[1], 1);

    int checks_before = 0;
    // Sleep while connecting goes to the connector, which passes it to its upstream. A health
    // check runs only while connected: not while connecting, nor once the session has ended.
    ASSERT_EQ(connect().code, 0);
    run([&] {
        client->handle_sleep();
        EXPECT_EQ(probes.back()->sleeps, 1);
        // Requested too early: nothing may reach the upstream, neither now nor when the session
        // opens, as the two checks for zero below show.
        client->schedule_health_check();
    });
    turn();
    run([&] {
        EXPECT_EQ(probes.back()->health_checks, 0);
        upstream().opened();
    });
    turn();
    EXPECT_EQ(raised(), (std::vector<RaisedEvent>{{VCE_CONNECTED}}));
    run([&] {
        EXPECT_EQ(probes.back()->health_checks, 0);
        client->schedule_health_check();
    });
    turn();
    run([&] {
        EXPECT_EQ(probes.back()->health_checks, 1);
        // Connected: sleep and wake reach the endpoint upstream.
        client->handle_sleep();
        client->handle_wake();
        // The count goes on from the one sleep seen while connecting, which shows that the session
        // took over the connector's upstream instead of making another.
        EXPECT_EQ(probes.back()->sleeps, 2);
        EXPECT_EQ(probes.back()->wakes, 1);
        client->disconnect();
        // The statistics are zeroed as soon as the session ends, although the upstream object is
        // still there.
        EXPECT_EQ(client->get_endpoint_connection_stats().rtt_us, 0u);
        ASSERT_NE(client->endpoint_upstream, nullptr) << "held until the next session";
        // Taken after the disconnect, so that the last check sees only the effect of the request
        // that follows it.
        checks_before = probes.back()->health_checks;
        client->schedule_health_check();
    });
    turn();
    run([&] {
        EXPECT_EQ(probes.back()->health_checks, checks_before);
    });
}

TEST_F(VpnClientTest, ExclusionUpdatesReachTheTunnelWhenConnected) {
    ASSERT_EQ(init("/tmp/velmora-client-buffers/").code, 0);
    // Counts the pending background queries for a name. The comparison adds 1 for each match, and
    // the queue check leaves out foreground queries such as the health check.
    auto background_queries = [&](std::string_view name) {
        size_t n = 0;
        for (const auto &[id, q] : resolver->queries) {
            n += q.queue == VDRQ_BACKGROUND && q.name == name;
        }
        return n;
    };
    run([&] {
        client->update_exclusions(VPN_MODE_SELECTIVE, "example.org");
        EXPECT_EQ(client->mode, uint32_t(VPN_MODE_SELECTIVE));
        EXPECT_EQ(client->domain_filter.get_mode(), uint32_t(VPN_MODE_SELECTIVE));
        // Before a session is open the update changes the mode and the filter but resolves
        // nothing.
        EXPECT_EQ(background_queries("example.org"), 0u);
        // Buffers spill into the configured directory.
        EXPECT_NE(dynamic_cast<MemfileBuffer *>(client->make_buffer(1).get()), nullptr);
    });
    connected();
    run([&] {
        client->update_exclusions(VPN_MODE_GENERAL, "example.net");
        EXPECT_EQ(client->mode, uint32_t(VPN_MODE_GENERAL));
        // On an open session the same call also looks the new name up in the background, once.
        EXPECT_EQ(background_queries("example.net"), 1u);
    });
}

/** Whether the host routes `address` (a UDP connect sends nothing). */
bool routable(const SocketAddress &address) {
    int fd = socket(address.family(), SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    // Connecting a datagram socket makes the system choose a route to the peer, so this fails on a
    // host without one, for example where IPv6 is turned off.
    bool ok = ::connect(fd, address.c_sockaddr(), address.c_socklen()) == 0;
    close(fd);
    return ok;
}

TEST_F(VpnClientTest, BypassReachability) {
    ASSERT_EQ(init().code, 0);
    // Loopback probes keep the test on the machine.
    SocketAddress v4("127.0.0.1", 443);
    SocketAddress v6("::1", 443);
    // Bit 0 stands for IPv4 and bit 1 for IPv6. The expected mask is 1 | 2 = 3 on a host that
    // routes the IPv6 loopback address and 1 elsewhere.
    uint32_t with_protection = 1u | (routable(v6) ? 2u : 0u);
    // Zero lets the probe sockets be protected; -1 makes it fail, and then neither family may
    // count as available, whatever the host can route.
    for (int protect : {0, -1}) {
        SCOPED_TRACE(protect);
        // Not a possible result, so the comparison fails if the mask is never read.
        uint32_t mask = 0xff;
        run([&] {
            protect_result = protect;
            client->bypass_probe_ipv4 = v4;
            client->bypass_probe_ipv6 = v6;
            client->update_bypass_ip_availability();
            // Read in the same task as the update, so the availability has to be known when the
            // call returns.
            mask = client->bypass_upstream->ip_availability;
        });
        EXPECT_EQ(mask, protect == 0 ? with_protection : 0u);
    }
}

} // namespace
