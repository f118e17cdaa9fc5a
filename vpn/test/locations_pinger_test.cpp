// Location pinger: the result tables and the choice with made-up results, then whole runs
// against in-process TLS endpoints (IPv4 and IPv6 loopback, a veth address in a private
// network namespace) and gtlsserver, including the hand-over of the chosen connection to a
// receiver that attaches the certificate check.

#include "vpn/locations_pinger.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pingers/locations_pinger_internal.h"
#include "ping_test_peers.h"

using namespace qv;
using namespace qv::test;

namespace {

// The location only points into the vectors, so they must outlive it and must not grow while it is
// in use.
VpnLocation location_of(const char *id, std::vector<VpnEndpoint> &endpoints, std::vector<VpnRelay> *relays = nullptr) {
    VpnLocation location{};
    location.id = id;
    location.endpoints = {endpoints.data(), uint32_t(endpoints.size())};
    if (relays != nullptr) {
        location.relays = {relays->data(), uint32_t(relays->size())};
    }
    return location;
}

// The sockets in the rows are never connected, so there is no event to look at; the handler just
// fills the parameter.
void ignore_tcp(void *, TcpSocketEvent, void *) {
}

/** Rows made from hand-written results, with real (unconnected) sockets as connections. */
class RowsFixture : public ::testing::Test {
protected:
    // Endpoint "d" has the address of "a" under another name, and "c" is the only IPv6 one; the
    // choice cases depend on both. The record takes over a clone of the location, while results
    // point at the fixture's own vector.
    RowsFixture() {
        loop = vpn_event_loop_create();
        endpoints = {endpoint_at("a", SocketAddress("192.0.2.1", 443)), endpoint_at("b", SocketAddress("192.0.2.2", 443)),
                endpoint_at("c", SocketAddress("2001:db8::1", 443)), endpoint_at("d", SocketAddress("192.0.2.1", 443))};
        VpnLocation source = location_of("loc", endpoints);
        VpnLocation copy{};
        vpn_location_clone(&copy, &source);
        record.location = AutoVpnLocation(std::move(copy));
    }
    // The rows hold sockets created on this loop, so the record is emptied before the loop is
    // destroyed.
    ~RowsFixture() override {
        record = LocationPingResult{};
        vpn_event_loop_destroy(loop);
    }

    // `endpoint` is an index into `endpoints`, and `ms` is the measured time, before any handicap
    // for QUIC.
    struct Arrival {
        size_t endpoint;
        int32_t ms;
        bool quic;
        const VpnRelay *relay = nullptr;
    };

    /** Adds the result and returns the socket that went with it. */
    TcpSocket *add(const Arrival &a) {
        TcpSocketParameters parameters{loop, {ignore_tcp, nullptr}, 0, nullptr, 0, "rows"};
        TcpSocket *socket = tcp_socket_create(&parameters);
        PingResult result;
        result.status = PING_OK;
        result.endpoint = &endpoints[a.endpoint];
        result.ms = a.ms;
        result.is_quic = a.quic;
        result.relay = a.relay;
        result.connection = TcpSocketPtr(socket);
        location_ping_add_result(record, result, VPN_UP_HTTP2, "rows");
        EXPECT_FALSE(ping_connection_open(result.connection)); // taken or closed
        return socket;
    }

    // Null when the row holds no TCP socket, including when the variant holds another kind of
    // connection.
    static TcpSocket *socket_of(const EndpointPingRow &row) {
        auto *p = std::get_if<TcpSocketPtr>(&row.connection);
        return p != nullptr ? p->get() : nullptr;
    }

