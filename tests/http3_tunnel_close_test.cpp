// The tunnel over a real HTTP/3 upstream: a synchronous non-graceful close reports
// CONNECTION_CLOSED at once and again from the upstream's close task; the tunnel takes the
// second one as a close of an id it no longer knows.

#include <gtest/gtest.h>

#include "../vpn/test/tunnel_test_support.h"
#include "endpoint_fixture.h"
#include "upstreams/http3_upstream.h"

using namespace qv;
using namespace qv::test;

namespace {

/** Forwards the upstream's events to the tunnel and counts what passed. */
struct Forwarder {
    // While this is null, events are only recorded and none is forwarded. The test sets it before
    // the session opens and clears it before it lets the upstream go.
    Tunnel *tunnel = nullptr;
    std::shared_ptr<ServerUpstream> upstream;
    Guarded<std::vector<Recorded>> events;

    // Room queries are answered here with a fixed 65536 and never reach the tunnel; everything
    // else is passed on while a tunnel is set.
    static void on_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<Forwarder *>(arg);
        uint64_t id = NO_CONNECTION_ID;
        // Only for these two events is the data read as a connection id; the others are recorded
        // with NO_CONNECTION_ID.
        if (what == SERVER_EVENT_CONNECTION_OPENED || what == SERVER_EVENT_CONNECTION_CLOSED) {
            id = *static_cast<uint64_t *>(data);
        }
        if (what == SERVER_EVENT_GET_AVAILABLE_TO_SEND) {
            static_cast<ServerAvailableToSendEvent *>(data)->length = 65536;
        } else if (self->tunnel != nullptr) {
            self->tunnel->upstream_handler(self->upstream, what, data);
        }
        // Recorded after forwarding, so once a waiting test sees an event, the tunnel has already
        // handled it.
        self->events.update([&](std::vector<Recorded> &e) {
            e.push_back({what, id});
        });
    }
    // Takes the vector a wait predicate is handed, so the predicate need not go back to the
    // guarded events.
    static size_t count(const std::vector<Recorded> &events, ServerEvent what, uint64_t id) {
        size_t n = 0;
        for (const Recorded &e : events) {
            n += e.what == what && e.id == id;
        }
        return n;
    }
    size_t count(ServerEvent what, uint64_t id) {
        return count(events.get(), what, id);
    }
};

TEST(Http3TunnelClose, SecondClosedOfASynchronousCloseIsTakenAsAnUnknownId) {
    EndpointIdentity ident;
    TestEndpoint endpoint{ident.id.cert.get(), ident.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD};
    ASSERT_TRUE(endpoint.h3_ok());
    bssl::UniquePtr<X509_STORE> store = ident.pki.store();
    StoreVerifier verifier;
    verifier.store = store.get();
    TcpPeer echo;
    TunnelEnv env;
    Forwarder forward;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
        VpnClient &c = *env.client;
        c.parameters.cert_verify_handler = {&StoreVerifier::check, &verifier};
        sockaddr_storage address = endpoint.address();
        VpnEndpoint e{};
        // Copies just the size of an IPv4 address, so the endpoint has to listen on IPv4.
        memcpy(&e.address, &address, sizeof(sockaddr_in));
        e.name = ENDPOINT_NAME;
        VpnEndpoint copy{};
        vpn_endpoint_clone(&copy, &e);
        c.endpoint_settings.endpoint = AutoVpnEndpoint(std::move(copy));
        c.endpoint_settings.username = ENDPOINT_USER;
        c.endpoint_settings.password = ENDPOINT_PASSWORD;
        forward.upstream = make_http3_upstream({1, 0}, 3001, &c, &Forwarder::on_event, &forward);
        // Set before open_session, so the tunnel gets the session's events from the first one.
        forward.tunnel = &env.tunnel;
        c.endpoint_upstream = forward.upstream;
        ASSERT_TRUE(forward.upstream->open_session());
    });
    ASSERT_TRUE(forward.events.wait([](const std::vector<Recorded> &e) {
        return !e.empty() && e.back().what == SERVER_EVENT_SESSION_OPENED;
    }));
    uint64_t r = NO_CONNECTION_ID;
    env.run([&] {
        // A name: a loopback address would be routed directly.
        env.request(1, NamePort{"localhost", echo.address().port()});
        env.answer(1, VPN_CA_DEFAULT);
        VpnConnection *conn = env.tunnel.find_by_client(1);
        // A failed assertion leaves only this lambda; r then keeps NO_CONNECTION_ID and the check
        // after the run ends the test.
        ASSERT_NE(conn, nullptr);
        // The upstream's events carry this id, while the listener and the raised events know the
        // same connection as 1.
        r = conn->server_id;
    });
    ASSERT_NE(r, NO_CONNECTION_ID);
    ASSERT_TRUE(forward.events.wait([&](const std::vector<Recorded> &e) {
        return std::any_of(e.begin(), e.end(), [&](const Recorded &x) {
            return x.what == SERVER_EVENT_CONNECTION_OPENED && x.id == r;
        });
    }));
    env.run([&] {
        env.accepted(1);
        forward.upstream->close_connection(r, false, false);
        // Already 1 here, before the loop turns again: the event was raised inside
        // close_connection.
        EXPECT_EQ(forward.count(SERVER_EVENT_CONNECTION_CLOSED, r), 1u);
        // The first event made the tunnel forget r, which is what makes the second one a close of
        // an unknown id.
        EXPECT_EQ(env.tunnel.find_by_server(r), nullptr);
    });
    // Waits outside the loop, since the second event comes from a task the loop must be free to
    // run.
    ASSERT_TRUE(forward.events.wait([&](const std::vector<Recorded> &e) {
        return Forwarder::count(e, SERVER_EVENT_CONNECTION_CLOSED, r) == 2;
    }));
    env.run([&] {
        EXPECT_EQ(env.tunnel.server_side_count(), 0u);
        EXPECT_EQ(env.tunnel.client_side_count(), 0u);
        // Two events from the upstream, yet one close for the client: the second changed nothing.
        EXPECT_EQ(env.listener->closes.count(1), 1u);
        EXPECT_EQ(env.raised.closed, std::vector<uint64_t>{1});
        // The session closes while the tunnel is still set, so events raised by that still reach
        // it; later ones would only be recorded.
        forward.upstream->close_session();
        env.client->endpoint_upstream.reset();
        forward.tunnel = nullptr;
        forward.upstream.reset();
    });
}

} // namespace