    VpnEventLoop *loop = nullptr;
    std::vector<VpnEndpoint> endpoints;
    LocationPingResult record;
};

TEST_F(RowsFixture, DuplicateReplacesTheRowOnlyWithALowerEffectivePing) {
    VpnRelay relay = relay_at(SocketAddress("198.51.100.7", 443));
    struct Case {
        const char *what;
        Arrival first;
        Arrival second;
        bool replaced;
    };
    // QUIC counts 100 ms more than it measured, for this comparison only. 50 becomes 150 and loses
    // to TCP 80, while 10 becomes 110 and beats 120. A tie keeps the earlier row, so the
    // comparison is strict.
    const Case cases[] = {
            {"QUIC 50 is 150 against TCP 80", {0, 80, false}, {0, 50, true}, false},
            {"QUIC 10 is 110 against TCP 120", {0, 120, false}, {0, 10, true}, true},
            {"QUIC 10 is 110 against TCP 80", {0, 80, false}, {0, 10, true}, false},
            {"TCP 120 against QUIC 50 (150)", {0, 50, true}, {0, 120, false}, true},
            {"an equal ping keeps the first", {0, 80, false}, {0, 80, false}, false},
            {"a faster result through a relay brings its relay", {0, 80, false}, {0, 50, false, &relay}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both arrivals of a case are for endpoint 0, an IPv4 one, so the other table stays empty.
        record.ipv4_rows.clear();
        TcpSocket *first = add(c.first);
        TcpSocket *second = add(c.second);
        ASSERT_EQ(record.ipv4_rows.size(), 1u);
        const EndpointPingRow &row = record.ipv4_rows[0];
        const Arrival &kept = c.replaced ? c.second : c.first;
        // The row keeps the raw time: the QUIC winner shows 10, not 110.
        EXPECT_EQ(row.ping_ms, uint32_t(kept.ms));
        EXPECT_EQ(row.is_quic, kept.quic);
        // The socket must change together with the ping, or the row would hand over a connection
        // that belongs to the losing result.
        EXPECT_EQ(socket_of(row), c.replaced ? second : first);
        // The row has a relay object in either case; address family 0 means that no relay was
        // used.
        EXPECT_EQ(row.relay->address.sa.sa_family != 0, kept.relay != nullptr);
    }
}

TEST_F(RowsFixture, ChoiceIsIpv6FirstThenLocationOrderThenArrival) {
    struct Case {
        const char *what;
        std::vector<Arrival> arrivals;
        const char *chosen; // null: nothing
    };
    // Pings play no part in the choice: "a" at 300 ms beats "b" at 5 ms by its place. Place goes
    // by address, so "d" shares place 0 with "a" and wins the tie by arriving first; by name, "a"
    // would have won.
    const Case cases[] = {
            {"no rows", {}, nullptr},
            {"position wins over a faster answer", {{1, 5, false}, {0, 300, false}}, "a"},
            {"IPv6 wins whatever the pings and positions", {{0, 5, false}, {2, 900, false}, {1, 1, false}}, "c"},
            {"same address, different names: the first arrival wins", {{3, 50, false}, {0, 10, false}}, "d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        record.ipv4_rows.clear();
        record.ipv6_rows.clear();
        for (const Arrival &a : c.arrivals) {
            add(a);
        }
        // The name is part of what makes a duplicate, so "d" and "a" get a row each in spite of
        // their common address.
        EXPECT_EQ(record.ipv4_rows.size() + record.ipv6_rows.size(), c.arrivals.size()); // names differ: no duplicates
        EndpointPingRow *best = location_ping_choose(record);
        if (c.chosen == nullptr) {
            EXPECT_EQ(best, nullptr);
        } else {
            ASSERT_NE(best, nullptr);
            EXPECT_STREQ(best->endpoint->name, c.chosen);
        }
    }
}

TEST(LocationsPinger, ZeroLocationsReportOnlyTheFinalNull) {
    LocationsHarness h;
    LocationsPingerInfo info;
    h.start(info);
    // Even with nothing to ping, the final null comes from a later loop turn, so the caller is not
    // called back before its start has returned.
    EXPECT_FALSE(h.reported_inside_start);
    ASSERT_TRUE(h.wait_null());
    h.base.lt.run([] {}); // one more turn: nothing else follows
    EXPECT_EQ(h.reports.get().size(), 1u);
}

TEST(LocationsPinger, LocationsWithoutAnAnswerReportMinusOneThenNull) {
    ClosedPort closed;
    std::vector<VpnEndpoint> refused = {endpoint_at(PING_NAME, closed.address)};
    std::vector<VpnEndpoint> unnamed = {endpoint_at("  ", closed.address)}; // the endpoint ping refuses to start
    // Two ways to fail: a connection that is refused, and a ping that cannot even start. Each
    // location must still get its own report before the null.
    VpnLocation locations[] = {location_of("refused", refused), location_of("unnamed", unnamed)};
    LocationsHarness h;
    LocationsPingerInfo info;
    info.locations = locations;
    info.locations_count = 2;
    info.rounds = 1;
    h.start(info);
    ASSERT_TRUE(h.wait_null());
    std::vector<LocationReport> reports = h.reports.get();
    ASSERT_EQ(reports.size(), 3u);
    // Reports come as pings finish, so the order of these two is not fixed and a set is compared.
    std::set<std::string> ids;
    for (size_t i = 0; i < 2; ++i) {
        ids.insert(reports[i].id);
        EXPECT_EQ(reports[i].ping_ms, -1);
        EXPECT_EQ(reports[i].endpoint_index, -1);
        EXPECT_EQ(reports[i].connection, -1);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"refused", "unnamed"}));
}

TEST(LocationsPinger, ChosenEndpointAndTheOthersReset) {
    Identity ident;
    struct Case {
        const char *what;
        const char *hosts[2];
        int chosen;
    };
    // In both cases the preferred endpoint is the slower one, so a choice by ping would give the
    // other index.
    const Case cases[] = {
            {"IPv6 before a faster IPv4", {"127.0.0.1", "::1"}, 1},
            {"the first of the location before a faster second", {"127.0.0.1", "127.0.0.1"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The other one answers first, after 400 ms (200 halved): the round has 400 ms more,
        // and the chosen one answers right after it.
        int other_index = 1 - c.chosen;
        std::optional<TlsEndpoint> peers[2];
        // The other endpoint is built first, out of array order, because the chosen one takes a
        // pointer to it in order to answer after it. The optionals allow this order and keep both
        // at a fixed address.
        peers[other_index].emplace(c.hosts[other_index], ident.id.cert.get(), ident.id.key.get(), std::vector<int>{400});
        peers[c.chosen].emplace(
                c.hosts[c.chosen], ident.id.cert.get(), ident.id.key.get(), std::vector<int>{0}, &*peers[other_index]);
        std::vector<VpnEndpoint> endpoints = {endpoint_at(PING_NAME, peers[0]->address()), endpoint_at(PING_NAME, peers[1]->address())};
        VpnLocation location = location_of("loc", endpoints);
        LocationsHarness h;
        LocationsPingerInfo info;
        info.locations = &location;
        info.locations_count = 1;
        info.rounds = 1;
        info.timeout_ms = 5000;
        // Without this the report carries -1 for the connection, as the ordering test below shows.
        info.keep_connection = true;
        h.start(info);
        ASSERT_TRUE(h.wait_null());
        std::vector<LocationReport> reports = h.reports.get();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].id, "loc");
        EXPECT_EQ(reports[0].endpoint_index, c.chosen);
        // A loopback answer may take less than a millisecond, yet the reported ping is at least 1.
        EXPECT_GE(reports[0].ping_ms, 1);
        EXPECT_FALSE(reports[0].is_quic);
        EXPECT_FALSE(reports[0].relay.valid());
        EXPECT_GE(reports[0].connection, 0);
        // The other answered too; its connection was closed with a reset.
        TlsEndpoint &other = *peers[other_index];
        // The server sees the end on its own time, so wait for it. The error tells a reset from an
        // orderly close.
        ASSERT_TRUE(other.wait_ended(1));
        EXPECT_EQ(other.records.get()[0].end_error, ECONNRESET);
        // The chosen connection is still open, held by the harness.
        EXPECT_FALSE(peers[c.chosen]->records.get()[0].ended);
    }
}

TEST(LocationsPinger, ReportsComeInTheOrderThePingsFinish) {
    Identity ident;
    TlsEndpoint slow("127.0.0.1", ident.id.cert.get(), ident.id.key.get(), {1000});
    TlsEndpoint fast("127.0.0.1", ident.id.cert.get(), ident.id.key.get());
    std::vector<VpnEndpoint> slow_endpoints = {endpoint_at(PING_NAME, slow.address())};
    std::vector<VpnEndpoint> fast_endpoints = {endpoint_at(PING_NAME, fast.address())};
    // The slow location is listed first, so reporting in list order would fail the test.
    VpnLocation locations[] = {location_of("slow", slow_endpoints), location_of("fast", fast_endpoints)};
    LocationsHarness h;
    LocationsPingerInfo info;
    info.locations = locations;
    info.locations_count = 2;
    info.rounds = 1;
    h.start(info);
    ASSERT_TRUE(h.wait_null());
    std::vector<LocationReport> reports = h.reports.get();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].id, "fast");
    EXPECT_EQ(reports[1].id, "slow");
    EXPECT_EQ(reports[0].connection, -1); // not kept
    EXPECT_GT(reports[1].ping_ms, reports[0].ping_ms);
}

/** Receiver of a handed-over TCP socket. */
struct Receiver {
    struct Events {
        int connected = 0;
        std::vector<int> errors;
    };
    // Written by the handler on the loop and waited for on the test thread, hence the guard.
    Guarded<Events> events;

    static void handler(void *arg, TcpSocketEvent what, void *data) {
        auto *self = static_cast<Receiver *>(arg);
        // Other events are ignored; the data is read as an error only for the error event.
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            self->events.update([](Events &e) {
                ++e.connected;
            });
        } else if (what == TCP_SOCKET_EVENT_ERROR) {
            int code = static_cast<const VpnError *>(data)->code;
            self->events.update([code](Events &e) {
                e.errors.push_back(code);
            });
        }
    }
};

TEST(LocationsPinger, HandedOverTcpSocketFinishesOnlyWithTheCheckAttached) {
    Identity ident;
    // A CA that did not sign the endpoint's certificate, so a check against its store must fail.
    tlstest::Pki stranger("Unrelated CA");
    for (bool right_ca : {true, false}) {
        SCOPED_TRACE(right_ca ? "the endpoint's CA" : "another CA");
        TlsEndpoint peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get());
        std::vector<VpnEndpoint> endpoints = {endpoint_at(PING_NAME, peer.address())};
        VpnLocation location = location_of("loc", endpoints);
        bssl::UniquePtr<X509_STORE> store = right_ca ? ident.pki.store() : stranger.store();
        Verifier verifier;
        verifier.store = store.get();
        verifier.host = PING_NAME;
        Receiver receiver;
        // Declared after the verifier, its store and the receiver, so it is destroyed before them:
        // its sockets keep raw pointers to the verifier and the receiver.
        LocationsHarness h;
        LocationsPingerInfo info;
        info.locations = &location;
        info.locations_count = 1;
        info.rounds = 1;
        info.keep_connection = true;
        h.start(info);
        ASSERT_TRUE(h.wait_null());
        std::vector<LocationReport> reports = h.reports.get();
        ASSERT_EQ(reports.size(), 2u);
        ASSERT_GE(reports[0].connection, 0);
        // Stopped at the server's first flight: the server still waits for our Finished.
        EXPECT_FALSE(peer.records.get()[0].handshake_done);

        // Taking the socket, attaching the check and resuming happen in one loop task, so no
        // socket event can be handled halfway through.
        h.base.lt.run([&] {
            TcpSocket *socket = std::get<TcpSocketPtr>(h.base.connections[size_t(reports[0].connection)]).get();
            SSL *ssl = tcp_socket_get_ssl(socket);
            ASSERT_NE(ssl, nullptr);
            EXPECT_FALSE(SSL_is_init_finished(ssl));
            // This has to come before the parameters are reset, because that call may go on with
            // the held bytes and reach the certificate at once.
            tls_set_verify_callback(ssl, &Verifier::callback, &verifier);
            TcpSocketParameters parameters{
                    h.base.lt.loop(), {&Receiver::handler, &receiver}, 10000, h.base.network_manager->socket_manager, 0,
                    "receiver"};
            // A refusal may come at once, when the held bytes already carry the certificate.
            VpnError e = tcp_socket_reset_params(socket, &parameters);
            // An immediate refusal arrives as a return value, not necessarily as an event. It goes
            // into the same list so that the wait below ends in either case.
            if (e.code != 0) {
                receiver.events.update([&](Receiver::Events &events) {
                    events.errors.push_back(e.code);
                });
            }
        });
        ASSERT_TRUE(receiver.events.wait([](const Receiver::Events &e) {
            return e.connected > 0 || !e.errors.empty();
        }));
        Receiver::Events events = receiver.events.get();
        // Exactly one call: the check ran in the resumed handshake, and resuming did not repeat
        // it.
        EXPECT_EQ(verifier.calls, 1);
        if (right_ca) {
            EXPECT_EQ(events.connected, 1);
            EXPECT_TRUE(events.errors.empty());
            // The client is connected once it has sent its Finished, and the server notes the end
            // of the handshake a little later.
            ASSERT_TRUE(peer.records.wait([](const std::vector<PingConnRecord> &r) {
                return r[0].handshake_done;
            }));
            h.base.lt.run([&] {
                TcpSocket *socket = std::get<TcpSocketPtr>(h.base.connections[size_t(reports[0].connection)]).get();
                // The protocol agreed in the handshake is still known after the hand-over.
                EXPECT_EQ(tcp_socket_get_selected_alpn(socket), "h2");
            });
        } else {
            EXPECT_EQ(events.connected, 0);
            EXPECT_FALSE(events.errors.empty());
            h.base.lt.run([&] {
                h.base.connections.clear(); // the owner destroys a failed socket
            });
            ASSERT_TRUE(peer.wait_ended(1));
            EXPECT_FALSE(peer.records.get()[0].handshake_done);
        }
    }
}

TEST(LocationsPinger, HandedOverQuicConnectionFinishesOnlyWithTheCheckAttached) {
    // One peer serves both passes; only the store used for the check changes.
    QuicPeer peer;
    ASSERT_TRUE(peer.start());
    std::vector<VpnEndpoint> endpoints = {endpoint_at("localhost", peer.address())};
    VpnLocation location = location_of("loc", endpoints);

    for (bool right_ca : {true, false}) {
        SCOPED_TRACE(right_ca ? "the endpoint's CA" : "another CA");
        X509_STORE *store = load_store(right_ca ? peer.pki.ca_cert : peer.pki.other_ca_cert);
        Verifier verifier;
        verifier.store = store;
        LocationsHarness h;
        LocationsPingerInfo info;
        info.locations = &location;
        info.locations_count = 1;
        info.rounds = 1;
        // Only this mode makes the ping use QUIC here, so the kept connection is a QUIC connector
        // and not a TCP socket.
        info.mode = VPN_UP_HTTP3;
        info.keep_connection = true;
        h.start(info);
        ASSERT_TRUE(h.wait_null());
        std::vector<LocationReport> reports = h.reports.get();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_TRUE(reports[0].is_quic);
        ASSERT_GE(reports[0].connection, 0);

        TestClient client;
        // Starts negative, like a refused feed, so a lambda that returns early also skips the
        // handshake loop below.
        ssize_t fed = -1;
        size_t data_length = 0;
        h.base.lt.run([&] {
            QuicConnector *connector = std::get<QuicConnectorPtr>(h.base.connections[size_t(reports[0].connection)]).get();
            std::optional<QuicConnectorResult> r = quic_connector_get_result(connector);
            ASSERT_TRUE(r.has_value());
            ASSERT_NE(r->conn, nullptr);
            // The ping stopped at the server's first answer, which is handed over unread in the
            // result and still has to be fed to the connection.
            EXPECT_FALSE(quic_conn_is_established(r->conn));
            // The callback must be in place before the feed, which may already process the
            // certificate.
            tls_set_verify_callback(r->ssl, &Verifier::callback, &verifier);
            data_length = r->data_length;
            client.adopt(r->fd, r->conn);
            // Fed inside the task because the data belongs to `r`, which ends with this lambda.
            fed = client.feed(r->data, r->data_length);
        });
        // The first datagram may already carry the certificate: a refusal can come at once.
        if (fed >= 0) {
            EXPECT_EQ(fed, ssize_t(data_length));
            // Sends what the feed produced; without it the server would wait for our side of the
            // handshake.
            client.flush();
            // Stops at any outcome, so a failed handshake ends the loop without using up the ten
            // seconds.
            EXPECT_TRUE(client.run_until(
                    [&] {
                        return quic_conn_is_established(client.conn()) || quic_conn_is_closed(client.conn())
                                || client.last_error != 0;
                    },
                    std::chrono::seconds(10)));
        }
        EXPECT_EQ(verifier.calls, 1);
        // With the wrong CA the feed itself must fail, not a later step, so the certificate is
        // refused while the held datagram is processed.
        EXPECT_EQ(fed >= 0, right_ca);
        EXPECT_EQ(quic_conn_is_established(client.conn()), right_ca);
        // The store is a plain pointer here, unlike in the TCP test, and is released by hand at
        // the end of each pass.
        X509_STORE_free(store);
    }
}

TEST(LocationsPinger, StopClosesTheRunningAttemptAndReportsNothing) {
    Identity ident;
    // Neither the server's delay nor the equally long ping timeout can pass during the test, so
    // only the stop can end the attempt.
    TlsEndpoint peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get(), {60000});
    std::vector<VpnEndpoint> endpoints = {endpoint_at(PING_NAME, peer.address())};
    VpnLocation location = location_of("loc", endpoints);
    LocationsHarness h;
    LocationsPingerInfo info;
    info.locations = &location;
    info.locations_count = 1;
    info.timeout_ms = 60000;
    info.keep_connection = true;
    h.start(info);
    // Wait until the server has the connection; a stop before that would not meet a running
    // attempt.
    ASSERT_TRUE(peer.records.wait([](const std::vector<PingConnRecord> &r) {
        return !r.empty();
    }));
    h.stop();
    ASSERT_TRUE(peer.wait_ended(1));
    EXPECT_EQ(peer.records.get()[0].end_error, ECONNRESET);
    // One more turn for anything already posted. After a stop not even the final null is reported.
    h.base.lt.run([] {});
    EXPECT_TRUE(h.reports.get().empty());
}

TEST(LocationsPinger, AttemptsBindToTheOutboundInterface) {
    PrivateNetns netns;
    if (!netns.ok()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    // Interface indexes start at 1, so 0 means that the interface could not be made.
    uint32_t index = netns.add_veth("vping0", "10.201.0.1/24");
    ASSERT_NE(index, 0u);
    Identity ident;
    TlsEndpoint peer("10.201.0.1", ident.id.cert.get(), ident.id.key.get());
    ASSERT_TRUE(peer.address().valid());
    std::vector<VpnEndpoint> endpoints = {endpoint_at(PING_NAME, peer.address())};
    VpnLocation location = location_of("loc", endpoints);

    struct Case {
        const char *what;
        uint32_t if_index;
        bool answers;
    };
    // No interface has the second index, so binding to it fails and the location ends without an
    // answer, although the address itself can be reached.
    for (const Case &c : {Case{"the veth", index, true}, Case{"an interface that does not exist", 999999, false}}) {
        SCOPED_TRACE(c.what);
        // The setting is global to the process. It is put back to 0 right after the start, which
        // keeps it from later tests and also shows that a running ping does not read it again.
        vpn_network_manager_set_outbound_interface(int(c.if_index));
        LocationsHarness h;
        LocationsPingerInfo info;
        info.locations = &location;
        info.locations_count = 1;
        info.rounds = 1;
        info.keep_connection = true;
        h.start(info);
        vpn_network_manager_set_outbound_interface(0); // read at the start only
        ASSERT_TRUE(h.wait_null());
        std::vector<LocationReport> reports = h.reports.get();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].ping_ms > 0, c.answers);
        if (c.answers) {
            ASSERT_GE(reports[0].connection, 0);
            h.base.lt.run([&] {
                TcpSocket *socket = std::get<TcpSocketPtr>(h.base.connections[size_t(reports[0].connection)]).get();
                char name[IF_NAMESIZE] = {};
                socklen_t length = sizeof(name);
                // An answer alone would not prove the binding, since routing could reach the
                // address as well; the socket is asked for the device it is bound to.
                ASSERT_EQ(getsockopt(tcp_socket_get_fd(socket), SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
                EXPECT_STREQ(name, "vping0");
            });
        }
    }
}

} // namespace
